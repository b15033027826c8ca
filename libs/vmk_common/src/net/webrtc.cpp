#include "vmk_common/net/webrtc.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "vmk_common/base64.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/lines.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/url.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common {
namespace {

constexpr std::string_view endpoint_prefix = "webrtc://";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Unescaping comes first, since an escape such as "%FF" can produce bytes that are not UTF-8.
std::string percent_decode_lossy(std::string_view text) {
  return utf8_lossy(percent_decode(text));
}

// A decimal 0..65535 with an optional leading "+".
std::optional<std::uint16_t> valid_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 655359 or less before the test, so it cannot
    // overflow. "65536" fails on its last digit, and "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The result is a view into s and lives no longer than its text; blank input gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// One entry of the option, or nothing when it is skipped.
std::optional<IceServer> ice_server_entry(std::string_view piece) {
  const auto url = Url::parse(piece);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme();
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return std::nullopt;

  std::string host;
  std::uint16_t port = ice_default_port;
  if (url->host()) {
    // "scheme://[user[:pass]@]host[:port]"
    host = *url->host();
    if (host.empty()) return std::nullopt;
    if (url->port()) port = *url->port();
  } else {
    // "scheme:host[:port][?query]": the parser leaves host and port in the path.
    const std::string path = url->path();
    const std::string_view a = path;
    if (a.empty()) return std::nullopt;
    // For "[::1]:3479" the closing bracket is at 4, so the address is the 3 characters from 1,
    // "::1", and the port is 3479. The brackets are put back so that the port stays separable in
    // the final URL.
    if (a.starts_with('[')) {
      const auto close = a.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = "[" + std::string(a.substr(1, close - 1)) + "]";
      const std::string_view rest = a.substr(close + 1);
      if (rest.starts_with(':')) {
        // A port that does not parse leaves ice_default_port in place, whereas the unbracketed
        // form below drops the entry.
        if (const auto p = valid_port(rest.substr(1))) port = *p;
      }
    } else {
      const auto colons = std::count(a.begin(), a.end(), ':');
      // In unbracketed text such as "::1:3478" nothing tells where the address ends and the port
      // begins.
      if (colons >= 2) {
        VMK_WARN(webrtc_log_target, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", a);
        return std::nullopt;
      }
      if (colons == 0) {
        host = std::string(a);
      } else {
        const auto sep = a.find(':');
        host = std::string(a.substr(0, sep));
        const auto p = valid_port(a.substr(sep + 1));
        if (!p) {
          VMK_WARN(webrtc_log_target, "Ignoring ICE server {}: invalid port", a);
          return std::nullopt;
        }
        port = *p;
      }
    }
  }

  IceServer entry;
  // User name and password are unescaped after the URL has been split, so a password can contain
  // "@" when written as "%40".
  entry.username = percent_decode_lossy(url->username());
  entry.credential = percent_decode_lossy(url->password());
  // STUN entries may lack credentials; a TURN entry needs both parts non-empty or it is dropped.
  if ((scheme == "turn" || scheme == "turns") && (entry.username.empty() || entry.credential.empty())) {
    VMK_WARN(webrtc_log_target,
             "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)", scheme,
             host, port, scheme);
    return std::nullopt;
  }
  entry.urls.push_back(fmt::format("{}:{}:{}", scheme, host, port));
  return entry;
}

// The first value of attribute `name` at session level, else in the first application section that
// has it with a value. nullopt: absent; error: the text is no SDP.
Result<std::optional<std::string>> sdp_attribute(std::string_view sdp, std::string_view name) {
  // The first pass checks every line before anything is searched, so a malformed line is an error
  // even when it follows the wanted attribute. Empty lines are tolerated but counted in the
  // reported number.
  const auto lines = split_lines(sdp);
  std::size_t number = 0;
  for (const std::string_view line : lines) {
    ++number;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !(line[0] >= 'a' && line[0] <= 'z'))
      return fail(ErrorKind::InvalidData, fmt::format("SDP parse error at line {}", number));
  }
  // An occurrence without a value ends the search at its own level. After a bare "a=fingerprint"
  // at session level, later session lines are ignored, but an application section can still supply
  // the value. section_done does the same within one section.
  bool session_stopped = false;
  bool in_media = false;
  bool application = false;
  bool section_done = false;
  for (const std::string_view line : lines) {
    if (line.empty()) continue;
    const std::string_view body = line.substr(2);
    // Each "m=" line opens a new section and resets section_done; attributes in sections of
    // another kind, such as audio, are passed over.
    if (line[0] == 'm') {
      in_media = true;
      application = body.substr(0, body.find(' ')) == "application";
      section_done = false;
      continue;
    }
    if (line[0] != 'a') continue;
    const auto colon = body.find(':');
    // Without a colon the whole body is compared, so a name that merely begins with the wanted one
    // does not match.
    if (body.substr(0, colon) != name) continue;
    // "a=ice-ufrag:" with nothing after the colon counts as having no value.
    const bool has_value = colon != std::string_view::npos && colon + 1 < body.size();
    if (!in_media) {
      if (session_stopped) continue;
      if (has_value) return std::optional<std::string>(body.substr(colon + 1));
      session_stopped = true;
    } else if (application && !section_done) {
      if (has_value) return std::optional<std::string>(body.substr(colon + 1));
      section_done = true;
    }
  }
  return std::optional<std::string>{};
}

}  // namespace

