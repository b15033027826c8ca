#include "vmk_common/net/webrtc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vmk_common/base64.hpp"
#include "vmk_common/log/log_sinks.hpp"

namespace vmk_common {
namespace {

std::vector<std::string> builtin() {
  return default_ice_servers();
}

TEST(ParseIceServers, Table) {
  ASSERT_EQ(default_ice_servers().size(), 4u);
  const IceServer stun_builtin{builtin(), "", ""};
  struct Case {
    std::string option;
    std::vector<IceServer> want;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"", {stun_builtin}, {}},
      {"turn:h:3478",
       {stun_builtin},
       {"Ignoring TURN server without credentials: turn:h:3478 (use turn://user:pass@host:port)"}},
      {"turn://u:p@h", {stun_builtin, {{"turn:h:3478"}, "u", "p"}}, {}},
      {"turn://u%40x:p@h:5349?transport=udp", {stun_builtin, {{"turn:h:5349"}, "u@x", "p"}}, {}},
      {"stun:h:3479, turns://u:p@t.example:5349",
       {{{"stun:h:3479"}, "", ""}, {{"turns:t.example:5349"}, "u", "p"}},
       {}},
      {"stun:[2001:db8::1]:19302", {{{"stun:[2001:db8::1]:19302"}, "", ""}}, {}},
      {"stun:[2001:db8::1]:x", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, {}},
      {"stun:2001:db8::1",
       {stun_builtin},
       {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
      {"stun:h:", {stun_builtin}, {"Ignoring ICE server h:: invalid port"}},
      {"stun:h:70000", {stun_builtin}, {"Ignoring ICE server h:70000: invalid port"}},
      {"stun:h:+80?x=1", {{{"stun:h:80"}, "", ""}}, {}},
      {"STUN:h", {{{"stun:h:3478"}, "", ""}}, {}},
      {"http://h:80, no url, stun:, stun://", {stun_builtin}, {}},
      {"turn://u:p@[2001:db8:0::1]:3478", {stun_builtin, {{"turn:[2001:db8::1]:3478"}, "u", "p"}}, {}},
      {"turn:t:3478?transport=udp",
       {stun_builtin},
       {"Ignoring TURN server without credentials: turn:t:3478 (use turn://user:pass@host:port)"}},
  };
  for (const auto& c : cases) {
    log::LogCapture capture;
    EXPECT_EQ(parse_ice_servers(c.option), c.want) << c.option;
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Warn && r.target == "vmk_common::webrtc") warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings) << c.option;
  }
}

TEST(ParseIceServers, CredentialsNeverLogged) {
  log::LogCapture capture;
  (void)parse_ice_servers("turn://secretuser:@h, turns://:secretpass@h");
  for (const auto& m : capture.messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  }
}

nlohmann::json endpoint_json(const std::string& endpoint) {
  const auto decoded = decode_webrtc_endpoint(endpoint);
  EXPECT_TRUE(decoded.has_value());
  return nlohmann::json::parse(*decoded);
}

TEST(WebRtcEndpoint, EncodeFiltersCandidatesAndUsesCrlf) {
  const SessionDescription d{
      SdpType::Offer,
      "v=0\na=candidate:1 1 UDP 1 1.2.3.4 5 typ host\na=end-of-candidates\nm=application 9\n"};
  const auto endpoint = encode_webrtc_endpoint(d, false);
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(endpoint->starts_with("webrtc://"));
  const auto raw = decode_webrtc_endpoint(*endpoint);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"ice_policy":"all","sdp":"v=0\r\nm=application 9\r\n","type":"offer"})");

  const auto relay = encode_webrtc_endpoint({SdpType::Unspecified, "v=0"}, true);
  ASSERT_TRUE(relay);
  EXPECT_EQ(*decode_webrtc_endpoint(*relay), R"({"sdp":"v=0\r\n","type":"Unspecified"})");
  const auto keys = endpoint_json(*relay);
  EXPECT_EQ(keys.size(), 2u);
}

