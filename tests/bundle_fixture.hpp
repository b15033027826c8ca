// Signed update bundles for tests: a key pair from a fixed seed, the manifest signer (the same writer
// the installer's reader is checked against), and a small bundle with a framework, packed as the image
// the hdiutil stand-in unpacks (a tar file).
#pragma once

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "updater/bundle_manifest.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::testing {

inline constexpr std::string_view kBundleIdentifier = "com.pellam.korvane";
inline constexpr std::string_view kBundleTeam = "TESTTEAM01";

// An Ed25519 pair in libsodium's layout. Both arrays are zero until bundle_keys_from_seed fills
// them, so a default-made BundleKeys is not yet a usable pair.
struct BundleKeys {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};

  // Gives the form in which ManifestTrust takes its public key. The secret half stays raw bytes
  // for detached_signature.
  std::string public_base64() const { return vmk_common::base64_encode(public_key); }
};

// `seed` is crypto_sign_SEEDBYTES bytes.
inline BundleKeys bundle_keys_from_seed(std::string_view seed) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls are fine. The length must be checked here, because
  // crypto_sign_seed_keypair takes a bare pointer and would read past a shorter seed.
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) std::abort();
  BundleKeys keys;
  // The pair depends on the seed alone: the same 32 bytes give the same keys in each run, and
  // another seed gives a key that does not verify this one's signatures.
  crypto_sign_seed_keypair(keys.public_key.data(), keys.secret.data(),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return keys;
}

inline BundleKeys test_bundle_keys() {
  // The literal must stay exactly 32 characters long, or bundle_keys_from_seed aborts the test
  // program.
  return bundle_keys_from_seed("update bundle test signing seed!");
}

inline std::string detached_signature(const BundleKeys& keys, std::string_view message) {
  // An Ed25519 signature has a fixed size of 64 bytes, so the buffer is sized beforehand and the
  // length output is passed as nullptr.
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       keys.secret.data());
  return sig;
}

// Creates the missing parent directories, replaces the content and then sets the mode with chmod.
// The separate chmod gives the exact mode even under a restrictive umask, and also when the file
// already existed with another one.
inline void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  // Truncation matters when a shorter text replaces a longer one, such as a 63-byte signature over
  // a 64-byte one: no old tail is left.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

// Writes manifest and manifest.sig for `manifest_text` into the bundle.
inline void write_signature_files(const std::filesystem::path& bundle, std::string_view manifest_text,
                                  std::string_view signature) {
  // Both texts are stored as given, without checking that they belong together. That lets a test
  // store a correctly signed manifest whose content is malformed.
  const auto dir = bundle / updater::kSignatureDir;
  std::filesystem::create_directories(dir);
  write_text(dir / updater::kManifestName, manifest_text);
  write_text(dir / updater::kSignatureName, signature);
}

// Lists the bundle as it is now and signs that list.
inline vmk_common::Result<void> sign_bundle(const std::filesystem::path& bundle, const BundleKeys& keys,
                                            std::string identifier = std::string(kBundleIdentifier),
                                            std::string team = std::string(kBundleTeam)) {
  std::error_code ec;
  // The directory is made before the scan, so that the scan sees the directory tree as it will be
  // when the bundle is verified.
  std::filesystem::create_directories(bundle / updater::kSignatureDir, ec);
  if (ec) return vmk_common::fail(vmk_common::ErrorKind::Other, ec.message());
  auto entries = updater::scan_bundle(bundle);
  if (!entries) return std::unexpected(entries.error());
  // If the writer refuses the entries, the function returns before it touches the signature files.
  auto text = updater::write_manifest({std::move(identifier), std::move(team), std::move(*entries)});
  if (!text) return std::unexpected(text.error());
  // The signature covers the exact bytes of the text that is stored, so both come from the same
  // string. Changing a bundle file after this point makes the signed list stale.
  write_signature_files(bundle, *text, detached_signature(keys, *text));
  return {};
}

inline std::string info_plist(std::string_view version) {
  // The version is pasted in without XML escaping, so it must not contain markup.
  // print_bundle_version finds it again by the key and the string tags.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         std::string(version) + "</string>\n</dict>\n</plist>\n";
}

