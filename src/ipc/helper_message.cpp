#include "ipc/helper_message.hpp"

#include "ipc/json_codec.hpp"

namespace korvane::ipc {
namespace detail {

constexpr auto cursor_fields = std::tuple{
    field("x", &Cursor::x),       field("y", &Cursor::y),       field("argb", &Cursor::argb),
    field("btns", &Cursor::btns), field("text", &Cursor::text),
};

// The record object starts with the record's name under "t"; readers skip that member like any
// other unknown one.
void Codec<Cursor>::write(Writer& w, const Cursor& c) {
  w.raw("{\"t\":\"Cursor\",");
  write_fields(w, c, cursor_fields);
  w.raw('}');
}

// An object with every field exactly once, or an array of exactly the five field values.
bool Codec<Cursor>::read(Value v, Ctx ctx, Cursor& out) {
  if (v.type() == Type::Array) {
    auto fields = std::tie(out.x, out.y, out.argb, out.btns, out.text);
    return Codec<std::tuple<float, float, std::uint32_t, std::int32_t, std::string>>::read(v, ctx, fields);
  }
  return read_record(v, ctx, out, cursor_fields);
}

}  // namespace detail

using detail::TaggedCodec;

void data_portable_service_to_json(vmk_common::json::Writer& w, const DataPortableService& value) {
  TaggedCodec<DataPortableService>::write(w, value);
}
void custom_event_to_json(vmk_common::json::Writer& w, const CustomEvent& value) {
  TaggedCodec<CustomEvent>::write(w, value);
}
bool data_portable_service_from_json(vmk_common::json::Value v, ReadContext ctx, DataPortableService& out) {
  return TaggedCodec<DataPortableService>::read(v, ctx, out);
}
bool custom_event_from_json(vmk_common::json::Value v, ReadContext ctx, CustomEvent& out) {
  return TaggedCodec<CustomEvent>::read(v, ctx, out);
}

// Adjacently tagged without payloads: {"t":"OffByPeer"}.
void privacy_mode_state_to_json(vmk_common::json::Writer& w, PrivacyModeState value) {
  w.raw("{\"t\":\"");
  w.raw(privacy_mode_state_names[static_cast<std::size_t>(value)]);
  w.raw("\"}");
}

bool privacy_mode_state_from_json(vmk_common::json::Value v, ReadContext ctx, PrivacyModeState& out) {
  detail::TaggedParts parts;
  if (!detail::split_tagged(v, ctx, privacy_mode_state_names, parts)) return false;
  if (parts.has_content && !parts.content.is_null()) return false;
  out = static_cast<PrivacyModeState>(parts.index);
  return true;
}

}  // namespace korvane::ipc
