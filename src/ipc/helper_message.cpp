#include "ipc/helper_message.hpp"

#include "ipc/json_codec.hpp"

namespace korvane::ipc {
namespace detail {

constexpr auto cursor_fields = std::tuple{
    field("x", &ipc::Cursor::x),       field("y", &ipc::Cursor::y),       field("argb", &ipc::Cursor::argb),
    field("btns", &ipc::Cursor::btns), field("text", &ipc::Cursor::text),
};

// The record object starts with the record's name under "t"; readers skip that member like any
// other unknown one.
void Codec<ipc::Cursor>::write(Writer& w, const ipc::Cursor& c) {
  w.raw("{\"t\":\"Cursor\",");
  write_fields(w, c, cursor_fields);
  w.raw('}');
}

// An object with every field exactly once, or an array of exactly the five field values.
bool Codec<ipc::Cursor>::read(Cursor& c, Ctx ctx, ipc::Cursor& out) {
  if (c.peek() == Type::Array) {
    auto fields = std::tie(out.x, out.y, out.argb, out.btns, out.text);
    return Codec<std::tuple<float, float, std::uint32_t, std::int32_t, std::string>>::read(c, ctx, fields);
  }
  return read_record(c, ctx, out, cursor_fields);
}

}  // namespace detail

using detail::TaggedCodec;

void data_portable_service_to_json(vmk_common::json::Writer& w, const DataPortableService& value) {
  TaggedCodec<DataPortableService>::write(w, value);
}
void custom_event_to_json(vmk_common::json::Writer& w, const CustomEvent& value) {
  TaggedCodec<CustomEvent>::write(w, value);
}
bool data_portable_service_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataPortableService& out) {
  return TaggedCodec<DataPortableService>::read(c, ctx, out);
}
bool custom_event_from_json(vmk_common::json::Cursor& c, ReadContext ctx, CustomEvent& out) {
  return TaggedCodec<CustomEvent>::read(c, ctx, out);
}

// Adjacently tagged without payloads: {"t":"OffByPeer"}.
void privacy_mode_state_to_json(vmk_common::json::Writer& w, PrivacyModeState value) {
  w.raw("{\"t\":\"");
  w.raw(privacy_mode_state_names[static_cast<std::size_t>(value)]);
  w.raw("\"}");
}

bool privacy_mode_state_from_json(vmk_common::json::Cursor& c, ReadContext ctx, PrivacyModeState& out) {
  // No variant has a payload: a "c", if given, is null.
  const auto read = [](void* target, std::size_t index, vmk_common::json::Cursor* content, ReadContext) {
    if (content && !content->null()) return false;
    *static_cast<PrivacyModeState*>(target) = static_cast<PrivacyModeState>(index);
    return true;
  };
  return detail::read_tagged(c, ctx, privacy_mode_state_names, read, &out);
}

}  // namespace korvane::ipc
