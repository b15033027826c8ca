// POSTs of 1 KiB JSON to a loopback HTTPS server through post_request_async, sequentially and 32 at
// a time, beside a bare libcurl loop with the same options and connection reuse; and the resident
// memory over 10 000 requests.
//
// Run: cmake --preset release -DKORVANE_BUILD_BENCH=ON && cmake --build --preset release &&
//      build/release/bench/http_bench [requests]
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/api_client.hpp"
#include "peers/peer.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace asio = boost::asio;
using korvane::testing::PeerProcess;
using korvane::testing::TempDir;
using korvane::testing::TestCa;

namespace {

constexpr int kConcurrency = 32;

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare loop: the options the client sets for a verifying platform-flavour POST.
void bare_options(CURL* h, const std::string& url, const std::string& body, const std::string& ca,
                  curl_slist* headers, curl_slist* connect_to) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, zstd");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 12000L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
}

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

double bare_concurrent(int n, const std::string& url, const std::string& body, const std::string& ca,
                       curl_slist* headers, curl_slist* connect_to) {
  CURLM* multi = curl_multi_init();
  int started = 0, done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConcurrency && started < n; ++i, ++started) {
    CURL* h = curl_easy_init();
    bare_options(h, url, body, ca, headers, connect_to);
    curl_multi_add_handle(multi, h);
  }
  while (done < n) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      curl_multi_remove_handle(multi, h);
      ++done;
      if (started < n) {
        ++started;
        curl_multi_add_handle(multi, h);  // the same handle again: its connection is reused
      } else {
        curl_easy_cleanup(h);
      }
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double rate = n / seconds_since(start);
  curl_multi_cleanup(multi);
  return rate;
}

struct Ours {
  Ours(std::string ca, std::string mapping)
      : factory(korvane::http::HttpEngine::global(),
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
    asio::io_context io;
    int ok = 0, next = 0;
    // Named, so that the coroutines' captures outlive the runtime's run.
    const auto worker = [&]() -> asio::awaitable<void> {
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
    io.run();
    return ok;
  }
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
  ca.issue("api", "DNS:api.test");
  const std::string python = korvane::testing::require_program({"/usr/bin/python3"});
  PeerProcess server(
      [&](std::uint16_t port) {
        return std::vector<std::string>{python,   KORVANE_PEERS_DIR "/http_server.py",
                                        "--port", std::to_string(port),
                                        "--log",  "/dev/null",
                                        "--cert", (dir.path() / "api.crt").string(),
                                        "--key",  (dir.path() / "api.key").string()};
      },
      dir.path() / "server.log");
  const std::string port = std::to_string(server.port());
  const std::string url = "https://api.test:" + port + "/api/bench";
  const std::string mapping = "api.test:" + port + ":127.0.0.1:" + port;
  const std::string body = "{\"data\":\"" + std::string(1024 - 11, 'x') + "\"}";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* connect_to = curl_slist_append(nullptr, mapping.c_str());

  Ours ours(ca.cert().string(), mapping);
  (void)ours.post(50, 1, url, body);  // warm-up: handshakes and the pool

  const double bare_seq = bare_sequential(n, url, body, ca.cert().string(), headers, connect_to);
  auto start = std::chrono::steady_clock::now();
  const double ours_seq = ours.post(n, 1, url, body) / seconds_since(start);
  const double bare_par = bare_concurrent(n, url, body, ca.cert().string(), headers, connect_to);
  start = std::chrono::steady_clock::now();
  const double ours_par = ours.post(n, kConcurrency, url, body) / seconds_since(start);
  std::printf("sequential: bare libcurl %.0f req/s, post_request_async %.0f req/s (%.2fx)\n", bare_seq,
              ours_seq, ours_seq / bare_seq);
  std::printf("32-way:     bare libcurl %.0f req/s, post_request_async %.0f req/s (%.2fx)\n", bare_par,
              ours_par, ours_par / bare_par);

  const long before = rss_kib();
  for (int round = 1; round <= 5; ++round) {
    (void)ours.post(2000, kConcurrency, url, body);
    std::printf("resident memory after %5d more requests: %ld KiB (start %ld KiB)\n", round * 2000, rss_kib(),
                before);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  return 0;
}