// The list is split from the build value on the first call and kept for the life of the program,
// so the returned reference stays valid. Blank pieces between commas are dropped.
const std::vector<std::string>& default_ice_servers() {
  static const std::vector<std::string> servers = [] {
    std::vector<std::string> out;
    std::string_view text = build::webrtc_stun_servers;
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string_view piece = trim_ascii(text.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return out;
  }();
  return servers;
}

// Entries keep the order of the option, and a bad entry is left out without failing the rest.
std::vector<IceServer> parse_ice_servers(std::string_view option_text) {
  std::vector<IceServer> servers;
  std::string_view text = option_text;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto entry = ice_server_entry(piece)) servers.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  const bool names_stun = std::any_of(servers.begin(), servers.end(), [](const IceServer& s) {
    return std::any_of(s.urls.begin(), s.urls.end(), [](const std::string& u) {
      return u.starts_with("stun:") || u.starts_with("stuns:");
    });
  });
  if (!names_stun) servers.insert(servers.begin(), IceServer{default_ice_servers(), {}, {}});
  return servers;
}

// parse_session_description accepts exactly these words, so the two must change together.
std::string_view sdp_type_text(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return "offer";
    case SdpType::Pranswer:
      return "pranswer";
    case SdpType::Answer:
      return "answer";
    case SdpType::Rollback:
      return "rollback";
    case SdpType::Unspecified:
      break;
  }
  return "Unspecified";
}

Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only) {
  std::string sdp;
  sdp.reserve(description.sdp.size() + 64);
  // Candidate lines are left out of the endpoint, and the remaining lines are rewritten with CRLF
  // endings whatever separator the input used.
  for (std::string_view line : split_lines(description.sdp)) {
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    sdp.append(line);
    sdp.append("\r\n");
  }
  json::Writer w;
  w.raw('{');
  // The policy is written when relays are not required; with relay_only the key is absent rather
  // than set to another value.
  if (!relay_only) {
    w.key("ice_policy");
    w.string("all");
    w.raw(',');
  }
  w.key("sdp");
  w.string(sdp);
  w.raw(',');
  w.key("type");
  w.string(sdp_type_text(description.type));
  w.raw('}');
  return std::string(endpoint_prefix) + base64_encode(std::string_view(w.str()));
}

