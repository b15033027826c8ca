/*
 * Decides whether a staged bundle is accepted and gives the reason when it is not. The check goes
 * from the configured key and team to the signature over the raw manifest bytes, then to the names
 * inside the manifest, and last to a merge of its entries with a fresh scan_bundle walk. Each step
 * relies on the ones before it: the manifest is parsed only once its signature holds.
 */
#include "updater/bundle_trust.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/bundle_manifest.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/unique_fd.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;
using vmk_common::Result;

std::unexpected<vmk_common::Error> refuse(std::string reason) {
  return vmk_common::fail(ErrorKind::PermissionDenied, std::move(reason));
}

// O_NOFOLLOW makes opening a link fail with ELOOP, hence the wording for that case.
std::string open_failure(std::string_view what, int err) {
  if (err == ENOENT) return "missing " + std::string(what);
  if (err == ELOOP) return std::string(what) + " is not a regular file";
  return "cannot open " + std::string(what) + ": " + std::strerror(err);
}

// Reads the regular file `name` in `dir_fd`, never through a link, when it holds at most `limit` bytes.
Result<std::string> read_signature_file(int dir_fd, const char* name, std::string_view what,
                                        std::size_t limit) {
  vmk_common::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return refuse(open_failure(what, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(open_failure(what, errno));
  if (!S_ISREG(st.st_mode)) return refuse(std::string(what) + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return refuse(std::string(what) + " is too large");
  std::string data;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("cannot read " + std::string(what) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again to what was really read; `data`
    // never exceeds it by more than one buffer.
    if (data.size() > limit) return refuse(std::string(what) + " is too large");
  }
  return data;
}

}  // namespace

Result<void> ManifestSignatureVerifier::verify(const std::filesystem::path& staged,
                                               const std::filesystem::path& /*installed*/) {
  vmk_common::ensure_sodium();
  if (trust_.public_key.empty()) return refuse("no update signing key is configured");
  const auto key = vmk_common::base64_decode(trust_.public_key);
  // The signature check reads the key through a bare pointer without a length, so the size must be
  // right beforehand.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return refuse("the update signing key is not valid");
  if (trust_.team.empty()) return refuse("no update signing team is configured");

  // Each level opened relative to the last, so no link in the bundle can point the check elsewhere.
  vmk_common::UniqueFd bundle(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (bundle.get() < 0) return refuse(open_failure("bundle", errno));
  vmk_common::UniqueFd contents(
      ::openat(bundle.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Without this directory there can be no manifest, so its absence is reported as "missing
  // manifest".
  if (contents.get() < 0) return refuse(open_failure("manifest", errno));
  vmk_common::UniqueFd signature_dir(
      ::openat(contents.get(), "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (signature_dir.get() < 0) return refuse(open_failure("manifest", errno));

  auto manifest_text = read_signature_file(signature_dir.get(), "manifest", "manifest", kMaxManifestSize);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto signature =
      read_signature_file(signature_dir.get(), "manifest.sig", "signature", kManifestSignatureSize);
  if (!signature) return std::unexpected(signature.error());
  // A signature file shorter than 64 bytes passes the reader's upper limit; it is stopped here,
  // before the check reads 64 bytes from it.
  if (signature->size() != kManifestSignatureSize ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest_text->data()),
                                  manifest_text->size(), key->data()) != 0) {
    return refuse("bad signature");
  }

  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return refuse("bad manifest: " + manifest.error().text);
  if (manifest->identifier != trust_.identifier)
    return refuse("identifier mismatch: " + manifest->identifier);
  if (manifest->team != trust_.team) return refuse("team mismatch: " + manifest->team);

  auto found = scan_bundle(staged);
  if (!found) return refuse(found.error().text);
  // Both lists are in path order: the first difference names the entry.
  const auto& listed = manifest->entries;
  // Merges the two sorted lists. With a, b, d listed and a, c, d found, a matches, then b < c
  // reports b as missing. With a, d listed and a, c, d found, c < d reports c as added.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < listed.size() || j < found->size()) {
    // When `found` is used up, the loop condition guarantees that `listed` still has an entry, so
    // listed[i] is in range.
    if (j == found->size() || (i < listed.size() && listed[i].path < (*found)[j].path)) {
      return refuse("file missing: " + listed[i].path);
    }
    if (i == listed.size() || (*found)[j].path < listed[i].path)
      return refuse("file added: " + (*found)[j].path);
    // Compares kind, hash and link text as well, so a file replaced by a directory of the same
    // name is caught here.
    if (listed[i] != (*found)[j]) return refuse("file modified: " + listed[i].path);
    ++i;
    ++j;
  }
  return {};
}

#ifndef __APPLE__
// A build without a key or team still gets a verifier, one that refuses every bundle.
std::shared_ptr<BundleTrustVerifier> platform_bundle_trust_verifier() {
  return std::make_shared<ManifestSignatureVerifier>(ManifestTrust{
      std::string(vmk_common::build::update_signing_public_key),
      std::string(vmk_common::build::update_bundle_id), std::string(vmk_common::build::update_team_id)});
}
#endif

}  // namespace korvane::updater
