/*
 * Appends JSON strings, byte arrays and floats to the writer's out_ buffer. Strings are checked as
 * UTF-8 first, and invalid text goes through a lossy conversion before it is escaped. Floats
 * become their shortest round-trip decimal text, and non-finite ones become null. Commas are added
 * here only between the elements of a byte array.
 */
#include "vmk_common/json_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "vmk_common/utf8.hpp"

namespace vmk_common::json {

void Writer::string(std::string_view text) {
  if (vmk_common::is_valid_utf8(text)) {
    escaped(text);
  } else {
    escaped(vmk_common::utf8_lossy(text));
  }
}

void Writer::escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
    // characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain characters since the last escape in one go; run then points past the
    // character being escaped.
    out_.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case 0x08:
        out_.append("\\b");
        break;
      case 0x09:
        out_.append("\\t");
        break;
      case 0x0A:
        out_.append("\\n");
        break;
      case 0x0C:
        out_.append("\\f");
        break;
      case 0x0D:
        out_.append("\\r");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
  }
  out_.append(text.substr(run));
  out_.push_back('"');
}

void Writer::bytes(std::span<const std::uint8_t> data) {
  out_.push_back('[');
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out_.push_back(',');
    integer(static_cast<unsigned>(data[i]));
  }
  out_.push_back(']');
}

void Writer::float32(float value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  out_.append(format_float32(value));
}

std::string format_float32(float value) {
  std::string out;
  // The sign bit is tested rather than value < 0, so that negative zero keeps its sign as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  if (value == 0.0f) {
    out.append("0.0");
    return out;
  }
  // The shortest digit string that reads back as this value (the closest one among equally short
  // ones), in scientific form: d[.ddd]e±XX.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // value = digits × 10^e, and kk is the position of the decimal point relative to the digits.
  const int n = static_cast<int>(digits.size());
  // 1.5 gives the digits 15 and exp10 0, so n = 2, e = -1 and kk = 1: one digit stands before the
  // point.
  const int e = exp10 - n + 1;
  const int kk = n + e;

  if (e >= 0 && kk <= 13) {
    out.append(digits);
    out.append(static_cast<std::size_t>(e), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // For 0.001 the only digit is 1 and kk is -2, so two zeros go between the point and the digit.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
  return out;
}

}  // namespace vmk_common::json
