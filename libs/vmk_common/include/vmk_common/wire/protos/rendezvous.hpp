// The rendezvous protocol message and its protobuf wire-format reader and writer.
//
// RendezvousMessage is one oneof of 24 member messages at field numbers 6 to 29. The system builds or
// reads only a few members (NAT-type test, key exchange, HTTP relay); the others are carried through
// unchanged, so every message keeps the fields it does not know and writes them back.
//
// Field names of the members that the system only carries are their field numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common::protos {

using Bytes = std::vector<std::uint8_t>;

// Values of fields a message does not know, per field number, one list per kept wire type, each in wire
// order. Written back after the known fields: 32-bit, 64-bit, varint, then length-delimited values.
struct UnknownValues {
  std::vector<std::uint32_t> fixed32;
  std::vector<std::uint64_t> fixed64;
  std::vector<std::uint64_t> varints;
  std::vector<Bytes> length_delimited;
  bool operator==(const UnknownValues&) const = default;
};
using UnknownFields = std::map<std::uint32_t, UnknownValues>;

struct NestedNumber {
  std::int64_t value = 0;  // 1
  UnknownFields unknown_fields;
  bool operator==(const NestedNumber&) const = default;
};

struct NestedText {
  std::string value;  // 1
  UnknownFields unknown_fields;
  bool operator==(const NestedText&) const = default;
};

struct HttpHeaderEntry {
  std::string name;   // 1
  std::string value;  // 2
  UnknownFields unknown_fields;
  bool operator==(const HttpHeaderEntry&) const = default;
};

struct Member6 {
  std::string field1;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const Member6&) const = default;
};

struct Member7 {
  bool field2 = false;  // there is no field 1
  UnknownFields unknown_fields;
  bool operator==(const Member7&) const = default;
};

struct Member8 {
  std::string field1;
  std::int32_t field2 = 0;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::string field6;
  std::int32_t field7 = 0;
  bool field8 = false;
  std::int32_t field9 = 0;
  Bytes field10;
  std::string field11;
  std::string field12;
  UnknownFields unknown_fields;
  bool operator==(const Member8&) const = default;
};

struct Member9 {
  Bytes field1;
  std::string field2;
  std::int32_t field3 = 0;
  std::int32_t field4 = 0;
  bool field5 = false;
  std::int32_t field6 = 0;
  Bytes field7;
  std::optional<NestedNumber> field8;
  std::optional<NestedText> field9;
  std::string field10;
  UnknownFields unknown_fields;
  bool operator==(const Member9&) const = default;
};

struct Member10 {
  Bytes field1;
  std::string field2;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::int32_t field6 = 0;
  Bytes field7;
  std::string field8;
  UnknownFields unknown_fields;
  bool operator==(const Member10&) const = default;
};

struct Member11 {
  Bytes field1;
  Bytes field2;
  std::int32_t field3 = 0;
  std::string field4;
  std::variant<std::monostate, std::int32_t, bool> field5_or_6;  // oneof: 5 int32, 6 bool
  std::string field7;
  std::int32_t field8 = 0;
  bool field9 = false;
  std::int32_t field10 = 0;
  Bytes field11;
  std::string field12;
  UnknownFields unknown_fields;
  bool operator==(const Member11&) const = default;
};

struct Member12 {
  Bytes field1;
  std::string field2;
  Bytes field3;
  std::optional<NestedNumber> field4;
  std::optional<NestedText> field5;
  UnknownFields unknown_fields;
  bool operator==(const Member12&) const = default;
};

struct Member13 {
  Bytes field1;
  Bytes field2;
  std::string field3;
  std::string field4;
  std::string field5;
  Bytes field6;
  UnknownFields unknown_fields;
  bool operator==(const Member13&) const = default;
};

// Member 14, and field 2 of NatTestResponse.
struct ServerListUpdate {
  std::int32_t serial = 0;           // 1
  std::vector<std::string> servers;  // 2
  UnknownFields unknown_fields;
  bool operator==(const ServerListUpdate&) const = default;
};

struct Member15 {
  std::string field1;
  Bytes field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  UnknownFields unknown_fields;
  bool operator==(const Member15&) const = default;
};

struct Member16 {
  std::int32_t field1 = 0;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  bool operator==(const Member16&) const = default;
};

struct Member17 {
  std::string field1;
  UnknownFields unknown_fields;
  bool operator==(const Member17&) const = default;
};

struct Member18 {
  std::string field1;
  std::string field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  std::string field6;
  std::int32_t field7 = 0;
  std::string field8;
  std::optional<NestedNumber> field9;
  std::optional<NestedText> field10;
  std::string field11;
  UnknownFields unknown_fields;
  bool operator==(const Member18&) const = default;
};

struct Member19 {
  Bytes field1;
  std::string field2;
  std::string field3;
  std::variant<std::monostate, std::string, Bytes> field4_or_5;  // oneof: 4 string, 5 bytes
  std::string field6;
  std::string field7;
  // there is no field 8
  std::int32_t field9 = 0;
  Bytes field10;
  std::int32_t field11 = 0;
  std::string field12;
  UnknownFields unknown_fields;
  bool operator==(const Member19&) const = default;
};

