// API POSTs: the TLS flavour chain and its memory against real HTTPS servers, the relay through a fake
// rendezvous server, the fallback between the two, and the switch-grant registration.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "asio_support.hpp"
#include "common/api_client.hpp"
#include "http_peers.hpp"
#include "steady_test_clock.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/net/proxy.hpp"
#include "vmk_common/testing/test_context.hpp"
#include "vmk_common/wire/bytes_codec.hpp"
#include "vmk_common/wire/frame_crypto.hpp"
#include "vmks_http/sync.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace protos = vmk_common::protos;
using asio::ip::tcp;
using http::HttpClientFactory;
using http::HttpClientOptions;
using http::HttpEngine;
using korvane::testing::HttpTestServer;
using korvane::testing::TempDir;
using korvane::testing::TestCa;
using vmk_common::TlsType;

// Accepts connections on 127.0.0.1 and drops each at once: every attempt is a request error, and
// the test counts them.
struct DroppingServer {
  // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
  // body, once all members are built.
  DroppingServer() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        // The socket lives for one turn of the loop, so its destructor closes the connection
        // before the next accept.
        tcp::socket s = acceptor.accept(ec);
        // The flag is tested before the count goes up, so the destructor's own wake-up connection
        // is never counted as an attempt.
        if (ec || stopping) return;
        ++accepted;
      }
    });
  }
  ~DroppingServer() {
    // This must come before the wake-up connection. Otherwise the thread could take that
    // connection for a client, count it and block in accept again, and the join would not return.
    stopping = true;
    boost::system::error_code ec;
    tcp::socket wake(io);
    (void)wake.connect(acceptor.local_endpoint(), ec);  // unblocks the accept; failure means it ended
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // The acceptor is built on io, so io has to be declared first. Nothing runs the context: the
  // calls here are all blocking ones.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// A rendezvous server stand-in: it runs the server half of the key exchange (version 0: one key both
// ways), reads one sealed request and answers as told.
struct FakeRendezvous {
  // Response sends the stored answer, Close hangs up after reading the request, OtherMessage seals
  // a message of another type, and HugeFrame announces a frame that never follows.
  enum class Reply { Response, Close, OtherMessage, HugeFrame };
  // The caller names the port, and the acceptor throws when it is taken. That happens before the
  // thread exists, so nothing has to be joined; RelaySetup relies on the exception to try another
  // pair.
  explicit FakeRendezvous(std::uint16_t port)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    crypto_box_keypair(box_pk.data(), box_sk.data());
    // The thread starts last, because serve() uses the keys made above as well as mutex, seen and
    // reply, which are declared after the thread member.
    thread = std::thread([this] { serve(); });
  }
  ~FakeRendezvous() {
    // As in DroppingServer, the flag goes up before the wake-up connection. The join also waits
    // for a connection still being served, since serve() handles one at a time.
    stopping = true;
    boost::system::error_code ec;
    tcp::socket wake(io);
    (void)wake.connect(acceptor.local_endpoint(), ec);  // unblocks the accept; failure means it ended
    thread.join();
  }
  // The public half of the pair that exchange() signs with. RelaySetup stores it as the client's
  // "key" option, so the two ends agree on the signer.
  std::string public_key() const { return vmk_common::base64_encode(sign_pk); }

  static void send_frame(tcp::socket& s, std::span<const std::uint8_t> payload,
                         boost::system::error_code& ec) {
    vmk_common::BytesMut out;
    (void)vmk_common::bytes_codec_encode(vmk_common::BytesCodec{}, payload, out);  // small: cannot overflow
    asio::write(s, asio::buffer(out.data(), out.size()), ec);
  }
  // Returns one whole frame, or nothing when the bytes cannot be decoded or the peer hangs up.
  // Bytes beyond the frame stay in buffer, so all reads on one connection must share the same
  // codec and buffer.
  static std::optional<vmk_common::BytesMut> read_frame(tcp::socket& s, vmk_common::BytesCodec& codec,
                                                        vmk_common::BytesMut& buffer) {
    boost::system::error_code ec;
    while (true) {
      // The result has two layers: the outer one fails on a bad frame, while an empty inner one
      // means the frame is still incomplete and more bytes must be read.
      auto decoded = vmk_common::bytes_codec_decode(codec, buffer);
      if (!decoded) return std::nullopt;
      if (*decoded) return std::move(**decoded);
      std::array<std::uint8_t, 4096> chunk;
      const auto n = s.read_some(asio::buffer(chunk), ec);
      // End of stream arrives as an error too, so a peer that closes in mid-frame ends the loop
      // here.
      if (ec) return std::nullopt;
      buffer.extend(std::span<const std::uint8_t>(chunk.data(), n));
    }
  }
  // The symmetric key the client sealed to our box key, once the exchange is done.
  std::optional<vmk_common::EncryptionState> exchange(tcp::socket& s, vmk_common::BytesCodec& codec,
                                                      vmk_common::BytesMut& buffer) {
    // crypto_sign puts the signature in front of the message: 64 bytes plus the 32-byte box key
    // make 96. The buffer has exactly that size, so the length returned in n is not needed.
    std::vector<std::uint8_t> signed_key(crypto_sign_BYTES + box_pk.size());
    unsigned long long n = 0;
    crypto_sign(signed_key.data(), &n, box_pk.data(), box_pk.size(), sign_sk.data());
    protos::RendezvousMessage offer;
    offer.payload = protos::KeyExchangeMessage{
        .keys = {signed_key}, .version = 0, .signed_params = {}, .unknown_fields = {}};
    boost::system::error_code ec;
    // A send error is not checked until after the read below; both failures end the exchange in
    // the same way.
    send_frame(s, *protos::write_rendezvous_message(offer), ec);
    auto reply = read_frame(s, codec, buffer);
    if (ec || !reply) return std::nullopt;
    auto message = protos::parse_rendezvous_message(reply->span());
    const auto* kx = message ? std::get_if<protos::KeyExchangeMessage>(&message->payload) : nullptr;
    // The reply must hold two keys: the client's 32-byte box public key, and the sealed symmetric
    // key of 48 bytes, which is 32 bytes of key plus the 16-byte authentication tag that
    // crypto_box adds.
    if (kx == nullptr || kx->keys.size() != 2 || kx->keys[0].size() != 32 || kx->keys[1].size() != 48)
      return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    // No nonce travels in the message, so both ends must use the same fixed one.
    const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
    // Opening takes the client's public key and our secret key, and returns nonzero when the tag
    // does not match. Then there is no shared key and serve() drops the connection.
    if (crypto_box_open_easy(key.data(), kx->keys[1].data(), kx->keys[1].size(), zero_nonce.data(),
                             kx->keys[0].data(), box_sk.data()) != 0)
      return std::nullopt;
    return vmk_common::EncryptionState(key);
  }
  // Serves connections one after another. Each goes through the key exchange, one sealed request
  // and at most one answer; a failure on the way moves on to the next accept, and the socket
  // closes as it leaves scope.
  void serve() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s = acceptor.accept(ec);
      if (ec || stopping) return;
      // Made anew for each connection, so leftover bytes from one client cannot reach the next.
      vmk_common::BytesCodec codec;
      vmk_common::BytesMut buffer;
      auto state = exchange(s, codec, buffer);
      if (!state) continue;
      auto frame = read_frame(s, codec, buffer);
      // The frame is decrypted in place, so the parse below reads the plain text from the same
      // buffer.
      if (!frame || !vmk_common::decrypt_frame(*state, *frame)) continue;
      auto message = protos::parse_rendezvous_message(frame->span());
      if (message) {
        if (auto* request = std::get_if<protos::HttpProxyRequest>(&message->payload)) {
          // The test thread reads seen through requests() while this thread runs. The lock ends
          // with this block, which matters because answering takes the same non-recursive mutex
          // again further down.
          std::lock_guard lock(mutex);
          seen.push_back(*request);
        }
      }
      protos::RendezvousMessage answer;
      // The request is already recorded here, so a test can still count it although the client
      // gets no answer.
      if (reply == Reply::Close) continue;
      if (reply == Reply::HugeFrame) {
        // Only the header of a frame just below the codec's own limit; the rest never comes.
        const auto header = vmk_common::frame_header(vmk_common::kMaxFramePayload);
        // The header goes out unsealed and alone: a client that checks the announced length can
        // refuse it without waiting for a body.
        asio::write(s, asio::buffer(header->span().data(), header->size), ec);
        continue;
      }
      if (reply == Reply::OtherMessage) {
        answer.payload = protos::NatTestRequest{};
      } else {
        // set_reply() may replace the response from the test thread, so it is copied under the
        // lock and sealed after the lock is released.
        std::lock_guard lock(mutex);
        answer.payload = response;
      }
      const auto sealed = vmk_common::encrypt_frame(*state, *protos::write_rendezvous_message(answer));
      // The error is ignored on purpose: a client that refuses an answer by its length may hang up
      // while the rest is still being written.
      send_frame(s, sealed.span(), ec);
    }
  }
  // Gives a copy made under the lock, so a test can look through it while the server keeps
  // running.
  std::vector<protos::HttpProxyRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> sign_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sign_sk{};
  std::array<std::uint8_t, 32> box_pk{}, box_sk{};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<protos::HttpProxyRequest> seen;
  // Atomic because tests switch it between requests while serve() is running. It is read after a
  // request has arrived, so a value set before the post applies to that post.
  std::atomic<Reply> reply = Reply::Response;
  protos::HttpProxyResponse response;
};

