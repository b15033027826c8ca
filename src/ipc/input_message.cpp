/*
 * Converts keyboard, mouse and control messages to JSON and back. The four message unions pass
 * through TaggedCodec in both directions, while keys and mouse buttons have hand-written forms. A
 * Layout key travels as a one-character UTF-8 string, built by append_utf8 and taken apart by
 * single_char. Fixed keys and buttons are found by their position in a name table, so table order
 * and enum order must stay the same.
 */
#include "ipc/input_message.hpp"

#include <span>

#include "ipc/json_codec.hpp"

namespace korvane::ipc {
namespace detail {

// Must be declared before anything instantiates fields_of for Resolution. The strings are the JSON
// names, so renaming a C++ member leaves the format alone, while editing a string changes it.
template <>
inline constexpr auto fields_of<DataControl::Resolution> = std::tuple{
    field("minx", &DataControl::Resolution::minx),
    field("maxx", &DataControl::Resolution::maxx),
    field("miny", &DataControl::Resolution::miny),
    field("maxy", &DataControl::Resolution::maxy),
};

namespace {

// The one character of a `Layout` key: exactly one Unicode scalar value.
bool single_char(std::string_view s, char32_t& out) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The lead byte gives the expected length, and the size check then refuses any further
  // character. For "é" (C3 A9) the length is 2, C3 & 1F gives 3, and (3 << 6) | 29 gives U+00E9.
  // An "e" followed by a combining accent is refused: the length is 1 but the string has 3 bytes.
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return false;
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b0 & lead_mask[len];
  for (std::size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  out = c;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing these values first keeps the four-byte branch at or below 10FFFF, so its lead byte
  // is at most F4.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // not a scalar value
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC comes here: 20AC >> 12 is 2, giving E2, and the two lower six-bit groups give 82 and
    // AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Limits lookups to the first fixed_key_count names, so that an index found here can be cast
// straight to FixedKey.
constexpr std::span<const std::string_view> fixed_key_names{input_key_names.data(), fixed_key_count};

}  // namespace
}  // namespace detail

using detail::TaggedCodec;
using detail::Type;

void data_keyboard_to_json(vmk_common::json::Writer& w, const DataKeyboard& value) {
  TaggedCodec<DataKeyboard>::write(w, value);
}
void data_keyboard_response_to_json(vmk_common::json::Writer& w, const DataKeyboardResponse& value) {
  TaggedCodec<DataKeyboardResponse>::write(w, value);
}
void data_mouse_to_json(vmk_common::json::Writer& w, const DataMouse& value) {
  TaggedCodec<DataMouse>::write(w, value);
}
void data_control_to_json(vmk_common::json::Writer& w, const DataControl& value) {
  TaggedCodec<DataControl>::write(w, value);
}

bool data_keyboard_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataKeyboard& out) {
  return TaggedCodec<DataKeyboard>::read(c, ctx, out);
}
bool data_keyboard_response_from_json(vmk_common::json::Cursor& c, ReadContext ctx,
                                      DataKeyboardResponse& out) {
  return TaggedCodec<DataKeyboardResponse>::read(c, ctx, out);
}
bool data_mouse_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataMouse& out) {
  return TaggedCodec<DataMouse>::read(c, ctx, out);
}
bool data_control_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataControl& out) {
  return TaggedCodec<DataControl>::read(c, ctx, out);
}

// A key without a value is its bare name; `Layout` and `Raw` are one-member objects.
void input_key_to_json(vmk_common::json::Writer& w, const InputKey& value) {
  if (const auto* layout = std::get_if<InputKey::Layout>(&value.value)) {
    std::string ch;
    detail::append_utf8(ch, layout->ch);
    w.raw("{\"Layout\":");
    w.string(ch);
    w.raw('}');
  } else if (const auto* raw = std::get_if<InputKey::Raw>(&value.value)) {
    w.raw("{\"Raw\":");
    w.integer(raw->code);
    w.raw('}');
  } else {
    w.string(value.name());
  }
}

bool input_key_from_json(vmk_common::json::Cursor& c, ReadContext ctx, InputKey& out) {
  // Anything but an object must be a bare fixed-key name; Layout and Raw need a value and so are
  // read only from the object form.
  if (c.peek() != Type::Object) {
    const auto index = detail::read_bare_name(c, ctx, detail::fixed_key_names);
    if (!index) return false;
    out = static_cast<FixedKey>(*index);
    return true;
  }
  // One member: a character under "Layout", a code under "Raw", or a fixed key's name.
  std::string_view key;
  // An empty object is refused here, since a key needs one member to name it.
  if (!c.begin_object() || !c.member(key)) return false;
  if (key == "Layout") {
    std::string text;
    char32_t ch = 0;
    if (!c.string(text) || !detail::single_char(text, ch)) return false;
    out = InputKey::Layout{ch};
  } else if (key == "Raw") {
    std::uint16_t code = 0;
    if (!c.integer(code)) return false;
    out = InputKey::Raw{code};
  } else {
    // The reader is wider than the writer: a fixed key is written as a bare name but is also
    // accepted as an object member whose value passes read_unit_value.
    const auto index = detail::find_name(detail::fixed_key_names, key);
    if (!index || !detail::read_unit_value(c, ctx)) return false;
    out = static_cast<FixedKey>(*index);
  }
  // A second member makes the read fail, and ok() catches an error that ended the object early. By
  // now out has been assigned, so callers may use it only when the result is true.
  return !c.member(key) && c.ok();
}

void mouse_button_to_json(vmk_common::json::Writer& w, InputMouseButton value) {
  // The enum value is the table index, so it must be one of the named buttons;
  // mouse_button_from_json reverses the same mapping.
  w.string(input_mouse_button_names[static_cast<std::size_t>(value)]);
}

bool mouse_button_from_json(vmk_common::json::Cursor& c, ReadContext ctx, InputMouseButton& out) {
  const auto index = detail::read_bare_name(c, ctx, input_mouse_button_names);
  if (!index) return false;
  out = static_cast<InputMouseButton>(*index);
  return true;
}

}  // namespace korvane::ipc
