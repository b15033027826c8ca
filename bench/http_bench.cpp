// POSTs of 1 KiB JSON to a loopback HTTPS server through post_request_async, sequentially and 32 at
// a time, beside a bare libcurl loop with the same options and connection reuse; and the resident
// memory over 10 000 requests. The server is a small Beast server on threads of its own, so that the
// figures measure the clients, not the server.
//
// Run: see README "Benchmarks"; build/bench/bench/http_bench [requests [rounds [memory rounds]]]
#include <curl/curl.h>
#include <sys/epoll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/api_client.hpp"
#include "peers/peer.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace asio = boost::asio;
using korvane::testing::TempDir;
using korvane::testing::TestCa;

namespace {

// Both sides of the parallel comparison use this width, as transfers on one multi handle and as
// coroutines in Ours::post. The printed "32-way" labels are fixed text and do not follow it.
constexpr int kConcurrency = 32;
constexpr int kServerThreads = 4;

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Threads of the server, left out of the clients' figures.
std::mutex server_tids_mutex;
// Each server thread adds its own id before it enters the event loop, and client_usage() skips
// these ids. Both take the mutex.
std::vector<pid_t> server_tids;

// Keep-alive HTTPS: every request gets a short JSON answer.
class BenchServer {
 public:
  // Port 0 lets the kernel choose a free port, which port() reads back. The acceptor listens once
  // constructed, so a client may connect before the threads have started.
  BenchServer(const std::string& cert, const std::string& key)
      : tls_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, ssl::context::pem);
    // Spawned before the threads start, so that io_.run() finds pending work; with none it would
    // return at once and the threads would end.
    asio::co_spawn(io_, accept(), [](std::exception_ptr e) {
      if (e) std::fprintf(stderr, "the bench server's accept loop ended with an exception\n");
    });
    for (int i = 0; i < kServerThreads; ++i) {
      threads_.emplace_back([this] {
        {
          std::lock_guard lock(server_tids_mutex);
          server_tids.push_back(static_cast<pid_t>(::gettid()));
        }
        io_.run();
      });
    }
  }
  // Stopping the context makes every run() return, even with connections open, so the joins
  // finish. A thread still joinable when destroyed would terminate the process.
  ~BenchServer() {
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // redirect_error puts a failure in ec instead of throwing. One failed accept ends the loop
      // for good, while connections already open go on being served.
      if (ec) co_return;
      // Without this, a small write could wait for the peer's acknowledgement of earlier data and
      // add delay to the measured times.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(acceptor_.get_executor(), serve(ssl::stream<tcp::socket>(std::move(socket), tls_)),
                     [](std::exception_ptr e) {
                       if (e) std::fprintf(stderr, "a bench server connection ended with an exception\n");
                     });
    }
  }
  // One connection: its operations run one after another, so it needs no strand.
  static asio::awaitable<void> serve(ssl::stream<tcp::socket> stream) {
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Lives as long as the connection: a read may take in bytes past the end of one request, and
    // the next read must start with them.
    beast::flat_buffer buffer;
    while (true) {
      beast::http::request<beast::http::string_body> request;
      co_await beast::http::async_read(stream, buffer, request,
                                       asio::redirect_error(asio::use_awaitable, ec));
      // A client that closes its idle connection also ends up here, so this is the normal end of a
      // connection.
      if (ec) co_return;
      beast::http::response<beast::http::string_body> response{beast::http::status::ok, request.version()};
      response.set(beast::http::field::content_type, "application/json");
      response.body() = R"({"ok":true})";
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, 11 bytes here, so the client knows where the answer
      // ends and can reuse the connection.
      response.prepare_payload();
      co_await beast::http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// What the client threads (every thread but the server's) used so far.
struct ClientUsage {
  long switches = 0;  // voluntary context switches
  double cpu_us = 0;  // user and system time
};
// The kernel's figures are running totals for threads alive now, so one call means little alone:
// callers take a snapshot before and after a run and use the difference.
ClientUsage client_usage() {
  ClientUsage total;
  // The kernel counts CPU time in clock ticks. At 100 ticks per second, one tick is 10 000 us.
  const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::lock_guard lock(server_tids_mutex);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (std::find(server_tids.begin(), server_tids.end(), tid) != server_tids.end()) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The prefix is 24 characters long, and stol skips the white space after it. Matching at the
      // start of the line keeps out the nonvoluntary_ctxt_switches line.
      if (line.starts_with("voluntary_ctxt_switches:")) total.switches += std::stol(line.substr(24));
    }
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the thread name in parentheses, which may itself hold spaces or
    // parentheses. Cutting after the last ')' and its space makes field 3 the first one read,
    // hence the loop's start at 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) total.cpu_us += std::stod(field) * tick_us;  // utime, stime
    }
  }
  return total;
}

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second number in statm is the resident size in pages. With 4096-byte pages, 1000 pages
  // give 1000 * 4 = 4000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare loop: the options the client sets for a verifying platform-flavour POST.
