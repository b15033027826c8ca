/*
 * Converts rendezvous messages to and from protobuf wire bytes. One table of field numbers and
 * member pointers drives both directions: the reader matches keys against it and sets unmatched
 * values aside as unknown fields, and the writer walks it to emit what is set. Reading moves one
 * position forward, bounded by the end of the innermost message, and charges a budget for what it
 * builds. Writing makes a size pass and then a write pass, which must visit embedded messages in
 * the same order because they share a list of sizes.
 */
#include "vmk_common/wire/protos/rendezvous.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vmk_common/utf8.hpp"

namespace vmk_common::protos {
namespace {

// ---------------------------------------------------------------------------------------------------
// Schema: the field numbers of each message, in increasing order, bound to the struct members. The
// member's C++ type gives the protobuf type: int32_t, uint32_t, int64_t, bool, std::string, Bytes, a
// message, std::optional<message> or std::vector<...> for repeated fields. An inner oneof is a
// std::variant whose alternatives 1.. map to the listed field numbers.

template <std::uint32_t Number, auto Member>
struct Field {
  static constexpr std::uint32_t number = Number;
  static constexpr auto member = Member;
};

template <auto Member, std::uint32_t... Numbers>
struct OneofField {
  static constexpr auto member = Member;
  static constexpr std::array<std::uint32_t, sizeof...(Numbers)> numbers{Numbers...};
};

// Selects the overloads that do nothing for a message without a oneof, so no test is needed at run
// time.
struct NoOneof {};

// Defined only through the specializations below, so the Message concept holds just for types that
// have a schema.
template <class M>
struct Schema;

#define VMK_SCHEMA(M, ...)                  \
  template <>                               \
  struct Schema<M> {                        \
    using Fields = std::tuple<__VA_ARGS__>; \
    using Oneof = NoOneof;                  \
  }
// Takes exactly two oneof numbers, for alternatives 1 and 2. They must not be repeated among the
// ordinary fields, which are matched first.
#define VMK_SCHEMA_ONEOF(M, ONEOF_MEMBER, N1, N2, ...)  \
  template <>                                           \
  struct Schema<M> {                                    \
    using Fields = std::tuple<__VA_ARGS__>;             \
    using Oneof = OneofField<&M::ONEOF_MEMBER, N1, N2>; \
  }

VMK_SCHEMA(NestedNumber, Field<1, &NestedNumber::value>);
VMK_SCHEMA(NestedText, Field<1, &NestedText::value>);
VMK_SCHEMA(HttpHeaderEntry, Field<1, &HttpHeaderEntry::name>, Field<2, &HttpHeaderEntry::value>);
VMK_SCHEMA(Member6, Field<1, &Member6::field1>, Field<2, &Member6::field2>);
// Field 1 has no member here: if it arrives, it goes to the unknown fields and is written back
// from there.
VMK_SCHEMA(Member7, Field<2, &Member7::field2>);
VMK_SCHEMA(Member8, Field<1, &Member8::field1>, Field<2, &Member8::field2>, Field<3, &Member8::field3>,
           Field<4, &Member8::field4>, Field<5, &Member8::field5>, Field<6, &Member8::field6>,
           Field<7, &Member8::field7>, Field<8, &Member8::field8>, Field<9, &Member8::field9>,
           Field<10, &Member8::field10>, Field<11, &Member8::field11>, Field<12, &Member8::field12>);
VMK_SCHEMA(Member9, Field<1, &Member9::field1>, Field<2, &Member9::field2>, Field<3, &Member9::field3>,
           Field<4, &Member9::field4>, Field<5, &Member9::field5>, Field<6, &Member9::field6>,
           Field<7, &Member9::field7>, Field<8, &Member9::field8>, Field<9, &Member9::field9>,
           Field<10, &Member9::field10>);
VMK_SCHEMA(Member10, Field<1, &Member10::field1>, Field<2, &Member10::field2>, Field<3, &Member10::field3>,
           Field<4, &Member10::field4>, Field<5, &Member10::field5>, Field<6, &Member10::field6>,
           Field<7, &Member10::field7>, Field<8, &Member10::field8>);
// Fields 5 and 6 go out after field 12, because the writer emits the oneof after the ordinary
// fields; protobuf readers accept any order.
VMK_SCHEMA_ONEOF(Member11, field5_or_6, 5, 6, Field<1, &Member11::field1>, Field<2, &Member11::field2>,
                 Field<3, &Member11::field3>, Field<4, &Member11::field4>, Field<7, &Member11::field7>,
                 Field<8, &Member11::field8>, Field<9, &Member11::field9>, Field<10, &Member11::field10>,
                 Field<11, &Member11::field11>, Field<12, &Member11::field12>);
VMK_SCHEMA(Member12, Field<1, &Member12::field1>, Field<2, &Member12::field2>, Field<3, &Member12::field3>,
           Field<4, &Member12::field4>, Field<5, &Member12::field5>);
VMK_SCHEMA(Member13, Field<1, &Member13::field1>, Field<2, &Member13::field2>, Field<3, &Member13::field3>,
           Field<4, &Member13::field4>, Field<5, &Member13::field5>, Field<6, &Member13::field6>);
VMK_SCHEMA(ServerListUpdate, Field<1, &ServerListUpdate::serial>, Field<2, &ServerListUpdate::servers>);
VMK_SCHEMA(Member15, Field<1, &Member15::field1>, Field<2, &Member15::field2>, Field<3, &Member15::field3>,
           Field<4, &Member15::field4>, Field<5, &Member15::field5>);
VMK_SCHEMA(Member16, Field<1, &Member16::field1>, Field<2, &Member16::field2>);
VMK_SCHEMA(Member17, Field<1, &Member17::field1>);
VMK_SCHEMA(Member18, Field<1, &Member18::field1>, Field<2, &Member18::field2>, Field<3, &Member18::field3>,
           Field<4, &Member18::field4>, Field<5, &Member18::field5>, Field<6, &Member18::field6>,
           Field<7, &Member18::field7>, Field<8, &Member18::field8>, Field<9, &Member18::field9>,
           Field<10, &Member18::field10>, Field<11, &Member18::field11>);
VMK_SCHEMA_ONEOF(Member19, field4_or_5, 4, 5, Field<1, &Member19::field1>, Field<2, &Member19::field2>,
                 Field<3, &Member19::field3>, Field<6, &Member19::field6>, Field<7, &Member19::field7>,
                 Field<9, &Member19::field9>, Field<10, &Member19::field10>, Field<11, &Member19::field11>,
                 Field<12, &Member19::field12>);
VMK_SCHEMA(NatTestRequest, Field<1, &NatTestRequest::serial>);
VMK_SCHEMA(NatTestResponse, Field<1, &NatTestResponse::port>, Field<2, &NatTestResponse::server_list>);
VMK_SCHEMA(Member22, Field<1, &Member22::field1>, Field<2, &Member22::field2>, Field<3, &Member22::field3>,
           Field<4, &Member22::field4>, Field<5, &Member22::field5>, Field<6, &Member22::field6>,
           Field<7, &Member22::field7>);
VMK_SCHEMA(Member23, Field<1, &Member23::field1>, Field<2, &Member23::field2>);
VMK_SCHEMA(Member24, Field<1, &Member24::field1>);
VMK_SCHEMA(KeyExchangeMessage, Field<1, &KeyExchangeMessage::keys>, Field<2, &KeyExchangeMessage::version>,
           Field<3, &KeyExchangeMessage::signed_params>);
VMK_SCHEMA(SignedKeyExchangeParams, Field<1, &SignedKeyExchangeParams::public_key>,
           Field<2, &SignedKeyExchangeParams::version>);
VMK_SCHEMA(Member26, Field<1, &Member26::field1>);
VMK_SCHEMA(HttpProxyRequest, Field<1, &HttpProxyRequest::method>, Field<2, &HttpProxyRequest::path>,
           Field<3, &HttpProxyRequest::headers>, Field<4, &HttpProxyRequest::body>);
VMK_SCHEMA(HttpProxyResponse, Field<1, &HttpProxyResponse::code>, Field<2, &HttpProxyResponse::headers>,
           Field<3, &HttpProxyResponse::body>, Field<4, &HttpProxyResponse::error>);
VMK_SCHEMA(Member29, Field<1, &Member29::field1>, Field<2, &Member29::field2>, Field<3, &Member29::field3>,
           Field<4, &Member29::field4>);

#undef VMK_SCHEMA
#undef VMK_SCHEMA_ONEOF

// Payload alternative i travels as field i + 5: alternative 1 is field 6 and alternative 24 is
// field 29. The order of the alternatives is therefore part of the wire format. The assertion
// stops the build when the variant grows or shrinks without this count.
constexpr std::uint32_t kFirstMemberField = 6;
constexpr std::size_t kMemberCount = 24;
static_assert(std::variant_size_v<RendezvousPayload> == kMemberCount + 1);

// ---------------------------------------------------------------------------------------------------
// Type classification.

template <class T>
concept Message = requires {
  typename Schema<T>::Fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsRepeated : std::false_type {};
template <class T>
struct IsRepeated<std::vector<T>> : std::true_type {};
// Keeps Bytes a single value: a byte vector would otherwise match the case above and be handled as
// one key per byte.
template <>
struct IsRepeated<Bytes> : std::false_type {};

template <class T>
struct Element {
  using type = T;
};
template <class T>
struct Element<std::optional<T>> {
  using type = T;
};
template <class T>
requires IsRepeated<std::vector<T>>::value struct Element<std::vector<T>> {
  using type = T;
};

// The writer emits fields in schema order, which must be field-number order.
template <class... F>
constexpr bool numbers_increase(std::tuple<F...>*) {
  constexpr std::array<std::uint32_t, sizeof...(F)> numbers{F::number...};
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    // Equal numbers fail too, so a field listed twice is caught.
    if (numbers[i - 1] >= numbers[i]) return false;
  }
  return true;
}

template <class F, class M>
using MemberType = std::remove_cvref_t<decltype(std::declval<M&>().*F::member)>;

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Looks through optional and vector, because every element of a repeated field is sent with its
// own key. A repeated number is thus expected unpacked; a packed list arrives length-delimited,
// does not match and ends up among the unknown fields.
template <class T>
constexpr WireType wire_type_of() {
  using E = typename Element<T>::type;
  if constexpr (std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::uint32_t> ||
                std::is_same_v<E, std::int64_t> || std::is_same_v<E, bool>) {
    return kVarint;
  } else {
    static_assert(std::is_same_v<E, std::string> || std::is_same_v<E, Bytes> || Message<E>);
    return kLengthDelimited;
  }
}

// ---------------------------------------------------------------------------------------------------
// Reader.

constexpr int kRecursionLimit = 100;
// Declared lengths from this size up are never trusted; see overrun_kind().
constexpr std::uint64_t kLargeValue = 10'000'000;
// What the allocator adds to each block beside its requested size.
constexpr std::size_t kAllocationOverhead = 2 * sizeof(void*);

std::string_view error_text(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::TruncatedMessage:
      return "Truncated message";
    case DecodeErrorKind::UnexpectedEof:
      return "Unexpected EOF";
    case DecodeErrorKind::IncorrectTag:
      return "Incorrect tag";
    case DecodeErrorKind::UnexpectedWireType:
      return "Unexpected wire type";
    case DecodeErrorKind::IncorrectVarint:
      return "Incorrect varint";
    case DecodeErrorKind::InvalidUtf8:
      return "Invalid UTF-8 sequence";
    case DecodeErrorKind::OverRecursionLimit:
      return "Over recursion limit";
    case DecodeErrorKind::LimitOverflow:
      return "Limit overflow";
    case DecodeErrorKind::LimitBeyondEnclosing:
      return "New limit must not be greater than current limit";
    // Ends in a colon and a space because read_value() appends the offending number.
    case DecodeErrorKind::Int32OutOfRange:
      return "Value too large for i32: ";
    case DecodeErrorKind::OverDecodeBudget:
      return "Message too large once decoded";
  }
  return "";
}

std::unexpected<DecodeError> decode_error(DecodeErrorKind kind) {
  return std::unexpected(DecodeError{kind, std::string(error_text(kind))});
}

template <class T = void>
using Expected = vmk_common::Expected<T, DecodeError>;
using Status = Expected<void>;

struct Key {
  std::uint32_t field;
  std::uint32_t wire_type;
};

// What a length-delimited value is, which decides the error when it runs past its end.
enum class ValueKind { String, Bytes, KeptUnknown, SkippedUnknown };

// Reads from a span it does not own, so the input must outlive the decoder; results hold copies.
// The position only moves forward, and pos_ <= limit_ <= input_end_ holds throughout, which the
// subtractions below rely on. An error leaves position, limit and depth where they stood, so a
// decoder that has failed must not be used further.
class Decoder {
  // Members are read by index; the table maps field 6 + i to payload alternative 1 + i.
  template <std::size_t I>
  Status read_member(RendezvousPayload& payload) {
    // Read into a local first, so a member that fails leaves the payload unchanged. When several
    // members arrive, the last one replaces the others.
    std::variant_alternative_t<I, RendezvousPayload> member;
    if (auto s = read_message(member); !s) return s;
    payload.template emplace<I>(std::move(member));
    return {};
  }
  using MemberReader = Status (Decoder::*)(RendezvousPayload&);
  template <std::size_t... I>
  static constexpr std::array<MemberReader, sizeof...(I)> member_readers(std::index_sequence<I...>) {
    return {&Decoder::read_member<I + 1>...};
  }

