// The signed-manifest check of staged update bundles: every way of changing a signed bundle is refused
// with its reason, and the manifest reader accepts only what the writer produces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bundle_fixture.hpp"
#include "updater/bundle_manifest.hpp"
#include "updater/bundle_trust.hpp"
#include "vmk_common/testing/files.hpp"

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::BundleKeys;
using vmk_common::testing::read_file;

using vmk_common::testing::TempDir;

// Matches what sign_bundle writes by default, so a bundle signed with the same keys passes until a
// case changes the bundle or this trust.
ManifestTrust test_trust(const BundleKeys& keys) {
  return {keys.public_base64(), std::string(testing::kBundleIdentifier), std::string(testing::kBundleTeam)};
}

// Re-signs `text` as the manifest of `app` with the test key.
void sign_text(const fs::path& app, const std::string& text) {
  // The signature is valid for whatever text is passed, so a refusal has to come from the
  // manifest's content and not from the signature check.
  testing::write_signature_files(app, text, testing::detached_signature(testing::test_bundle_keys(), text));
}

std::string signed_manifest(const fs::path& app) {
  return read_file(app / kSignatureDir / kManifestName);
}

// One way to change a signed bundle or the trust it is checked against. An empty reason means that
// the bundle must still verify; otherwise the error text must match exactly.
struct Tamper {
  const char* name;
  std::function<void(const fs::path& app, ManifestTrust& trust)> apply;
  const char* reason;
};

