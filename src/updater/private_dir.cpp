/*
 * Creates a working directory through mktemp and accepts the answer only after testing both the
 * text and the directory itself. The output must be valid UTF-8, not empty once trimmed, and match
 * the template; then the directory is opened, and its owner and mode are settled on that one
 * descriptor. A step that fails returns its own kind, which the caller can turn into a message.
 */
#include "updater/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "vmk_common/unique_fd.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::updater {
namespace {

using Kind = PrivateDirFailure::Kind;

std::unexpected<PrivateDirFailure> failure(Kind kind, std::string text) {
  return std::unexpected(PrivateDirFailure{kind, std::move(text)});
}

// mktemp keeps the template and puts letters and digits in place of the trailing X's.
bool fills_template(std::string_view path, std::string_view template_path) {
  constexpr std::string_view kPlaceholders = "XXXXXX";
  if (!template_path.ends_with(kPlaceholders)) return false;
  const std::string_view prefix = template_path.substr(0, template_path.size() - kPlaceholders.size());
  // With equal length and the same prefix, only the six filled places remain to test. A slash is
  // not alphanumeric, so no further path component fits there.
  if (path.size() != template_path.size() || !path.starts_with(prefix)) return false;
  for (const char c : path.substr(prefix.size())) {
    // isalnum is undefined for negative values other than EOF, so the char is converted first.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

vmk_common::Expected<std::string, PrivateDirFailure> create_private_temp_dir(
    vmk_common::ProcessRunner& runner, const std::string& mktemp_path, const std::string& template_path) {
  auto output = runner.run(mktemp_path, {"-d", template_path});
  if (!output) return failure(Kind::CannotRun, output.error().text);
  if (!output->success()) {
    return failure(Kind::Failed,
                   std::string(vmk_common::trim_unicode_whitespace(vmk_common::utf8_lossy(output->err))));
  }
  if (!vmk_common::is_valid_utf8(output->out)) {
    return failure(Kind::NotUtf8, "invalid utf-8 sequence in mktemp output");
  }
  const std::string path(vmk_common::trim_unicode_whitespace(output->out));
  if (path.empty()) return failure(Kind::Empty, {});
  if (!fills_template(path, template_path)) return failure(Kind::Unexpected, path);

  // Owner and mode go through the descriptor, so both act on the object that was opened, even if
  // the path is renamed meanwhile. O_NOFOLLOW makes a symlink as the last component fail.
  const vmk_common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failure(Kind::Unsafe, path + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd.get(), &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    problem = "not a root-owned directory";
  } else if (::fchmod(fd.get(), 0700) != 0) {
    problem = std::strerror(errno);
  }
  if (!problem.empty()) return failure(Kind::Unsafe, path + ": " + problem);
  return path;
}

}  // namespace korvane::updater
