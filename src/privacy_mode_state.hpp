// How privacy mode was switched off, as reported to the user-side processes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane {

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

inline constexpr std::array<std::string_view, 3> privacy_mode_state_names = {"OffSucceeded", "OffByPeer",
                                                                             "OffUnknown"};

}  // namespace korvane
