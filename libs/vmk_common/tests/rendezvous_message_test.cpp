/*
 * Pins down the wire format of rendezvous messages in both directions: what the parser accepts,
 * how it normalizes it, the exact error text for what it refuses, and the bytes the writer
 * produces. Two tables drive most of it, one starting from hex input and one from built structs,
 * and both send their values through parser and writer. The later tests build large inputs from
 * repeated entries to check long length prefixes and the limit on decoded size. Hex in the tables
 * may contain spaces, which set fields apart and carry no meaning.
 */
#include "vmk_common/wire/protos/rendezvous.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "proto_wire.hpp"

namespace vmk_common::protos {
namespace {

using test::from_hex;
using test::to_hex;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

using test::length_delimited;
using test::put_varint;

// Inputs too long to spell in hex: `entry` repeated.
Bytes times(const Bytes& entry, std::size_t count) {
  Bytes out;
  out.reserve(entry.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// Takes `a` by value so that it can be extended in place; calls can then be nested to join several
// pieces.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A member 20 holding `levels` nested groups, each closed again.
std::string nested_groups(int levels) {
  // 0b opens a group with field number 1 and 0c closes it, so the content is 2 * levels bytes
  // long.
  const std::string content = repeat("0b", levels) + repeat("0c", levels);
  // The length is spelled as a two-byte varint: the low seven bits with the continuation bit set,
  // then the rest. For 100 levels n is 200, which gives c8 01. Two bytes are enough while n stays
  // below 16384.
  const std::size_t n = content.size() / 2;
  return "a201" +
         to_hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n | 0x80),
                                          static_cast<std::uint8_t>(n >> 7)}) +
         content;
}

struct ParseCase {
  const char* name;
  std::string input;
  // Hex of the re-encoded message when the input is accepted; empty when `error` is set.
  std::string output;
  // Decides which way a row goes: a non-empty text means the input must be refused with exactly
  // this message. An empty `output` cannot serve for that, since the empty input is accepted and
  // writes nothing.
  std::string error;
  // Optional look at the parsed fields, for what the re-encoded bytes alone do not show. Rows
  // without it are judged by their output.
  std::function<void(const RendezvousMessage&)> check = nullptr;
};

TEST(RendezvousMessage, ReadAndWriteBackTable) {
  // A key is field number << 3 | wire type, as a varint: a2 01 is 162 = 20 << 3 | 2, so member 20,
  // length-delimited. Where input and output differ, the row shows a normalization. For example a2
  // 81 00 also decodes to 162, but is written back as a2 01. Neighbouring error rows often sit on
  // either side of a boundary: a cut top-level unknown value of 10^7 bytes gives another error
  // than one of 10^7 - 1.
  const ParseCase cases[] = {
      {"empty input", "", "", "", [](const RendezvousMessage& m) { EXPECT_EQ(m.payload.index(), 0u); }},
      {"nat request serial 3", "a201020803", "a201020803", "",
       [](const RendezvousMessage& m) { EXPECT_EQ(std::get<NatTestRequest>(m.payload).serial, 3); }},
      {"member with defaults only", "a20100", "a20100", "",
       [](const RendezvousMessage& m) { EXPECT_EQ(std::get<NatTestRequest>(m.payload), NatTestRequest{}); }},
      {"member 6 empty", "3200", "3200", ""},
      {"non-minimal member key", "a28100020803", "a201020803", ""},
      {"last member wins", "a201020803 aa01020805", "aa01020805", "",
       [](const RendezvousMessage& m) { EXPECT_EQ(std::get<NatTestResponse>(m.payload).port, 5); }},
      {"same member twice is not merged", "a201020803 a20100", "a20100", ""},
      {"member field with varint wire type is unknown", "c80105", "c80105", "",
       [](const RendezvousMessage& m) {
         // Key c8 01 is 200 = 25 << 3 | 0, a varint where member 25 is length-delimited. No member
         // is set then (index 0), and the value is kept under its number.
         EXPECT_EQ(m.payload.index(), 0u);
         EXPECT_EQ(m.unknown_fields.at(25).varints, std::vector<std::uint64_t>{5});
       }},
      {"top-level unknowns follow the member", "0a0178 a201020803 f00101 f2010100",
       "a201020803 0a0178 f00101 f2010100", ""},
      {"unknown field 99 follows known fields", "a20105 980607 0803", "a20105 0803 980607", ""},
      {"unknown wire types in kept order", "a20113 2807 2d01020304 2a01ff 290102030405060708",
       "a20113 2d01020304 290102030405060708 2807 2a01ff", ""},
      {"known number, other wire type", "32020805", "32020805", "",
       [](const RendezvousMessage& m) {
         // The member is chosen by its own key 32, even though the field inside has an unexpected
         // wire type. 08 is field 1 as a varint, so `field1` stays empty and the 5 is kept among
         // the unknown fields of the member, not of the message.
         const auto& m6 = std::get<Member6>(m.payload);
         EXPECT_TRUE(m6.field1.empty());
         EXPECT_EQ(m6.unknown_fields.at(1).varints, std::vector<std::uint64_t>{5});
       }},
      {"int32 -1 in ten bytes", "a2010b08ffffffffffffffffff01", "a2010b08ffffffffffffffffff01", "",
       [](const RendezvousMessage& m) { EXPECT_EQ(std::get<NatTestRequest>(m.payload).serial, -1); }},
      {"int32 minimum", "a2010b0880808080f8ffffffff01", "a2010b0880808080f8ffffffff01", "",
       [](const RendezvousMessage& m) { EXPECT_EQ(std::get<NatTestRequest>(m.payload).serial, INT32_MIN); }},
      {"int32 2^31", "a20106088080808008", "", "Value too large for i32: 2147483648"},
      {"int32 below minimum", "a2010b08fffffffff7ffffffff01", "", "Value too large for i32: -2147483649"},
      {"uint32 maximum", "ca010610ffffffff0f", "ca010610ffffffff0f", "",
       [](const RendezvousMessage& m) {
         // The fifth byte 0f supplies bits 28 to 31, the last that fit. The next row has 1f there,
         // which sets bit 32 and is refused.
         EXPECT_EQ(std::get<KeyExchangeMessage>(m.payload).version, UINT32_MAX);
       }},
      {"uint32 over 32 bits", "ca010610ffffffff1f", "", "Incorrect varint"},
      {"bool non-zero reads true", "3a021002", "3a021001", ""},
      {"server list twice keeps the second", "aa0110 0807 1205 0801120161 1205 0802120162",
       "aa0109 0807 1205 0802120162", "",
       [](const RendezvousMessage& m) {
         // The second list replaces the first as a whole: the servers are {"b"}, not {"a", "b"}.
         // The member shrinks from 16 to 9 bytes because one 7-byte list is gone.
         const auto& r = std::get<NatTestResponse>(m.payload);
         ASSERT_TRUE(r.server_list.has_value());
         EXPECT_EQ(r.server_list->serial, 2);
         EXPECT_EQ(r.server_list->servers, std::vector<std::string>{"b"});
       }},
      {"repeated keys in wire order", "ca0108 0a0161 0a00 0a0163", "ca0108 0a0161 0a00 0a0163", "",
       [](const RendezvousMessage& m) {
         // The empty key in the middle keeps its place as an entry of its own.
         EXPECT_EQ(std::get<KeyExchangeMessage>(m.payload).keys,
                   (std::vector<Bytes>{bytes("a"), {}, bytes("c")}));
       }},
      {"invalid UTF-8 in a string", "8a0104 0a02c328", "", "Invalid UTF-8 sequence"},
      {"same bytes in a bytes field", "c20104 0a02c328", "c20104 0a02c328", ""},
      {"group closed by another number is dropped", "a20106 0b 0805 14 0803", "a201020803", ""},
      {"oneof alternative is written last", "9a0108 0a0161 2200 62017a", "9a0108 0a0161 62017a 2200", "",
       [](const RendezvousMessage& m) {
         // An empty string is a chosen alternative and differs from std::monostate, so it must be
         // written as 22 00. It comes after field 12 although its number is lower.
         EXPECT_EQ(std::get<Member19>(m.payload).field4_or_5,
                   (std::variant<std::monostate, std::string, Bytes>(std::string())));
       }},
      {"oneof 0 after field 12", "5a05 2800 62017a", "5a05 62017a 2800", ""},
      {"oneof later alternative replaces", "5a04 2801 3001", "5a02 3001", ""},
      {"oneof earlier alternative replaces", "5a04 3001 2805", "5a02 2805", ""},
      {"100 nested groups", nested_groups(100), "a20100", ""},
      {"101 nested groups", nested_groups(101), "", "Over recursion limit"},

      {"tag 0", "00", "", "Incorrect tag"},
      {"wire type 6", "0e", "", "Incorrect tag"},
      {"wire type 7 in a member", "a201010f", "", "Incorrect tag"},
      {"tag 0 in a member", "a2010100", "", "Incorrect tag"},
      {"group end at the top", "0c", "", "Unexpected wire type"},
      {"group end in a member", "a201010c", "", "Unexpected wire type"},
      {"key fifth byte too large", "8080808010", "", "Incorrect varint"},
      {"key of six bytes", "808080808001", "", "Incorrect varint"},
      {"varint tenth byte 2", "a2010b08ffffffffffffffffff02", "", "Incorrect varint"},
      {"varint of eleven bytes", "a2010c08ffffffffffffffffff8001", "", "Incorrect varint"},
      {"cut inside a key", "80", "", "Unexpected EOF"},
      {"cut before the member length", "a201", "", "Unexpected EOF"},
      {"member longer than the input", "a2010508", "", "Unexpected EOF"},
      {"member ends inside a varint", "a2010108", "", "Unexpected EOF"},
      {"fixed32 cut", "0d010203", "", "Unexpected EOF"},
      {"fixed64 cut", "0901020304050607", "", "Unexpected EOF"},
      {"top-level unknown cut", "0a050102", "", "Unexpected EOF"},
      {"top-level unknown of 10^7 bytes cut", "0a80ade204", "", "Truncated message"},
      {"top-level unknown of 10^7 - 1 bytes cut", "0afface204", "", "Unexpected EOF"},
      {"top-level group cut", "0b", "", "Unexpected EOF"},
      {"group in a member cut", "a201010b", "", "Unexpected EOF"},
      {"string past its member", "8a01020a05", "", "Truncated message"},
      {"small bytes past its member", "c201020a05", "", "Unexpected EOF"},
      {"bytes of 10^7 past its member", "c201050a80ade204", "", "Truncated message"},
      {"unknown value past its member", "a2010212 05", "", "Truncated message"},
      {"skipped group value past its member", "a201030b1205", "", "Truncated message"},
      {"nested message past its member", "aa01021205", "",
       "New limit must not be greater than current limit"},
      {"member length overflows", "a201ffffffffffffffffff01", "", "Limit overflow"},
      {"nested length overflows", "aa010b12ffffffffffffffffff01", "", "Limit overflow"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures. A failed ASSERT leaves the whole test, so the rows after it
    // do not run.
    SCOPED_TRACE(c.name);
    auto parsed = parse_rendezvous_message(from_hex(c.input));
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    if (c.check) c.check(*parsed);
    auto written = write_rendezvous_message(*parsed);
    ASSERT_TRUE(written.has_value());
    // Both sides go through to_hex, so the spaces in the table drop out and a mismatch prints as
    // readable hex.
    EXPECT_EQ(to_hex(*written), to_hex(from_hex(c.output)));
  }
}

TEST(RendezvousMessage, WriterTable) {
  const auto with = [](RendezvousPayload p) { return RendezvousMessage{std::move(p), {}}; };
  Member19 m19;
  m19.field1 = bytes("a");
  // Set but empty: the alternative itself has to reach the wire, unlike a plain field with its
  // default value, which is left out.
  m19.field4_or_5 = std::string();
  m19.field12 = "z";
  Member19 m19_bytes;
  m19_bytes.field4_or_5 = Bytes();
  Member11 m11_int;
  // The explicit type picks the int32 alternative. Its zero is written as 28 00, while `false` in
  // the other alternative gives 30 00.
  m11_int.field5_or_6 = std::int32_t{0};
  Member11 m11_bool;
  m11_bool.field5_or_6 = false;
  Member9 m9;
  // A negative number is sign-extended to 64 bits and takes ten varint bytes. With its key that
  // makes 11 (0b), and with the nested key and length 13 (0d).
  m9.field8 = NestedNumber{-1, {}};
  Member23 m23;
  m23.field2 = {"", "b"};
  HttpProxyRequest http;
  http.method = "POST";
  http.path = "/a?b";
  http.headers = {{"Content-Type", "application/json", {}}};
  http.body = bytes("{}");
  RendezvousMessage with_unknowns = with(NatTestRequest{1, {}});
  // One unknown number with values of two wire types. The writer puts the fixed32 value first (1d)
  // and then the varint (18), regardless of the order in which they were set here. The fixed32 is
  // little-endian, so 0x04030201 appears as 01 02 03 04.
  with_unknowns.unknown_fields[3].varints = {1};
  with_unknowns.unknown_fields[3].fixed32 = {0x04030201};

  const struct {
    const char* name;
    RendezvousMessage message;
    const char* hex;
  } cases[] = {
      {"no member", {}, ""},
      {"nat request", with(NatTestRequest{3, {}}), "a201020803"},
      {"negative int32", with(NatTestRequest{-1, {}}), "a2010b08ffffffffffffffffff01"},
      {"member 6 with defaults", with(Member6{}), "3200"},
      {"oneof empty string last", with(m19), "9a0108 0a0161 62017a 2200"},
      {"oneof empty bytes", with(m19_bytes), "9a0102 2a00"},
      {"oneof int32 0", with(m11_int), "5a02 2800"},
      {"oneof false", with(m11_bool), "5a02 3000"},
      {"present empty nested message", with(NatTestResponse{0, ServerListUpdate{}, {}}), "aa0102 1200"},
      {"nested int64 -1", with(m9), "4a0d 420b 08ffffffffffffffffff01"},
      {"repeated empty string kept", with(m23), "ba0105 1200 120162"},
      {"key exchange", with(KeyExchangeMessage{{bytes("k1")}, 1, bytes("s"), {}}),
       "ca0109 0a026b31 1001 1a0173"},
      {"bool true", with(Member7{true, {}}), "3a021001"},
      {"http relay request", with(http),
       "da0132 0a04504f5354 12042f613f62 1a20 0a0c436f6e74656e742d54797065 "
       "12106170706c69636174696f6e2f6a736f6e "
       "22027b7d"},
      {"top-level unknowns", with_unknowns, "a201020801 1d01020304 1801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_rendezvous_message(c.message);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(to_hex(*written), to_hex(from_hex(c.hex)));
    // Holds when the buffer was allocated at exactly the final size. A size computed too large
    // would leave spare capacity here, even though the bytes themselves would match.
    EXPECT_EQ(written->capacity(), written->size());
    auto back = parse_rendezvous_message(*written);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(RendezvousMessage, LongValuesUseLongerLengthPrefixes) {
  HttpProxyResponse response;
  response.body = Bytes(70'000, 0x5a);
  response.error = std::string(200, 'e');
  // The values grow from 0 to 390 bytes. From i = 13 on, with 130 bytes, a value's length no
  // longer fits a one-byte varint, so both prefix sizes occur among the headers.
  for (int i = 0; i < 40; ++i)
    response.headers.push_back({"h" + std::to_string(i), std::string(i * 10, 'v'), {}});
  const RendezvousMessage message{response, {}};
  auto written = write_rendezvous_message(message);
  ASSERT_TRUE(written.has_value());
  // Key e2 01, then the member length as a three-byte varint.
  ASSERT_GT(written->size(), 70'000u);
  EXPECT_EQ((*written)[0], 0xe2);
  EXPECT_EQ((*written)[1], 0x01);
  // Bytes 2 to 4 hold the length. The last of them has its continuation bit clear and the one
  // before has it set. Three bytes cover 16384 to 2097151, and the content lies a little above
  // 70000.
  EXPECT_EQ((*written)[4] & 0x80, 0);
  EXPECT_NE((*written)[3] & 0x80, 0);
  auto back = parse_rendezvous_message(*written);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, message);
}

// Each shape is cheap on the wire and costly once built: empty entries of repeated fields, unknown
// values, and a new unknown field number per value. A few thousand of them are read and written back
// unchanged; a million are refused while they are read, whatever the input's size.
TEST(RendezvousMessage, DecodedStructureIsBounded) {
  struct Case {
    const char* name;
    // Builds the wire bytes for a given number of entries, already in the form the writer would
    // produce, so that the round trip can be compared byte for byte.
    std::function<Bytes(std::size_t)> make;
    // Tells how many entries arrived in the parsed message, so that silently dropped or merged
    // ones are noticed.
    std::function<std::size_t(const RendezvousMessage&)> count;
  };
  const Case cases[] = {
      {"relay answer with empty headers",
       [](std::size_t n) {
         return length_delimited(28, times({0x12, 0x00}, n));
       },
       [](const RendezvousMessage& m) { return std::get<HttpProxyResponse>(m.payload).headers.size(); }},
      {"relay request with empty headers",
       [](std::size_t n) {
         return length_delimited(27, times({0x1a, 0x00}, n));
       },
       [](const RendezvousMessage& m) { return std::get<HttpProxyRequest>(m.payload).headers.size(); }},
      {"header entries with an unknown field each",
       [](std::size_t n) {
         // Each entry is two bytes long and holds 18 00, field 3 as a varint 0. A header has no
         // such field, so every entry carries unknown fields of its own.
         return length_delimited(28, times({0x12, 0x02, 0x18, 0x00}, n));
       },
       [](const RendezvousMessage& m) { return std::get<HttpProxyResponse>(m.payload).headers.size(); }},
      {"nat answer with empty servers",
       [](std::size_t n) {
         // Two levels: the inner call wraps the servers as the list in field 2, the outer one
         // wraps that list as member 21.
         return length_delimited(21, length_delimited(2, times({0x12, 0x00}, n)));
       },
       [](const RendezvousMessage& m) {
         return std::get<NatTestResponse>(m.payload).server_list->servers.size();
       }},
      {"member 23 with empty strings",
       [](std::size_t n) {
         return length_delimited(23, times({0x12, 0x00}, n));
       },
       [](const RendezvousMessage& m) { return std::get<Member23>(m.payload).field2.size(); }},
      {"key exchange with empty keys",
       [](std::size_t n) {
         return length_delimited(25, times({0x0a, 0x00}, n));
       },
       [](const RendezvousMessage& m) { return std::get<KeyExchangeMessage>(m.payload).keys.size(); }},
      {"one-byte keys",
       [](std::size_t n) {
         return length_delimited(25, times({0x0a, 0x01, 0x07}, n));
       },
       [](const RendezvousMessage& m) { return std::get<KeyExchangeMessage>(m.payload).keys.size(); }},
      {"a new unknown field number per value",
       [](std::size_t n) {
         Bytes content;
         // Numbers from 16 up are unknown to member 6, and none repeats, so each value needs a new
         // entry in `unknown_fields`. The first key is 16 << 3 = 128, written as 80 01 and
         // followed by the value 00.
         for (std::uint32_t number = 16; number < 16 + n; ++number) {
           put_varint(content, std::uint64_t{number} << 3);
           content.push_back(0);
         }
         return length_delimited(6, content);
       },
       [](const RendezvousMessage& m) { return std::get<Member6>(m.payload).unknown_fields.size(); }},
      {"empty unknown values",
       [](std::size_t n) {
         // No member around these: field 1 is unknown at the top level. All values gather under
         // that one number, so its list grows and not the number of unknown fields.
         return times({0x0a, 0x00}, n);
       },
       [](const RendezvousMessage& m) { return m.unknown_fields.at(1).length_delimited.size(); }},
      {"unknown varints",
       [](std::size_t n) {
         return times({0x08, 0x00}, n);
       },
       [](const RendezvousMessage& m) { return m.unknown_fields.at(1).varints.size(); }},
  };
  const DecodeError over_budget{DecodeErrorKind::OverDecodeBudget, "Message too large once decoded"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes few = c.make(5000);
    auto read = parse_rendezvous_message(few);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(c.count(*read), 5000u);
    auto written = write_rendezvous_message(*read);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, few);

    // For most shapes a million entries are only two million bytes, so the refusal comes from the
    // size once decoded. The whole error is compared, kind and text, to tell it from a malformed
    // input.
    const auto many = parse_rendezvous_message(c.make(1'000'000));
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error(), over_budget);
  }
}

// The limit does not grow with the input: bytes that are read and dropped (a skipped group) do not buy
// room, so the largest accepted message is as large with them as without, and what it writes out,
// without them, reads back.
TEST(RendezvousMessage, SkippedBytesDoNotRaiseTheDecodeLimit) {
  const auto headers = [](std::size_t n) { return length_delimited(28, times({0x12, 0x00}, n)); };
  // The group is 4,000,002 bytes long: 0b, two million varint fields 08 00, and the closing 0c. It
  // is twice the size of a million empty headers.
  const Bytes group = concat(concat({0x0b}, times({0x08, 0x00}, 2'000'000)), {0x0c});
  // Bounds of a binary search for the largest accepted header count: `accepted` is a count that
  // parses, `refused` one that does not. The upper bound is checked first, since the search means
  // nothing without it.
  std::size_t accepted = 0;
  std::size_t refused = 1'000'000;
  ASSERT_FALSE(parse_rendezvous_message(headers(refused)).has_value());
  while (refused - accepted > 1) {
    // The first probe is 500000. The conditional below yields one of the two variables itself, so
    // n moves whichever bound it belongs to. The loop ends with `refused` exactly one above
    // `accepted`.
    const std::size_t n = (accepted + refused) / 2;
    (parse_rendezvous_message(headers(n)).has_value() ? accepted : refused) = n;
  }
  EXPECT_GT(accepted, 5000u);
  // One header over the limit must still fail with the group in front. If the limit scaled with
  // the input's size, the additional four million bytes would let it through.
  EXPECT_FALSE(parse_rendezvous_message(concat(group, headers(refused))).has_value());
  // The other side of the boundary: the skipped group must not use up room either, so the largest
  // accepted count still parses behind it.
  const auto padded = parse_rendezvous_message(concat(group, headers(accepted)));
  ASSERT_TRUE(padded.has_value()) << padded.error().text;
  const auto written = write_rendezvous_message(*padded);
  ASSERT_TRUE(written.has_value());
  // The group is gone from the output, which therefore equals the message without padding.
  EXPECT_EQ(*written, headers(accepted));
  EXPECT_TRUE(parse_rendezvous_message(*written).has_value());
}

}  // namespace
}  // namespace vmk_common::protos
