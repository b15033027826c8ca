// The self-contained pieces of the WebRTC transport: the ICE server list, the "webrtc://" endpoint text,
// SDP attribute lookups, the local-address filter, the local-candidate JSON and the data-channel
// fragment format. Log target: "vmk_common::webrtc".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/wire/bytes_mut.hpp"

namespace vmk_common {

inline constexpr std::string_view webrtc_log_target = "vmk_common::webrtc";

// Port of an ICE server URL that names none.
inline constexpr std::uint16_t ice_default_port = 3478;

// One ICE server entry as the WebRTC stack takes it.
struct IceServer {
  std::vector<std::string> urls;  // each scheme ":" host ":" port
  std::string username;           // empty for STUN
  std::string credential;         // the password; empty for STUN

  bool operator==(const IceServer&) const = default;
};

// The four built-in public STUN URLs ("stun:" host ":" port), in their fixed order.
const std::vector<std::string>& default_ice_servers();

// The ICE server list of the option "ice-servers" (comma-separated URLs). Never fails: unusable entries
// are skipped, some with a warning. The built-in STUN list goes first unless a "stun:"/"stuns:" URL is
// named.
std::vector<IceServer> parse_ice_servers(std::string_view option_text);

enum class SdpType : std::uint8_t { Unspecified, Offer, Pranswer, Answer, Rollback };

// "Unspecified", "offer", "pranswer", "answer", "rollback".
std::string_view sdp_type_text(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

// "webrtc://" + Base64 of {"ice_policy":"all","sdp":...,"type":...}; "ice_policy" only when not
// relay-only. Candidate and end-of-candidates lines are dropped from the SDP, every other line ends in
// CRLF.
Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only);

// The JSON text inside an endpoint; empty for "webrtc://" alone. Errors are InvalidInput.
Result<std::string> decode_webrtc_endpoint(std::string_view text);

// Reads "type" and "sdp" of a JSON session description; other members are ignored. A "type" that is no
// known word reads as Unspecified.
Result<SessionDescription> parse_session_description(std::string_view json);

// The value of the first "fingerprint" attribute at session level, else of the first application
// section that carries one with a value.
Result<std::string> sdp_fingerprint(std::string_view sdp);

// The "ice-ufrag" value found the same way as the fingerprint; "" when there is none.
Result<std::string> sdp_ice_ufrag(std::string_view sdp);

// Which local addresses may gather candidates: every IPv4 address (4 bytes) and every IPv6 address
// (16 bytes) but link-local unicast fe80::/10.
bool webrtc_address_filter(std::span<const std::uint8_t> address);

// The compact JSON of one local ICE candidate: {"candidate":"candidate:...","sdpMid":"",
// "sdpMLineIndex":0,"usernameFragment":null}. The prefix "candidate:" is added only when absent.
std::string ice_candidate_json(std::string_view candidate);

// The candidate attribute inside such JSON (or the text itself when it is no JSON object).
Result<std::string> ice_candidate_from_json(std::string_view json);

// The SCTP congestion-control switch of the option "allow-webrtc-congestion-control": true (congestion
// control off) unless the option is exactly "Y".
bool sctp_congestion_control_switch(std::string_view option_value);

// Data-channel fragments: one header byte, then at most 60 000 payload bytes.
inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t webrtc_fragment_payload = 60'000;
// Largest message the transport sends or reassembles (2^30 - 1).
inline constexpr std::size_t webrtc_max_frame_size = 1'073'741'823;

// Number of fragments of a message of `size` bytes (at least 1).
std::size_t webrtc_fragment_count(std::size_t size);
// Fragment `index` of `message`: its header byte and its payload.
std::vector<std::uint8_t> webrtc_fragment(std::span<const std::uint8_t> message, std::size_t index);

// Joins received fragments into messages; `assembly` keeps the payloads of the FRAG_MORE fragments of
// the message under way. Takes the fragment of `n` >= 1 bytes at the front of `read_buffer` off it and
// gives the whole message after a FRAG_END (one of a single fragment is split off `read_buffer` without
// copying), nothing after a FRAG_MORE, or an InvalidData error for a header that is neither, a FRAG_MORE
// without payload or a message over `max_frame_size`. After an error the caller discards `assembly`.
Result<std::optional<BytesMut>> webrtc_join_fragment(BytesMut& assembly, BytesMut& read_buffer, std::size_t n,
                                                     std::size_t max_frame_size);

}  // namespace vmk_common
