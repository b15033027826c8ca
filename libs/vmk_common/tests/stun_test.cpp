/*
 * Checks a STUN client from the parsing of single datagrams up to whole transactions over loopback
 * UDP. The parser is run over a seed corpus and the request builder against a fixed byte layout.
 * The transaction tests then send real requests, to a coturn process and to a scripted fake
 * server, and look at the reported address, the resends and the errors. A reply counts only if it
 * carries the transaction id of the request, so the fake answers are built from the id they
 * receive.
 */
#include "vmk_common/net/stun.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "asio_support.hpp"
#include "fake_stun.hpp"
#include "peer.hpp"
#include "stun_reply_check.hpp"
#include "vmk_common/testing/fuzz_corpus.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeStunServer;
using korvane::testing::stun_success;
using korvane::testing::StunAnswer;

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Flattens a parse result into one string so that a table can hold it. An ignored datagram has no
// reply at all, and the error code is read only for an error response; it is 0 if the response had
// no code.
std::string outcome(const std::optional<StunReply>& reply) {
  if (!reply) return "ignored";
  if (!reply->success) return "error " + std::to_string(reply->error_code);
  if (!reply->mapped) return "no address";
  const auto& a = reply->mapped->address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(reply->mapped->port());
}

// The seeds were written for the transaction 01..0c; each name says what it covers.
TEST(StunReply, CorpusSeedsReadAsNamed) {
  const std::map<std::string, std::string> expected = {
      {"xor_mapped_ipv6", "[2001:db8::1]:54321"},
      {"xor_mapped_ipv4", "198.51.100.7:3478"},
      {"mapped_ipv6_only", "[2001:db8::1]:1234"},
      {"mapped_ipv4_only", "192.0.2.1:80"},
      {"xor_wins_over_mapped_before_it", "[2001:db8::1]:9"},
      {"repeated_xor_first_counts", "[2001:db8::1]:1"},
      {"unknown_attributes_skipped", "[2001:db8::1]:7"},
      {"software_then_xor", "[2001:db8::1]:7"},
      {"success_without_address", "no address"},
      {"error_response_420", "error 420"},
      {"error_response_without_code", "error 0"},
      {"error_code_too_short", "ignored"},
      {"binding_request_not_a_reply", "ignored"},
      {"indication_not_a_reply", "ignored"},
      {"wrong_magic_cookie", "ignored"},
      {"other_transaction", "ignored"},
      {"length_beyond_datagram", "ignored"},
      {"length_short_of_datagram", "ignored"},
      {"length_not_multiple_of_4", "ignored"},
      {"attribute_runs_past_message", "ignored"},
      {"attribute_padding_past_message", "ignored"},
      {"attribute_header_cut", "ignored"},
      {"xor_mapped_wrong_length_for_ipv6", "ignored"},
      {"xor_mapped_unknown_family", "ignored"},
      {"mapped_too_short", "ignored"},
      {"header_only_19_bytes", "ignored"},
      {"empty", "ignored"},
      {"real_coturn_reply", "ignored"},  // another transaction; read below with its own id
  };
  const auto seeds = vmk_common::testing::fuzz_seeds("stun_reply");
  std::string coturn;
  for (const auto& [path, bytes] : seeds) {
    const auto name = path.filename().string();
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    // Stops at a seed without an entry, before at() below would throw for it.
    ASSERT_TRUE(expected.contains(name)) << "no expectation for seed " << name;
    EXPECT_EQ(outcome(parse_stun_reply(data, kId)), expected.at(name)) << name;
    EXPECT_EQ(korvane_fuzz::check_stun_reply(bytes), "") << name;
    if (name == "real_coturn_reply") coturn = bytes;
  }
  // Together with the check in the loop this also catches the reverse case, an entry whose seed
  // has gone.
  EXPECT_EQ(seeds.size(), expected.size());

  ASSERT_GE(coturn.size(), 20u) << "no real_coturn_reply seed";
  StunTransactionId own{};
  // A STUN header is 20 bytes: type, length and magic cookie take the first 8, and the transaction
  // id the other 12. The recorded reply is parsed again with the id taken from itself.
  std::copy_n(coturn.begin() + 8, own.size(), own.begin());
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(coturn.data()),
                                           coturn.size());
  EXPECT_EQ(outcome(parse_stun_reply(data, own)), "[::1]:51511");
}

TEST(StunRequest, BindingRequestLayout) {
  const auto request = build_stun_binding_request(kId, "Korvane");
  // The length 0x000c counts what follows the 20-byte header: 4 bytes of attribute header, 7 of
  // text and 1 of padding. The attribute's own length, 7, leaves the padding out.
  const std::vector<std::uint8_t> expected = {0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1,   2,    3,
                                              4,    5,    6,    7,    8,    9,    10,   11,   12,  0x80, 0x22,
                                              0x00, 0x07, 'K',  'o',  'r',  'v',  'a',  'n',  'e', 0x00};
  EXPECT_EQ(request, expected);
  // An empty name drops the attribute altogether and leaves the bare header.
  EXPECT_EQ(build_stun_binding_request(kId, "").size(), 20u);
  // A name of 1000 characters is cut to 763 and padded to 764, the next multiple of 4, which makes
  // 788 bytes in all.
  const auto longest = build_stun_binding_request(kId, std::string(1000, 'x'));
  EXPECT_EQ(longest.size(), 20u + 4 + 764);
  // Bytes 22 and 23 are the attribute length, high byte first.
  EXPECT_EQ(longest[22] << 8 | longest[23], 763);
  EXPECT_NE(new_stun_transaction_id(), new_stun_transaction_id());
}

// Binds to the given address at once, so the port is known before the socket is handed over.
UdpSocket client_socket(asio::io_context& io, const asio::ip::address& address) {
  return UdpSocket(io, UdpEndpoint(address, 0));
}