void bare_options(CURL* h, const std::string& url, const std::string& body, const std::string& ca,
                  curl_slist* headers, curl_slist* connect_to) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters because main also runs two of
  // these clients on separate threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty string turns proxies off, including those named in environment variables, so the
  // requests go straight to loopback.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // This is the lowest version accepted, not the one used; the handshake may settle on a newer
  // one.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
  // Redirects only the TCP connection. The name in the URL still serves for the Host header and
  // the certificate check.
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, zstd");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer and does not copy the data, so body must outlive every transfer on
  // the handle. The header and connect-to lists are likewise only referenced.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 12000L);
  // Returning the full count tells libcurl that the data was taken; a smaller count would abort
  // the transfer. The plus sign turns the lambda into the plain function pointer that a variadic
  // call needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
}

// One easy handle performs all n requests, so its connection is kept and later requests need no
// new handshake. The first handshake is inside the timed part, and only successful transfers count
// towards the rate.
double bare_sequential(int n, const std::string& url, const std::string& body, const std::string& ca,
                       curl_slist* headers, curl_slist* connect_to) {
  CURL* h = curl_easy_init();
  bare_options(h, url, body, ca, headers, connect_to);
  const auto start = std::chrono::steady_clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i)
    ok += curl_easy_perform(h) == CURLE_OK;
  const double rate = ok / seconds_since(start);
  curl_easy_cleanup(h);
  return rate;
}

