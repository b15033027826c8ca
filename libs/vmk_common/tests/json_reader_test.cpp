// The strict JSON reader: which texts it takes, what it makes of strings and numbers, and the
// member lookup for strict records.
#include "vmk_common/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vmk_common::json {
namespace {

using namespace std::literals;

TEST(JsonReader, AcceptsExactlyTheStrictGrammar) {
  // Repeated keys are valid here, and so is a raw DEL byte: only control characters below 0x20
  // have to be escaped inside a string.
  const std::vector<std::string> accepted = {"{}",
                                             "[]",
                                             " \t\r\n[ ] \t\r\n",
                                             "0",
                                             "-0",
                                             "\"\"",
                                             "true",
                                             "false",
                                             "null",
                                             "[1,-2,3.5,4e2,5E-1,6.0e+1]",
                                             R"({"a":{"b":[{}]},"a":1})",
                                             "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"]",
                                             "\"\x7F\""};
  for (const auto& text : accepted)
    EXPECT_TRUE(Document::parse(text).has_value()) << text;

  // The string cases cover lone or badly paired surrogates and malformed UTF-8: an overlong form
  // (C0 AF), an encoded surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a
  // cut-off sequence (E2 82). The s suffix keeps the NUL bytes, at which a plain literal would
  // end.
  const std::vector<std::string> rejected = {
      "", " ", "[", "]", "{", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{a:1}", "{'a':1}",
      "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[0x1]", "[tru]", "[True]", "[nul]", "[NaN]",
      "[Infinity]", "[1] [2]", "[1] x", "[] //c", "[/*c*/]", "\xEF\xBB\xBF[]", "\"\t\"", "\"\x01\"", "\"a",
      "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800x\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
      "[\xC3\xA9]", "\f[]", "\v[]",
      // Nothing but whitespace may follow the value: not even a NUL byte.
      "[]\0"s, "{}\0 "s, "[1]\0[2]"s, "\0[]"s};
  // PrintToString escapes control bytes, so a failing text stays readable in the message.
  for (const auto& text : rejected)
    EXPECT_FALSE(Document::parse(text).has_value()) << testing::PrintToString(text);
}

TEST(JsonReader, StringsAreUnescapedAndKeptWhole) {
  // The raw literal hands its backslash escapes to the parser, while the ordinary one after it
  // puts real UTF-8 bytes into the text. Both routes must give the same characters.
  const auto doc = Document::parse(
      R"(["plain text longer than eight bytes", "a\"b\\c\/d\b\f\n\r\t", "\u0000\u00e9\u20ac\ud83d\ude00",)"
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\", \"\"]");
  ASSERT_TRUE(doc);
  std::vector<std::string_view> strings;
  for (Value v : doc->root().children()) {
    ASSERT_EQ(v.type(), Type::String);
    // These views own no characters, so doc must stay alive until the comparison.
    strings.push_back(v.string());
  }
  // The pair d83d, de00 combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is F0 9F 98 80
  // in UTF-8. F4 8F BF BF is U+10FFFF, the highest code point. The sv suffix keeps the leading
  // NUL.
  const std::vector<std::string_view> expected = {"plain text longer than eight bytes", "a\"b\\c/d\b\f\n\r\t",
                                                  "\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv,
                                                  "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""};
  EXPECT_EQ(strings, expected);
}

TEST(JsonReader, NumbersByKindAndRange) {
  const auto doc = Document::parse(
      "[0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,1.5,"
      "-2e3,1e-400,1e400,-1E400," +
      std::string(400, '9') + "]");
  ASSERT_TRUE(doc);
  std::vector<Value> v;
  for (Value e : doc->root().children())
    v.push_back(e);
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0].type(), Type::Uint);
  // The minus sign alone makes this a signed integer, although its value is zero.
  EXPECT_EQ(v[1].type(), Type::Int);
  EXPECT_EQ(v[2].uint_value(), 18446744073709551615u);
  EXPECT_EQ(v[3].int_value(), std::numeric_limits<std::int64_t>::min());
  // Integers beyond 64 bits become doubles; beyond the range of a double they have no value.
  EXPECT_EQ(v[4].type(), Type::Float);
  // The text is 2^64, one past the largest unsigned value, and a double holds it exactly.
  EXPECT_EQ(v[4].float_value(), 18446744073709551616.0);
  EXPECT_EQ(v[5].type(), Type::Float);
  EXPECT_EQ(v[6].float_value(), 1.5);
  EXPECT_EQ(v[7].float_value(), -2000.0);
  EXPECT_EQ(v[8].type(), Type::Float);
  // Underflow is no error: 1e-400 is too small for a double and becomes zero, unlike the three
  // overflowing texts after it.
  EXPECT_EQ(v[8].float_value(), 0.0);
  for (std::size_t i : {9u, 10u, 11u})
    EXPECT_EQ(v[i].type(), Type::HugeNumber) << i;
  // The question covers the whole subtree, so the root answers for its elements, while a single
  // element answers for itself.
  EXPECT_TRUE(doc->root().has_huge_number());
  EXPECT_FALSE(v[8].has_huge_number());

  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  // get_integer refuses a value that the target type cannot hold: 2^64-1 in 32 bits, a negative
  // number in an unsigned byte, a fraction, and a number without a value.
  EXPECT_FALSE(v[2].get_integer(i32));
  EXPECT_FALSE(v[3].get_integer(u8));
  EXPECT_FALSE(v[6].get_integer(i32));
  EXPECT_FALSE(v[9].get_integer(i32));
  // Negative zero still fits an unsigned type, because the value counts and not the kind.
  EXPECT_TRUE(v[1].get_integer(u8));
  EXPECT_EQ(u8, 0);
}

