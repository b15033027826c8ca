#include "updater/download.hpp"

#include <vector>

#include "updater/private_dir.hpp"
#include "vmk_common/url.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;
using vmk_common::fail;

std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::pair<std::string, std::string> build_download_url(std::string_view release_page) {
  std::string replaced;
  for (std::size_t i = 0; i < release_page.size();) {
    if (release_page.substr(i, 3) == "tag") {
      replaced += "download";
      i += 3;
    } else {
      replaced += release_page[i++];
    }
  }
  std::string version(after_last_slash(replaced));
  std::string package = replaced + "/korvane-" + version + "-aarch64.dmg";
  return {std::move(package), std::move(version)};
}

bool is_safe_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of("/\\:") == std::string_view::npos;
}

bool validate_download_url(std::string_view url, std::string_view release_host) {
  const auto parsed = vmk_common::Url::parse(url);
  if (!parsed) return false;
  // Anything the parser would rewrite ("\", dot segments, "%2e", tabs, case) is refused outright, so what
  // is checked is exactly what gets fetched.
  if (parsed->href() != url) return false;
  const std::string prefix = "https://" + std::string(release_host) + "/";
  if (release_host.empty() || !url.starts_with(prefix)) return false;
  if (parsed->scheme() != "https") return false;
  if (parsed->host_kind() != vmk_common::UrlHostKind::Domain || parsed->host() != release_host) return false;
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->port() || parsed->query() ||
      parsed->fragment()) {
    return false;
  }
  const std::string path = parsed->path();
  if (!path.starts_with('/')) return false;
  const auto segments = split(std::string_view(path).substr(1), '/');
  return segments.size() == 6 && segments[0] == "korvane" && segments[1] == "korvane" &&
         segments[2] == "releases" && segments[3] == "download" && !segments[4].empty() &&
         is_safe_path_component(segments[5]);
}

vmk_common::Result<std::string> create_private_download_dir(vmk_common::ProcessRunner& runner,
                                                            const UpdaterPaths& paths) {
  auto dir = create_private_temp_dir(runner, paths.mktemp, paths.download_dir_template());
  if (dir) return std::move(*dir);
  using Kind = PrivateDirFailure::Kind;
  const auto& failure = dir.error();
  switch (failure.kind) {
    case Kind::CannotRun:
      return fail(ErrorKind::Other, failure.text);
    case Kind::Failed:
      return fail(ErrorKind::Other,
                  "[root-update] Failed to create private download directory: " + failure.text);
    case Kind::NotUtf8:
      return fail(ErrorKind::InvalidData, "[root-update] mktemp output error: " + failure.text);
    case Kind::Empty:
      return fail(ErrorKind::Other, "[root-update] mktemp returned an empty download directory");
    case Kind::Unexpected:
      return fail(ErrorKind::Other,
                  "[root-update] mktemp returned an unexpected download directory: " + failure.text);
    case Kind::Unsafe:
      return fail(ErrorKind::PermissionDenied,
                  "[root-update] unsafe private download directory: " + failure.text);
  }
  return fail(ErrorKind::Other, failure.text);
}

}  // namespace korvane::updater
