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

  const std::vector<std::string> rejected = {
      "", " ", "[", "]", "{", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{a:1}", "{'a':1}",
      "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[0x1]", "[tru]", "[True]", "[nul]", "[NaN]",
      "[Infinity]", "[1] [2]", "[1] x", "[] //c", "[/*c*/]", "\xEF\xBB\xBF[]", "\"\t\"", "\"\x01\"", "\"a",
      "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800x\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
      "[\xC3\xA9]", "\f[]", "\v[]",
      // Nothing but whitespace may follow the value: not even a NUL byte.
      "[]\0"s, "{}\0 "s, "[1]\0[2]"s, "\0[]"s};
  for (const auto& text : rejected)
    EXPECT_FALSE(Document::parse(text).has_value()) << testing::PrintToString(text);
}

TEST(JsonReader, StringsAreUnescapedAndKeptWhole) {
  const auto doc = Document::parse(
      R"(["plain text longer than eight bytes", "a\"b\\c\/d\b\f\n\r\t", "\u0000\u00e9\u20ac\ud83d\ude00",)"
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\", \"\"]");
  ASSERT_TRUE(doc);
  std::vector<std::string_view> strings;
  for (Value v : doc->root().children()) {
    ASSERT_EQ(v.type(), Type::String);
    strings.push_back(v.string());
  }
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
  EXPECT_EQ(v[1].type(), Type::Int);
  EXPECT_EQ(v[2].uint_value(), 18446744073709551615u);
  EXPECT_EQ(v[3].int_value(), std::numeric_limits<std::int64_t>::min());
  // Integers beyond 64 bits become doubles; beyond the range of a double they have no value.
  EXPECT_EQ(v[4].type(), Type::Float);
  EXPECT_EQ(v[4].float_value(), 18446744073709551616.0);
  EXPECT_EQ(v[5].type(), Type::Float);
  EXPECT_EQ(v[6].float_value(), 1.5);
  EXPECT_EQ(v[7].float_value(), -2000.0);
  EXPECT_EQ(v[8].type(), Type::Float);
  EXPECT_EQ(v[8].float_value(), 0.0);
  for (std::size_t i : {9u, 10u, 11u})
    EXPECT_EQ(v[i].type(), Type::HugeNumber) << i;
  EXPECT_TRUE(doc->root().has_huge_number());
  EXPECT_FALSE(v[8].has_huge_number());

  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  EXPECT_FALSE(v[2].get_integer(i32));
  EXPECT_FALSE(v[3].get_integer(u8));
  EXPECT_FALSE(v[6].get_integer(i32));
  EXPECT_FALSE(v[9].get_integer(i32));
  EXPECT_TRUE(v[1].get_integer(u8));
  EXPECT_EQ(u8, 0);
}

TEST(JsonReader, KeepsEveryMemberInTextOrderAndTheShape) {
  const auto doc = Document::parse(R"({"b":1,"a":[[],{"x":null}],"b":true})");
  ASSERT_TRUE(doc);
  const Value root = doc->root();
  EXPECT_EQ(root.size(), 3u);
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
  constexpr std::array<std::string_view, 2> names = {"id", "name"};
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
  EXPECT_FALSE((*partial)[1].present());

  entry = entry.next_sibling();
  EXPECT_FALSE(unique_members(entry, names)) << "a named member given twice";
  EXPECT_FALSE(unique_members(entry.next_sibling(), names)) << "not an object";
}

TEST(JsonReader, DeepNestingNeitherRecursesNorLimits) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto doc = Document::parse(deep);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().subtree_depth(), 200000u);
  EXPECT_FALSE(Document::parse(deep.substr(1)));
}

}  // namespace
}  // namespace vmk_common::json
