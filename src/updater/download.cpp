/*
 * Turns a release page address into a package address, decides whether that address may be
 * fetched, and streams the package into a new private directory. The caller builds the URL, passes
 * it through validate_download_url and hands it to fetch_update_package, which does not repeat
 * that check. The client is made first, so a failed connection leaves no directory behind. The
 * body sink and download_to_file share one DownloadState, so a transfer stopped inside the sink is
 * still reported with its real cause. On success the directory is left for the caller to remove.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "updater/private_dir.hpp"
#include "vmk_common/net/url.hpp"
#include "vmk_common/remove_tree.hpp"
#include "vmk_common/unique_fd.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;
using vmk_common::fail;

std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part.
// validate_download_url relies on this, since a doubled or trailing slash changes the number of
// segments.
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

// A page ending in /releases/tag/1.4.0 becomes /releases/download/1.4.0; the last segment, 1.4.0,
// is the version, and /korvane-1.4.0-aarch64.dmg is appended. The result is unchecked text until
// validate_download_url has passed it.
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
  // The slash closing the prefix matters: without it a longer host name that merely begins with
  // release_host would match.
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
  // The leading slash is dropped first, or split would give an empty first part.
  // /korvane/korvane/releases/download/1.4.0/korvane-1.4.0-aarch64.dmg then has exactly six
  // segments, with the tag at index 4 and the file at 5. The parts are views into path, which is
  // why path is a named local.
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

namespace korvane::updater {
namespace {

// libcurl's CURLE_OPERATION_TIMEDOUT: one of the download's limits was hit.
constexpr int kCurlTimedOut = 28;

// Repeats until the whole chunk is out, since write may take only part of it: 4096 bytes with 1000
// accepted leaves 3096 for the next turn. On failure err holds errno, or 0 when write made no
// progress, which take() reports as WriteZero.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = 0;  // nothing written: "failed to write whole buffer"
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the body sink saw, for the caller to tell the failures apart.
struct DownloadState {
  int dir_fd = -1;
  std::string name;
  vmk_common::UniqueFd file;
  std::uint64_t max_bytes = 0;
  std::uint64_t written = 0;
  std::uint16_t status = 0;
  std::optional<vmk_common::Error> failure;
  bool too_big = false;

  bool create() {
    // O_EXCL with O_CREAT fails if the name already exists, so an existing file is never reused.
    // Opening relative to dir_fd keeps the file in the directory that was opened, even if its path
    // is later renamed.
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = vmk_common::Error::last_os_error();
      return false;
    }
    file.reset(fd);
    return true;
  }
  // The status is stored before anything can fail, so download_to_file can name an HTTP error even
  // when no response object comes back. The file is created on the first accepted chunk, so the
  // body of an error page never creates one.
  bool take(std::uint16_t code, std::string_view chunk) {
    status = code;
    if (code < 200 || code > 299) return false;
    if (!file.valid() && !create()) return false;
    // Comparing with the room left avoids adding sizes that could overflow; written never exceeds
    // max_bytes, so the subtraction cannot wrap. With a limit of 100 and 90 written, a chunk of 10
    // passes and one of 11 sets too_big before a byte of it is written.
    if (chunk.size() > max_bytes - written) {
      too_big = true;
      return false;
    }
    int err = 0;
    if (!write_all(file.get(), chunk, err)) {
      failure = err == 0 ? vmk_common::Error{vmk_common::ErrorKind::WriteZero, "failed to write whole buffer"}
                         : vmk_common::Error::from_errno(err);
      return false;
    }
    written += chunk.size();
    return true;
  }
};

}  // namespace

std::string status_text(std::uint16_t status) {
  static const std::map<std::uint16_t, const char*> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = kReasons.find(status);
  return std::to_string(status) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

vmk_common::Result<http::BlockingHttpClient> create_strict_http_client(
    const std::string& url, const http::HttpClientFactory& clients, vmk_common::TlsFallbackMemory& memory) {
  const auto parsed = vmk_common::Url::parse(url);
  if (!parsed) return fail(ErrorKind::InvalidInput, std::string(vmk_common::url_error_text(parsed.error())));
  if (parsed->scheme() != "https")
    return fail(ErrorKind::InvalidInput, "Strict HTTP client requires HTTPS: " + url);
  const auto cached = memory.get_cached_tls(url);
  // The remembered flavour counts only with a recorded accept_invalid_cert of false. If that flag
  // is missing or true, the chain starts again from BuiltinTls, so a past exception is not carried
  // into this client.
  const bool settled = cached.type && cached.accept_invalid_cert && !*cached.accept_invalid_cert;
  const auto tls = settled ? *cached.type : vmk_common::TlsType::BuiltinTls;
  // Both flags present and false: no attempt of the chain ever stops checking certificates.
  return http::connect_with_tls_fallback(clients, memory, url, url, tls, settled, false, false);
}

vmk_common::Result<std::string> download_to_file(const http::BlockingHttpClient& client,
                                                 const std::string& url, const std::string& dir,
                                                 const DownloadLimits& limits) {
  const auto parsed = vmk_common::Url::parse(url);
  if (!parsed) return fail(ErrorKind::InvalidInput, std::string(vmk_common::url_error_text(parsed.error())));
  // The name comes from what is fetched: the parsed URL's last segment.
  const std::string name(after_last_slash(parsed->path()));
  if (!is_safe_path_component(name))
    return fail(ErrorKind::InvalidInput, "unsafe package file name: " + name);
  const std::string path = dir + "/" + name;

  auto state = std::make_shared<DownloadState>();
  // Must stay open until the function returns: state->dir_fd only borrows the number, and create()
  // may use it during the transfer and again afterwards.
  vmk_common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return std::unexpected(vmk_common::Error::last_os_error());
  state->dir_fd = dir_fd.get();
  state->name = name;
  state->max_bytes = limits.max_bytes;

  http::HttpRequest request;
  request.method = "GET";
  request.url = parsed->href();
  request.timeout = limits.total;
  request.connect_timeout = limits.connect;
  request.low_speed = http::HttpRequest::LowSpeedLimit{limits.min_bytes_per_second, limits.slow_for};
  request.https_only = true;
  // Capturing the shared pointer by value keeps the state alive for as long as a copy of the sink
  // exists, while this function reads the same object after send returns.
  request.body_sink = [state](std::uint16_t status, std::string_view chunk) {
    return state->take(status, chunk);
  };
  auto response = client.send(std::move(request));

  // Closes the file, then deletes the whole download directory, so a partial package is not left
  // behind. The failures below go through it, except the early connection error.
  const auto failed = [&](vmk_common::Error error) -> vmk_common::Result<std::string> {
    state->file.reset();
    (void)vmk_common::remove_tree_nofollow(dir);  // the download's own error is what matters
    return std::unexpected(std::move(error));
  };
  // A refusal without a body may never reach the sink, so the response's own status is preferred;
  // when send failed, the one the sink stored is used. Zero then means that the sink saw no
  // status.
  const std::uint16_t status = response ? response->status : state->status;
  if (status != 0 && (status < 200 || status > 299)) {
    return failed({ErrorKind::Other, "[root-update] Failed to download: " + status_text(status)});
  }
  // The sink's own reasons are tested before the client's error, which would otherwise hide an
  // exceeded size or a full disk behind a generic broken transfer.
  if (state->too_big) {
    return failed({ErrorKind::InvalidData,
                   "[root-update] update package exceeds " + std::to_string(limits.max_bytes) + " bytes"});
  }
  if (state->failure) return failed(*state->failure);
  if (!response) {
    const auto& error = response.error();
    // Nothing was received: the directory stays for the stale sweep, unless a limit ended the attempt.
    if (error.is_request() && status == 0 && error.curl_code() != kCurlTimedOut) {
      return fail(ErrorKind::ConnectionAborted, error.display());
    }
    return failed({ErrorKind::Other, error.display()});
  }
  // An empty body still gives its (empty) file.
  if (!state->file.valid() && !state->create()) return failed(*state->failure);
  // Closing can report a write error that was held back until now, so its result decides whether
  // the path is returned.
  if (state->file.reset() != 0) return failed(vmk_common::Error::last_os_error());
  return path;
}

vmk_common::Result<DownloadedPackage> fetch_update_package(const PackageFetchDeps& deps,
                                                           const std::string& url) {
  auto client = create_strict_http_client(url, *deps.clients, *deps.tls);
  if (!client) return std::unexpected(client.error());
  auto dir = create_private_download_dir(*deps.runner, deps.paths);
  if (!dir) return std::unexpected(dir.error());
  auto path = download_to_file(*client, url, *dir, deps.limits);
  if (!path) return std::unexpected(path.error());
  return DownloadedPackage{*dir, *path};
}

}  // namespace korvane::updater