 public:
  explicit Decoder(std::span<const std::uint8_t> input)
      : data_(input.data()), input_end_(input.size()), limit_(input.size()) {}

  Expected<RendezvousMessage> read_top_level() {
    RendezvousMessage message;
    while (pos_ < input_end_) {
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      Status status;
      // A member's number with another wire type goes to the unknown fields instead of failing.
      // The range test also keeps the table index within 0 to 23.
      if (key->wire_type == kLengthDelimited && key->field >= kFirstMemberField &&
          key->field < kFirstMemberField + kMemberCount) {
        static constexpr auto readers = member_readers(std::make_index_sequence<kMemberCount>{});
        status = (this->*readers[key->field - kFirstMemberField])(message.payload);
      } else {
        status = read_unknown(message.unknown_fields, *key);
      }
      if (!status) return std::unexpected(std::move(status.error()));
    }
    return message;
  }

  // A whole message of one type, as a frame of its own.
  template <class M>
  Expected<M> read_whole() {
    M message{};
    if (auto s = read_fields(message); !s) return std::unexpected(std::move(s.error()));
    return message;
  }

 private:
  // Collects seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 =
  // 300.
  Expected<std::uint64_t> read_varint64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= limit_) return decode_error(DecodeErrorKind::UnexpectedEof);
      const std::uint8_t b = data_[pos_++];
      // Nine bytes supply 63 bits, so the tenth may add only bit 63. Anything above 1 would
      // overflow or, with the high bit set, ask for an eleventh byte.
      if (i == 9 && b > 1) return decode_error(DecodeErrorKind::IncorrectVarint);
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return value;  // not reached: a tenth byte of 0 or 1 ends the loop
  }

  Expected<std::uint32_t> read_varint32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      if (pos_ >= limit_) return decode_error(DecodeErrorKind::UnexpectedEof);
      const std::uint8_t b = data_[pos_++];
      // Four bytes supply 28 bits, which leaves four for the fifth, hence 15. A longer encoding is
      // an error here and is not cut down to 32 bits.
      if (i == 4 && b > 15) return decode_error(DecodeErrorKind::IncorrectVarint);
      value |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return value;  // not reached
  }

  Expected<Key> read_key() {
    auto v = read_varint32();
    if (!v) return std::unexpected(std::move(v.error()));
    // A key byte of 0x32 is 50: 50 >> 3 gives field 6 and 50 & 7 gives type 2, length-delimited.
    const Key key{*v >> 3, *v & 7};
    if (key.field == 0 || key.wire_type == 6 || key.wire_type == 7) {
      return decode_error(DecodeErrorKind::IncorrectTag);
    }
    return key;
  }

  // Decides only which error is reported; the value is refused either way. Inside a message an
  // overrun counts as truncation, except for Bytes shorter than kLargeValue, which report an
  // unexpected end. At the top level it is an unexpected end, except for values of kLargeValue or
  // more that are not being skipped.
  DecodeErrorKind overrun_kind(ValueKind kind, std::uint64_t length) const {
    const bool large = length >= kLargeValue;
    if (inside_message_) {
      const bool truncated = kind == ValueKind::String || kind == ValueKind::KeptUnknown ||
                             kind == ValueKind::SkippedUnknown || (kind == ValueKind::Bytes && large);
      return truncated ? DecodeErrorKind::TruncatedMessage : DecodeErrorKind::UnexpectedEof;
    }
    return large && kind != ValueKind::SkippedUnknown ? DecodeErrorKind::TruncatedMessage
                                                      : DecodeErrorKind::UnexpectedEof;
  }

  // The value's bytes are only taken once they are all present, so a huge declared length never
  // causes a huge allocation.
  Expected<std::span<const std::uint8_t>> read_length_delimited(ValueKind kind) {
    auto length = read_varint32();
    if (!length) return std::unexpected(std::move(length.error()));
    // Compared with the bytes that remain, since pos_ plus a large length could wrap where size_t
    // has 32 bits.
    if (*length > limit_ - pos_) return decode_error(overrun_kind(kind, *length));
    std::span<const std::uint8_t> value(data_ + pos_, *length);
    pos_ += *length;
    return value;
  }

  Expected<std::span<const std::uint8_t>> read_fixed(std::size_t n) {
    if (limit_ - pos_ < n) return decode_error(DecodeErrorKind::UnexpectedEof);
    std::span<const std::uint8_t> value(data_ + pos_, n);
    pos_ += n;
    return value;
  }

  // Narrows limit_ to the end of the embedded message while its fields are read, then puts the
  // outer limit back. No read passes limit_, so after success pos_ stands exactly at that end. The
  // error paths skip the restoring, as an error is passed up and ends the whole decode.
  template <class M>
  Status read_message(M& out) {
    // Messages and nested groups share this count, which bounds the recursion: 100 levels may be
    // open, and one more is refused.
    if (depth_ >= kRecursionLimit) return decode_error(DecodeErrorKind::OverRecursionLimit);
    ++depth_;
    auto length = read_varint64();
    if (!length) return std::unexpected(std::move(length.error()));
    // The length is a full 64-bit number, so the sum is checked before it is made; a wrapped end
    // would look like a small one.
    if (*length > std::numeric_limits<std::uint64_t>::max() - pos_) {
      return decode_error(DecodeErrorKind::LimitOverflow);
    }
    const std::uint64_t end = pos_ + *length;
    if (inside_message_) {
      if (end > limit_) return decode_error(DecodeErrorKind::LimitBeyondEnclosing);
    } else if (end > input_end_) {
      // A member cut short by the end of the frame is rejected rather than read in part.
      return decode_error(DecodeErrorKind::UnexpectedEof);
    }
    const std::size_t saved_limit = limit_;
    const bool saved_inside = inside_message_;
    limit_ = static_cast<std::size_t>(end);
    inside_message_ = true;
    // The new value replaces the old one whole: when a single message field appears twice, the
    // later one wins and the two are not merged.
    M fresh{};
    if (auto s = read_fields(fresh); !s) return s;
    limit_ = saved_limit;
    inside_message_ = saved_inside;
    --depth_;
    out = std::move(fresh);
    return {};
  }

  template <class M>
  Status read_fields(M& message) {
    using S = Schema<M>;
    while (pos_ < limit_) {
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      Status status;
      // Tries the fields in turn, then the oneof, and stops at the first that claims the key. The
      // bool says that the key was claimed and status whether its value could be read, so a bad
      // value is reported and not tried again as an unknown field.
      const bool matched = std::apply([&](auto... f) { return (try_field(f, message, *key, status) || ...); },
                                      typename S::Fields{}) ||
                           try_oneof(typename S::Oneof{}, message, *key, status);
      if (!matched) status = read_unknown(message.unknown_fields, *key);
      if (!status) return status;
    }
    return {};
  }

  template <class F, class M>
  bool try_field(F, M& message, Key key, Status& status) {
    using T = MemberType<F, M>;
    // A known number with an unexpected wire type is not an error: returning false lets it be kept
    // as unknown.
    if (key.field != F::number || key.wire_type != wire_type_of<T>()) return false;
    status = read_value(message.*F::member);
    return true;
  }

  template <class M>
  bool try_oneof(NoOneof, M&, Key, Status&) {
    return false;
  }

  template <class O, class M>
  bool try_oneof(O, M& message, Key key, Status& status) {
    return try_alternatives<O>(message.*O::member, key, status,
                               std::make_index_sequence<O::numbers.size()>{});
  }

  template <class O, class V, std::size_t... I>
  bool try_alternatives(V& oneof, Key key, Status& status, std::index_sequence<I...>) {
    return (try_alternative<I + 1>(oneof, O::numbers[I], key, status) || ...);
  }

  template <std::size_t Alt, class V>
  bool try_alternative(V& oneof, std::uint32_t number, Key key, Status& status) {
    using T = std::variant_alternative_t<Alt, V>;
    if (key.field != number || key.wire_type != wire_type_of<T>()) return false;
    // The variant changes only once the value is complete, and a later alternative replaces an
    // earlier one.
    T value{};
    status = read_value(value);
    if (status) oneof.template emplace<Alt>(std::move(value));
    return true;
  }

  // Negative values arrive sign-extended to 64 bits: -1 is nine FF bytes and then 01. Reading 64
  // bits and checking the range afterwards accepts that form, while 2147483648 is refused and not
  // wrapped to a negative number.
  Status read_value(std::int32_t& out) {
    auto v = read_varint64();
    if (!v) return std::unexpected(std::move(v.error()));
    const auto value = static_cast<std::int64_t>(*v);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      auto error = decode_error(DecodeErrorKind::Int32OutOfRange);
      error.error().text += std::to_string(value);
      return error;
    }
    out = static_cast<std::int32_t>(value);
    return {};
  }

  Status read_value(std::uint32_t& out) {
    auto v = read_varint32();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }

  Status read_value(std::int64_t& out) {
    auto v = read_varint64();
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<std::int64_t>(*v);
    return {};
  }

  Status read_value(bool& out) {
    auto v = read_varint64();
    if (!v) return std::unexpected(std::move(v.error()));
    // Any value other than zero counts as true, not just 1.
    out = *v != 0;
    return {};
  }

  Status read_value(std::string& out) {
    auto v = read_length_delimited(ValueKind::String);
    if (!v) return std::unexpected(std::move(v.error()));
    const std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
    if (!is_valid_utf8(text)) return decode_error(DecodeErrorKind::InvalidUtf8);
    // Text that fits the string's inline buffer needs no heap block, so it costs nothing. For
    // longer text only the block's overhead is charged; the characters themselves are already
    // bounded by the size of the input.
    if (text.size() > std::string().capacity()) {
      if (auto s = charge(kAllocationOverhead); !s) return s;
    }
    out.assign(text);
    return {};
  }

  Status read_value(Bytes& out) {
    auto v = read_length_delimited(ValueKind::Bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!v->empty()) {
      if (auto s = charge(kAllocationOverhead); !s) return s;
    }
    out.assign(v->begin(), v->end());
    return {};
  }

  template <Message M>
  Status read_value(M& out) {
    return read_message(out);
  }

  template <Message M>
  Status read_value(std::optional<M>& out) {
    // Even an empty message, with a length of 0, sets the optional, so presence survives a round
    // trip.
    M value;
    if (auto s = read_message(value); !s) return s;
    out = std::move(value);
    return {};
  }

  template <class T>
  requires IsRepeated<std::vector<T>>::value Status read_value(std::vector<T>& out) {
    T value{};
    if (auto s = read_value(value); !s) return s;
    return append(out, std::move(value));
  }

  // The budget only falls: nothing is given back when a value is replaced or dropped, so it limits
  // what one input can make the decoder build in total. Comparing before subtracting keeps the
  // unsigned budget from wrapping.
  Status charge(std::size_t bytes) {
    if (bytes > budget_) return decode_error(DecodeErrorKind::OverDecodeBudget);
    budget_ -= bytes;
    return {};
  }

  // Lists grow here rather than inside push_back, so every buffer they take is charged before it is
  // allocated, whatever growth the standard library would choose.
  template <class T>
  Status append(std::vector<T>& list, T value) {
    // Capacity normally goes 4, 8, 16 and so on, and each new buffer is charged in full, so a list
    // of five costs 4 + 8 = 12 element sizes. After reserve() the push_back() below has room and
    // does not allocate.
    if (list.size() == list.capacity()) {
      const std::size_t capacity = std::max<std::size_t>(4, list.capacity() * 2);
      if (auto s = charge(capacity * sizeof(T)); !s) return s;
      list.reserve(capacity);
    }
    list.push_back(std::move(value));
    return {};
  }

  // Returns the entry for a field number and creates it at need, charging for the node only then.
  // The caller uses the pointer at once, before anything else touches the map.
  Expected<UnknownValues*> unknown_values(UnknownFields& unknown, std::uint32_t field) {
    auto it = unknown.find(field);
    if (it == unknown.end()) {
      // A tree node: the entry and the node's colour and three links.
      if (auto s = charge(sizeof(UnknownFields::value_type) + 4 * sizeof(void*)); !s) {
        return std::unexpected(std::move(s.error()));
      }
      it = unknown.emplace(field, UnknownValues{}).first;
    }
    return &it->second;
  }

  // In each case the value is read before its entry is looked up, so a value that cannot be read
  // leaves no empty entry behind.
  Status read_unknown(UnknownFields& unknown, Key key) {
    switch (key.wire_type) {
      case kVarint: {
        auto v = read_varint64();
        if (!v) return std::unexpected(std::move(v.error()));
        auto values = unknown_values(unknown, key.field);
        if (!values) return std::unexpected(std::move(values.error()));
        return append((*values)->varints, *v);
      }
      case kFixed64: {
        auto v = read_fixed(8);
        if (!v) return std::unexpected(std::move(v.error()));
        std::uint64_t value = 0;
        // Assembled from single bytes, lowest first, so the host's byte order does not matter.
        for (std::size_t i = 0; i < 8; ++i)
          value |= std::uint64_t{(*v)[i]} << (8 * i);
        auto values = unknown_values(unknown, key.field);
        if (!values) return std::unexpected(std::move(values.error()));
        return append((*values)->fixed64, value);
      }
      case kLengthDelimited: {
        auto v = read_length_delimited(ValueKind::KeptUnknown);
        if (!v) return std::unexpected(std::move(v.error()));
        auto values = unknown_values(unknown, key.field);
        if (!values) return std::unexpected(std::move(values.error()));
        if (!v->empty()) {
          if (auto s = charge(kAllocationOverhead); !s) return s;
        }
        return append((*values)->length_delimited, Bytes(v->begin(), v->end()));
      }
      case kFixed32: {
        auto v = read_fixed(4);
        if (!v) return std::unexpected(std::move(v.error()));
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
          value |= std::uint32_t{(*v)[i]} << (8 * i);
        auto values = unknown_values(unknown, key.field);
        if (!values) return std::unexpected(std::move(values.error()));
        return append((*values)->fixed32, value);
      }
      case kStartGroup:
        return skip_group();
      default:  // kEndGroup outside a group
        return decode_error(DecodeErrorKind::UnexpectedWireType);
    }
  }

  // Groups are obsolete; their content is skipped and not kept. Any group end closes the group.
  Status skip_group() {
    for (;;) {
      // An unterminated group is a message that ended early, not an empty tail.
      if (pos_ >= limit_) return decode_error(DecodeErrorKind::UnexpectedEof);
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      Status status;
      switch (key->wire_type) {
        case kEndGroup:
          return {};
        case kVarint:
          if (auto v = read_varint64(); !v) status = std::unexpected(std::move(v.error()));
          break;
        case kFixed64:
          if (auto v = read_fixed(8); !v) status = std::unexpected(std::move(v.error()));
          break;
        case kFixed32:
          if (auto v = read_fixed(4); !v) status = std::unexpected(std::move(v.error()));
          break;
        case kLengthDelimited:
          if (auto v = read_length_delimited(ValueKind::SkippedUnknown); !v) {
            status = std::unexpected(std::move(v.error()));
          }
          break;
        case kStartGroup:
          // A nested group recurses as a message does and takes a level from the same limit; the
          // outermost group takes none.
          if (depth_ >= kRecursionLimit) return decode_error(DecodeErrorKind::OverRecursionLimit);
          ++depth_;
          status = skip_group();
          --depth_;
          break;
      }
      if (!status) return status;
    }
  }

  const std::uint8_t* data_;
  std::size_t input_end_;
  std::size_t pos_ = 0;
  std::size_t limit_;            // end of the innermost message being read
  bool inside_message_ = false;  // false at the top level, which has no enclosing end
  int depth_ = 0;
  std::size_t budget_ = kDecodeStructureBudget;  // what the reader may still build for this input
};