// Returns the JSON text inside the endpoint without parsing it; each stage has its own message, so
// a failure shows whether prefix, Base64 or encoding was at fault.
Result<std::string> decode_webrtc_endpoint(std::string_view text) {
  if (text.size() <= 8 || !text.starts_with(endpoint_prefix))
    return fail(ErrorKind::InvalidInput, "Invalid WebRTC endpoint format");
  const auto bytes = base64_decode(text.substr(endpoint_prefix.size()));
  if (!bytes) return fail(ErrorKind::InvalidInput, "Failed to decode Base64 SDP");
  std::string decoded(bytes->begin(), bytes->end());
  // Base64 can carry any bytes, so the encoding is checked before the result is passed on as text.
  if (!is_valid_utf8(decoded))
    return fail(ErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return decoded;
}

Result<SessionDescription> parse_session_description(std::string_view json) {
  const auto doc = json::Document::parse(json);
  if (!doc || doc->root().type() != json::Type::Object)
    return fail(ErrorKind::InvalidData, "invalid session description: not a JSON object");
  // The values are read by position in the name list: 0 is "type", 1 is "sdp". Other members, such
  // as the "ice_policy" that encode_webrtc_endpoint writes, have no effect on the result.
  const auto members = json::unique_members(doc->root(), std::array<std::string_view, 2>{"type", "sdp"});
  if (!members) return fail(ErrorKind::InvalidData, "invalid session description: duplicate field");
  const json::Value type = (*members)[0];
  const json::Value sdp = (*members)[1];
  // A member of the wrong JSON type is reported as missing too.
  if (!type.present() || type.type() != json::Type::String)
    return fail(ErrorKind::InvalidData, "invalid session description: missing field `type`");
  if (!sdp.present() || sdp.type() != json::Type::String)
    return fail(ErrorKind::InvalidData, "invalid session description: missing field `sdp`");
  SessionDescription out;
  // The comparison is case-sensitive, so "Offer" is refused as an unknown type.
  const std::string word(type.string());
  if (word == "offer") {
    out.type = SdpType::Offer;
  } else if (word == "pranswer") {
    out.type = SdpType::Pranswer;
  } else if (word == "answer") {
    out.type = SdpType::Answer;
  } else if (word == "rollback") {
    out.type = SdpType::Rollback;
  } else if (word == "Unspecified") {
    out.type = SdpType::Unspecified;
  } else {
    return fail(ErrorKind::InvalidData, "invalid session description: unknown type " + word);
  }
  out.sdp = std::string(sdp.string());
  return out;
}

// Malformed SDP and a missing fingerprint are both errors, with different kinds: InvalidData and
// Other.
Result<std::string> sdp_fingerprint(std::string_view sdp) {
  auto value = sdp_attribute(sdp, "fingerprint");
  if (!value) return std::unexpected(value.error());
  if (!*value) return fail(ErrorKind::Other, "SDP fingerprint attribute not found");
  return std::move(**value);
}

// Unlike the fingerprint, an absent value is no error here and comes back as an empty string.
Result<std::string> sdp_ice_ufrag(std::string_view sdp) {
  auto value = sdp_attribute(sdp, "ice-ufrag");
  if (!value) return std::unexpected(value.error());
  return value->value_or(std::string());
}

// Takes the address in network byte order and refuses lengths other than 4 and 16.
bool webrtc_address_filter(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return true;
  if (address.size() != 16) return false;
  // Filters out IPv6 link-local addresses, fe80::/10. The mask keeps the top two bits of the
  // second byte: 0xBF gives 0x80, so febf::1 is refused, while 0xC0 stays 0xC0, so fec0::1 passes.
  return !(address[0] == 0xFE && (address[1] & 0xC0) == 0x80);
}

// Works with or without the "candidate:" prefix and adds it when it is missing. The media id and
// line index are fixed, not taken from the candidate.
std::string ice_candidate_json(std::string_view candidate) {
  json::Writer w;
  w.raw("{");
  w.key("candidate");
  if (candidate.starts_with("candidate:")) {
    w.string(candidate);
  } else {
    w.string("candidate:" + std::string(candidate));
  }
  w.raw(',');
  w.key("sdpMid");
  w.string("");
  w.raw(',');
  w.key("sdpMLineIndex");
  w.integer(0);
  w.raw(',');
  w.key("usernameFragment");
  w.null();
  w.raw('}');
  return w.take();
}

Result<std::string> ice_candidate_from_json(std::string_view json) {
  const auto doc = json::Document::parse(json);
  // Text that is not a JSON object is taken as a bare candidate line and returned unchanged. An
  // object must have a string "candidate", or the call fails.
  if (!doc || doc->root().type() != json::Type::Object) return std::string(json);
  const auto members = json::unique_members(doc->root(), std::array<std::string_view, 1>{"candidate"});
  if (!members || !(*members)[0].present() || (*members)[0].type() != json::Type::String)
    return fail(ErrorKind::InvalidData, "ICE candidate JSON without \"candidate\"");
  return std::string((*members)[0].string());
}

// Exactly "Y" gives false; everything else, including an empty value and "y", gives true.
bool sctp_congestion_control_switch(std::string_view option_value) {
  return option_value != "Y";
}

// Rounds up, so one byte more than a full payload needs two fragments. An empty message still
// takes one, made of the header alone.
std::size_t webrtc_fragment_count(std::size_t size) {
  return size == 0 ? 1 : (size + webrtc_fragment_payload - 1) / webrtc_fragment_payload;
}

// index must be below webrtc_fragment_count(message.size()). Past that, pos could exceed end and
// the unsigned end - pos would wrap around.
std::vector<std::uint8_t> webrtc_fragment(std::span<const std::uint8_t> message, std::size_t index) {
  const std::size_t pos = index * webrtc_fragment_payload;
  const std::size_t end = std::min(pos + webrtc_fragment_payload, message.size());
  // The strict comparison makes the last full piece of an exact multiple the FRAG_END one, so no
  // empty fragment has to follow.
  const bool more = pos + webrtc_fragment_payload < message.size();
  std::vector<std::uint8_t> fragment;
  fragment.reserve(end - pos + 1);
  fragment.push_back(more ? FRAG_MORE : FRAG_END);
  fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(pos),
                  message.begin() + static_cast<std::ptrdiff_t>(end));
  return fragment;
}

