// The code-signature check of update bundles on macOS.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>
#include <utility>

#include "updater/bundle_trust.hpp"
#include "vmk_common/build_values.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;
using vmk_common::Result;

// Owns one Core Foundation reference and releases it on destruction, which fits objects from
// functions with Create or Copy in their name. Copying is deleted because two owners would release
// the same reference twice; a move leaves null behind.
template <class T>
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(T ref) : ref_(ref) {}
  CfRef(CfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  CfRef& operator=(CfRef&&) = delete;
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  T get() const { return ref_; }
  // Lets an API write its result straight into the wrapper. Use it on an empty wrapper only: a
  // reference already held would be overwritten without a release.
  T* out() { return &ref_; }

 private:
  T ref_ = nullptr;
};

std::unexpected<vmk_common::Error> refuse(std::string reason) {
  return vmk_common::fail(ErrorKind::PermissionDenied, std::move(reason));
}

std::string to_utf8(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex length = CFStringGetLength(text);
  // The size is a worst case, up to three UTF-8 bytes per UTF-16 unit, plus one for the
  // terminator. For "abc" that is 3 * 3 + 1 = 10 bytes, which the resize below cuts back to 3.
  const CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(text, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Tries the detailed CFError text first, then the system's message for the status, then the bare
// number, so the result is never empty. error may be null and stays owned by the caller.
std::string describe(OSStatus status, CFErrorRef error) {
  if (error != nullptr) {
    CfRef<CFStringRef> description(CFErrorCopyDescription(error));
    if (auto text = to_utf8(description.get()); !text.empty()) return text;
  }
  CfRef<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  if (auto text = to_utf8(message.get()); !text.empty()) return text;
  return "OSStatus " + std::to_string(status);
}

// Team ids and bundle ids are quoted into the requirement language: only their own characters pass.
bool is_requirement_word(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // Explicit ASCII ranges keep the locale out of the decision. A double quote or a space fails,
    // so a value such as AB12.app-x stays inside its quotes in the requirement text.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<CfRef<SecStaticCodeRef>> static_code(const std::filesystem::path& path) {
  CfRef<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.c_str()),
      static_cast<CFIndex>(path.native().size()), false));
  if (url.get() == nullptr) return refuse("cannot name " + path.native());
  CfRef<SecStaticCodeRef> code;
  // This only creates the code object; the signature is not judged until check() runs on it.
  if (const OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
      status != errSecSuccess) {
    return refuse(path.native() + ": " + describe(status, nullptr));
  }
  return code;
}

Result<CfRef<SecRequirementRef>> requirement(const std::string& text) {
  CfRef<CFStringRef> source(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
  CfRef<SecRequirementRef> req;
  CfRef<CFErrorRef> error;
  // If source is null the compile call is skipped and error stays null, so describe falls back to
  // the message for errSecCSReqInvalid.
  if (source.get() == nullptr ||
      SecRequirementCreateWithStringAndErrors(source.get(), kSecCSDefaultFlags, error.out(), req.out()) !=
          errSecSuccess) {
    return refuse("bad signing requirement: " + describe(errSecCSReqInvalid, error.get()));
  }
  return req;
}

// Without the all-architectures flag a universal binary would be judged by one slice alone, and
// without the nested-code flag the code inside the bundle would not be verified in depth.
constexpr SecCSFlags kStrictFlags =
    kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate | kSecCSRestrictSymlinks;

Result<void> check(SecStaticCodeRef code, SecRequirementRef req, const std::string& what) {
  CfRef<CFErrorRef> error;
  const OSStatus status = SecStaticCodeCheckValidityWithErrors(code, kStrictFlags, req, error.out());
  if (status != errSecSuccess) return refuse(what + ": " + describe(status, error.get()));
  return {};
}

}  // namespace

Result<void> CodeSignatureVerifier::verify(const std::filesystem::path& staged,
                                           const std::filesystem::path& installed) {
  if (trust_.team_id.empty()) return refuse("no update signing team is configured");
  if (!is_requirement_word(trust_.team_id) || !is_requirement_word(trust_.bundle_id)) {
    return refuse("the update signing settings are not valid");
  }
  // A Developer ID application certificate issued to the team.
  const std::string developer_id =
      "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
      "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
      trust_.team_id + "\"";
  auto bundle_req = requirement(developer_id + " and identifier \"" + trust_.bundle_id + "\"");
  if (!bundle_req) return std::unexpected(bundle_req.error());
  // The service is held to the team alone, because its signing identifier need not be the
  // bundle's.
  auto team_req = requirement(developer_id);
  if (!team_req) return std::unexpected(team_req.error());

  auto bundle = static_code(staged);
  if (!bundle) return std::unexpected(bundle.error());
  if (auto ok = check(bundle->get(), bundle_req->get(), "bundle"); !ok) return ok;

  auto service = static_code(staged / "Contents" / "MacOS" / "service");
  if (!service) return std::unexpected(service.error());
  if (auto ok = check(service->get(), team_req->get(), "Contents/MacOS/service"); !ok) return ok;

  // The installed bundle's own requirement, when it has a valid signature to take it from.
  auto current = static_code(installed);
  // An installed bundle that cannot be opened or does not validate adds no requirement, and the
  // result then rests on the two checks above. Once it validates, failing to read its requirement
  // refuses the update.
  if (current && SecStaticCodeCheckValidity(current->get(), kSecCSDefaultFlags, nullptr) == errSecSuccess) {
    CfRef<SecRequirementRef> designated;
    if (const OSStatus status =
            SecCodeCopyDesignatedRequirement(current->get(), kSecCSDefaultFlags, designated.out());
        status != errSecSuccess) {
      return refuse("installed bundle requirement: " + describe(status, nullptr));
    }
    if (auto ok = check(bundle->get(), designated.get(), "installed bundle requirement"); !ok) return ok;
  }
  return {};
}

// A build with an empty team id still gets a verifier, but its verify refuses at the first test.
std::shared_ptr<BundleTrustVerifier> platform_bundle_trust_verifier() {
  return std::make_shared<CodeSignatureVerifier>(CodeSignatureTrust{
      std::string(vmk_common::build::update_team_id), std::string(vmk_common::build::update_bundle_id)});
}

}  // namespace korvane::updater

#endif
