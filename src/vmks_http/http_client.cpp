#include "vmks_http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "common.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/net/verifier.hpp"

namespace korvane::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "libkorvane::vmks_http::http_client";
constexpr auto kBlockingTimeout = std::chrono::seconds(30);

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Redirect:
      return "Redirect";
    case HttpError::Kind::Decode:
      return "Decode";
    case HttpError::Kind::Body:
      return "Body";
  }
  return "Builder";
}

// libcurl's results by the kind the callers react to. The request kind holds failures before a status
// line arrived; the same codes after it are body failures.
struct CodeKind {
  CURLcode code;
  HttpError::Kind kind;
};
constexpr CodeKind kCodeKinds[] = {
    {CURLE_COULDNT_RESOLVE_PROXY, HttpError::Kind::Request},
    {CURLE_COULDNT_RESOLVE_HOST, HttpError::Kind::Request},
    {CURLE_COULDNT_CONNECT, HttpError::Kind::Request},
    {CURLE_OPERATION_TIMEDOUT, HttpError::Kind::Request},
    {CURLE_SSL_CONNECT_ERROR, HttpError::Kind::Request},
    {CURLE_PEER_FAILED_VERIFICATION, HttpError::Kind::Request},
    {CURLE_SSL_CERTPROBLEM, HttpError::Kind::Request},
    {CURLE_SSL_CIPHER, HttpError::Kind::Request},
    {CURLE_SSL_CACERT_BADFILE, HttpError::Kind::Request},
    {CURLE_SSL_ISSUER_ERROR, HttpError::Kind::Request},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpError::Kind::Request},
    {CURLE_SSL_INVALIDCERTSTATUS, HttpError::Kind::Request},
    {CURLE_SEND_ERROR, HttpError::Kind::Request},
    {CURLE_RECV_ERROR, HttpError::Kind::Request},
    {CURLE_GOT_NOTHING, HttpError::Kind::Request},
    {CURLE_PROXY, HttpError::Kind::Request},
    {CURLE_WEIRD_SERVER_REPLY, HttpError::Kind::Request},
    {CURLE_HTTP2, HttpError::Kind::Request},
    {CURLE_HTTP2_STREAM, HttpError::Kind::Request},
    {CURLE_PARTIAL_FILE, HttpError::Kind::Request},
    {CURLE_URL_MALFORMAT, HttpError::Kind::Builder},
    {CURLE_UNSUPPORTED_PROTOCOL, HttpError::Kind::Builder},
    {CURLE_TOO_MANY_REDIRECTS, HttpError::Kind::Redirect},
    {CURLE_BAD_CONTENT_ENCODING, HttpError::Kind::Decode},
};

HttpError::Kind classify(CURLcode code, bool got_status) {
  // After a response head, an unsupported scheme is where a redirect pointed.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && got_status) return HttpError::Kind::Redirect;
  for (const auto& entry : kCodeKinds) {
    if (entry.code != code) continue;
    if (entry.kind == HttpError::Kind::Request && got_status) return HttpError::Kind::Body;
    return entry.kind;
  }
  // Local failures (memory, callbacks) end the attempt without a fallback.
  return got_status ? HttpError::Kind::Body : HttpError::Kind::Builder;
}

