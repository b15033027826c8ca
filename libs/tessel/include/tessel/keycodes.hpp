// macOS virtual key codes of the named keys.
#pragma once

#include <cstdint>
#include <optional>

#include "tessel/event.hpp"

namespace tessel {

// Nothing for a named key without code and for a raw key (the converter handles raw keys itself).
std::optional<std::uint16_t> tessel_key_to_keycode(const TesselKey& key);

}  // namespace tessel
