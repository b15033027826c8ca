#include <gtest/gtest.h>

#include "vmk_common/version_number.hpp"

namespace vmk_common {
namespace {

TEST(VersionNumber, Table) {
  struct Case {
    const char* text;
    std::int64_t number;
  } cases[] = {
      {"1.5.0", 1'005'000},
      {"1.4.6", 1'004'060},
      {"1.4.6-2", 1'004'062},
      {"1.5", 1'050},
      {"2.0", 2'000},
      {"1.x.3", 1'000'030},
      {"1..3", 1'000'030},
      {"", 0},
      {"-5", 5},
      {"1.2.3.4", 1'002'003'040},
      {"+1.5.0", 1'005'000},
      {" 1.5.0", 5'000},  // a blank makes the piece unparseable
      {"1.5.0-beta", 1'005'000},
      {"1.5.0-", 1'005'000},
      {"1.5.0-2-7", 1'005'002},     // pieces after the suffix are ignored
      {"18446744073709551616", 0},  // out of range counts as 0
      // Wraps around as 64-bit two's complement.
      {"9223372036854775807", -10},
      {"9223372036854775807.7", -930},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(get_version_number(c.text), c.number);
  }
  EXPECT_LT(get_version_number("2.0"), get_version_number("1.5.0"));
}

}  // namespace
}  // namespace vmk_common
