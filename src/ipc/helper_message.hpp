// Messages of the portable-service helper and of the whiteboard, carried by Data::DataPortableService
// and Data::Whiteboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "ipc/message_types.hpp"
#include "privacy_mode_state.hpp"

namespace korvane::ipc {

// The alternatives sit in a base struct so that the derived DataPortableService can list them
// unqualified in its Variant, and other code can reach them as DataPortableService::Ping.
struct DataPortableServiceVariants {
  KORVANE_IPC_UNIT(Ping);
  KORVANE_IPC_UNIT(Pong);
  KORVANE_IPC_VALUE(AuthToken, std::string);
  KORVANE_IPC_VALUE(AuthResult, bool);
  // An empty optional stays distinct from a count of zero.
  KORVANE_IPC_VALUE(ConnCount, std::optional<std::uint64_t>);
  // Six values told apart only by position, so writer and reader must agree on the order; swapping
  // the two trailing bools would still compile.
  KORVANE_IPC_VALUE(Mouse, std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool>);
  KORVANE_IPC_VALUE(Pointer, std::pair<Bytes, std::int32_t>);
  KORVANE_IPC_VALUE(Key, Bytes);
  KORVANE_IPC_UNIT(RequestStart);
  KORVANE_IPC_UNIT(WillClose);
  KORVANE_IPC_VALUE(CmShowElevation, bool);
};

struct DataPortableService : DataPortableServiceVariants {
  using Variant = std::variant<Ping, Pong, AuthToken, AuthResult, ConnCount, Mouse, Pointer, Key,
                               RequestStart, WillClose, CmShowElevation>;
  KORVANE_IPC_UNION_MEMBERS(DataPortableService);
};

// A whiteboard cursor.
struct Cursor {
  // The array form read by Codec<ipc::Cursor>::read takes these fields as x, y, argb, btns, text,
  // with the same types; a field changed here needs the matching change in that tuple and in
  // cursor_fields.
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  bool operator==(const Cursor&) const = default;
};

struct CustomEventVariants {
  // The payload needs the ipc:: qualifier because Cursor alone, inside this struct, names the
  // alternative.
  KORVANE_IPC_VALUE(Cursor, ipc::Cursor);
  KORVANE_IPC_UNIT(Clear);
  KORVANE_IPC_UNIT(Exit);
};

struct CustomEvent : CustomEventVariants {
  using Variant = std::variant<Cursor, Clear, Exit>;
  KORVANE_IPC_UNION_MEMBERS(CustomEvent);
};

void data_portable_service_to_json(vmk_common::json::Writer& w, const DataPortableService& value);
void custom_event_to_json(vmk_common::json::Writer& w, const CustomEvent& value);
void privacy_mode_state_to_json(vmk_common::json::Writer& w, PrivacyModeState value);

bool data_portable_service_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataPortableService& out);
bool custom_event_from_json(vmk_common::json::Cursor& c, ReadContext ctx, CustomEvent& out);
bool privacy_mode_state_from_json(vmk_common::json::Cursor& c, ReadContext ctx, PrivacyModeState& out);

}  // namespace korvane::ipc
