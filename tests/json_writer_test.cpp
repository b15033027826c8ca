// The compact writer's string escaping and single-precision formatting, and how single-precision
// values are read.
#include "vmk_common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace vmk_common::json {
namespace {

namespace ipc = korvane::ipc;

// A new writer for each text, so nothing written for one case can show up in the next.
std::string written(std::string_view text) {
  Writer w;
  w.string(text);
  return w.take();
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // A hex escape in C++ takes every hex digit that follows, so "\x01e" would be read as one
  // escape. The literals are therefore split before "b" and "e". The NUL case needs an explicit
  // length because construction from a plain literal stops at the first zero byte. Note that 0x7f
  // and "/" pass through unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\"b\\c\td\x01"
       "e",
       R"("a\"b\\c\td\u0001e")"},
      // Text that is not UTF-8 is written with U+FFFD in place of each bad sequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [text, json] : cases)
    EXPECT_EQ(written(text), json) << json;
}

TEST(JsonWriter, EscapesInsideMessages) {
  EXPECT_EQ(ipc::data_to_json(ipc::Data::ChatMessage{.text = "q\"b\\t\t\x01\xC3\xA9/"}),
            "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"q\\\"b\\\\t\\t\\u0001\xC3\xA9/\"}}");
  EXPECT_EQ(ipc::data_to_json(ipc::Data::Options{{{{"k\n", "v\""}}}}),
            R"({"t":"Options","c":{"k\n":"v\""}})");
  // Written text reads back as the same text.
  const ipc::Data chat = ipc::Data::ChatMessage{.text = std::string("\0\x1f\"\\\x7f", 5)};
  // The comparison is between values, not JSON texts. The explicit length of 5 keeps the leading
  // NUL, so a reader that stopped at a zero byte would fail here.
  EXPECT_TRUE(ipc::data_from_json(ipc::data_to_json(chat)) == chat);
}

TEST(JsonWriter, Float32Formatting) {
  // The rows pin the switch between plain and exponent form: 1e12 and 1e-6 are still plain, 1e13
  // and 1e-7 are not. Digits are the fewest that identify the float. 123456789 is stored as
  // 123456792, for which 12345679 is enough, and the last place is filled with a zero.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-2.0f, "-2.0"},
      {1.5f, "1.5"},
      {100.0f, "100.0"},
      {12.34f, "12.34"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {0.001234f, "0.001234"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {-1.5e-7f, "-1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {1e20f, "1e20"},
      {16777216.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {FLT_MAX, "3.4028235e38"},
      {FLT_MIN, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_float32(value), text) << text;
    Writer w;
    w.float32(value);
    EXPECT_EQ(w.str(), text);
  }
  // JSON has no token for infinity or NaN, so the writer puts null in their place.
  for (float nonfinite : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
    Writer w;
    w.float32(nonfinite);
    EXPECT_EQ(w.str(), "null");
  }
}

TEST(JsonWriter, Float32FormattingRoundTrips) {
  // The fixed seed repeats the same sequence on each run. Drawing bit patterns instead of values
  // reaches very small and very large exponents as often as ordinary ones.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t b = bits(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // A NaN never compares equal to itself, so it could not pass the equality check below.
    if (!std::isfinite(f)) continue;
    const std::string text = format_float32(f);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
}

// The x coordinate of a cursor read from `number`, or none when the message is rejected.
std::optional<float> read_x(const std::string& number) {
  // The token is spliced in unquoted, which lets callers pass malformed types as well as numbers.
  const auto d = ipc::data_from_json(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":)" + number +
                                     R"(,"y":0,"argb":0,"btns":0,"text":""}}]})");
  if (!d) return std::nullopt;
  const auto& wb = std::get<ipc::Data::Whiteboard>(d->value);
  return std::get<ipc::CustomEvent::Cursor>(wb.value.second.value).value.x;
}

TEST(JsonWriter, Float32Reading) {
  const float inf = std::numeric_limits<float>::infinity();
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  // The next two rows are the largest unsigned 64-bit integer and the first that no longer fits;
  // both must give 2^64.
  const std::vector<std::pair<std::string, float>> cases = {
      {"3", 3.0f},
      {"-3", -3.0f},
      {"0.1", 0.1f},
      {"1.5e-7", 1.5e-7f},
      {"16777217", 16777216.0f},  // nearest single-precision value
      {"18446744073709551615", 18446744073709551616.0f},
      {"18446744073709551616", 18446744073709551616.0f},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1" + std::string(40, '0'), inf},
      {"3.4028235e38", FLT_MAX},
      // Just below half a unit above the largest value, and exactly there.
      {"3.4028235677973362e38", FLT_MAX},
      {"3.4028235677973366e38", inf},
      {"1e-50", 0.0f},
  };
  for (const auto& [number, value] : cases) {
    const auto x = read_x(number);
    ASSERT_TRUE(x.has_value()) << number;
    EXPECT_EQ(*x, value) << number;
  }
  // A null is rejected, so a non-finite value that was written as null does not read back.
  for (const char* bad : {"null", "\"1\"", "true", "[1]"})
    EXPECT_FALSE(read_x(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vmk_common::json