// The API client on a test context, with options the test sets.
struct Api {
  // platform_ca names the CA file for the platform flavour, and connect_to holds entries made by
  // mapping(). The proxy callbacks return nothing, so connections go straight to the local
  // servers.
  explicit Api(std::string platform_ca = {}, std::vector<std::string> connect_to = {})
      : factory(
            std::make_shared<HttpEngine>(),
            HttpClientOptions{.get_socks = [] { return std::optional<vmk_common::config::Socks5Server>(); },
                              .platform_ca_file = std::move(platform_ca),
                              .connect_to = std::move(connect_to)}),
        rules(builtin, preset, "https://api.builtin.test", "builtin.test") {}

  // The client is built on the first call. max_response is taken at that moment and must be set
  // before it; options, ui entries and the rendezvous address are read through callbacks, so a
  // test may change them later. The callbacks hold this, so the object must stay where it is.
  ApiClient& client() {
    if (!api) {
      vmk_common::TransportEnvironment env;
      env.get_option = [this](std::string_view key) { return option(key); };
      env.get_socks = [] { return std::optional<vmk_common::config::Socks5Server>(); };
      env.get_rendezvous_server = [this] { return rendezvous; };
      env.tls = &t->tls;
      api = std::make_unique<ApiClient>(ApiClient::Deps{
          .http = factory,
          .tls = t->tls,
          .get_socks = [] { return std::optional<vmk_common::config::Socks5Server>(); },
          .get_option = [this](std::string_view key) { return option(key); },
          .ui_option =
              [this](std::string_view key) {
                // A key the test has not set reads as an empty string.
                return ui.contains(std::string(key)) ? ui.at(std::string(key)) : "";
              },
          .rules = rules,
          .clock = clock,
          .transport = env,
          .max_response_bytes = max_response,
      });
    }
    return *api;
  }
  std::string option(std::string_view key) { return t->config2.get_option(key); }