std::string curl_message(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0') {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
      detail.pop_back();
    text += ": " + detail;
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The built-in flavour's trust store, fresh for every handshake.
CURLcode install_builtin_trust(CURL*, void* ssl_ctx, void*) {
  auto config = vmk_common::build_builtin_tls_config(false);
  if (!config) return CURLE_SSL_CERTPROBLEM;
  vmk_common::share_trust_store(**config, static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();  // now owned by `next`
  list.reset(next);
  return true;
}

#define KV_SETOPT(handle, option, value)                                               \
  do {                                                                                 \
    if (const CURLcode rc_ = curl_easy_setopt(handle, option, value); rc_) return rc_; \
  } while (false)

// The options of one client on a transfer; a handle keeps them from one of its transfers to the next.
CURLcode apply_settings(CURL* h, const ClientSettings& s, const HttpClientOptions& o) {
  KV_SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  KV_SETOPT(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  KV_SETOPT(h, CURLOPT_PROTOCOLS_STR, "http,https");
  KV_SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  KV_SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
  KV_SETOPT(h, CURLOPT_MAXREDIRS, 10L);
  // libcurl would otherwise take "http_proxy", "https_proxy" and "no_proxy" from the environment.
  KV_SETOPT(h, CURLOPT_PROXY, s.proxy_url.c_str());
  KV_SETOPT(h, CURLOPT_NOPROXY, "");
  if (!s.proxy_username.empty() && !s.proxy_password.empty()) {
    KV_SETOPT(h, CURLOPT_PROXYUSERNAME, s.proxy_username.c_str());
    KV_SETOPT(h, CURLOPT_PROXYPASSWORD, s.proxy_password.c_str());
    KV_SETOPT(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (s.timeout) KV_SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
  if (s.is_default) return CURLE_OK;

  // Each flavour pins its own lowest version too, which also keeps the pool from handing a connection
  // made by one flavour to a request of the other.
  switch (s.tls) {
    case TlsType::Plain:
      return CURLE_OK;  // the library's own TLS, verifying; the accept-invalid flag does not apply
    case TlsType::PlatformTls:
      KV_SETOPT(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
      if (!o.platform_ca_file.empty()) {
        KV_SETOPT(h, CURLOPT_CAINFO, o.platform_ca_file.c_str());
        KV_SETOPT(h, CURLOPT_CAPATH, nullptr);
        KV_SETOPT(h, CURLOPT_PROXY_CAINFO, o.platform_ca_file.c_str());
        KV_SETOPT(h, CURLOPT_PROXY_CAPATH, nullptr);
      }
      break;
    case TlsType::BuiltinTls:
      KV_SETOPT(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      KV_SETOPT(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      // The store comes from the built-in configuration; the library's bundle is not loaded.
      KV_SETOPT(h, CURLOPT_CAINFO, nullptr);
      KV_SETOPT(h, CURLOPT_CAPATH, nullptr);
      KV_SETOPT(h, CURLOPT_PROXY_CAINFO, nullptr);
      KV_SETOPT(h, CURLOPT_PROXY_CAPATH, nullptr);
      if (!s.accept_invalid) KV_SETOPT(h, CURLOPT_SSL_CTX_FUNCTION, install_builtin_trust);
      break;
  }
  if (s.accept_invalid) {
    KV_SETOPT(h, CURLOPT_SSL_VERIFYPEER, 0L);
    KV_SETOPT(h, CURLOPT_SSL_VERIFYHOST, 0L);
    KV_SETOPT(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    KV_SETOPT(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  return CURLE_OK;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });  // failures show per transfer
}

// Whether the settings make a client, as the builders check it. A setting that passed once passes
// again, so its check is remembered per thread (without the credentials, whose presence is all that
// matters): every request builds a client, and this keeps that to a few comparisons.
std::optional<std::string> check_settings(const ClientSettings& s, const HttpClientOptions& o) {
  struct Passed {
    bool is_default;
    TlsType tls;
    bool accept_invalid;
    bool credentials;
    long long timeout;
    std::string proxy_url;
    std::string ca_file;
  };
  constexpr std::size_t kRemembered = 16;
  thread_local std::vector<Passed> passed;
  const bool credentials = !s.proxy_username.empty() && !s.proxy_password.empty();
  const long long timeout = s.timeout ? static_cast<long long>(s.timeout->count()) : -1;
  for (const auto& p : passed) {
    if (p.is_default == s.is_default && p.tls == s.tls && p.accept_invalid == s.accept_invalid &&
        p.credentials == credentials && p.timeout == timeout && p.proxy_url == s.proxy_url &&
        p.ca_file == o.platform_ca_file)
      return std::nullopt;
  }
  global_init();
  Easy probe(curl_easy_init());
  if (!probe) return "cannot create a transfer handle";
  if (const CURLcode rc = apply_settings(probe.get(), s, o); rc != CURLE_OK) return curl_easy_strerror(rc);
  if (passed.size() < kRemembered)
    passed.push_back(
        {s.is_default, s.tls, s.accept_invalid, credentials, timeout, s.proxy_url, o.platform_ca_file});
  return std::nullopt;
}

struct Completion {
  virtual ~Completion() = default;
  virtual void complete(HttpResult result) = 0;
};

// What a handle holds of the options a request may change, beyond those of its client's settings:
// only those that differ from the next request's are set again.
struct RequestOptions {
  bool https_only = false;       // CURLOPT_PROTOCOLS_STR "https" instead of "http,https"
  bool redirect_https = false;   // CURLOPT_REDIR_PROTOCOLS_STR likewise
  bool accept_encoding = false;  // CURLOPT_ACCEPT_ENCODING "gzip, zstd"
  bool custom_method = false;    // CURLOPT_CUSTOMREQUEST set
  bool no_body = false;          // CURLOPT_NOBODY set
  long timeout_ms = 0;           // CURLOPT_TIMEOUT_MS; 0: none
  long connect_timeout_ms = 0;   // CURLOPT_CONNECTTIMEOUT_MS; 0: the library's default
  long low_speed_limit = 0;      // CURLOPT_LOW_SPEED_LIMIT
  long low_speed_time = 0;       // CURLOPT_LOW_SPEED_TIME
  bool operator==(const RequestOptions&) const = default;
};

// The options an idle handle is configured with.
struct HandleConfig {
  std::shared_ptr<const ClientSettings> settings;  // held, so that its address names it while idle
  std::shared_ptr<const HttpClientOptions> options;
  RequestOptions request;
};

// A handle of a client's settings and the client options they were applied with.
struct ConfiguredEasy {
  Easy easy;
  HandleConfig config;
};

// Idle handles: a handle keeps its options, so the next transfer of the same client settings sets
// only what its request changes, as a plain libcurl loop does; any other transfer resets it, which
// still costs far less than a fresh handle. Handles keep their TLS session cache.
class HandlePool {
 public:
  // A handle with `settings` and `options` applied (and `config` telling what else it holds), or an
  // empty one when none can be made or configured; the error is then in `rc`.
  ConfiguredEasy take(const std::shared_ptr<const ClientSettings>& settings,
                      const std::shared_ptr<const HttpClientOptions>& options, CURLcode& rc) {
    ConfiguredEasy h;
    {
      std::lock_guard lock(mutex_);
      const auto same = std::find_if(idle_.rbegin(), idle_.rend(), [&](const ConfiguredEasy& e) {
        return e.config.settings == settings && e.config.options == options;
      });
      if (same != idle_.rend()) {
        h = std::move(*same);
        *same = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
      if (!idle_.empty()) {
        h = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (h.easy) {
      curl_easy_reset(h.easy.get());
    } else {
      global_init();
      h.easy.reset(curl_easy_init());
      if (!h.easy) {
        rc = CURLE_FAILED_INIT;
        return {};
      }
    }
    h.config = {};
    if (rc = apply_settings(h.easy.get(), *settings, *options); rc != CURLE_OK) return {};
    h.config.settings = settings;
    h.config.options = options;
    if (settings->timeout) h.config.request.timeout_ms = static_cast<long>(settings->timeout->count());
    return h;
  }
  void give(ConfiguredEasy h) {
    // Nothing of the ended transfer stays reachable from the idle handle: its buffers and lists go
    // with it, and the closing of connections belongs to whoever runs the next transfer.
    CURL* e = h.easy.get();
    if (curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, nullptr) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, nullptr) != CURLE_OK) {
      curl_easy_reset(e);
      h.config = {};
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

 private:
  static constexpr std::size_t kMaxIdle = 64;
  std::mutex mutex_;
  std::vector<ConfiguredEasy> idle_;
};

// Only a request that plainly starts on "http:" may be redirected to plain http; anything else that
// reaches a server is https (in any letter case, after any leading blanks the library skips).
bool starts_in_the_clear(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= ' ')
    url.remove_prefix(1);
  return url.size() >= 5 && iequals(url.substr(0, 5), "http:");
}

}  // namespace

HttpError::HttpError(Kind kind, int curl_code, std::string_view url, std::string message)
    : kind_(kind), curl_code_(curl_code), url_(url_for_log(url)), message_(std::move(message)) {}

std::string HttpError::display() const {
  std::string_view what = "error sending request";
  switch (kind_) {
    case Kind::Builder:
      what = "builder error";
      break;
    case Kind::Request:
      break;
    case Kind::Redirect:
      what = "error following redirect";
      break;
    case Kind::Decode:
      what = "error decoding response body";
      break;
    case Kind::Body:
      what = "error reading response body";
      break;
  }
  return fmt::format("{} for url ({}): {}", what, url_, message_);
}

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: {}, source: {} }}", kind_name(kind_), debug_quoted(url_),
                     debug_quoted(message_));
}

void ReplyCollector::header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    response_.headers.clear();  // a new response head (after a redirect or a 100)
    ++heads_;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  response_.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
}

bool ReplyCollector::body(std::string_view chunk) {
  if (over_limit_ || chunk.size() > max_body_ - response_.body.size()) {
    over_limit_ = true;
    return false;
  }
  response_.body.append(chunk);
  return true;
}

// One transfer; it owns everything the easy handle points to.
struct Transfer {
  Easy easy;
  HandleConfig config;  // what `easy` holds
  Slist headers;
  Slist connect_to;
  std::string body;
  std::string url;  // as requested; error texts show its log form
  ReplyCollector reply{kDefaultMaxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> completion;
  // The engine's idle handles, which this transfer's handle goes back to; kept alive by the transfer.
  std::shared_ptr<HandlePool> handles;

  std::function<bool(std::uint16_t, std::string_view)> sink;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy && handles) handles->give({std::move(easy), std::move(config)});
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->sink) {
      long status = 0;
      (void)curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);  // 0 when unknown
      return t->sink(static_cast<std::uint16_t>(status), std::string_view(data, size * n)) ? size * n : 0;
    }
    return t->reply.body(std::string_view(data, size * n)) ? size * n : 0;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<Transfer*>(self)->reply.header_line(std::string_view(data, size * n));
    return size * n;
  }

  void fail(HttpError::Kind kind, CURLcode code, std::string message) {
    completion->complete(std::unexpected(HttpError(kind, static_cast<int>(code), url, std::move(message))));
  }

  void finish(CURLcode code) {
    long status = 0;
    (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);  // stays 0 when it fails
    if (code == CURLE_OK) {
      reply.response().status = static_cast<std::uint16_t>(status);
      completion->complete(std::move(reply.response()));
      return;
    }
    if (reply.over_limit()) {
      fail(HttpError::Kind::Decode, code,
           fmt::format("response body exceeds {} bytes", reply.max_body_bytes()));
      return;
    }
    fail(classify(code, status != 0 || reply.heads() != 0), code, curl_message(code, errbuf));
  }
};

namespace {

// Ends every transfer of `multi` that libcurl reports done: takes it off the multi handle and out of
// `active`, then completes it.
void finish_done_transfers(CURLM* multi, std::vector<Transfer*>& active) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    // Cannot fail: every handle added here carries its transfer as its private pointer.
    (void)curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    const CURLcode code = msg->data.result;
    (void)curl_multi_remove_handle(multi, msg->easy_handle);  // the handle goes back to the pool either way
    std::erase(active, raw);
    std::unique_ptr<Transfer> owned(raw);
    owned->finish(code);
  }
}

}  // namespace