TEST(JsonReader, KeepsEveryMemberInTextOrderAndTheShape) {
  const auto doc = Document::parse(R"({"b":1,"a":[[],{"x":null}],"b":true})");
  ASSERT_TRUE(doc);
  const Value root = doc->root();
  // Direct members only, with the repeated "b" counted twice.
  EXPECT_EQ(root.size(), 3u);
  // The longest chain is the outer object, the array and the inner object; the null adds no level.
  EXPECT_EQ(root.subtree_depth(), 3u);
  std::vector<std::string_view> keys;
  for (Value m : root.children())
    keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b"}));
  const Value a = root.first_child().next_sibling();
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.first_child().next_sibling().first_child().key(), "x");
  EXPECT_TRUE(a.next_sibling().boolean());
}

TEST(JsonReader, UniqueMembersFindsNamedMembersOnce) {
  // The order here fixes the order of the result: index 0 is the id and index 1 the name, wherever
  // they stand in the text.
  constexpr std::array<std::string_view, 2> names = {"id", "name"};
  // The first entry repeats "x" and holds a number without a value. Neither matters, since only
  // the named members have to be unique.
  const auto doc = Document::parse(R"([{"x":[1e400],"name":"n","id":7,"x":2},{"id":1},{"id":1,"id":2},[]])");
  ASSERT_TRUE(doc);
  Value entry = doc->root().first_child();
  const auto full = unique_members(entry, names);
  ASSERT_TRUE(full);
  std::int64_t id = 0;
  EXPECT_TRUE((*full)[0].get_integer(id));
  EXPECT_EQ(id, 7);
  EXPECT_EQ((*full)[1].string(), "n");

  entry = entry.next_sibling();
  const auto partial = unique_members(entry, names);
  ASSERT_TRUE(partial);
  EXPECT_TRUE((*partial)[0].present());
  // A missing member is not a failure; the caller has to ask present() before using it.
  EXPECT_FALSE((*partial)[1].present());

  entry = entry.next_sibling();
  EXPECT_FALSE(unique_members(entry, names)) << "a named member given twice";
  EXPECT_FALSE(unique_members(entry.next_sibling(), names)) << "not an object";
}

TEST(JsonReader, DeepNestingNeitherRecursesNorLimits) {
  // A parser that recursed would need a stack frame for each of the 200000 levels.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto doc = Document::parse(deep);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().subtree_depth(), 200000u);
  // Without its first bracket the text has one closing bracket too many at the end.
  EXPECT_FALSE(Document::parse(deep.substr(1)));
}

// A piece ending in a comma leaves a trailing one, so callers add a last element: three times "0,"
// and then "0]".
std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

// Texts of about 1 MiB in the shapes that cost the most nodes per byte, and one long string.
std::vector<std::string> dense_texts() {
  // Each count below is n divided by the length of its piece, such as 5 for an empty key with a
  // zero and a comma, so every text comes out near n bytes.
  constexpr std::size_t n = std::size_t{1} << 20;
  return {"[" + repeat("0,", n / 2) + "0]",           std::string(n / 2, '[') + std::string(n / 2, ']'),
          "[" + repeat("[],", n / 3) + "[]]",         "{" + repeat(R"("":0,)", n / 5) + R"("":0})",
          "[" + repeat(R"({"":[]},)", n / 8) + "{}]", "\"" + std::string(n, 'x') + "\""};
}

TEST(JsonReader, StorageIsABoundedMultipleOfTheText) {
  // At most one 16-byte node per two bytes of text, and one byte of strings per byte.
  for (const std::string& text : dense_texts()) {
    const auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 16);
    // Sixteen bytes per two of text make 8, and the strings add 1, hence 9. The list of zeros has
    // 524290 values in 1048579 bytes, so its nodes take about 8.4 million bytes of the 9.4 million
    // allowed.
    EXPECT_LE(doc->storage_bytes(), 9 * text.size() + 64) << text.substr(0, 16);
  }
}

TEST(JsonReader, ADepthLimitCountsEveryContainer) {
  struct Case {
    std::string text;
    std::uint32_t limit;
    bool accepted;
  };
  // The limit is inclusive and counts containers open at the same time: closed siblings give their
  // level back, and a scalar needs none, so "1" passes at limit 0 while "[]" does not.
  const Case cases[] = {
      {std::string(127, '[') + std::string(127, ']'), 127, true},
      {std::string(128, '[') + std::string(128, ']'), 127, false},
      {repeat(R"({"a":)", 3) + "1}}}", 3, true},
      {repeat(R"({"a":)", 3) + "[]}}}", 3, false},
      {"[[],[[]],[]]", 3, true},
      {"[[],[[[]]],[]]", 3, false},
      {"1", 0, true},
      {"[]", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Document::parse(c.text, c.limit).has_value(), c.accepted) << c.text << " limit " << c.limit;
  }
}