// ---------------------------------------------------------------------------------------------------
// Writer: a size pass records every embedded message's size in pre-order, and the write pass takes
// them back in the same order, so no message is measured twice and a const message is never touched.

class SizeCache {
 public:
  // Hands out a slot before its size is known: a message takes its slot, its children take theirs
  // while it is measured, and set() fills in the size afterwards.
  std::size_t add() {
    if (count_ < inline_.size()) return count_++;
    spill_.push_back(0);
    return count_++;
  }
  void set(std::size_t slot, std::size_t size) { at(slot) = size; }
  std::size_t next() { return at(read_++); }

 private:
  std::size_t& at(std::size_t slot) {
    return slot < inline_.size() ? inline_[slot] : spill_[slot - inline_.size()];
  }

  // The first 16 sizes need no allocation; slot 16 is spill_[0].
  std::array<std::size_t, 16> inline_{};
  std::vector<std::size_t> spill_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
};

// One byte for every seven significant bits, rounded up: 300 has 9 bits, and (9 + 6) / 7 = 2. Zero
// has no significant bits but still takes a byte, which the first case covers.
constexpr std::size_t varint_size(std::uint64_t v) {
  return v < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

// The wire type fills the low three bits and cannot change the length. Field 15 gives 120 and
// takes one byte; field 16 gives 128 and takes two.
constexpr std::size_t key_size(std::uint32_t field) {
  return varint_size(std::uint64_t{field} << 3);
}

// Values equal to their default are left out, so a reader cannot tell zero from absent. Optionals,
// list elements and oneof alternatives do not go through this test.
template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class M>
std::size_t content_size(const M& message, SizeCache& cache);

// Sign-extended exactly as the writer does it, so -1 counts as ten bytes. A size that differed
// from what is written would shift or overrun the output.
std::size_t value_size(std::int32_t v, SizeCache&) {
  return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
std::size_t value_size(std::uint32_t v, SizeCache&) {
  return varint_size(v);
}
std::size_t value_size(std::int64_t v, SizeCache&) {
  return varint_size(static_cast<std::uint64_t>(v));
}
std::size_t value_size(bool, SizeCache&) {
  return 1;
}
std::size_t value_size(const std::string& v, SizeCache&) {
  return varint_size(v.size()) + v.size();
}
std::size_t value_size(const Bytes& v, SizeCache&) {
  return varint_size(v.size()) + v.size();
}
template <Message M>
std::size_t value_size(const M& v, SizeCache& cache) {
  // Taken before the content is measured: for A holding B, A gets slot 0 and B slot 1, although
  // B's size is known first. The writer needs A's length before it reaches B.
  const std::size_t slot = cache.add();
  const std::size_t size = content_size(v, cache);
  cache.set(slot, size);
  return varint_size(size) + size;
}

// Must make the same choices as Writer::field(). A message counted here but skipped there, or the
// reverse, would hand later messages the wrong cached sizes.
template <class T>
std::size_t field_size(std::uint32_t number, const T& v, SizeCache& cache) {
  if constexpr (IsOptional<T>::value) {
    return v ? key_size(number) + value_size(*v, cache) : 0;
  } else if constexpr (IsRepeated<T>::value) {
    std::size_t total = 0;
    for (const auto& element : v)
      total += key_size(number) + value_size(element, cache);
    return total;
  } else {
    return is_default(v) ? 0 : key_size(number) + value_size(v, cache);
  }
}

// Each value is counted with its own key, even when several share a field number.
std::size_t unknown_size(const UnknownFields& unknown) {
  std::size_t total = 0;
  for (const auto& [number, values] : unknown) {
    const std::size_t key = key_size(number);
    total += values.fixed32.size() * (key + 4) + values.fixed64.size() * (key + 8);
    for (std::uint64_t v : values.varints)
      total += key + varint_size(v);
    for (const auto& v : values.length_delimited)
      total += key + varint_size(v.size()) + v.size();
  }
  return total;
}

template <class O, class M>
std::size_t oneof_size(O, const M& message, SizeCache& cache) {
  const auto& oneof = message.*O::member;
  if (oneof.index() == 0) return 0;
  return std::visit(
      [&](const auto& alt) -> std::size_t {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
          return 0;
        } else {
          // There is no default test: a chosen alternative is sent even when it holds zero or is
          // empty, because the choice itself carries information.
          return key_size(O::numbers[oneof.index() - 1]) + value_size(alt, cache);
        }
      },
      oneof);
}
template <class M>
std::size_t oneof_size(NoOneof, const M&, SizeCache&) {
  return 0;
}

// Leaves out the message's own key and length, which the callers add. Unknown fields take no cache
// slots, as they are kept as raw values and not as messages.
template <class M>
std::size_t content_size(const M& message, SizeCache& cache) {
  using S = Schema<M>;
  std::size_t total = std::apply(
      [&](auto... f) { return (std::size_t{0} + ... + field_size(f.number, message.*f.member, cache)); },
      typename S::Fields{});
  total += oneof_size(typename S::Oneof{}, message, cache);
  return total + unknown_size(message.unknown_fields);
}

// Writes without bounds checks, so the buffer must have the size computed for the same, unchanged
// message, and the cache must be the one filled by that computation and not yet read.
class Writer {
 public:
  Writer(std::uint8_t* out, SizeCache& cache) : p_(out), cache_(cache) {}
  std::uint8_t* position() const { return p_; }

  // For 300 the first byte is AC, the low seven bits with the continuation bit, and the cast drops
  // the higher bits; 300 >> 7 = 2 then ends the loop and goes out as 02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  // Widened before the shift, so the top bits of a large field number are not lost.
  void key(std::uint32_t field, WireType wire_type) { varint((std::uint64_t{field} << 3) | wire_type); }
  void raw(const void* data, std::size_t n) {
    // An empty container may return a null data(), which memcpy() does not accept even for zero
    // bytes.
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void little_endian(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }

  void value(std::int32_t v) { varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
  void value(std::uint32_t v) { varint(v); }
  void value(std::int64_t v) { varint(static_cast<std::uint64_t>(v)); }
  void value(bool v) { *p_++ = v ? 1 : 0; }
  void value(const std::string& v) {
    varint(v.size());
    raw(v.data(), v.size());
  }
  void value(const Bytes& v) {
    varint(v.size());
    raw(v.data(), v.size());
  }
  template <Message M>
  void value(const M& v) {
    // Takes the size value_size() stored for this message; the messages inside it take theirs
    // while content() runs.
    varint(cache_.next());
    content(v);
  }

  template <class T>
  void field(std::uint32_t number, const T& v) {
    constexpr WireType wire_type = wire_type_of<T>();
    if constexpr (IsOptional<T>::value) {
      if (v) {
        key(number, wire_type);
        value(*v);
      }
    } else if constexpr (IsRepeated<T>::value) {
      for (const auto& element : v) {
        key(number, wire_type);
        value(element);
      }
    } else if (!is_default(v)) {
      key(number, wire_type);
      value(v);
    }
  }

  template <class M>
  void oneof(NoOneof, const M&) {}
  template <class O, class M>
  void oneof(O, const M& message) {
    const auto& v = message.*O::member;
    std::visit(
        [&](const auto& alt) {
          using T = std::remove_cvref_t<decltype(alt)>;
          // The empty alternative writes nothing, so index() - 1 is computed only for index 1 and
          // up.
          if constexpr (!std::is_same_v<T, std::monostate>) {
            key(O::numbers[v.index() - 1], wire_type_of<T>());
            value(alt);
          }
        },
        v);
  }

  // Within one field number the values come out by wire type, fixed32 first, and not in the order
  // they arrived; order within one wire type is kept.
  void unknown(const UnknownFields& fields) {
    for (const auto& [number, values] : fields) {
      for (std::uint32_t v : values.fixed32) {
        key(number, kFixed32);
        little_endian(v, 4);
      }
      for (std::uint64_t v : values.fixed64) {
        key(number, kFixed64);
        little_endian(v, 8);
      }
      for (std::uint64_t v : values.varints) {
        key(number, kVarint);
        varint(v);
      }
      for (const auto& v : values.length_delimited) {
        key(number, kLengthDelimited);
        varint(v.size());
        raw(v.data(), v.size());
      }
    }
  }

  // Known fields in field-number order, then the oneof alternative, then the unknown fields.
  template <class M>
  void content(const M& message) {
    using S = Schema<M>;
    static_assert(numbers_increase(static_cast<typename S::Fields*>(nullptr)));
    std::apply([&](auto... f) { (field(f.number, message.*f.member), ...); }, typename S::Fields{});
    oneof(typename S::Oneof{}, message);
    unknown(message.unknown_fields);
  }

 private:
  std::uint8_t* p_;
  SizeCache& cache_;
};

}  // namespace

// The result holds copies, so the input may go away afterwards. Empty input is a valid message
// with no payload.
Expected<RendezvousMessage> parse_rendezvous_message(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).read_top_level();
}

// Expects the bare message, with no member key or length in front. Fields that do not match the
// schema are kept as unknown and do not fail the parse.
Expected<SignedKeyExchangeParams> parse_signed_key_exchange_params(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).read_whole<SignedKeyExchangeParams>();
}