struct NatTestRequest {
  std::int32_t serial = 0;  // 1
  UnknownFields unknown_fields;
  bool operator==(const NatTestRequest&) const = default;
};

struct NatTestResponse {
  std::int32_t port = 0;                        // 1
  std::optional<ServerListUpdate> server_list;  // 2
  UnknownFields unknown_fields;
  bool operator==(const NatTestResponse&) const = default;
};

struct Member22 {
  std::string field1;
  std::string field2;
  std::string field3;
  std::string field4;
  std::string field5;
  std::string field6;
  std::string field7;
  UnknownFields unknown_fields;
  bool operator==(const Member22&) const = default;
};

struct Member23 {
  std::string field1;
  std::vector<std::string> field2;
  UnknownFields unknown_fields;
  bool operator==(const Member23&) const = default;
};

struct Member24 {
  Bytes field1;
  UnknownFields unknown_fields;
  bool operator==(const Member24&) const = default;
};

struct KeyExchangeMessage {
  std::vector<Bytes> keys;    // 1
  std::uint32_t version = 0;  // 2
  Bytes signed_params;        // 3
  UnknownFields unknown_fields;
  bool operator==(const KeyExchangeMessage&) const = default;
};

// The message inside the server's signed key-exchange parameters (after their "qpkx-params" label).
struct SignedKeyExchangeParams {
  Bytes public_key;           // 1
  std::uint32_t version = 0;  // 2
  UnknownFields unknown_fields;
  bool operator==(const SignedKeyExchangeParams&) const = default;
};

struct Member26 {
  std::string field1;
  UnknownFields unknown_fields;
  bool operator==(const Member26&) const = default;
};

struct HttpProxyRequest {
  std::string method;                    // 1
  std::string path;                      // 2
  std::vector<HttpHeaderEntry> headers;  // 3
  Bytes body;                            // 4
  UnknownFields unknown_fields;
  bool operator==(const HttpProxyRequest&) const = default;
};

struct HttpProxyResponse {
  std::int32_t code = 0;                 // 1, not read by this system
  std::vector<HttpHeaderEntry> headers;  // 2
  Bytes body;                            // 3
  std::string error;                     // 4
  UnknownFields unknown_fields;
  bool operator==(const HttpProxyResponse&) const = default;
};

struct Member29 {
  std::string field1;
  Bytes field2;
  std::string field3;
  std::string field4;
  UnknownFields unknown_fields;
  bool operator==(const Member29&) const = default;
};

// Alternative i (from 1) is the member at field number 5 + i.
using RendezvousPayload =
    std::variant<std::monostate, Member6, Member7, Member8, Member9, Member10, Member11, Member12, Member13,
                 ServerListUpdate, Member15, Member16, Member17, Member18, Member19, NatTestRequest,
                 NatTestResponse, Member22, Member23, Member24, KeyExchangeMessage, Member26,
                 HttpProxyRequest, HttpProxyResponse, Member29>;

struct RendezvousMessage {
  RendezvousPayload payload;  // oneof: none set is a valid, empty message
  UnknownFields unknown_fields;
  bool operator==(const RendezvousMessage&) const = default;
};

enum class DecodeErrorKind {
  TruncatedMessage,
  UnexpectedEof,
  IncorrectTag,
  UnexpectedWireType,
  IncorrectVarint,
  InvalidUtf8,
  OverRecursionLimit,
  LimitOverflow,
  LimitBeyondEnclosing,
  Int32OutOfRange,
  OverDecodeBudget,
};

struct DecodeError {
  DecodeErrorKind kind;
  std::string text;
  bool operator==(const DecodeError&) const = default;
  Error to_error() const { return Error(ErrorKind::InvalidData, text); }
};

// Decodes one frame's payload as a whole message. No partial message is returned on error.
//
// The bytes of strings and byte strings are at most the input's own. What the reader builds around them
// (list slots, counting every buffer a list grows through, unknown-field entries, one allocation's
// overhead per value stored outside its string) is charged while it reads and may total at most
// kDecodeStructureBudget; an input that needs more is refused with OverDecodeBudget. An empty repeated
// message is two bytes on the wire and a list slot of over a hundred bytes in memory.
//
// The budget is a fixed amount, not a share of the input's size, so a message that was accepted is
// accepted again once written out, however much shorter it gets (skipped groups, replaced values).
inline constexpr std::size_t kDecodeStructureBudget = 4 * 1024 * 1024;

Expected<RendezvousMessage, DecodeError> parse_rendezvous_message(std::span<const std::uint8_t> bytes);

// Decodes a whole SignedKeyExchangeParams message.
Expected<SignedKeyExchangeParams, DecodeError> parse_signed_key_exchange_params(
    std::span<const std::uint8_t> bytes);

// Encodes into a vector of exactly the encoded size; fails only when the output cannot be stored.
Result<std::vector<std::uint8_t>> write_rendezvous_message(const RendezvousMessage& message);

}  // namespace vmk_common::protos
