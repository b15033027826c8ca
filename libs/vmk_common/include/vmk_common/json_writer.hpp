// Compact JSON output in one pass into one growing buffer: no whitespace, strings escaped with the
// minimal set of escapes, single-precision numbers in their shortest round-trip form.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vmk_common::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }

  template <std::integral I>
  void integer(I value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }

  // Text as a JSON string. Text that is not valid UTF-8 is written with U+FFFD in place of each bad
  // sequence, so the output is always JSON a reader accepts.
  void string(std::string_view text);
  // `"name":` for a member whose name is a plain ASCII identifier.
  void key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  // A non-finite value is written as null.
  void float32(float value);
  // A byte string as an array of numbers 0 to 255.
  void bytes(std::span<const std::uint8_t> data);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void escaped(std::string_view text);

  std::string out_;
};

// The text a Writer produces for a finite single-precision value.
std::string format_float32(float value);

}  // namespace vmk_common::json