// Measures the message, allocates the output once and then fills it. Running out of memory, or a
// size beyond what a vector can hold, comes back as an error result and not as an exception.
Result<std::vector<std::uint8_t>> write_rendezvous_message(const RendezvousMessage& message) {
  try {
    SizeCache cache;
    const std::size_t member_index = message.payload.index();
    std::size_t total = 0;
    std::visit(
        [&](const auto& member) {
          // A payload without a schema adds nothing here and writes nothing below, which leaves
          // just the unknown fields. Otherwise alternative 3, for example, gets field number 6 + 3
          // - 1 = 8.
          if constexpr (Message<std::remove_cvref_t<decltype(member)>>) {
            total += key_size(static_cast<std::uint32_t>(kFirstMemberField + member_index - 1)) +
                     value_size(member, cache);
          }
        },
        message.payload);
    total += unknown_size(message.unknown_fields);

    std::vector<std::uint8_t> out(total);
    Writer writer(out.data(), cache);
    std::visit(
        [&](const auto& member) {
          if constexpr (Message<std::remove_cvref_t<decltype(member)>>) {
            // Written even when the member holds only defaults, because its field number tells the
            // reader which member was sent.
            writer.key(static_cast<std::uint32_t>(kFirstMemberField + member_index - 1), kLengthDelimited);
            writer.value(member);
          }
        },
        message.payload);
    writer.unknown(message.unknown_fields);
    // Catches a size pass and a write pass that disagree; builds with NDEBUG leave the check out.
    assert(writer.position() == out.data() + out.size());
    return out;
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::OutOfMemory, "out of memory");
  } catch (const std::length_error&) {
    return fail(ErrorKind::OutOfMemory, "out of memory");
  }
}

}  // namespace vmk_common::protos
