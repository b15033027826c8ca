// Whether a staged update bundle comes from the product's own signer. TLS and the URL allow-list only
// say where the image came from; this says who made it, before anything of it runs as root. There is no
// implementation that accepts every bundle.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vmk_common/error.hpp"

namespace korvane::updater {

class BundleTrustVerifier {
 public:
  virtual ~BundleTrustVerifier() = default;
  // Success when `staged` is signed by the pinned signer and every one of its files is the signed one;
  // otherwise the error's text is the reason. `installed` is the bundle it would replace.
  virtual vmk_common::Result<void> verify(const std::filesystem::path& staged,
                                          const std::filesystem::path& installed) = 0;
};

struct ManifestTrust {
  std::string public_key;  // standard Base64 of the 32-byte Ed25519 key; empty refuses every bundle
  std::string identifier;  // the bundle identifier the manifest must name
  std::string team;        // the team the manifest must name; empty refuses every bundle
};

// Checks the signed manifest of the bundle (see bundle_manifest.hpp): the signature over the manifest's
// bytes with the pinned key, the identifier and team, then that a walk of the bundle that follows no
// link gives exactly the listed entries, files compared by SHA-256 and links by their text.
class ManifestSignatureVerifier final : public BundleTrustVerifier {
 public:
  explicit ManifestSignatureVerifier(ManifestTrust trust) : trust_(std::move(trust)) {}
  vmk_common::Result<void> verify(const std::filesystem::path& staged,
                                  const std::filesystem::path& installed) override;

 private:
  ManifestTrust trust_;
};

#ifdef __APPLE__
struct CodeSignatureTrust {
  std::string team_id;    // Developer ID team; empty refuses every bundle
  std::string bundle_id;  // the bundle identifier the signature must carry
};

// The system's static code-signature check: every architecture, nested code, strict validation and
// restricted symlinks, against a Developer ID requirement pinned to the team and bundle identifier; the
// same for Contents/MacOS/service; and, when the installed bundle is validly signed, the new bundle must
// also satisfy the installed one's designated requirement.
class CodeSignatureVerifier final : public BundleTrustVerifier {
 public:
  explicit CodeSignatureVerifier(CodeSignatureTrust trust) : trust_(std::move(trust)) {}
  vmk_common::Result<void> verify(const std::filesystem::path& staged,
                                  const std::filesystem::path& installed) override;

 private:
  CodeSignatureTrust trust_;
};
#endif

// This platform's verifier with the trust settings of the build.
std::shared_ptr<BundleTrustVerifier> platform_bundle_trust_verifier();

}  // namespace korvane::updater