  vmk_common::testing::TestContext t;
  HttpClientFactory factory;
  vmk_common::config::SettingsMap builtin;
  DefaultRendezvousServer preset;
  // Built from builtin and preset, so it must stay below them.
  ApiServerRules rules;
  std::map<std::string, std::string> ui;
  std::string rendezvous = "127.0.0.1:1";
  std::size_t max_response = http::kDefaultMaxBodyBytes;
  // Moves when a test advances it, so waits of many minutes can be checked at once.
  std::shared_ptr<korvane::testing::SteadyTestClock> clock =
      std::make_shared<korvane::testing::SteadyTestClock>();
  std::unique_ptr<ApiClient> api;
};

std::string mapping(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port);
}

// Two flavours with different roots are set against one server: the CA is known to the platform
// flavour alone, so the chain has to move past the built-in one and store the flavour that worked.
TEST(PostRequest, PlatformOnlyTrustIsFoundAndRemembered) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.issue("api", "DNS:api.test");
  HttpTestServer server(dir, "server", "api");
  ::setenv("SSL_CERT_FILE", "/nonexistent/korvane-roots.pem", 1);  // the built-in flavour lacks the test CA
  Api a(ca.cert().string(), {mapping("api.test", server.port())});
  const std::string url = "https://api.test:" + server.port_text() + "/api/x";
  auto r = korvane::testing::run(a.client().post_request_direct(url, R"({"a":1})", "X-One: 1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->first, 200);
  EXPECT_EQ(a.t->tls.get_cached_tls_type(url), TlsType::PlatformTls);
  EXPECT_EQ(a.t->tls.get_cached_tls(url).accept_invalid_cert, false);
  const auto seen = server.requests();
  // The attempt that failed on the certificate ended in the handshake, so one HTTP request arrives
  // although two connections were tried.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("x-one"), "1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  // A second header separator makes the header unusable: it is dropped.
  r = korvane::testing::run(a.client().post_request_direct(url, "{}", "X-Two: a: b"));
  ASSERT_TRUE(r);
  // The request itself still goes out, as the second entry shows; just the header is left behind.
  EXPECT_FALSE(server.requests().at(1).headers.contains("x-two"));
}

// The two servers separate the cases: one certificate is signed by no known CA and passes only
// with checks off, the other chains to the CA in SSL_CERT_FILE and passes at the first attempt.
TEST(PostRequest, SelfSignedWithTheOptInAndStatusAnswers) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.self_signed("self");
  ca.issue("api", "DNS:api.test");
  HttpTestServer self(dir, "self", "self");
  HttpTestServer trusted(dir, "trusted", "api");
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  Api a({}, {mapping("self.test", self.port()), mapping("api.test", trusted.port())});
  a.t->config2.set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "https://self.test:" + self.port_text() + "/api/x";
  const auto r = korvane::testing::run(a.client().post_request_direct(url, "{}", ""));
  ASSERT_TRUE(r) << r.error().text;
  // The second value records that invalid certificates were accepted. Without the opt-in above no
  // attempt could have got through.
  EXPECT_EQ(a.t->tls.get_cached_tls(url), (vmk_common::CachedTls{TlsType::BuiltinTls, true}));

  // A 500 is an answer: remembered, returned, no second attempt.
  const std::string status = "https://api.test:" + trusted.port_text() + "/status/500";
  const auto s = korvane::testing::run(a.client().post_request_direct(status, "{}", ""));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 500);
  EXPECT_EQ(s->second, "status 500");
  EXPECT_EQ(a.t->tls.get_cached_tls(status), (vmk_common::CachedTls{TlsType::BuiltinTls, false}));
  EXPECT_EQ(trusted.requests().size(), 1u);
}