TEST(JsonCursor, SkipTakesExactlyTheGrammarOfTheDocument) {
  const std::vector<std::string> texts = {"{}",
                                          "[]",
                                          " [ ] ",
                                          "0",
                                          "-0",
                                          "\"\"",
                                          "true",
                                          "null",
                                          "[1,-2.5e3]",
                                          R"({"a":{"b":[{}]},"a":1})",
                                          "[\"\\ud83d\\ude00\"]",
                                          "1e400",
                                          "[1,]",
                                          "[,1]",
                                          "{\"a\"}",
                                          "[01]",
                                          "[1.]",
                                          "[tru]",
                                          "[1] [2]",
                                          "\"\\ud800\"",
                                          "\"\xFF\"",
                                          "[\xC3\xA9]",
                                          "[",
                                          "{\"a\":",
                                          "]",
                                          "",
                                          "\"\t\""};
  for (const std::string& text : texts) {
    Cursor c(text, 1);
    // The expected result comes from Document::parse itself, so the two parsers cannot drift apart
    // unnoticed. finish() is needed for texts like "[1] [2]", where skipping the first value
    // succeeds.
    EXPECT_EQ(c.skip() && c.finish(), Document::parse(text).has_value()) << text;
  }
  // Skipped containers do not count towards the cursor's limit, however deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Cursor c(deep, 1);
  EXPECT_TRUE(c.skip() && c.finish());
}

TEST(JsonCursor, ReadsWhatTheCallerAsksForAndCountsTheContainersItOpens) {
  const std::string text = R"( {"a\u0062":[7,"x\ny",true,null,1.5],"z":{}} )";
  Cursor c(text, 2);
  std::string_view key;
  ASSERT_TRUE(c.begin_object() && c.member(key));
  EXPECT_EQ(key, "ab");
  ASSERT_TRUE(c.begin_array() && c.element());
  EXPECT_EQ(c.depth(), 2u);
  std::uint8_t u8 = 0;
  EXPECT_TRUE(c.integer(u8));
  EXPECT_EQ(u8, 7);
  ASSERT_TRUE(c.element());
  // The failed read must not consume the string, because the same element is read as a string just
  // below.
  EXPECT_FALSE(c.integer(u8)) << "a string is not an integer";
  EXPECT_TRUE(c.ok()) << "asking for the wrong type is not malformed text";
  std::string s;
  EXPECT_TRUE(c.string(s));
  EXPECT_EQ(s, "x\ny");
  bool b = false;
  ASSERT_TRUE(c.element() && c.boolean(b) && b);
  ASSERT_TRUE(c.element() && c.null());
  Number n;
  ASSERT_TRUE(c.element() && c.number(n));
  EXPECT_EQ(n.type, Type::Float);
  // False here means the end of the array. A syntax error gives false too, so a caller has to
  // check ok() to tell them apart.
  EXPECT_FALSE(c.element());
  EXPECT_TRUE(c.ok());
  // The element() call that found the end also closed the array, so the next member of the outer
  // object can be read directly.
  ASSERT_TRUE(c.member(key));
  EXPECT_EQ(key, "z");
  // A third level is one past the limit.
  const std::string third = R"({"a":{"b":{}}})";
  Cursor d(third, 2);
  ASSERT_TRUE(d.begin_object() && d.member(key) && d.begin_object() && d.member(key));
  // Unlike a wrong type, going past the limit puts the cursor itself into the failed state.
  EXPECT_FALSE(d.begin_object());
  EXPECT_FALSE(d.ok());
}

TEST(JsonCursor, CaptureAsKeptChecksDepthAndNumbers) {
  struct Case {
    std::string text;
    std::uint32_t limit;
    bool as_kept;
    bool accepted;
  };
  // Without as_kept the capture checks the grammar alone: four levels pass a limit of 3 and 1e400
  // passes, but "[1,]" does not. With it, both the depth limit and the range of a double apply,
  // and 1e308 still fits.
  const Case cases[] = {
      {"[[[]]]", 3, true, true},       {"[[[[]]]]", 3, true, false}, {"[[[[]]]]", 3, false, true},
      {"[1e400]", 9, false, true},     {"[1e400]", 9, true, false},  {R"({"a":-1E999})", 9, true, false},
      {"[1e308,-0.5]", 9, true, true}, {"[1,]", 9, false, false},
  };
  for (const Case& c : cases) {
    Cursor cursor(c.text, c.limit);
    std::string_view captured;
    const bool ok = cursor.capture(captured, c.as_kept) && cursor.finish();
    EXPECT_EQ(ok, c.accepted) << c.text;
    if (ok) {
      // The captured view spans the whole value, from its first bracket to its last.
      EXPECT_EQ(captured, c.text);
    }
  }
}

}  // namespace
}  // namespace vmk_common::json