// n is the length of the fragment at the front of read_buffer, header included, and must be at
// least 1, since the header is read and n - 1 is unsigned. Each path consumes exactly n bytes,
// errors included, so the buffer then stands at the next fragment. An empty optional means that
// more fragments are expected. After an error, assembly still holds whatever it held before.
Result<std::optional<BytesMut>> webrtc_join_fragment(BytesMut& assembly, BytesMut& read_buffer, std::size_t n,
                                                     std::size_t max_frame_size) {
  const std::uint8_t h = read_buffer[0];
  const std::size_t p = n - 1;
  if (h != FRAG_END && h != FRAG_MORE) {
    read_buffer.advance(n);
    return fail(ErrorKind::InvalidData,
                fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", h));
  }
  if (h == FRAG_MORE && p == 0) {
    read_buffer.advance(n);
    return fail(ErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
  }
  // Checked before anything is appended, so assembly does not grow past the limit. With a limit of
  // 100 and 60 bytes held, 40 more are accepted and 41 are refused.
  if (assembly.size() + p > max_frame_size) {
    read_buffer.advance(n);
    return fail(ErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
  }
  // A message that fits in one fragment is split straight off read_buffer and bypasses assembly.
  // Dropping the header byte and then taking p bytes adds up to n.
  if (h == FRAG_END && assembly.empty()) {
    read_buffer.advance(1);
    return std::optional<BytesMut>(read_buffer.split_to(p));
  }
  // The payload must be copied before advance() drops it from the front of read_buffer.
  assembly.extend(read_buffer.span().subspan(1, p));
  read_buffer.advance(n);
  if (h == FRAG_MORE) return std::optional<BytesMut>();
  // Swapping in an empty buffer readies assembly for the next message; leftovers would be joined
  // to that message.
  return std::optional<BytesMut>(std::exchange(assembly, BytesMut()));
}

}  // namespace vmk_common