TEST(PostRequest, AttemptsPerSchemeAndOptIn) {
  struct Case {
    const char* scheme;
    const char* opt_in;
    int attempts;
  };
  // With https and the opt-in there are four attempts, two flavours with and without certificate
  // checks. Without the opt-in the two strict ones remain, and plain http has no TLS setup to
  // vary.
  const Case cases[] = {{"https", "Y", 4}, {"https", "N", 2}, {"http", "Y", 1}};
  for (const auto& c : cases) {
    // A new server for each row starts the count at zero.
    DroppingServer server;
    Api a;
    a.t->config2.set_option("allow-insecure-tls-fallback", c.opt_in);
    const std::string url =
        std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/api/x";
    const auto r = korvane::testing::run(a.client().post_request_direct(url, "{}", ""));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("HttpError { kind: Request")) << r.error().text;
    EXPECT_EQ(server.accepted.load(), c.attempts) << c.scheme << " " << c.opt_in;
    // A failed chain leaves the memory as it was.
    EXPECT_EQ(a.t->tls.get_cached_tls_type(url),
              std::string(c.scheme) == "http" ? std::optional(TlsType::Plain) : std::nullopt);
  }
}

TEST(PostRequest, HeartbeatWarningsAreThrottled) {
  DroppingServer server;
  Api a;
  // With the opt-in off a failed post makes two attempts, so there is a single step to the
  // platform flavour and one warning to count per post.
  a.t->config2.set_option("allow-insecure-tls-fallback", "N");
  vmk_common::log::LogCapture capture;
  const std::string heartbeat = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/heartbeat";
  const auto fail_once = [&] {
    (void)korvane::testing::run(a.client().post_request_direct(heartbeat, "{}", ""));  // fails on purpose
  };
  const std::string line =
      "try again with " + std::string(vmk_common::tls_flavour_word(TlsType::PlatformTls));
  fail_once();
  EXPECT_EQ(capture.count(line), 1u);
  fail_once();
  fail_once();
  EXPECT_EQ(capture.count(line), 1u);  // held back within 600 s
  // Exactly 600 seconds is enough for the next warning to come through.
  a.clock->advance(std::chrono::seconds(600));
  fail_once();
  // The repeated line carries a suffix but still contains the plain text, so it counts here as the
  // second match.
  ASSERT_EQ(capture.count(line), 2u);
  // The number covers the two warnings held back and the one now written: 2 + 1 = 3.
  EXPECT_EQ(capture.count(line + " (x3)"), 1u);
  // Any other path logs every time.
  capture.clear();
  const std::string other = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/other";
  for (int i = 0; i < 2; ++i)
    (void)korvane::testing::run(a.client().post_request_direct(other, "{}", ""));  // fails on purpose
  // The capture was cleared before, so both posts logged their own line and neither was held back.
  EXPECT_EQ(capture.count(line), 2u);
}