struct HttpEngine::Impl {
  // Idle handles of every client of this engine, blocking and asynchronous.
  const std::shared_ptr<HandlePool> handles = std::make_shared<HandlePool>();
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::thread worker;

  Impl() {
    global_init();
    multi = curl_multi_init();
    // The pool outlives the transfers: each request has its own handle, removed when it ends, so the
    // library's default (a multiple of the handles present) would keep too few idle connections.
    if (multi != nullptr) (void)curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);  // default when refused
    worker = std::thread([this] { run(); });
  }
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    (void)curl_multi_wakeup(multi);  // nothing else to do when it fails: the poll ends within a second
    worker.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping && multi != nullptr) {
        incoming.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->fail(HttpError::Kind::Builder, CURLE_FAILED_INIT, "the HTTP engine is not running");
      return;
    }
    (void)curl_multi_wakeup(multi);  // when it fails the next poll round picks the transfer up
  }

  void run() {
    std::vector<Transfer*> active;
    while (true) {
      std::deque<std::unique_ptr<Transfer>> added;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        added.swap(incoming);
        stop = stopping;
      }
      for (auto& t : added) {
        Transfer* raw = t.release();
        if (const CURLMcode rc = curl_multi_add_handle(multi, raw->easy.get()); rc != CURLM_OK) {
          std::unique_ptr<Transfer> owned(raw);
          owned->fail(HttpError::Kind::Builder, CURLE_FAILED_INIT, curl_multi_strerror(rc));
          continue;
        }
        active.push_back(raw);
      }
      if (stop) break;
      int running = 0;
      (void)curl_multi_perform(multi, &running);  // per-transfer failures arrive as messages below
      finish_done_transfers(multi, active);
      (void)curl_multi_poll(multi, nullptr, 0, 1000, nullptr);  // a failed poll just loops sooner
    }
    for (Transfer* raw : active) {
      (void)curl_multi_remove_handle(multi, raw->easy.get());  // the transfer is freed next either way
      std::unique_ptr<Transfer> owned(raw);
      owned->fail(HttpError::Kind::Request, CURLE_ABORTED_BY_CALLBACK, "the HTTP engine stopped");
    }
  }
};

