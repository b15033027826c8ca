/*
 * Turns a Data message into JSON text and back. The field tables pair JSON member names with
 * struct members, and the two codecs below them handle types that need their own form. Writing
 * goes from data_to_json through TaggedCodec into a Writer. Reading runs a Cursor over the payload
 * and gives a message only if the whole decode succeeds. The tables and codecs are explicit
 * specializations, so they must stay above the functions that use TaggedCodec.
 */
#include "ipc/data.hpp"

#include "ipc/json_codec.hpp"

namespace korvane::ipc {

// A moved-from Data still holds the same alternative with its contents moved out, so its index and
// kind name stay as they were.
Data::Data(const Data& other) = default;
Data::Data(Data&& other) noexcept = default;
Data& Data::operator=(const Data& other) = default;
Data& Data::operator=(Data&& other) noexcept = default;
Data::~Data() = default;
namespace detail {

// The strings are the wire names. Renaming a C++ member leaves the JSON as it was, while changing
// a string breaks exchange with a peer that uses the old one. A new member travels only once it is
// listed here too.
template <>
inline constexpr auto fields_of<Data::Login> = std::tuple{
    field("id", &Data::Login::id),
    field("is_file_transfer", &Data::Login::is_file_transfer),
    field("is_view_camera", &Data::Login::is_view_camera),
    field("is_terminal", &Data::Login::is_terminal),
    field("peer_id", &Data::Login::peer_id),
    field("name", &Data::Login::name),
    field("avatar", &Data::Login::avatar),
    field("authorized", &Data::Login::authorized),
    field("port_forward", &Data::Login::port_forward),
    field("keyboard", &Data::Login::keyboard),
    field("clipboard", &Data::Login::clipboard),
    field("audio", &Data::Login::audio),
    field("file", &Data::Login::file),
    field("file_transfer_enabled", &Data::Login::file_transfer_enabled),
    field("restart", &Data::Login::restart),
    field("recording", &Data::Login::recording),
    field("block_input", &Data::Login::block_input),
    field("privacy_mode", &Data::Login::privacy_mode),
    field("from_switch", &Data::Login::from_switch),
};

template <>
inline constexpr auto fields_of<Data::ChatMessage> = std::tuple{field("text", &Data::ChatMessage::text)};

template <>
inline constexpr auto fields_of<Data::SwitchPermission> = std::tuple{
    field("name", &Data::SwitchPermission::name),
    field("enabled", &Data::SwitchPermission::enabled),
};

template <>
inline constexpr auto fields_of<Data::ReadJobInitResult> = std::tuple{
    field("id", &Data::ReadJobInitResult::id),
    field("file_num", &Data::ReadJobInitResult::file_num),
    field("include_hidden", &Data::ReadJobInitResult::include_hidden),
    field("conn_id", &Data::ReadJobInitResult::conn_id),
    field("result", &Data::ReadJobInitResult::result),
};

// `data` is not part of the JSON form: never written, and a "data" member is skipped as unknown.
template <>
inline constexpr auto fields_of<Data::FileBlockFromCM> = std::tuple{
    field("id", &Data::FileBlockFromCM::id),
    field("file_num", &Data::FileBlockFromCM::file_num),
    field("compressed", &Data::FileBlockFromCM::compressed),
    field("conn_id", &Data::FileBlockFromCM::conn_id),
};

template <>
inline constexpr auto fields_of<Data::FileReadDone> = std::tuple{
    field("id", &Data::FileReadDone::id),
    field("file_num", &Data::FileReadDone::file_num),
    field("conn_id", &Data::FileReadDone::conn_id),
};

template <>
inline constexpr auto fields_of<Data::FileReadError> = std::tuple{
    field("id", &Data::FileReadError::id),
    field("file_num", &Data::FileReadError::file_num),
    field("err", &Data::FileReadError::err),
    field("conn_id", &Data::FileReadError::conn_id),
};

// last_modified and file_size have the same type, so a name paired with the wrong pointer would
// still compile and swap the two values on the wire.
template <>
inline constexpr auto fields_of<Data::FileDigestFromCM> = std::tuple{
    field("id", &Data::FileDigestFromCM::id),
    field("file_num", &Data::FileDigestFromCM::file_num),
    field("last_modified", &Data::FileDigestFromCM::last_modified),
    field("file_size", &Data::FileDigestFromCM::file_size),
    field("is_resume", &Data::FileDigestFromCM::is_resume),
    field("conn_id", &Data::FileDigestFromCM::conn_id),
};

template <>
inline constexpr auto fields_of<Data::AllFilesResult> = std::tuple{
    field("id", &Data::AllFilesResult::id),
    field("conn_id", &Data::AllFilesResult::conn_id),
    field("path", &Data::AllFilesResult::path),
    field("result", &Data::AllFilesResult::result),
};

// Indexed by the enumerator's value, so the order must follow the enum: Check is 0, Consume is 1.
constexpr std::array<std::string_view, 2> switch_sides_uuid_action_names = {"Check", "Consume"};

template <>
struct Codec<SwitchSidesUuidAction> {
  static void write(Writer& w, SwitchSidesUuidAction a) {
    // The index is not range-checked: the value must be one of the declared enumerators.
    w.string(switch_sides_uuid_action_names[static_cast<std::size_t>(a)]);
  }
  static bool read(Cursor& c, Ctx ctx, SwitchSidesUuidAction& out) {
    // The position of the matched name becomes the enumerator: "Consume" is found at 1 and gives
    // SwitchSidesUuidAction::Consume. Without a match, out keeps its old value.
    const auto index = read_bare_name(c, ctx, switch_sides_uuid_action_names);
    if (!index) return false;
    out = static_cast<SwitchSidesUuidAction>(*index);
    return true;
  }
};

// The trusted devices to remove: a list of buffers, each an array of bytes or a string.
template <>
struct AltCodec<Data::RemoveTrustedDevices> {
  static constexpr bool may_omit = false;
  static void write(Writer& w, const Data::RemoveTrustedDevices& a) {
    Codec<std::vector<Bytes>>::write(w, a.value);
  }
  static bool read(Cursor& c, Ctx ctx, Data::RemoveTrustedDevices& a) {
    ArrayText array;
    // The array is captured first so that its element count is known for the reserve; a second
    // cursor then walks the elements.
    if (!capture_array(c, array)) return false;
    a.value.clear();
    a.value.reserve(array.size);
    Cursor items = array.elements_at();
    while (items.element()) {
      // Each buffer is decoded straight into its new slot. A failure leaves the earlier ones in
      // a.value, so the caller must discard the object, as data_from_json does.
      if (!read_buffer(items, ctx, a.value.emplace_back())) return false;
    }
    // The loop also stops when the cursor fails, so the end of the loop alone does not prove that
    // the list was complete.
    return items.ok();
  }
};

}  // namespace detail

std::string_view Data::kind_name() const {
  // names runs parallel to the variant's order: a Login has index 0 and takes names[0]. The
  // variant must hold a value, since a valueless one has no usable index.
  return detail::TaggedCodec<Data>::names[value.index()];
}

std::string data_to_json(const Data& data) {
  vmk_common::json::Writer w;
  detail::TaggedCodec<Data>::write(w, data);
  return w.take();
}

std::optional<Data> data_from_json(std::string_view payload) {
  // The reader rejects text that is not UTF-8: it validates every string (overlong forms, surrogates
  // and code points beyond U+10FFFF included) and admits no other byte above 0x7F. The message is
  // built straight from the text, strings written once into their place in it; what it skips is
  // only checked, and decoding stops at the first container nested past the limit.
  vmk_common::json::Cursor cursor(payload, detail::max_depth);
  Data data;
  // Both the read and finish() must succeed. On failure the partly filled message is dropped here,
  // so no caller sees it.
  if (!detail::TaggedCodec<Data>::read(cursor, {}, data) || !cursor.finish()) return std::nullopt;
  return data;
}

std::optional<Data> data_from_json(std::span<const std::uint8_t> payload) {
  // Views the same bytes without copying them; char may alias any object, which makes the cast
  // valid.
  return data_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace korvane::ipc