TEST(StunBinding, RealCoturnReportsOurAddress) {
  const auto turnserver = korvane::testing::require_program({"/usr/bin/turnserver"});
  korvane::testing::TempDir dir;
  // The command line is built from a port that the helper supplies. One server listens on both
  // loopback addresses, and its log and pid file stay in the temporary directory.
  korvane::testing::PeerProcess coturn(
      [&](std::uint16_t port) {
        return std::vector<std::string>{turnserver,
                                        "-n",
                                        "--stun-only",
                                        "--no-cli",
                                        "--no-tls",
                                        "--no-dtls",
                                        "-L",
                                        "127.0.0.1",
                                        "-L",
                                        "::1",
                                        "-p",
                                        std::to_string(port),
                                        "--log-file",
                                        "stdout",
                                        "--simple-log",
                                        "--pidfile",
                                        (dir.path() / "turnserver.pid").string()};
      },
      dir.path() / "coturn.log");
  for (const auto* host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    asio::io_context io(1);
    auto socket = client_socket(io, asio::ip::make_address(host));
    // Has to be read before the socket is moved into stun_binding. Nothing translates addresses on
    // loopback, so the server must report exactly this endpoint.
    const auto local = socket.local_endpoint();
    const UdpEndpoint server(asio::ip::make_address(host), coturn.port());
    const auto mapped = korvane::testing::run(io, stun_binding(std::move(socket), server, "Korvane"));
    ASSERT_TRUE(mapped) << mapped.error().text;
    EXPECT_EQ(*mapped, local);
  }
}

TEST(StunBinding, ResendsTheSameRequestAndIgnoresOtherSources) {
  asio::io_context io(1);
  const UdpEndpoint seen(asio::ip::make_address("2001:db8::1"), 4242);
  // The first request goes unanswered; the second gets a forged reply from another port first.
  FakeStunServer server(io, [&](int n, const korvane::testing::StunId& id) {
    if (n == 0) return std::vector<StunAnswer>{};
    const UdpEndpoint forged(asio::ip::make_address("2001:db8::666"), 1);
    return std::vector<StunAnswer>{{stun_success(id, forged), true}, {stun_success(id, seen), false}};
  });
  // The 50 ms bring the second request quickly, while 30 seconds leave a slow machine enough time
  // to finish.
  const StunTiming fast{std::chrono::milliseconds(50), std::chrono::seconds(30)};
  const auto mapped = korvane::testing::run(
      io,
      stun_binding(client_socket(io, asio::ip::address_v6::loopback()), server.endpoint(), "Korvane", fast));
  ASSERT_TRUE(mapped) << mapped.error().text;
  // The forged reply carries the right transaction id and comes first, so only its source gives it
  // away. Had it been accepted, the result would be 2001:db8::666.
  EXPECT_EQ(*mapped, seen);
  ASSERT_EQ(server.requests(), 2);
  // A resend repeats the whole datagram with the same id, so a late answer to the first request
  // would still match.
  EXPECT_EQ(server.ids()[0], server.ids()[1]);
  EXPECT_EQ(server.datagrams()[0], server.datagrams()[1]);
}

TEST(StunBinding, FailuresOfOneTransaction) {
  struct Case {
    const char* name;
    // Takes the id because a reply has to repeat it. The two-byte garbage answer is the one that
    // does without.
    std::function<std::vector<StunAnswer>(const korvane::testing::StunId&)> answer;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"silence", [](const auto&) { return std::vector<StunAnswer>{}; }, ErrorKind::TimedOut,
       "STUN request timed out"},
      {"only a wrong source answers",
       [](const auto& id) {
         return std::vector<StunAnswer>{
             {stun_success(id, UdpEndpoint(asio::ip::address_v6::loopback(), 9)), true}};
       },
       ErrorKind::TimedOut, "STUN request timed out"},
      {"garbage, then an error response",
       [](const auto& id) {
         std::vector<std::uint8_t> error = {0x01, 0x11, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42};
         error.insert(error.end(), id.begin(), id.end());
         // An error code attribute of 4 bytes: the class 4 and the number 0x14 = 20 combine to 4 *
         // 100 + 20 = 420. With its 4-byte header it makes up the 8 bytes announced above.
         for (int b : {0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x14})
           error.push_back(static_cast<std::uint8_t>(b));
         // The garbage is skipped and the wait goes on, while the valid error response after it
         // ends the transaction.
         return std::vector<StunAnswer>{{{0xde, 0xad}, false}, {error, false}};
       },
       ErrorKind::Other, "STUN server answered with error 420"},
      {"a success without an address",
       [](const auto& id) {
         // A success with length 0 is a proper reply to this request, so it ends the wait with an
         // error of its own instead of a timeout.
         std::vector<std::uint8_t> bare = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
         bare.insert(bare.end(), id.begin(), id.end());
         return std::vector<StunAnswer>{{bare, false}};
       },
       ErrorKind::InvalidData, "STUN response carries no mapped address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    // Each request gets the same answers whatever its number, so resends do not change the outcome
    // of a case.
    FakeStunServer server(io, [&](int, const korvane::testing::StunId& id) { return c.answer(id); });
    // The cases that get no usable answer last until the 200 ms are over, which leaves room for
    // resends every 40 ms and keeps the table quick.
    const StunTiming fast{std::chrono::milliseconds(40), std::chrono::milliseconds(200)};
    const auto mapped = korvane::testing::run(
        io, stun_binding(client_socket(io, asio::ip::address_v6::loopback()), server.endpoint(), "K", fast));
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().kind, c.kind);
    EXPECT_EQ(mapped.error().text, c.text);
  }
}

}  // namespace
}  // namespace vmk_common