HttpEngine::HttpEngine() : impl_(std::make_unique<Impl>()) {}
HttpEngine::~HttpEngine() = default;

HttpClient::HttpClient(std::shared_ptr<HttpEngine> engine, std::shared_ptr<const HttpClientOptions> options,
                       ClientSettings settings)
    : HttpClient(std::move(engine), std::move(options),
                 std::make_shared<const ClientSettings>(std::move(settings))) {}

HttpClient::HttpClient(std::shared_ptr<HttpEngine> engine, std::shared_ptr<const HttpClientOptions> options,
                       std::shared_ptr<const ClientSettings> settings)
    : engine_(std::move(engine)), options_(std::move(options)), settings_(std::move(settings)) {}

namespace {

// A transfer for `request`, or the error that stops it before it starts.
vmk_common::Expected<std::unique_ptr<Transfer>, HttpError> make_transfer(
    const std::shared_ptr<HandlePool>& handles, const std::shared_ptr<const ClientSettings>& settings,
    const std::shared_ptr<const HttpClientOptions>& options, HttpRequest request) {
  const HttpClientOptions& o = *options;
  auto t = std::make_unique<Transfer>();
  t->url = std::move(request.url);
  const auto fail = [&](CURLcode code) {
    return std::unexpected(
        HttpError(HttpError::Kind::Builder, static_cast<int>(code), t->url, curl_message(code, t->errbuf)));
  };
  CURLcode rc = CURLE_OK;
  {
    ConfiguredEasy taken = handles->take(settings, options, rc);
    if (!taken.easy) return fail(rc == CURLE_OK ? CURLE_FAILED_INIT : rc);
    t->handles = handles;
    t->easy = std::move(taken.easy);
    t->config = std::move(taken.config);
  }
  for (const auto& line : o.connect_to) {
    if (!slist_append(t->connect_to, line)) return fail(CURLE_OUT_OF_MEMORY);
  }
  CURL* h = t->easy.get();

  bool own_encoding = false;
  std::string line;
  for (const auto& header : request.headers) {
    own_encoding = own_encoding || iequals(header.name, "accept-encoding");
    line.assign(header.name).append(": ").append(header.value);
    if (!slist_append(t->headers, line)) return fail(CURLE_OUT_OF_MEMORY);
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!slist_append(t->headers, "Expect:")) return fail(CURLE_OUT_OF_MEMORY);
  t->body = std::move(request.body);
  const auto set = [&](auto option, auto value) { return curl_easy_setopt(h, option, value); };
  const auto step = [&](CURLcode next) {
    if (rc == CURLE_OK) rc = next;
  };
  step(set(CURLOPT_ERRORBUFFER, t->errbuf));
  step(set(CURLOPT_PRIVATE, t.get()));
  step(set(CURLOPT_URL, t->url.c_str()));
  step(set(CURLOPT_HTTPHEADER, t->headers.get()));
  if (t->connect_to) step(set(CURLOPT_CONNECT_TO, t->connect_to.get()));
  step(set(CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  step(set(CURLOPT_WRITEDATA, t.get()));
  step(set(CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  step(set(CURLOPT_HEADERDATA, t.get()));

  // The options this request differs in from what the handle holds.
  const ClientSettings& s = *settings;
  RequestOptions want;
  want.https_only = request.https_only;
  // What was asked for over TLS (a body, or an answer trusted for its origin) never continues in the
  // clear.
  want.redirect_https = request.https_only || !starts_in_the_clear(t->url);
  // Every request asks for gzip and zstd and gets the body decoded, unless it names its own encodings.
  want.accept_encoding = !own_encoding;
  want.custom_method = request.method != "HEAD" && request.method != "GET" && request.method != "POST";
  want.no_body = request.method == "HEAD";
  if (request.timeout) {
    want.timeout_ms = static_cast<long>(request.timeout->count());
  } else if (s.timeout) {
    want.timeout_ms = static_cast<long>(s.timeout->count());
  }
  if (request.connect_timeout) want.connect_timeout_ms = static_cast<long>(request.connect_timeout->count());
  if (request.low_speed) {
    want.low_speed_limit = request.low_speed->bytes_per_second;
    want.low_speed_time = static_cast<long>(request.low_speed->time.count());
  }
  RequestOptions& held = t->config.request;
  if (held.https_only != want.https_only)
    step(set(CURLOPT_PROTOCOLS_STR, want.https_only ? "https" : "http,https"));
  if (held.redirect_https != want.redirect_https)
    step(set(CURLOPT_REDIR_PROTOCOLS_STR, want.redirect_https ? "https" : "http,https"));
  if (held.accept_encoding != want.accept_encoding)
    step(set(CURLOPT_ACCEPT_ENCODING, want.accept_encoding ? "gzip, zstd" : nullptr));
  if (held.timeout_ms != want.timeout_ms) step(set(CURLOPT_TIMEOUT_MS, want.timeout_ms));
  if (held.connect_timeout_ms != want.connect_timeout_ms)
    step(set(CURLOPT_CONNECTTIMEOUT_MS, want.connect_timeout_ms));
  if (held.low_speed_limit != want.low_speed_limit) step(set(CURLOPT_LOW_SPEED_LIMIT, want.low_speed_limit));
  if (held.low_speed_time != want.low_speed_time) step(set(CURLOPT_LOW_SPEED_TIME, want.low_speed_time));
  if (held.custom_method && !want.custom_method) step(set(CURLOPT_CUSTOMREQUEST, nullptr));
  if (held.no_body && !want.no_body) step(set(CURLOPT_NOBODY, 0L));
  t->sink = std::move(request.body_sink);
  t->reply = ReplyCollector(request.max_body_bytes);
  if (request.method == "HEAD") {
    step(set(CURLOPT_NOBODY, 1L));
  } else if (request.method == "GET") {
    step(set(CURLOPT_HTTPGET, 1L));
  } else {
    if (request.method == "POST" || !t->body.empty()) {
      step(set(CURLOPT_POST, 1L));
      step(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())));
      step(set(CURLOPT_POSTFIELDS, t->body.data()));
    } else {
      step(set(CURLOPT_HTTPGET, 1L));  // what a fresh handle starts from
    }
    if (request.method != "POST") step(set(CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  // A handle that failed to take an option is reset before its next transfer.
  if (rc == CURLE_OK) {
    held = want;
  } else {
    t->config = {};
    return fail(rc);
  }
  return t;
}

template <class Handler>
struct PostingCompletion final : Completion {
  explicit PostingCompletion(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void complete(HttpResult result) override {
    auto executor = work.get_executor();
    asio::post(executor, [h = std::move(handler), r = std::move(result), w = std::move(work)]() mutable {
      std::move(h)(std::move(r));
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

struct PromiseCompletion final : Completion {
  void complete(HttpResult result) override { promise.set_value(std::move(result)); }
  std::promise<HttpResult> promise;
};

// The asynchronous transfers of one runtime: a multi handle driven by the runtime's own reactor, so a
// request and its answer are handled on the thread that awaits them, with no hop to a worker thread
// and back. Every call into the multi handle runs on one strand. Clients on the same runtime share
// its connection pool.
class CurlService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CurlService(asio::execution_context& context) : asio::execution_context::service(context) {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    // A refused option leaves the library's default; transfers then still run.
    (void)curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlService::on_socket);
    (void)curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    (void)curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlService::on_timer);
    (void)curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // The pool outlives the transfers: each request's handle leaves when it ends, so the library's
    // default (a multiple of the handles present) would keep too few idle connections.
    (void)curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);  // default when refused
  }
  ~CurlService() override { shutdown(); }

  // The service of the runtime behind `executor`.
  static CurlService& of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<CurlService>(context)) {
      // The reactor exists before this service, so this one shuts down first, while its sockets can
      // still be let go of.
      asio::steady_timer reactor_first(executor);
    }
    return asio::use_service<CurlService>(context);
  }

  void start(const asio::any_io_executor& executor, std::unique_ptr<Transfer> t) {
    std::call_once(init_, [&] {
      runtime_.emplace(executor);
      strand_.emplace(asio::make_strand(executor));
      timer_.emplace(executor);
    });
    asio::dispatch(*strand_, [this, t = std::move(t)]() mutable { add(std::move(t)); });
  }

  void shutdown() override {
    for (Transfer* raw : active_) {
      (void)curl_multi_remove_handle(multi_, raw->easy.get());  // the transfer is freed next either way
      delete raw;  // its awaiting task is being destroyed with the runtime
    }
    active_.clear();
    watches_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the pooled connections
    multi_ = nullptr;
    // The timer's and the strand's services came after this one and are destroyed before it.
    timer_.reset();
    strand_.reset();
    runtime_.reset();
  }

 private:
  // A socket of the library, watched by the reactor; the library keeps owning the descriptor.
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
    ~Watch() { (void)descriptor.release(); }  // not ours to close
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    asio::posix::stream_descriptor descriptor;
    int want = 0;          // CURL_POLL_IN, _OUT or _INOUT
    unsigned epoch = 0;    // moves on when the library stops watching; older waits are stale
    bool reading = false;  // a read wait is pending
    bool writing = false;
  };

  void add(std::unique_ptr<Transfer> t) {
    if (multi_ == nullptr) {
      t->fail(HttpError::Kind::Builder, CURLE_FAILED_INIT, "the HTTP engine is not running");
      return;
    }
    CURL* h = t->easy.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CurlService::on_close);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (rc != CURLE_OK) {
      t->fail(HttpError::Kind::Builder, rc, curl_easy_strerror(rc));
      return;
    }
    adding_ = true;
    const CURLMcode mc = curl_multi_add_handle(multi_, h);
    adding_ = false;
    if (mc != CURLM_OK) {
      due_after_add_ = false;
      t->fail(HttpError::Kind::Builder, CURLE_FAILED_INIT, curl_multi_strerror(mc));
      return;
    }
    active_.push_back(t.release());
    // A new transfer is due at once: it starts here, on the strand already, not in a later round.
    if (due_after_add_) {
      due_after_add_ = false;
      act(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  void act(curl_socket_t fd, int select) {
    if (multi_ == nullptr) return;
    int running = 0;
    (void)curl_multi_socket_action(multi_, fd, select, &running);  // failures arrive as messages
    finish_done_transfers(multi_, active_);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      wait(w, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      wait(w, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  void wait(const std::shared_ptr<Watch>& w, asio::posix::descriptor_base::wait_type type, int select) {
    w->descriptor.async_wait(type, asio::bind_executor(*strand_, [this, w, epoch = w->epoch,
                                                                  select](boost::system::error_code ec) {
                               if (epoch != w->epoch) return;  // the library stopped watching in between
                               (select == CURL_CSELECT_IN ? w->reading : w->writing) = false;
                               if (ec) return;
                               act(w->descriptor.native_handle(), select);
                               if (epoch == w->epoch)
                                 arm(w);  // still watched: wait again for what the library wants
                             }));
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* s = static_cast<CurlService*>(self);
    const auto found = s->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != s->watches_.end()) s->stop_watching(*found->second);
      return 0;
    }
    std::shared_ptr<Watch> w;
    if (found != s->watches_.end()) {
      w = found->second;
    } else {
      w = std::make_shared<Watch>(*s->runtime_);
      boost::system::error_code ec;
      (void)w->descriptor.assign(fd, ec);  // a failure is in `ec`, handled below
      if (ec) {
        VMK_ERROR(kTarget, "cannot watch an HTTP connection: {}", ec.message());
        return -1;
      }
      s->watches_.emplace(fd, w);
    }
    w->want = what;
    s->arm(w);
    return 0;
  }

  void stop_watching(Watch& w) {
    ++w.epoch;
    w.want = 0;
    w.reading = w.writing = false;
    boost::system::error_code ec;
    (void)w.descriptor.cancel(ec);  // a descriptor that cannot cancel has no waits left
  }

  // The library closes a socket: the reactor lets go of it first.
  static int on_close(void* self, curl_socket_t fd) {
    auto* s = static_cast<CurlService*>(self);
    if (const auto found = s->watches_.find(fd); found != s->watches_.end()) {
      s->stop_watching(*found->second);
      (void)found->second->descriptor.release();  // the library closes it
      s->watches_.erase(found);
    }
    return ::close(fd);
  }

  // The library's next deadline. "Now" needs no timer: it goes through the strand.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* s = static_cast<CurlService*>(self);
    if (!s->timer_) return 0;
    if (timeout_ms < 0) {
      s->deadline_.reset();
      if (s->timer_waiting_) {
        s->timer_waiting_ = false;
        ++s->timer_wait_;
        (void)s->timer_->cancel();  // a runtime with nothing else to do may end
      }
      return 0;
    }
    if (timeout_ms == 0) {
      if (s->adding_) {
        s->due_after_add_ = true;
        return 0;
      }
      if (!s->due_now_) {
        s->due_now_ = true;
        asio::post(*s->strand_, [s] {
          s->due_now_ = false;
          s->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    s->deadline_ = at;
    // A later deadline leaves the pending wait alone: it wakes first and waits again for the rest.
    if (s->timer_waiting_ && s->timer_->expiry() <= at) return 0;
    (void)s->timer_->expires_at(at);  // cancels an older wait
    s->wait_for_deadline();
    return 0;
  }

  void wait_for_deadline() {
    timer_waiting_ = true;
    timer_->async_wait(
        asio::bind_executor(*strand_, [this, wait = ++timer_wait_](boost::system::error_code ec) {
          if (wait != timer_wait_) return;  // cancelled, or a newer wait replaced it
          timer_waiting_ = false;
          if (ec || !deadline_) return;
          if (timer_->expiry() < *deadline_) {
            (void)timer_->expires_at(*deadline_);  // no wait is pending in its own handler
            wait_for_deadline();
            return;
          }
          act(CURL_SOCKET_TIMEOUT, 0);
        }));
  }

  CURLM* multi_ = nullptr;
  std::once_flag init_;
  // The runtime's own executor for the descriptors and the timer, whose handlers are bound to the
  // strand: a type-erased strand executor would cost an allocation at every wait.
  std::optional<asio::any_io_executor> runtime_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // the library's next one, when it has one
  bool timer_waiting_ = false;                                     // a wait of `timer_` is pending and counts
  unsigned timer_wait_ = 0;     // the number of the wait that counts; older ones are stale
  bool due_now_ = false;        // a "now" is posted and has not run yet
  bool adding_ = false;         // inside curl_multi_add_handle
  bool due_after_add_ = false;  // the library asked for "now" while a transfer was added
  std::vector<Transfer*> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

asio::awaitable<HttpResult> AsyncHttpClient::send(HttpRequest request) const {
  auto transfer = make_transfer(engine_->impl().handles, settings_, options_, std::move(request));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  CurlService& service = CurlService::of(executor);
  auto initiation = [&service, executor, t = std::move(*transfer)](auto handler) mutable {
    t->completion = std::make_unique<PostingCompletion<decltype(handler)>>(std::move(handler));
    service.start(executor, std::move(t));
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(operation);
}

HttpResult BlockingHttpClient::send(HttpRequest request) const {
  auto transfer = make_transfer(engine_->impl().handles, settings_, options_, std::move(request));
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  auto completion = std::make_unique<PromiseCompletion>();
  auto future = completion->promise.get_future();
  (*transfer)->completion = std::move(completion);
  engine_->impl().submit(std::move(*transfer));
  return future.get();
}

namespace {

ClientSettings default_settings(bool blocking) {
  ClientSettings s;
  if (blocking) s.timeout = kBlockingTimeout;
  return s;
}

// The settings of a client without a proxy, or the default ones when they do not make a client.
ClientSettings direct_settings(ClientSettings s, const HttpClientOptions& o, bool blocking) {
  if (const auto error = check_settings(s, o)) {
    VMK_INFO(kTarget, "Failed to create a client: {}", *error);
    return default_settings(blocking);
  }
  return s;
}

// The proxy error as logged: its text never repeats the configured proxy URL.
std::string proxy_error_text(const vmk_common::ProxyError& error) {
  if (error.kind() == vmk_common::ProxyError::Kind::UrlBadScheme) return "The url is error";
  return error.display();
}

ClientSettings proxied_settings(ClientSettings s, const HttpClientOptions& o, bool blocking,
                                const std::expected<vmk_common::ProxyClient, vmk_common::ProxyError>& parsed,
                                const vmk_common::config::Socks5Server& socks) {
  if (!parsed) {
    VMK_INFO(kTarget, "Failed to configure proxy: {}", proxy_error_text(parsed.error()));
    return default_settings(blocking);
  }
  auto client = *parsed;
  if (!socks.username.empty() && !socks.password.empty())
    vmk_common::proxy_set_basic_auth(client, socks.username, socks.password);
  std::optional<vmk_common::ProxyAuth> auth;
  std::string prefix;
  std::visit(
      [&](const auto& scheme) {
        using T = std::decay_t<decltype(scheme)>;
        auth = scheme.auth;
        if constexpr (std::is_same_v<T, vmk_common::HttpProxy>) prefix = "http://";
        if constexpr (std::is_same_v<T, vmk_common::HttpsProxy>) prefix = "https://";
        if constexpr (std::is_same_v<T, vmk_common::Socks5Proxy>) prefix = "socks5://";
      },
      client.scheme);
  s.proxy_url = prefix + vmk_common::proxy_target_address(client);

  CURLU* url = curl_url();
  const CURLUcode uc =
      url == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(url, CURLUPART_URL, s.proxy_url.c_str(), 0);
  curl_url_cleanup(url);
  if (uc != CURLUE_OK) {
    VMK_INFO(kTarget, "Failed to set up proxy: {}", curl_url_strerror(uc));
    return default_settings(blocking);
  }
  if (auth && !auth->username.empty() && !auth->password.empty()) {
    s.proxy_username = auth->username;
    s.proxy_password = auth->password;
  }
  if (const auto error = check_settings(s, o)) {
    VMK_INFO(kTarget, "Failed to create a proxied client: {}", *error);
    return default_settings(blocking);
  }
  return s;
}

ClientSettings requested_settings(TlsType tls, bool accept_invalid, bool blocking) {
  ClientSettings s;
  s.is_default = false;
  s.tls = tls;
  s.accept_invalid = tls != TlsType::Plain && accept_invalid;
  if (blocking) s.timeout = kBlockingTimeout;
  return s;
}

constexpr std::uint64_t kProxyParseTimeoutMs = 600;

}  // namespace

struct HttpClientFactory::DirectCache {
  std::mutex mutex;
  std::shared_ptr<const ClientSettings> passed[3][2][2];  // by flavour, accept-invalid flag, blocking

  // The settings of a client without a proxy; those that fail their check are logged each time.
  std::shared_ptr<const ClientSettings> get(TlsType tls, bool accept_invalid, bool blocking,
                                            const HttpClientOptions& o) {
    const auto flavour = static_cast<std::size_t>(tls);
    if (flavour >= std::size(passed))
      return std::make_shared<const ClientSettings>(
          direct_settings(requested_settings(tls, accept_invalid, blocking), o, blocking));
    auto& slot = passed[flavour][accept_invalid ? 1 : 0][blocking ? 1 : 0];
    {
      std::lock_guard lock(mutex);
      if (slot) return slot;
    }
    auto s = requested_settings(tls, accept_invalid, blocking);
    if (const auto error = check_settings(s, o)) {
      VMK_INFO(kTarget, "Failed to create a client: {}", *error);
      return std::make_shared<const ClientSettings>(default_settings(blocking));
    }
    auto made = std::make_shared<const ClientSettings>(std::move(s));
    std::lock_guard lock(mutex);
    if (!slot) slot = std::move(made);
    return slot;
  }
};

HttpClientFactory::HttpClientFactory(std::shared_ptr<HttpEngine> engine, HttpClientOptions options)
    : engine_(std::move(engine)),
      options_(std::make_shared<const HttpClientOptions>(std::move(options))),
      direct_(std::make_shared<DirectCache>()) {}

asio::awaitable<AsyncHttpClient> HttpClientFactory::create_http_client_async(TlsType tls,
                                                                             bool accept_invalid) const {
  const auto socks = options_->get_socks ? options_->get_socks() : std::nullopt;
  if (!vmk_common::uses_proxy(socks))
    co_return AsyncHttpClient(engine_, options_, direct_->get(tls, accept_invalid, false, *options_));
  auto s = requested_settings(tls, accept_invalid, false);
  auto lookup = vmk_common::proxy_from_url(socks->proxy, kProxyParseTimeoutMs, options_->resolve);
  const auto parsed = co_await std::move(lookup);
  co_return AsyncHttpClient(engine_, options_,
                            proxied_settings(std::move(s), *options_, false, parsed, *socks));
}

BlockingHttpClient HttpClientFactory::create_http_client_blocking(TlsType tls, bool accept_invalid) const {
  const auto socks = options_->get_socks ? options_->get_socks() : std::nullopt;
  if (!vmk_common::uses_proxy(socks))
    return BlockingHttpClient(engine_, options_, direct_->get(tls, accept_invalid, true, *options_));
  auto s = requested_settings(tls, accept_invalid, true);
  // A private runtime for the proxy host's lookup: this builder runs on plain threads.
  asio::io_context io;
  std::optional<std::expected<vmk_common::ProxyClient, vmk_common::ProxyError>> parsed;
  asio::co_spawn(
      io, vmk_common::proxy_from_url(socks->proxy, kProxyParseTimeoutMs, options_->resolve),
      [&](std::exception_ptr error, std::expected<vmk_common::ProxyClient, vmk_common::ProxyError> r) {
        if (error) {
          VMK_ERROR(kTarget, "proxy lookup task ended with an exception: {}",
                    vmk_common::exception_text(error));
          return;
        }
        parsed = std::move(r);
      });
  io.run();
  if (!parsed) parsed = std::unexpected(vmk_common::ProxyError::end_of_file());
  return BlockingHttpClient(engine_, options_,
                            proxied_settings(std::move(s), *options_, true, *parsed, *socks));
}

BlockingHttpClient connect_with_tls_fallback(const HttpClientFactory& factory,
                                             vmk_common::TlsFallbackMemory& memory, std::string url,
                                             std::string tls_key, TlsType tls, bool tls_cached,
                                             std::optional<bool> accept_invalid,
                                             std::optional<bool> cached_accept_invalid) {
  auto client = factory.create_http_client_blocking(tls, accept_invalid.value_or(false));
  if (cached_accept_invalid && tls_cached) return client;
  HttpRequest probe;
  probe.method = "HEAD";
  probe.url = url;
  const auto result = client.send(std::move(probe));
  const std::string_view type = vmk_common::tls_type_name(tls);
  if (result) {
    VMK_INFO(kTarget, "Successfully connected to server {} with {}", url_for_log(tls_key), type);
    memory.set_cached_tls_type(tls_key, tls, accept_invalid.value_or(false));
    return client;
  }
  const auto& error = result.error();
  if (!error.is_request()) {
    VMK_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", url_for_log(tls_key), type,
             error.display());
    return client;
  }
  const auto builtin = vmk_common::tls_flavour_word(TlsType::BuiltinTls);
  const auto platform = vmk_common::tls_flavour_word(TlsType::PlatformTls);
  if (tls == TlsType::BuiltinTls && !accept_invalid) {
    VMK_WARN(kTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert",
             url_for_log(tls_key), builtin, error.debug());
    return connect_with_tls_fallback(factory, memory, std::move(url), std::move(tls_key), TlsType::BuiltinTls,
                                     tls_cached, true, cached_accept_invalid);
  }
  if (tls == TlsType::BuiltinTls && !tls_cached) {
    VMK_WARN(kTarget, "Failed to connect to server {} with {}: {}, trying {}", url_for_log(tls_key), builtin,
             error.debug(), platform);
    return connect_with_tls_fallback(factory, memory, std::move(url), std::move(tls_key),
                                     TlsType::PlatformTls, false, cached_accept_invalid,
                                     cached_accept_invalid);
  }
  if (tls == TlsType::PlatformTls && !accept_invalid) {
    VMK_WARN(kTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert",
             url_for_log(tls_key), platform, error.debug());
    return connect_with_tls_fallback(factory, memory, std::move(url), std::move(tls_key),
                                     TlsType::PlatformTls, tls_cached, true, cached_accept_invalid);
  }
  VMK_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", url_for_log(tls_key), type,
            error.debug());
  return client;
}

}  // namespace korvane::http
