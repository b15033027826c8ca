// Keyboard, mouse and control messages carried by Data::Keyboard, KeyboardResponse, Mouse and Control.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "input_key.hpp"
#include "ipc/message_types.hpp"

namespace korvane::ipc {

// Payload types for requests about keys: Sequence carries text, the others a single InputKey.
struct DataKeyboardVariants {
  KORVANE_IPC_VALUE(Sequence, std::string);
  KORVANE_IPC_VALUE(KeyDown, InputKey);
  KORVANE_IPC_VALUE(KeyUp, InputKey);
  KORVANE_IPC_VALUE(KeyClick, InputKey);
  KORVANE_IPC_VALUE(GetKeyState, InputKey);
};

// The order in Variant sets each alternative's index, and a default-constructed Variant holds the
// first one, Sequence.
struct DataKeyboard : DataKeyboardVariants {
  using Variant = std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState>;
  KORVANE_IPC_UNION_MEMBERS(DataKeyboard);
};

struct DataKeyboardResponseVariants {
  // Shares its name with the request in DataKeyboardVariants but is a separate type: the request
  // carries the key, this one the bool answer. Separate enclosing structs keep the two apart.
  KORVANE_IPC_VALUE(GetKeyState, bool);
};

struct DataKeyboardResponse : DataKeyboardResponseVariants {
  using Variant = std::variant<GetKeyState>;
  KORVANE_IPC_UNION_MEMBERS(DataKeyboardResponse);
};

struct DataMouseVariants {
  // MoveTo and MoveRelative have the same payload type, so only the alternative chosen tells a
  // receiver how to take the pair.
  KORVANE_IPC_VALUE(MoveTo, std::pair<std::int32_t, std::int32_t>);
  KORVANE_IPC_VALUE(MoveRelative, std::pair<std::int32_t, std::int32_t>);
  KORVANE_IPC_VALUE(Down, InputMouseButton);
  KORVANE_IPC_VALUE(Up, InputMouseButton);
  KORVANE_IPC_VALUE(Click, InputMouseButton);
  KORVANE_IPC_VALUE(ScrollX, std::int32_t);
  KORVANE_IPC_VALUE(ScrollY, std::int32_t);
  KORVANE_IPC_UNIT(Refresh);
};

struct DataMouse : DataMouseVariants {
  using Variant = std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh>;
  KORVANE_IPC_UNION_MEMBERS(DataMouse);
};

struct DataControlVariants {
  // Written out by hand because it has four named fields instead of a single payload; tag supplies
  // its name. The order is minimum then maximum per axis, so Resolution{0, 1920, 0, 1080} sets
  // maxx to 1920 and maxy to 1080. The JSON names come from fields_of in input_message.cpp, where
  // a new field must be added too.
  struct Resolution {
    static constexpr std::string_view tag = "Resolution";
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
  };
};

struct DataControl : DataControlVariants {
  using Variant = std::variant<Resolution>;
  KORVANE_IPC_UNION_MEMBERS(DataControl);
};

// Writers of the content of the enclosing Data or DataKeyboard/DataMouse object; they cannot fail.
void data_keyboard_to_json(vmk_common::json::Writer& w, const DataKeyboard& value);
void data_keyboard_response_to_json(vmk_common::json::Writer& w, const DataKeyboardResponse& value);
void data_mouse_to_json(vmk_common::json::Writer& w, const DataMouse& value);
void data_control_to_json(vmk_common::json::Writer& w, const DataControl& value);
void input_key_to_json(vmk_common::json::Writer& w, const InputKey& value);
void mouse_button_to_json(vmk_common::json::Writer& w, InputMouseButton value);

// Readers; false when the JSON is not a value of the type.
bool data_keyboard_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataKeyboard& out);
bool data_keyboard_response_from_json(vmk_common::json::Cursor& c, ReadContext ctx,
                                      DataKeyboardResponse& out);
bool data_mouse_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataMouse& out);
bool data_control_from_json(vmk_common::json::Cursor& c, ReadContext ctx, DataControl& out);
// Takes a bare name or an object with exactly one member. On false, out may already have been
// overwritten, for instance when a second member follows a valid first one.
bool input_key_from_json(vmk_common::json::Cursor& c, ReadContext ctx, InputKey& out);
// Takes only a bare button name and leaves out untouched when the name is unknown.
bool mouse_button_from_json(vmk_common::json::Cursor& c, ReadContext ctx, InputMouseButton& out);

}  // namespace korvane::ipc
