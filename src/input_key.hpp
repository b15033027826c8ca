// The input keys of the IPC messages are those of the input simulation.
#pragma once

#include "kestrin/input_key.hpp"

namespace korvane {

using kestrin::fixed_key_count;
using kestrin::FixedKey;
using kestrin::input_key_count;
using kestrin::input_key_layout_index;
using kestrin::input_key_names;
using kestrin::input_key_raw_index;
using kestrin::input_mouse_button_names;
using kestrin::InputKey;
using kestrin::InputMouseButton;

}  // namespace korvane