// name.app in `dir`: Info.plist, the app binary, "service", a resource, and Kit.framework with its
// Versions/Current link and a top-level link through it. Unsigned.
inline std::filesystem::path write_fixture_bundle(const std::filesystem::path& dir, const std::string& name,
                                                  std::string_view version) {
  namespace fs = std::filesystem;
  const fs::path app = dir / (name + ".app");
  write_text(app / "Contents/Info.plist", info_plist(version));
  // The main binary carries the bundle's name, so "Korvane" gives
  // Korvane.app/Contents/MacOS/Korvane.
  write_text(app / "Contents/MacOS" / name, "#!/bin/sh\nexit 0\n", 0755);
  write_text(app / "Contents/MacOS/service", "#!/bin/sh\necho service\n", 0755);
  write_text(app / "Contents/Resources/strings.txt", "hello\n");
  const fs::path kit = app / "Contents/Frameworks/Kit.framework";
  write_text(kit / "Versions/A/Kit", "kit library\n", 0755);
  // Targets are relative to the directory of the link, so they still resolve after the bundle is
  // packed, unpacked or moved. Kit leads through Current to Versions/A/Kit. The library is written
  // first because that creates the directories the links go into. create_symlink throws if the
  // link exists, so one directory cannot take the same bundle name twice.
  fs::create_symlink("A", kit / "Versions/Current");
  fs::create_symlink("Versions/Current/Kit", kit / "Kit");
  return app;
}

// The tar file the hdiutil stand-in mounts: the bundle directory `app` at its top level.
inline vmk_common::Result<void> pack_image(const std::filesystem::path& app,
                                           const std::filesystem::path& image) {
  vmk_common::SpawnProcessRunner runner;
  // With -C the archive holds "Korvane.app/..." instead of the full path from the root. The path
  // must not end in a slash, or filename() would be empty.
  auto out = runner.run("/bin/tar",
                        {"-cf", image.native(), "-C", app.parent_path().native(), app.filename().native()});
  // A missing result means that tar could not be run. A result without success means that it ran
  // and failed, and then its error output becomes the message.
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return vmk_common::fail(vmk_common::ErrorKind::Other, "tar: " + out->err);
  return {};
}

// The installer's tools, each answered by a handler the test sets (an unknown one cannot start).
// Records every command.
class ToolRunner final : public vmk_common::ProcessRunner {
 public:
  using Handler =
      std::function<vmk_common::Result<vmk_common::ProcessOutput>(const std::vector<std::string>&)>;
  // Keyed by the program string exactly as the caller passes it to run, so "tar" and "/bin/tar"
  // would be different tools.
  std::map<std::string, Handler> handlers;
  // In call order, each with the program first and its arguments after it.
  std::vector<std::vector<std::string>> calls;

  vmk_common::Result<vmk_common::ProcessOutput> run(const std::string& program,
                                                    const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    // Recorded before the lookup, so a program without a handler shows up in calls and ran() too,
    // although its start fails with ENOENT.
    calls.push_back(call);
    const auto it = handlers.find(program);
    if (it == handlers.end()) return std::unexpected(vmk_common::Error::from_errno(ENOENT));
    // The handler gets the arguments without the program name.
    return it->second(args);
  }

  bool ran(std::string_view program) const {
    return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.front() == program; });
  }
};

inline vmk_common::Result<vmk_common::ProcessOutput> run_tool(const std::string& program,
                                                              const std::vector<std::string>& args) {
  // Starts the real program, without the handlers or the recording of ToolRunner.
  vmk_common::SpawnProcessRunner runner;
  return runner.run(program, args);
}

inline vmk_common::ProcessOutput exited(int code, std::string out = {}, std::string err = {}) {
  return vmk_common::ProcessOutput{code, std::nullopt, std::move(out), std::move(err)};
}

// What PlistBuddy prints for "Print :CFBundleShortVersionString": the string after the key.
inline vmk_common::Result<vmk_common::ProcessOutput> print_bundle_version(
    const std::filesystem::path& plist) {
  // A file that cannot be opened reads as empty text and ends in the "Does Not Exist" answer
  // below.
  std::ifstream in(plist, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto key = text.find("<key>CFBundleShortVersionString</key>");
  // A search that starts from npos finds nothing and gives npos again, so a failed step carries
  // through and one check after the three searches is enough.
  const auto open = text.find("<string>", key);
  const auto close = text.find("</string>", open);
  if (key == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return exited(1, {}, "Print: Entry, \":CFBundleShortVersionString\", Does Not Exist\n");
  }
  // 8 is the length of "<string>". For 2.0.1 the closing tag lies 13 characters after the opening
  // one, and 13 - 8 leaves the 5 characters of the version.
  return exited(0, text.substr(open + 8, close - open - 8) + "\n");
}

}  // namespace korvane::testing
