/*
 * Pins down the basic helpers: base64, UTF-8 checking and repair, line splitting, secret byte
 * buffers and log filtering. The text helpers are tested with tables of inputs and exact results,
 * with most rows aimed at an edge case. The log tests work on process-wide state: install puts
 * sinks and a filter in place and uninstall removes them. The first log test therefore needs to
 * start with no log installed and must leave it that way.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vmk_common/base64.hpp"
#include "vmk_common/lines.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/secret.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  // These two bytes give the six-bit values 62, 63 and 60, so both special characters of the
  // standard alphabet appear.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
}

// A byte string has only one accepted spelling. "Zh==" would yield the same byte as "Zg==", but
// its last four bits are not zero, so it is refused. Empty text is a success with no bytes, not a
// failure.
TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/8=", "\xfb\xff"},
      {"Zg", std::nullopt},        // missing padding
      {"Zg=", std::nullopt},       // short padding
      {"Zg===", std::nullopt},     // padding too long
      {"Zh==", std::nullopt},      // unused trailing bits set
      {"Zm9v\n", std::nullopt},    // whitespace
      {" Zm9v", std::nullopt},     // leading whitespace
      {"Zm 9v", std::nullopt},     // inner whitespace
      {"Zg==Zg==", std::nullopt},  // text after the padding
      {"Zg==x", std::nullopt},     // text after the padding
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"Zm9", std::nullopt},       // truncated group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    }
  }
}

// A sequence that starts correctly but is cut short becomes one replacement character. If the
// second byte is already impossible, the bytes are replaced one by one: the surrogate gives three
// and the value above the limit gives four.
TEST(Utf8, ValidityLossyAndCount) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      {"\xe2\x82"
       "A",
       false,
       "\xef\xbf\xbd"
       "A"},                                                            // truncated sequence: one replacement
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"end\xf0\x9f\x98", false, "end\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
  // Seven bytes holding characters of one, two and four bytes count as three.
  EXPECT_EQ(utf8_char_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

// A line feed ends a line and does not start a new one, so "a\n" is one line, while the two feeds
// after "b" give "b" and an empty line.
TEST(Lines, SplitAtLineFeedsDroppingACarriageReturnBeforeThem) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    V lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      {"\r\n", {""}},
      {"a\r\r\nb", {"a\r", "b"}},  // one carriage return per line break
      {"a\rb\n", {"a\rb"}},        // not before a line feed: part of the line
      {"a\r", {"a\r"}},
  };
  for (const auto& c : cases) {
    const auto lines = split_lines(c.text);
    // The lines are views, so they are compared while the text they were split from is still
    // there.
    EXPECT_EQ(std::vector<std::string_view>(lines.begin(), lines.end()), c.lines)
        << testing::PrintToString(std::string(c.text));
  }
}

TEST(SecretBytes, CopiesMovesAndCompares) {
  const std::uint8_t raw[] = {1, 2, 3};
  SecretBytes a{std::span(raw)};
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  SecretBytes c = std::move(b);
  // A moved-from buffer has to be empty, so that the secret does not stay behind in the source.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c, a);
  c.clear();
  EXPECT_TRUE(c.empty());
  // Since c came from a copy of a, this also shows that clearing it left the bytes of a alone.
  EXPECT_NE(c, a);
  c = a;
  EXPECT_EQ(c.size(), 3u);
}

std::vector<std::string> messages_of(log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    out.push_back(r.message);
  return out;
}

TEST(Log, DropsRecordsBeforeStartAndFiltersByLongestPrefix) {
  // The longest matching prefix alone decides. A warning from webrtc::sctp falls under the webrtc
  // rule and passes, while one from webrtc::ice::agent falls under the stricter ice rule and is
  // dropped.
  const log::Filter filter({{"", log::Level::Debug},
                            {"vmk_common::webrtc", log::Level::Warn},
                            {"vmk_common::webrtc::ice", log::Level::Error}});
  const auto sink = std::make_shared<log::CaptureSink>();
  // Before start a record reaches no output, not even a console fallback, and is not kept for later.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log::enabled(log::Level::Error, "vmk_common::config"));
  EXPECT_EQ(log::max_level(), log::Level::Off);
  VMK_ERROR("vmk_common::config", "before start");
  // Calling emit directly goes past any level check in the macro, so the drop has to happen in
  // emit as well.
  log::emit(log::Level::Error, "vmk_common::config", __FILE__, __LINE__, "emitted before start");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  log::install({sink}, filter);
  VMK_DEBUG("vmk_common::config", "kept {}", 1);
  VMK_TRACE("vmk_common::config", "dropped");
  VMK_INFO("vmk_common::webrtc", "dropped");
  VMK_WARN("vmk_common::webrtc::sctp", "kept {}", 2);
  VMK_WARN("vmk_common::webrtc::ice::agent", "dropped");
  VMK_ERROR("vmk_common::webrtc::ice::agent", "kept {}", 3);
  EXPECT_EQ(messages_of(*sink), (std::vector<std::string>{"kept 1", "kept 2", "kept 3"}));
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "vmk_common::config");
  // The path is expected relative to the source root, so an absolute build path would fail here.
  EXPECT_EQ(records[0].file, "libs/vmk_common/tests/foundation_test.cpp");
  EXPECT_GT(records[0].line, 0);
  // The overall level is that of the most talkative rule, or debug records for other targets would
  // be cut off early.
  EXPECT_EQ(log::max_level(), log::Level::Debug);

  // Stopped again: the same holds.
  log::uninstall();
  VMK_ERROR("vmk_common::config", "after stop");
  // Installing the same sink again would bring out a message that had been held back while logging
  // was stopped.
  log::install({sink}, filter);
  log::uninstall();
  EXPECT_EQ(messages_of(*sink), (std::vector<std::string>{"kept 1", "kept 2", "kept 3"}));
}

TEST(Log, MessagePatternFilters) {
  // Both records pass the level rule, so only the pattern, anchored at the start of the message,
  // separates them.
  log::LogCapture capture(log::Filter({{"", log::Level::Info}}, "^keep"));
  VMK_INFO("t", "keep this");
  VMK_INFO("t", "drop this");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"keep this"});
}

}  // namespace
}  // namespace vmk_common