// 32 transfers on one multi handle, driven by the library's socket interface over a plain epoll
// loop (a perform-and-poll loop gets no faster than about 1 800 requests per second here, at any
// width: that loop, not the server, would be the limit).
struct BareEvents {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  // The delay libcurl last asked for; -1 means that no timer is set. on_timer only stores it, and
  // the loop in bare_concurrent acts on it.
  long timeout_ms = -1;
  ~BareEvents() { close(epoll); }
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* events = static_cast<BareEvents*>(self);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(events->epoll, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    // libcurl makes the same callback for a new socket and for a change of interest in a known
    // one. Modifying fails if the descriptor is not registered, and then it is added.
    if (epoll_ctl(events->epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
      epoll_ctl(events->epoll, EPOLL_CTL_ADD, fd, &ev);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* self) {
    static_cast<BareEvents*>(self)->timeout_ms = ms;
    return 0;
  }
};

double bare_concurrent(int n, const std::string& url, const std::string& body, const std::string& ca,
                       curl_slist* headers, curl_slist* connect_to) {
  CURLM* multi = curl_multi_init();
  // The multi handle holds pointers to this object, so it must stay alive until curl_multi_cleanup
  // has run.
  BareEvents events;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &BareEvents::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &events);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &BareEvents::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &events);
  int started = 0, done = 0, running = 0;
  const auto start = std::chrono::steady_clock::now();
  // Starts the smaller of n and kConcurrency. With n = 2000, 32 start here and the other 1968
  // start as earlier ones finish.
  for (int i = 0; i < kConcurrency && started < n; ++i, ++started) {
    CURL* h = curl_easy_init();
    bare_options(h, url, body, ca, headers, connect_to);
    curl_multi_add_handle(multi, h);
  }
  while (done < n) {
    epoll_event ready[64];
    // With no timer set the wait is capped at one second; a timeout of 0 only polls for sockets
    // that are ready.
    const int k = epoll_wait(events.epoll, ready, 64,
                             events.timeout_ms < 0 ? 1000 : static_cast<int>(events.timeout_ms));
    for (int i = 0; i < k; ++i) {
      const int mask = ((ready[i].events & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                       ((ready[i].events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                       ((ready[i].events & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, ready[i].data.fd, mask, &running);
    }
    // Sockets are handled above, but libcurl's own timers run only through this call. It is due
    // when the wait ended without events, and also when the delay is 0, even if sockets were
    // ready. The latter also covers the first start of the added transfers.
    if (k <= 0 || events.timeout_ms == 0) curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message is no longer valid once its handle is removed, so the handle is read first. It
      // must also be removed before it can be added again.
      CURL* h = m->easy_handle;
      curl_multi_remove_handle(multi, h);
      // Counts every finished transfer, whatever its result, so that the loop can end at n.
      ++done;
      if (started < n) {
        ++started;
        curl_multi_add_handle(multi, h);  // the same handle again: its connection is reused
      } else {
        curl_easy_cleanup(h);
      }
    }
  }
  const double rate = n / seconds_since(start);
  curl_multi_cleanup(multi);
  return rate;
}

// The client under test with its whole environment. Neither socks callback names a proxy, matching
// the bare side, and connect_to carries the same mapping. A lambda captures this, so the object
// must stay where it was built.
struct Ours {
  Ours(std::string ca, std::string mapping)
      : factory(std::make_shared<korvane::http::HttpEngine>(),
                korvane::http::HttpClientOptions{
                    .get_socks = [] { return std::optional<vmk_common::config::Socks5Server>(); },
                    .platform_ca_file = std::move(ca),
                    .connect_to = {std::move(mapping)}}),
        rules(builtin, preset, "https://api.builtin.test", "builtin.test"),
        api(korvane::ApiClient::Deps{
            .http = factory,
            .tls = t->tls,
            .get_socks = [] { return std::optional<vmk_common::config::Socks5Server>(); },
            .get_option = [this](std::string_view key) { return t->config2.get_option(key); },
            .ui_option = [](std::string_view) { return std::string(); },
            .rules = rules,
            .clock = vmk_common::platform::system_clock(),
            .transport = {},
        }) {}
  // `count` POSTs, `width` at a time; the number that got an answer.
  int post(int count, int width, const std::string& url, const std::string& body) {
    // A context for each call, run by the calling thread alone, so the workers share ok and next
    // without a lock.
    asio::io_context io;
    int ok = 0, next = 0;
    // Named, so that the coroutines' captures outlive the runtime's run.
    const auto worker = [&]() -> asio::awaitable<void> {
      // Nothing suspends between the test and the increment, so the workers together start exactly
      // count requests. Each takes another when its own is answered, which keeps up to width in
      // flight.
      while (next < count) {
        ++next;
        auto post =
            api.post_request_async(url, url, body, "", vmk_common::TlsType::PlatformTls, false, false);
        const auto r = co_await std::move(post);
        ok += r.has_value();
      }
    };
    for (int w = 0; w < width; ++w) {
      asio::co_spawn(io, worker(), [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "a benchmark task ended with an exception\n");
      });
    }
    // Returns when all workers have finished and no work is left, so ok is final.
    io.run();
    return ok;
  }
  // Members are built in this order and destroyed in reverse. The api is given parts of t, factory
  // and rules, and rules is built from builtin and preset, so each must be declared before its
  // user.
  vmk_common::testing::TestContext t;
  korvane::http::HttpClientFactory factory;
  vmk_common::config::SettingsMap builtin;
  korvane::DefaultRendezvousServer preset;
  korvane::ApiServerRules rules;
  korvane::ApiClient api;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  TempDir dir;
  TestCa ca(dir.path());
  // The name must be the host in url, because both clients verify the certificate. The server
  // loads the resulting files next.
  ca.issue("api", "DNS:api.test");
  BenchServer server((dir.path() / "api.crt").string(), (dir.path() / "api.key").string());
  const std::string port = std::to_string(server.port());
  const std::string url = "https://api.test:" + port + "/api/bench";
  const std::string mapping = "api.test:" + port + ":127.0.0.1:" + port;
  // The text around the filler takes 9 + 2 = 11 characters, so 1013 fillers make exactly 1024
  // bytes.
  const std::string body = "{\"data\":\"" + std::string(1024 - 11, 'x') + "\"}";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with no value removes that header, so no POST can wait for a 100 Continue
  // answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* connect_to = curl_slist_append(nullptr, mapping.c_str());

  Ours ours(ca.cert().string(), mapping);
  (void)ours.post(50, 1, url, body);  // warm-up: handshakes and the pool

  // Rounds of each figure in turn, so that a busy machine slows both sides of a ratio alike.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> bare_seq, ours_seq, bare_par, ours_par, seq_ratio, par_ratio;
  ClientUsage bare_use, ours_use;  // of the sequential runs
  const auto add_usage = [](ClientUsage& sum, const ClientUsage& from) {
    const ClientUsage now = client_usage();
    sum.switches += now.switches - from.switches;
    sum.cpu_us += now.cpu_us - from.cpu_us;
  };
  for (int round = 0; round < rounds; ++round) {
    ClientUsage start_use = client_usage();
    bare_seq.push_back(bare_sequential(n, url, body, ca.cert().string(), headers, connect_to));
    add_usage(bare_use, start_use);
    // Reading /proc takes time, so the snapshot comes before the clock starts, and the closing one
    // is taken after the rate is stored.
    start_use = client_usage();
    auto start = std::chrono::steady_clock::now();
    ours_seq.push_back(ours.post(n, 1, url, body) / seconds_since(start));
    add_usage(ours_use, start_use);
    bare_par.push_back(bare_concurrent(n, url, body, ca.cert().string(), headers, connect_to));
    start = std::chrono::steady_clock::now();
    ours_par.push_back(ours.post(n, kConcurrency, url, body) / seconds_since(start));
    // Each ratio pairs two runs of the same round, so a slow spell largely cancels out: 3000
    // against 4000 and 1500 against 2000 both give 0.75.
    seq_ratio.push_back(ours_seq.back() / bare_seq.back());
    par_ratio.push_back(ours_par.back() / bare_par.back());
  }
  // Takes a copy, so sorting leaves the rounds in order. Five values give index 2, the middle;
  // four also give index 2, the upper of the middle two.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::pair{*lo, *hi};
  };
  const auto [seq_lo, seq_hi] = range(seq_ratio);
  const auto [par_lo, par_hi] = range(par_ratio);
  std::printf("%d rounds of %d requests; medians, and the range of the per-round ratio\n", rounds, n);
  std::printf("sequential: bare libcurl %.0f req/s, post_request_async %.0f req/s (%.2fx, %.2f-%.2f)\n",
              median(bare_seq), median(ours_seq), median(seq_ratio), seq_lo, seq_hi);
  std::printf("32-way:     bare libcurl %.0f req/s, post_request_async %.0f req/s (%.2fx, %.2f-%.2f)\n",
              median(bare_par), median(ours_par), median(par_ratio), par_lo, par_hi);
  const double requests = static_cast<double>(rounds) * n;
  std::printf(
      "per sequential request, client threads: voluntary context switches bare %.2f, "
      "post_request_async %.2f; CPU bare %.1f us, post_request_async %.1f us\n",
      static_cast<double>(bare_use.switches) / requests, static_cast<double>(ours_use.switches) / requests,
      bare_use.cpu_us / requests, ours_use.cpu_us / requests);

  // The server is not the limit when two 32-way clients at once get about twice the answers of one.
  double together = 0;
  {
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back([&] {
        // Each thread has its own multi handle and epoll descriptor. They share only the strings
        // and lists, which nothing changes meanwhile.
        const double rate = bare_concurrent(n, url, body, ca.cert().string(), headers, connect_to);
        std::lock_guard lock(mutex);
        together += rate;
      });
    }
    for (auto& t : clients)
      t.join();
  }
  std::printf("server (%d threads): two bare 32-way clients at once %.0f req/s together, one alone %.0f\n",
              kServerThreads, together, median(bare_par));

  // Taken after the speed rounds, so what those left allocated is already in the start figure. The
  // server runs in this process and is included in it.
  const long before = rss_kib();
  const int memory_rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  for (int round = 1; round <= memory_rounds; ++round) {
    (void)ours.post(2000, kConcurrency, url, body);  // this round measures memory, not the rate
    std::printf("resident memory after %5d more requests: %ld KiB (start %ld KiB)\n", round * 2000, rss_kib(),
                before);
  }
  // Freed last, when no easy handle that refers to the lists is left.
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  return 0;
}
