/*
 * Sends one JSON request, with at most one retry over the platform TLS flavour, and turns the
 * reply into a pending update URL or a cleared one. The flavour that reached the server is stored
 * for the URL, and the next check starts from it. The reply passes through a size-limited sink,
 * then the parser, then a comparison of version numbers. A failed request or an unreadable reply
 * leaves the pending URL as it was. The blocking form runs the same coroutine on an io_context of
 * its own.
 */
#include "updater/version_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <fstream>
#include <memory>

#include "updater/scheduler.hpp"
#include "version.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/config/fingerprint.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/url.hpp"
#include "vmk_common/utf8.hpp"
#include "vmk_common/version_number.hpp"

namespace korvane::updater {
namespace {

using vmk_common::ErrorKind;
using vmk_common::fail;
using vmk_common::Result;
using vmk_common::TlsType;
namespace json = vmk_common::json;

Result<std::string> bad_reply(std::string_view why) {
  return fail(ErrorKind::InvalidData, "invalid version check reply: " + std::string(why));
}

// After post_once exactly one of response and error is set. A refused chunk ends the transfer with
// an error as well, so too_big has to be tested before error.
struct Attempt {
  std::optional<http::HttpResponse> response;  // none when sending failed
  std::optional<http::HttpError> error;
  bool too_big = false;
};

// One POST with a fresh client of `tls`, certificates always verified.
boost::asio::awaitable<Attempt> post_once(http::HttpClientFactory* clients, TlsType tls, std::string url,
                                          std::string body, std::chrono::milliseconds timeout,
                                          std::size_t max_reply) {
  auto client = co_await clients->create_http_client_async(tls, false);
  // Shared, because the sink moves into the transfer, whose lifetime is not tied to this
  // coroutine's frame.
  auto reply = std::make_shared<std::string>();
  auto too_big = std::make_shared<bool>(false);
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = timeout;
  request.body_sink = [reply, too_big, max_reply](std::uint16_t, std::string_view chunk) {
    // Tested before the chunk is added, so the reply never grows past the limit. With 65536 bytes
    // allowed and 65000 held, a chunk of 536 fits and one of 537 ends the transfer.
    if (reply->size() + chunk.size() > max_reply) {
      *too_big = true;
      return false;
    }
    reply->append(chunk);
    return true;
  };
  auto sending = client.send(std::move(request));
  auto result = co_await std::move(sending);
  Attempt attempt;
  attempt.too_big = *too_big;
  if (result) {
    // The sink took the bytes, so the client's own body is empty and is filled in here.
    result->body = std::move(*reply);
    attempt.response = std::move(*result);
  } else {
    attempt.error = std::move(result.error());
  }
  co_return attempt;
}

std::string read_os_release_value(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by "=", so a longer key with the same start is passed
    // over; the size test comes first to keep the index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Only a matching pair of quotes is stripped; the length test keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return vmk_common::is_valid_utf8(value) ? value : std::string();
  }
  return {};
}

}  // namespace