TEST(WebRtcEndpoint, DecodeErrors) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"webrtc:/", "Invalid WebRTC endpoint format"},
      {"WEBRTC://e30=", "Invalid WebRTC endpoint format"},
      {"webrtc://e30", "Failed to decode Base64 SDP"},
      {"webrtc://" + base64_encode(std::string_view("\xff\xfe")), "Failed to convert decoded bytes to UTF-8"},
      {"webrtc://", std::nullopt},
      {"webrtc://e30=", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = decode_webrtc_endpoint(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
  EXPECT_EQ(*decode_webrtc_endpoint("webrtc://"), "");
}

TEST(WebRtcEndpoint, SessionDescriptionIgnoresOtherKeys) {
  const auto d = parse_session_description(R"({"ice_policy":"relay","x":1,"type":"answer","sdp":"v=0"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, SdpType::Answer);
  EXPECT_EQ(d->sdp, "v=0");
  EXPECT_FALSE(parse_session_description(R"({"type":"offer"})"));
  EXPECT_FALSE(parse_session_description("[1]"));
  // A repeated field has no one meaning; trailing bytes make no JSON text.
  EXPECT_FALSE(parse_session_description(R"({"type":"offer","sdp":"a","sdp":"b"})"));
  EXPECT_FALSE(parse_session_description(R"({"type":"offer","sdp":"a"} x)"));
}

TEST(SdpAttributes, FingerprintAndUfrag) {
  struct Case {
    std::string sdp;
    std::optional<std::string> fingerprint;
    std::string ufrag;
  };
  const std::vector<Case> cases = {
      {"v=0\r\na=fingerprint:sha-256 S\r\na=ice-ufrag:su\r\nm=application 9\r\na=fingerprint:sha-256 M\r\n",
       "sha-256 S", "su"},
      {"v=0\r\na=fingerprint\r\na=fingerprint:sha-256 LATER\r\nm=application 9\r\na=fingerprint:sha-256 M\r\n"
       "a=ice-ufrag:mu\r\n",
       "sha-256 M", "mu"},
      {"v=0\r\nm=audio 9\r\na=fingerprint:sha-256 A\r\n", std::nullopt, ""},
      {"v=0\r\nm=application 9\r\na=fingerprint\r\na=fingerprint:sha-256 X\r\nm=application 10\r\n"
       "a=fingerprint:sha-256 Y\r\n",
       "sha-256 Y", ""},
      {"v=0\nm=video 9\na=fingerprint:sha-256 V\nm=application 9\na=fingerprint:sha-256 D\n", "sha-256 D",
       ""},
  };
  for (const auto& c : cases) {
    const auto f = sdp_fingerprint(c.sdp);
    if (c.fingerprint) {
      ASSERT_TRUE(f) << c.sdp;
      EXPECT_EQ(*f, *c.fingerprint);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text, "SDP fingerprint attribute not found");
    }
    const auto u = sdp_ice_ufrag(c.sdp);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, c.ufrag);
  }
  EXPECT_FALSE(sdp_fingerprint("not sdp"));
}

TEST(WebRtcAddressFilter, Table) {
  struct Case {
    std::vector<std::uint8_t> address;
    bool allowed;
  };
  auto v6 = [](std::uint8_t a, std::uint8_t b, std::uint8_t last) {
    std::vector<std::uint8_t> out(16, 0);
    out[0] = a;
    out[1] = b;
    out[15] = last;
    return out;
  };
  const std::vector<Case> cases = {
      {{127, 0, 0, 1}, true},     {{169, 254, 1, 1}, true},  {v6(0xFE, 0x80, 1), false},
      {v6(0xFE, 0xBF, 1), false}, {v6(0xFE, 0xC0, 1), true}, {v6(0, 0, 1), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webrtc_address_filter(c.address), c.allowed);
}

TEST(IceCandidateJson, MemberOrderAndPrefix) {
  const std::string want =
      R"({"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})";
  EXPECT_EQ(ice_candidate_json("candidate:1 1 UDP 2 127.0.0.1 5000 typ host"), want);
  EXPECT_EQ(ice_candidate_json("1 1 UDP 2 127.0.0.1 5000 typ host"), want);
  EXPECT_EQ(*ice_candidate_from_json(want), "candidate:1 1 UDP 2 127.0.0.1 5000 typ host");
  // Text that is no JSON object is a bare candidate line; an object must name exactly one candidate.
  EXPECT_EQ(*ice_candidate_from_json("candidate:1 1 UDP 2 h 1 typ host"), "candidate:1 1 UDP 2 h 1 typ host");
  EXPECT_FALSE(ice_candidate_from_json(R"({"sdpMid":""})"));
  EXPECT_FALSE(ice_candidate_from_json(R"({"candidate":1})"));
  EXPECT_FALSE(ice_candidate_from_json(R"({"candidate":"a","candidate":"b"})"));
}

TEST(WebRtcFragments, Sizes) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // header, payload bytes
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {60'000, {{0, 60'000}}},
      {60'001, {{1, 60'000}, {0, 1}}},
      {120'000, {{1, 60'000}, {0, 60'000}}},
      {120'001, {{1, 60'000}, {1, 60'000}, {0, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> message(c.size);
    for (std::size_t i = 0; i < c.size; ++i)
      message[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(webrtc_fragment_count(c.size), c.fragments.size()) << c.size;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      const auto f = webrtc_fragment(message, i);
      EXPECT_EQ(f[0], c.fragments[i].first);
      EXPECT_EQ(f.size() - 1, c.fragments[i].second);
      joined.insert(joined.end(), f.begin() + 1, f.end());
    }
    EXPECT_EQ(joined, message);
  }
}

TEST(SctpSwitch, OnlyYTurnsCongestionControlOn) {
  EXPECT_FALSE(sctp_congestion_control_switch("Y"));
  EXPECT_TRUE(sctp_congestion_control_switch(""));
  EXPECT_TRUE(sctp_congestion_control_switch("y"));
}

}  // namespace
}  // namespace vmk_common