// Each case builds and signs a new bundle, applies its change and then verifies. The "untouched"
// case is the control: without it, a verifier that refuses everything would fail only on wording.
TEST(BundleTrustTest, EveryTamperingOfASignedBundleIsRefusedWithItsReason) {
  const auto flip_byte = [](const fs::path& file) {
    std::string data = read_file(file);
    // Flipping the lowest bit in the middle keeps the size, so only the content gives the change
    // away. The service script has 23 bytes, so index 11 changes from 'c' to 'b'. The file must
    // not be empty. It is written back as 0755, the mode it had, so that the mode is not a second
    // difference.
    data[data.size() / 2] ^= 0x01;
    testing::write_text(file, data, 0755);
  };
  const Tamper cases[] = {
      {"untouched", [](const fs::path&, ManifestTrust&) {}, ""},
      {"byte changed in service",
       [&](const fs::path& app, ManifestTrust&) { flip_byte(app / "Contents/MacOS/service"); },
       "file modified: Contents/MacOS/service"},
      {"file added",
       [](const fs::path& app, ManifestTrust&) {
         // The signed list was made before this file existed, so the verifier has to compare both
         // ways: listed entries against the disk, and the disk against the list.
         testing::write_text(app / "Contents/Resources/extra.txt", "x");
       },
       "file added: Contents/Resources/extra.txt"},
      {"directory added",
       [](const fs::path& app, ManifestTrust&) { fs::create_directory(app / "Contents/Plugins"); },
       "file added: Contents/Plugins"},
      {"file deleted",
       [](const fs::path& app, ManifestTrust&) { fs::remove(app / "Contents/Resources/strings.txt"); },
       "file missing: Contents/Resources/strings.txt"},
      {"file replaced by a link",
       [](const fs::path& app, ManifestTrust&) {
         const auto file = app / "Contents/Resources/strings.txt";
         // The old file has to go first, since create_symlink fails on an existing path. The path
         // is still present but is now another kind of entry, which counts as modified and not as
         // missing.
         fs::remove(file);
         fs::create_symlink("/etc/passwd", file);
       },
       "file modified: Contents/Resources/strings.txt"},
      {"Current retargeted",
       [](const fs::path& app, ManifestTrust&) {
         const auto link = app / "Contents/Frameworks/Kit.framework/Versions/Current";
         fs::remove(link);
         // From Versions, the three steps up lead to Contents, so the link points to
         // Contents/MacOS. It stays inside the bundle and is refused all the same, because the
         // target is part of the signed entry.
         fs::create_symlink("../../../MacOS", link);
       },
       "file modified: Contents/Frameworks/Kit.framework/Versions/Current"},
      {"version in Info.plist changed",
       [](const fs::path& app, ManifestTrust&) {
         // 9.9.9 is as long as 2.0.1, so the file keeps its size here too.
         testing::write_text(app / "Contents/Info.plist", testing::info_plist("9.9.9"));
       },
       "file modified: Contents/Info.plist"},
      {"hash edited after signing",
       [](const fs::path& app, ManifestTrust&) {
         std::string text = signed_manifest(app);
         // The three characters matched are the line end, "f" and the tab, so this is the first
         // hash digit of the first file entry.
         const auto at = text.find("\nf\t") + 3;
         // Swapping in 0 or 1 keeps the digit valid hex and changes it in either case. The
         // manifest still parses, and the expected reason shows that the signature is judged
         // before the file hashes.
         text[at] = text[at] == '0' ? '1' : '0';
         testing::write_text(app / kSignatureDir / kManifestName, text);
       },
       "bad signature"},
      {"signed with another key",
       [](const fs::path& app, ManifestTrust&) {
         // The manifest is correct for this bundle and only the key differs. A failed ASSERT
         // inside a lambda leaves just the lambda, so the loop would still go on to verify.
         ASSERT_TRUE(
             testing::sign_bundle(app, testing::bundle_keys_from_seed("another key, not the release one")));
       },
       "bad signature"},
      {"63-byte signature",
       [](const fs::path& app, ManifestTrust&) {
         const auto sig = app / kSignatureDir / kSignatureName;
         // read_file runs before write_text truncates the file, because arguments are evaluated
         // before the call. One byte short of 64 gives the same reason as a wrong signature.
         testing::write_text(sig, read_file(sig).substr(0, 63));
       },
       "bad signature"},
      {"missing signature",
       [](const fs::path& app, ManifestTrust&) { fs::remove(app / kSignatureDir / kSignatureName); },
       "missing signature"},
      {"missing manifest",
       [](const fs::path& app, ManifestTrust&) { fs::remove(app / kSignatureDir / kManifestName); },
       "missing manifest"},
      {"team OTHER",
       [](const fs::path& app, ManifestTrust&) {
         // Correctly signed with the expected key, so only the comparison with the team in the
         // trust can refuse it.
         ASSERT_TRUE(testing::sign_bundle(app, testing::test_bundle_keys(),
                                          std::string(testing::kBundleIdentifier), "OTHER"));
       },
       "team mismatch: OTHER"},
      {"another bundle identifier",
       [](const fs::path& app, ManifestTrust&) {
         ASSERT_TRUE(testing::sign_bundle(app, testing::test_bundle_keys(), "com.example.other"));
       },
       "identifier mismatch: com.example.other"},
      {"signed .. path",
       [](const fs::path& app, ManifestTrust&) {
         std::string text = signed_manifest(app);
         text.insert(text.find("\nd\t") + 1, "d\tContents/../Contents\n");
         sign_text(app, text);
       },
       "bad manifest: line 4: bad path"},
      {"signed duplicate path",
       [](const fs::path& app, ManifestTrust&) {
         std::string text = signed_manifest(app);
         text.insert(text.find("\nd\t") + 1, "d\tContents\n");
         sign_text(app, text);
       },
       "bad manifest: line 5: duplicate path: Contents"},
      {"manifest as a symlink",
       [](const fs::path& app, ManifestTrust&) {
         const auto manifest = app / kSignatureDir / kManifestName;
         // The copy lies beside the bundle, not in it, so it is not reported as an added file. The
         // bytes and the signature still match, which leaves the link itself as the reason.
         const auto elsewhere = app.parent_path() / "manifest.copy";
         fs::rename(manifest, elsewhere);
         fs::create_symlink(elsewhere, manifest);
       },
       "manifest is not a regular file"},
      {"empty key", [](const fs::path&, ManifestTrust& trust) { trust.public_key.clear(); },
       "no update signing key is configured"},
      {"empty team", [](const fs::path&, ManifestTrust& trust) { trust.team.clear(); },
       "no update signing team is configured"},
  };
  // Must be the same pair as in sign_text, or the re-signed manifests would fail as bad
  // signatures.
  const BundleKeys keys = testing::test_bundle_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps one case's damage out of the next.
    TempDir dir;
    const fs::path app = testing::write_fixture_bundle(dir.path(), "Korvane", "2.0.1");
    ASSERT_TRUE(testing::sign_bundle(app, keys));
    ManifestTrust trust = test_trust(keys);
    // Runs before the verifier is built, because some cases change the trust that the verifier is
    // constructed from.
    c.apply(app, trust);
    ManifestSignatureVerifier verifier(trust);
    const auto verified = verifier.verify(app, "/Applications/Korvane.app");
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(verified) << verified.error().text;
    } else {
      // error() may be read only when there is no value, so this check has to stop the test.
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().text, c.reason);
    }
  }
}