bool EventStreamRegistry::push_update_event(const std::string& name, const std::string& text) const {
  Sink sink;
  {
    std::shared_lock lock(mutex_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return false;
    // Copied so that it can be called after the lock is released: a sink that calls add would
    // otherwise deadlock on mutex_.
    sink = it->second;
  }
  return sink && sink(text);
}

std::string version_check_body(const std::vector<std::uint8_t>& fingerprint, const std::string& os_version) {
  json::Writer w;
  w.raw('{');
  w.key("os");
  w.string("macos");
  w.raw(',');
  w.key("os_version");
  w.string(os_version);
  w.raw(',');
  w.key("arch");
  w.string("aarch64");
  w.raw(',');
  w.key("device_id");
  w.bytes(fingerprint);
  w.raw(',');
  w.key("typ");
  w.string("korvane-client");
  w.raw('}');
  return w.take();
}

Result<std::string> parse_version_check_reply(std::string_view body) {
  const auto doc = json::Document::parse(body);
  if (!doc) return bad_reply("not JSON");
  const json::Value root = doc->root();
  if (root.type() == json::Type::Object) {
    const auto members = json::unique_members<1>(root, {"url"});
    if (!members) return bad_reply("duplicate field `url`");
    const json::Value url = (*members)[0];
    if (!url.present() || url.is_null()) return std::string();
    if (url.type() != json::Type::String) return bad_reply("`url` is not a string");
    return std::string(url.string());
  }
  if (root.type() == json::Type::Array) {
    if (root.size() == 0) return std::string();
    if (root.size() > 1) return bad_reply("more than one element");
    // Unlike the object form, null is not read as empty here: [null] is refused.
    const json::Value url = root.first_child();
    if (url.type() != json::Type::String) return bad_reply("`url` is not a string");
    return std::string(url.string());
  }
  return bad_reply("neither an object nor an array");
}

std::string os_product_version(const std::string& os_release_path) {
  return read_os_release_value(os_release_path, "VERSION_ID");
}

// Takes deps by value, so the coroutine keeps its own copy across suspensions; the objects its
// pointers name must live until it ends.
boost::asio::awaitable<Result<void>> check_software_update(VersionCheckDeps deps) {
  std::string body = version_check_body(deps.fingerprint(), deps.os_version());
  const auto cached = deps.tls->get_cached_tls_type(deps.url);
  TlsType used = cached.value_or(TlsType::BuiltinTls);

  auto first = post_once(deps.clients, used, deps.url, body, deps.attempt_timeout, deps.max_reply_bytes);
  auto attempt = co_await std::move(first);
  // The other flavour is tried only when none was remembered and the failure came before any
  // response. Each attempt has its own time-out, so with the default of 30 seconds the two can
  // take 60.
  if (attempt.error && !cached && attempt.error->is_request()) {
    used = TlsType::PlatformTls;
    auto retry = post_once(deps.clients, used, deps.url, body, deps.attempt_timeout, deps.max_reply_bytes);
    attempt = co_await std::move(retry);
  }
  if (attempt.too_big) {
    // The server answered: its flavour works, its reply does not.
    deps.tls->set_cached_tls_type(deps.url, used, false);
    co_return fail(ErrorKind::InvalidData,
                   "version check reply exceeds " + std::to_string(deps.max_reply_bytes) + " bytes");
  }
  if (attempt.error) {
    // A body failure comes after the response head, so the TLS flavour worked and is worth
    // remembering.
    if (attempt.error->kind() == http::HttpError::Kind::Body)
      deps.tls->set_cached_tls_type(deps.url, used, false);
    co_return fail(attempt.error->is_request() ? ErrorKind::ConnectionAborted : ErrorKind::InvalidData,
                   attempt.error->display());
  }
  deps.tls->set_cached_tls_type(deps.url, used, false);

  // Any status will do: the body alone decides.
  auto url = parse_version_check_reply(attempt.response->body);
  if (!url) co_return std::unexpected(url.error());
  // The version is the text after the last "/": a URL ending in "/tag/1.4.2" gives "1.4.2", and
  // one without a slash is used whole.
  const auto slash = url->rfind('/');
  const std::string version = slash == std::string::npos ? *url : url->substr(slash + 1);
  if (vmk_common::get_version_number(version) > vmk_common::get_version_number(deps.running_version)) {
    json::Writer w;
    w.raw('{');
    w.key("name");
    w.string("check_software_update_finish");
    w.raw(',');
    w.key("url");
    w.string(*url);
    w.raw('}');
    (void)deps.events->push_update_event("main", w.str());  // nobody may listen; that is fine
    deps.pending->set(*url);
  } else {
    // An equal or older release clears what an earlier check left.
    deps.pending->set({});
  }
  co_return Result<void>{};
}

Result<void> check_software_update_blocking(const VersionCheckDeps& deps) {
  try {
    boost::asio::io_context io(1);
    std::optional<Result<void>> result;
    boost::asio::co_spawn(
        io, check_software_update(deps), [&result](std::exception_ptr error, Result<void> r) {
          if (error) {
            result = fail(ErrorKind::Other,
                          "version check ended with an exception: " + vmk_common::exception_text(error));
            return;
          }
          result = std::move(r);
        });
    io.run();
    // Still empty only when the completion handler never ran.
    if (!result) return fail(ErrorKind::Other, "version check did not finish");
    return std::move(*result);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string("cannot run the version check: ") + e.what());
  }
}

VersionCheckDeps VersionCheckDeps::production() {
  VersionCheckDeps deps;
  // The API host of the build, always over https.
  const auto api = vmk_common::Url::parse(vmk_common::build::api_server);
  // A build value that does not parse as a URL with a host is taken as the host itself.
  std::string host = api && api->host() ? *api->host() : std::string(vmk_common::build::api_server);
  if (api && api->port()) host += ":" + std::to_string(*api->port());
  deps.url = "https://" + host + "/version/latest";
  deps.running_version = std::string(korvane::version());
  deps.os_version = [] { return os_product_version(); };
  return deps;
}

}  // namespace korvane::updater