// An answer over the body limit is a decoding failure: another TLS setup would get the same answer, so
// there is exactly one attempt.
TEST(PostRequest, AnswerBodiesAreBounded) {
  TempDir dir;
  TestCa ca(dir.path());
  ca.issue("api", "DNS:api.test");
  HttpTestServer server(dir, "server", "api");
  ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  Api a({}, {mapping("api.test", server.port())});
  // The opt-in allows four attempts, which gives the single request counted below its meaning: the
  // chain stopped because of the kind of error, not because it had run out.
  a.t->config2.set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "https://api.test:" + server.port_text() + "/endless";
  const auto r = korvane::testing::run(a.client().post_request_direct(url, "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("HttpError { kind: Decode")) << r.error().text;
  // 16777216 is 16 x 1024 x 1024, the default that Api passes on when a test leaves max_response
  // alone.
  EXPECT_NE(r.error().text.find("response body exceeds 16777216 bytes"), std::string::npos) << r.error().text;
  EXPECT_EQ(server.requests().size(), 1u);
  // The handshake worked, but a post that ends in a decoding error does not store its flavour.
  EXPECT_FALSE(a.t->tls.get_cached_tls_type(url).has_value());
}

TEST(PostRequest, RememberedHostIsNotProbed) {
  DroppingServer server;
  Api a;
  a.t->config2.set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/download";
  // The opt-in is on and the server drops each connection, so a probe would show in the count. The
  // client must come straight from the values passed in.
  auto client = http::connect_with_tls_fallback(a.factory, a.t->tls, url, url, TlsType::PlatformTls, true,
                                                false, false);
  EXPECT_EQ(server.accepted.load(), 0);
  EXPECT_EQ(client.settings().tls, TlsType::PlatformTls);
  // Nothing remembered: the probe walks the chain and leaves the last client.
  client = http::connect_with_tls_fallback(a.factory, a.t->tls, url, url, TlsType::BuiltinTls, false,
                                           std::nullopt, std::nullopt);
  // The count was still zero before this call, so all four connections belong to this probe.
  EXPECT_EQ(server.accepted.load(), 4);
  // With every attempt failed, the client left over is the last of the chain: the platform flavour
  // with certificate checks off.
  EXPECT_EQ(client.settings().tls, TlsType::PlatformTls);
  EXPECT_TRUE(client.settings().accept_invalid);
}

// An API server at the rendezvous port minus 2, and the fake rendezvous server at that port.
struct RelaySetup {
  // The API address is derived as the rendezvous port minus 2, so the relay must listen two above
  // the API server: with the API at 40000 the relay takes 40002. The API server gets its port
  // first, and the relay may find its own taken, hence up to five tries.
  explicit RelaySetup(const TempDir& dir) {
    for (int i = 0; i < 5 && !relay; ++i) {
      api = std::make_unique<HttpTestServer>(dir, "api" + std::to_string(i), "");
      try {
        relay = std::make_unique<FakeRendezvous>(api->port() + 2);
      } catch (const std::exception&) {
        api.reset();  // the port above was taken: try another pair
      }
    }
    // The lines below use both servers, so the setup cannot go on without a pair.
    if (!relay) throw std::runtime_error("no free port pair");
    // The transport connects to this address; the same text in the ui option on the next line is
    // what the API address is derived from. They have to agree, or the client would relay to one
    // server and judge URLs by another.
    a.rendezvous = "127.0.0.1:" + std::to_string(api->port() + 2);
    a.ui["custom-rendezvous-server"] = a.rendezvous;
    a.t->config2.set_option("key", relay->public_key());
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + api->port_text() + path; }
  std::unique_ptr<HttpTestServer> api;
  std::unique_ptr<FakeRendezvous> relay;
  // Declared last and so destroyed first: the client is gone before the relay thread is joined and
  // the API server stops.
  Api a;
};

// Stays in force for all later requests until it is set again. The lock keeps serve() from copying
// a response that is half replaced.
void set_reply(FakeRendezvous& relay, std::string body, std::string error = {}) {
  std::lock_guard lock(relay.mutex);
  relay.response = protos::HttpProxyResponse{.code = 200,
                                             .headers = {},
                                             .body = std::vector<std::uint8_t>(body.begin(), body.end()),
                                             .error = std::move(error),
                                             .unknown_fields = {}};
}

TEST(ApiFallback, DirectAnswersAndTheRelay) {
  TempDir dir;
  RelaySetup s(dir);
  set_reply(*s.relay, "relayed");
  vmk_common::log::LogCapture capture;
  auto& api = s.a.client();
  EXPECT_TRUE(api.should_use_tcp_proxy(s.url("/any")));

  // A final answer is returned at once.
  auto r = korvane::testing::run(api.post_request_with_fallback(s.url("/status/404"), "{}", ""));
  // A 4xx counts as a final answer, so its body comes back as a success and the relay stays
  // unused.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "status 404");
  EXPECT_TRUE(s.relay->requests().empty());

  // A 5xx from another host is not relayed, and not warned about.
  r = korvane::testing::run(
      api.post_request_with_fallback("http://localhost:" + s.api->port_text() + "/status/503", "{}", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "status 503");
  EXPECT_TRUE(s.relay->requests().empty());
  EXPECT_FALSE(capture.contains("trying TCP proxy fallback"));

  // A connection error on the API host: one warning, then the relay's answer.
  DroppingServer down;
  // The host matches the API server but the port does not, and the request is still relayed: the
  // choice rests on the host. The query is there to check that it reaches the relay and stays out
  // of the log.
  const std::string url = "http://127.0.0.1:" + std::to_string(down.port()) + "/api/x?a=1&b=2";
  r = korvane::testing::run(api.post_request_with_fallback(url, R"({"k":1})", "X-H: v"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "relayed");
  EXPECT_EQ(capture.count("trying TCP proxy fallback"), 1u);
  EXPECT_FALSE(capture.contains("a=1")) << "the query must not be logged";
  auto seen = s.relay->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/x?a=1&b=2");
  // The default content type goes first and the caller's header is added after it.
  ASSERT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[0].headers[0].name, "Content-Type");
  EXPECT_EQ(seen[0].headers[1].name, "X-H");
  EXPECT_EQ(std::string(seen[0].body.begin(), seen[0].body.end()), R"({"k":1})");

  // A 502 whose relay fails too gives the 502 body.
  s.relay->reply = FakeRendezvous::Reply::Close;
  // The direct answer is kept while the relay is tried, so the caller gets it back when the relay
  // has nothing to offer, and the relay's error shows up in the log alone.
  r = korvane::testing::run(api.post_request_with_fallback(s.url("/status/502"), "{}", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "status 502");
  EXPECT_TRUE(
      capture.contains("TCP proxy fallback also failed: TCP proxy connection closed without response"));

  // With WebSocket on, nothing is relayed: the direct error comes back.
  s.a.t->config2.set_option("allow-websocket", "Y");
  // Earlier steps already left requests at the relay, so the check compares with this count and
  // not with zero.
  const auto before = s.relay->requests().size();
  r = korvane::testing::run(api.post_request_with_fallback(url, "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.relay->requests().size(), before);
}

TEST(ApiFallback, RawTcpModeAndRelayErrors) {
  TempDir dir;
  RelaySetup s(dir);
  s.a.builtin.set("use-raw-tcp-for-api", "Y");
  auto& api = s.a.client();
  set_reply(*s.relay, "via relay only");
  auto r = korvane::testing::run(api.post_request_with_fallback(s.url("/api/x"), "{}", ""));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "via relay only");
  EXPECT_TRUE(s.api->requests().empty()) << "raw-tcp mode must not send an HTTP request";

  // A non-empty error wins over the body and the 200 that come with it.
  set_reply(*s.relay, "ignored", "upstream down");
  r = korvane::testing::run(api.post_request_with_fallback(s.url("/api/x"), "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "TCP proxy error: upstream down");

  s.relay->reply = FakeRendezvous::Reply::OtherMessage;
  r = korvane::testing::run(api.post_request_with_fallback(s.url("/api/x"), "{}", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Unexpected response from TCP proxy");

  // The built-in public service is never relayed to.
  s.a.ui["api-server"] = "https://api.builtin.test";
  // The ui entry was changed after the client was built and still takes effect, because the option
  // is read on each call. It also outweighs the raw-tcp setting, which is still on.
  EXPECT_FALSE(api.should_use_tcp_proxy("https://api.builtin.test/api/x"));
}

TEST(ApiFallback, RelayAnswersAreBounded) {
  TempDir dir;
  RelaySetup s(dir);
  s.a.builtin.set("use-raw-tcp-for-api", "Y");
  // This has to be set before client() is first called, as the limit is fixed then.
  s.a.max_response = 1024;
  auto& api = s.a.client();
  struct Case {
    std::size_t body;
    FakeRendezvous::Reply reply;
    std::string error;  // empty: the body comes back
  };
  // There are two limits. A body of 1025 bytes still fits the frame, which has the envelope
  // allowance on top, and is refused after decoding; the third row passes the frame limit by at
  // least 100 bytes and fails on the announced length. HugeFrame shows that no body is awaited.
  const Case cases[] = {
      {1024, FakeRendezvous::Reply::Response, ""},
      {1025, FakeRendezvous::Reply::Response, "TCP proxy response body exceeds 1024 bytes"},
      // Over the frame limit: refused from the frame's header, nothing more is read.
      {1024 + kRelayEnvelopeBytes + 100, FakeRendezvous::Reply::Response,
       "TCP proxy read error: Too big packet"},
      {0, FakeRendezvous::Reply::HugeFrame, "TCP proxy read error: Too big packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body));
    set_reply(*s.relay, std::string(c.body, 'r'));
    s.relay->reply = c.reply;
    const auto r = korvane::testing::run(api.post_request_with_fallback(s.url("/api/x"), "{}", ""));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->size(), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The answer frame's envelope allowance holds the response headers. Filled with real headers beside a
// full body, the answer comes back; filled with empty header entries, which cost far more once read
// than on the wire, it is refused while it is read.
TEST(ApiFallback, RelayAnswerHeadersAreBoundedOnceRead) {
  // 1 MiB, so the body takes nearly all of a full answer and the headers must fit in the allowance
  // beside it.
  constexpr std::size_t max_body = 1024 * 1024;
  protos::HttpProxyResponse response;
  response.code = 200;
  // 48 is an upper estimate per entry: X-Header-100 takes 12 bytes, its value 25, and the keys and
  // lengths about 6, in all 43. The 1024 spare bytes leave room for the body's own key and length,
  // and the check below confirms the total.
  while (response.headers.size() * 48 < kRelayEnvelopeBytes - 1024)
    response.headers.push_back(
        {"X-Header-" + std::to_string(response.headers.size()), "value of some length here", {}});
  response.body.assign(max_body, 'b');
  const auto full = *protos::write_rendezvous_message({response, {}});
  ASSERT_LE(full.size(), max_body + kRelayEnvelopeBytes);
  const auto read = read_relay_answer(full, max_body);
  ASSERT_TRUE(read) << read.error().text;
  // The whole message is compared, so a header lost or altered in reading would show as well as a
  // wrong body.
  EXPECT_EQ(*read, response);

  // Member 28 (key e2 01, a three-byte length) holding empty header entries (12 00) up to the limit.
  const std::size_t length = (max_body + kRelayEnvelopeBytes - 5) & ~std::size_t{1};
  // The length is a varint: seven bits per byte, lowest first, with the top bit set while more
  // follow. A length of 1048576 would give 80 80 40. Three bytes reach 2097151, so a larger length
  // would need a fourth byte and a different offset above.
  std::vector<std::uint8_t> empty{0xe2, 0x01, static_cast<std::uint8_t>(length | 0x80),
                                  static_cast<std::uint8_t>((length >> 7) | 0x80),
                                  static_cast<std::uint8_t>(length >> 14)};
  // Adds more than half a million entries, each two bytes on the wire but a full header object in
  // memory.
  for (std::size_t i = 0; i < length / 2; ++i) {
    empty.push_back(0x12);
    empty.push_back(0x00);
  }
  // The message keeps within the wire limit, so the refusal below must come from the decoded size.
  ASSERT_LE(empty.size(), max_body + kRelayEnvelopeBytes);
  const auto refused = read_relay_answer(empty, max_body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Message too large once decoded");
}

TEST(ApiFallback, RelayHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // Reduces the entries to name and value, so the rows can be compared as plain pairs in order.
  const auto pairs = [](std::string_view header) {
    H out;
    for (const auto& e : tcp_proxy_headers(header))
      out.emplace_back(e.name, e.value);
    return out;
  };
  EXPECT_EQ(pairs(""), (H{{"Content-Type", "application/json"}}));
  // A content type from the caller replaces the default whatever its case, and keeps the caller's
  // spelling.
  EXPECT_EQ(pairs("CONTENT-type: text/plain"), (H{{"CONTENT-type", "text/plain"}}));
  EXPECT_EQ(pairs("X-A: 1"), (H{{"Content-Type", "application/json"}, {"X-A", "1"}}));
  // A second separator drops the header, the same rule as for a direct post; the default stays.
  EXPECT_EQ(pairs("X-A: 1: 2"), (H{{"Content-Type", "application/json"}}));
}

TEST(UrlForLog, Table) {
  // User name, password, query and fragment are all left out, and a port that is not the scheme's
  // default stays. Below, 443 goes because https implies it.
  EXPECT_EQ(url_for_log("https://user:pw@h.test:8443/api/x?q=1#f"), "https://h.test:8443/api/x");
  EXPECT_EQ(url_for_log("https://h.test:443/a"), "https://h.test/a");
  EXPECT_EQ(url_for_log("http://[::1]:21114/api"), "http://[::1]:21114/api");
  // Text that does not parse is replaced as a whole, so none of it reaches the log.
  EXPECT_EQ(url_for_log("not a url"), "<invalid-url>");
}

// Switch grants against a scripted API.
struct Grant {
  Grant() : rules(builtin, preset, "https://api.builtin.test", "builtin.test") {
    crypto_sign_keypair(public_key.data(), secret.data());
  }
  // The callbacks hold this and rules belongs to this object, so the Grant must outlive what it
  // makes.
  SwitchGrant make() {
    return SwitchGrant(SwitchGrant::Deps{
        .ui_option =
            [this](std::string_view key) {
              // The lambda's return type is deduced, so each return has to be a std::string; a
              // bare "" at the end would not compile.
              if (key == "api-server") return api_server;
              if (key == "custom-rendezvous-server") return custom_rendezvous_server;
              return std::string();
            },
        .rules = rules,
        .get_id = [] { return std::string("123456789"); },
        .get_key_pair =
            [this] {
              vmk_common::config::KeyPair k;
              k.secret_key = vmk_common::SecretBytes(secret);
              k.public_key.assign(public_key.begin(), public_key.end());
              return k;
            },
        .post = [this](std::string url, std::string body,
                       std::string) -> asio::awaitable<vmk_common::Result<std::string>> {
          // Recording happens when the coroutine runs, so a grant that stops before posting leaves
          // urls and bodies empty. The tests use that to show that no request was made.
          urls.push_back(url);
          bodies.push_back(body);
          // Scripted answers are used up in order; once they run out each post is accepted. The
          // text is copied before its entry is erased.
          const std::string answer = answers.empty() ? R"({"accepted":true})" : answers.front();
          if (!answers.empty()) answers.erase(answers.begin());
          co_return answer;
        },
        .clock = std::make_shared<vmk_common::platform::FakeClock>(),
    });
  }
  vmk_common::config::SettingsMap builtin;
  DefaultRendezvousServer preset;
  ApiServerRules rules;
  std::string api_server = "https://own.test";
  std::string custom_rendezvous_server;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret{};
  std::vector<std::string> urls, bodies, answers;
};

// Runs the registration to its end before returning, so the references held by the lambda stay
// valid. The 0 it returns is there to give run() a value.
void run_grant(SwitchGrant& grant, std::string code) {
  auto task = [&]() -> asio::awaitable<int> {
    auto registration = grant.register_switch_grant(std::move(code));
    co_await std::move(registration);
    co_return 0;
  };
  (void)korvane::testing::run(task());  // the registration has no result; its log is checked
}

// Reads one level of a JSON object into a map, so the tests can look members up by name whatever
// their order. A repeated name keeps its last value.
std::map<std::string, std::string> members(const std::string& body) {
  std::map<std::string, std::string> out;
  auto doc = vmk_common::json::Document::parse(body);
  for (auto m : doc->root().children())
    out[std::string(m.key())] = m.string();
  return out;
}

TEST(SwitchGrant, SignedBodyAndRetryWithServerTime) {
  Grant g;
  // The first refusal brings a time to retry with. The second brings one too, but exactly two
  // bodies are expected, so there is no third attempt.
  g.answers = {R"({"accepted":false,"server_time":1700000000})", R"({"accepted":false,"server_time":-5})"};
  vmk_common::log::LogCapture capture;
  auto grant = g.make();
  run_grant(grant, "abc");
  ASSERT_EQ(g.bodies.size(), 2u);
  EXPECT_EQ(g.urls[0], "https://own.test/api/switch-grant");
  EXPECT_TRUE(g.bodies[0].starts_with(R"({"id":"123456789","signature":")")) << g.bodies[0];
  const auto first = members(g.bodies[0]);
  const auto second = members(g.bodies[1]);
  EXPECT_EQ(second.at("timestamp"), "1700000000");
  // The timestamp is part of the signed text, so a retry with a new time needs a new signature.
  EXPECT_NE(first.at("signature"), second.at("signature"));
  const std::string hash = switch_code_hash("abc");
  // Pinned as fixed text, so a change to the hashing cannot go unnoticed. The verifier is derived
  // from this hash, not from the code itself.
  EXPECT_EQ(hash, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(first.at("switch_code_verifier"), switch_code_verifier(hash));
  for (const auto& m : {first, second}) {
    const auto sig = vmk_common::base64_decode(m.at("signature"));
    ASSERT_TRUE(sig && sig->size() == crypto_sign_BYTES);
    // Rebuilds the signed text: fields joined by zero bytes, so neighbouring fields cannot run
    // together. It starts from a std::string because adding a character to a literal would move a
    // pointer instead.
    const std::string signed_text = std::string("switch-grant") + '\0' + "123456789" + '\0' +
                                    m.at("switch_code_verifier") + '\0' + m.at("timestamp");
    // Returns 0 when the signature matches. Both requests are checked, each with its own
    // timestamp.
    EXPECT_EQ(
        crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), g.public_key.data()),
        0);
  }
  EXPECT_TRUE(capture.contains("Switch grant timestamp rejected, retrying with server time"));
  EXPECT_TRUE(capture.contains("Failed to register switch grant after retrying with server time"));
}

TEST(SwitchGrant, AnswersAndAddresses) {
  struct Case {
    std::string answer;
    std::string log;
  };
  // Types count: "yes" is no boolean and reads as no answer, while 1.5 is no usable server time,
  // so the refusal is final and not retried. The "invalid response" row gives just the start of
  // the line, as details may follow.
  const Case cases[] = {
      {R"({"accepted":"yes"})", "Failed to register switch grant: missing accepted response"},
      {R"({"accepted":false,"server_time":1.5})", "Failed to register switch grant: rejected by server"},
      {"not json", "Failed to register switch grant: invalid response: "},
      {R"([true])", "Failed to register switch grant: missing accepted response"},
  };
  for (const auto& c : cases) {
    Grant g;
    g.answers = {c.answer};
    vmk_common::log::LogCapture capture;
    auto grant = g.make();
    run_grant(grant, "abc");
    // One body shows that none of these answers leads to a retry.
    EXPECT_EQ(g.bodies.size(), 1u);
    EXPECT_TRUE(capture.contains(c.log)) << c.answer;
  }
  // The built-in public service takes no registration; a custom rendezvous server H:P gives http://H:P-2,
  // one without a port the API port.
  struct Address {
    std::string api_server;
    std::string custom_rendezvous_server;
    std::string endpoint;  // empty: no request
  };
  // An own API server goes ahead of the rendezvous server, and its trailing slash is dropped so
  // the path is not joined with two.
  const Address addresses[] = {
      {"https://api.builtin.test", "", ""},
      {"", "", ""},  // neither: the built-in public service
      {"", "rendezvous.test:21200", "http://rendezvous.test:21198/api/switch-grant"},
      {"", "rendezvous.test", "http://rendezvous.test:21114/api/switch-grant"},
      {"https://own.test/", "rendezvous.test:21200", "https://own.test/api/switch-grant"},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.api_server + " | " + a.custom_rendezvous_server);
    Grant g;
    g.api_server = a.api_server;
    g.custom_rendezvous_server = a.custom_rendezvous_server;
    auto grant = g.make();
    run_grant(grant, "abc");
    if (a.endpoint.empty()) {
      EXPECT_TRUE(g.urls.empty());
    } else {
      EXPECT_EQ(g.urls, std::vector<std::string>{a.endpoint});
    }
  }
  EXPECT_FALSE(switch_grant_flag());
}

}  // namespace
}  // namespace korvane