TEST(BundleTrustTest, ANamedPipeInTheBundleIsRefused) {
  const BundleKeys keys = testing::test_bundle_keys();
  TempDir dir;
  const fs::path app = testing::write_fixture_bundle(dir.path(), "Korvane", "2.0.1");
  ASSERT_TRUE(testing::sign_bundle(app, keys));
  // Made after signing, so the pipe is not in the signed list. The expected reason is still its
  // type and not "file added". Opening a pipe to hash it could block until a writer appears, so it
  // has to be refused by type.
  ASSERT_EQ(::mkfifo((app / "Contents/Resources/pipe").c_str(), 0644), 0);
  ManifestSignatureVerifier verifier(test_trust(keys));
  const auto verified = verifier.verify(app, {});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text, "unsupported file: Contents/Resources/pipe");
}

TEST(BundleManifestTest, TheWriterListsEveryEntryInPathOrderAndTheReaderGivesThemBack) {
  TempDir dir;
  const fs::path app = testing::write_fixture_bundle(dir.path(), "Korvane", "1.0");
  auto entries = scan_bundle(app);
  ASSERT_TRUE(entries) << entries.error().text;
  // The entries are copied in, so the scan result remains for the comparison after parsing.
  auto text = write_manifest({"com.pellam.korvane", "T1", *entries});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("bundle-manifest 1\nidentifier com.pellam.korvane\nteam T1\nd\tContents\n"));
  // The line ends on both sides tie the match to a whole line. A link entry holds its target as
  // stored, "A", and not the path it resolves to.
  EXPECT_NE(text->find("\nl\tContents/Frameworks/Kit.framework/Versions/Current\tA\n"), std::string::npos);
  // sha256sum of the fixture's service program.
  EXPECT_NE(
      text->find(
          "\nf\t040590eb5170bf8247e780832dfe25d4d1907e5ff256d9867ce7fcff1a730f0e\tContents/MacOS/service\n"),
      std::string::npos);
  auto parsed = parse_manifest(*text);
  ASSERT_TRUE(parsed) << parsed.error().text;
  // Scan, write and parse must come back to equal entries, so a new entry field has to survive the
  // text form as well.
  EXPECT_EQ(parsed->entries, *entries);
  EXPECT_EQ(parsed->team, "T1");
}

TEST(BundleManifestTest, TheReaderRefusesEveryDeviationFromTheFormat) {
  // Valid by itself, as the check after the loop confirms. In the cases built on it, the refusal
  // therefore comes from what is appended.
  const std::string head = "bundle-manifest 1\nidentifier com.pellam.korvane\nteam T1\n";
  // Well-formed but not the hash of a real file, which is enough because parse_manifest is given
  // only text.
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no final line end", head + "d\tContents"},
      {"another format version", "bundle-manifest 2\nidentifier a\nteam b\n"},
      {"no team line", "bundle-manifest 1\nidentifier a\n"},
      {"blank in the team", "bundle-manifest 1\nidentifier a\nteam b c\n"},
      {"unknown kind", head + "x\tContents\n"},
      {"spaces for tabs", head + "d Contents\n"},
      {"unsorted", head + "d\tContents/b\nd\tContents/a\n"},
      {"duplicate", head + "d\tContents\nd\tContents\n"},
      {"upper-case hex", head + "f\t" + std::string(64, 'A') + "\tContents\n"},
      {"short hex", head + "f\t" + hash.substr(1) + "\tContents\n"},
      {"missing hash", head + "f\tContents\n"},
      {"extra field", head + "d\tContents\tx\n"},
      {"absolute path", head + "d\t/Contents\n"},
      {"empty component", head + "d\tContents//x\n"},
      {"dot component", head + "d\tContents/./x\n"},
      {"trailing slash", head + "d\tContents/\n"},
      {"signature file listed", head + "f\t" + hash + "\tContents/_CodeSignature/manifest\n"},
      {"empty line", head + "\n"},
      {"link without target", head + "l\tContents/x\t\n"},
      {"not UTF-8", head + "d\tContents/\xff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed);
    // Only the error kind is checked here. The wording with line numbers is covered by the signed
    // cases in BundleTrustTest.
    EXPECT_EQ(parsed.error().kind, vmk_common::ErrorKind::InvalidData);
  }
  // A header without entries is a valid manifest.
  EXPECT_TRUE(parse_manifest(head));
  // Fields are separated by tabs, so blanks are allowed in paths and link targets. A target may
  // also contain "..", which a path may not. The entries are sorted by path across the kinds d, f
  // and l.
  EXPECT_TRUE(parse_manifest(head + "d\tContents\nf\t" + hash + "\tContents/a b\nl\tContents/c\t../x y\n"));
}

}  // namespace
}  // namespace korvane::updater
