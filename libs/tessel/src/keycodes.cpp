/*
 * Finds the macOS virtual key code of a key through an array indexed by the named key's number.
 * The array is filled at compile time from a list of pairs, so a lookup is one bounds check and
 * one read.
 */
#include "tessel/keycodes.hpp"

#include <array>
#include <utility>

namespace tessel {
namespace {

// Named key number → virtual key code; numbers missing here have no code.
constexpr std::pair<std::uint8_t, std::uint16_t> kNamedKeyCodes[] = {
    {0, 58},    {1, 61},   {2, 51},    {3, 57},   {4, 59},    {5, 62},   {6, 117},  {7, 125},  {8, 119},
    {9, 53},    {10, 122}, {11, 109},  {12, 103}, {13, 111},  {14, 105}, {15, 107}, {16, 113}, {17, 106},
    {18, 64},   {19, 79},  {20, 80},   {21, 90},  {26, 120},  {27, 99},  {28, 118}, {29, 96},  {30, 97},
    {31, 98},   {32, 100}, {33, 101},  {34, 115}, {35, 123},  {36, 55},  {37, 54},  {38, 121}, {39, 116},
    {40, 36},   {41, 124}, {42, 56},   {43, 60},  {44, 49},   {45, 48},  {46, 126}, {50, 71},  {51, 50},
    {52, 18},   {53, 19},  {54, 20},   {55, 21},  {56, 23},   {57, 22},  {58, 26},  {59, 28},  {60, 25},
    {61, 29},   {62, 27},  {63, 24},   {64, 12},  {65, 13},   {66, 14},  {67, 15},  {68, 17},  {69, 16},
    {70, 32},   {71, 34},  {72, 31},   {73, 35},  {74, 33},   {75, 30},  {76, 0},   {77, 1},   {78, 2},
    {79, 3},    {80, 5},   {81, 4},    {82, 38},  {83, 40},   {84, 37},  {85, 41},  {86, 39},  {87, 42},
    {88, 10},   {89, 94},  {90, 93},   {92, 6},   {93, 7},    {94, 8},   {95, 9},   {96, 11},  {97, 45},
    {98, 46},   {99, 43},  {100, 47},  {101, 44}, {102, 114}, {103, 76}, {104, 78}, {105, 69}, {106, 67},
    {107, 75},  {108, 65}, {109, 81},  {110, 95}, {111, 82},  {112, 83}, {113, 84}, {114, 85}, {115, 86},
    {116, 87},  {117, 88}, {118, 89},  {119, 91}, {120, 92},  {121, 72}, {122, 73}, {123, 74}, {124, 104},
    {125, 102}, {129, 63}, {130, 110},
};

// Zero can't mark a gap because it is a real code, that of named key 76. The entries are wider
// than a key code so that -1 can't collide with one.
constexpr std::int32_t kNone = -1;

// Every slot starts as kNone, so a number absent from the pairs reads as a gap and not as code 0.
constexpr auto kTable = [] {
  std::array<std::int32_t, TesselKey::named_count> table{};
  table.fill(kNone);
  for (const auto& [number, code] : kNamedKeyCodes)
    table[number] = code;
  return table;
}();

}  // namespace

std::optional<std::uint16_t> tessel_key_to_keycode(const TesselKey& key) {
  if (const auto* named = std::get_if<TesselKey::Named>(&key.value)) {
    // The number is a plain byte and can reach 255, while the table ends at 144, so the range
    // check must come before the read.
    if (named->number >= kTable.size() || kTable[named->number] == kNone) return std::nullopt;
    return static_cast<std::uint16_t>(kTable[named->number]);
  }
  if (const auto* code = std::get_if<TesselKey::Code>(&key.value))
    return static_cast<std::uint16_t>(code->code);
  return std::nullopt;
}

}  // namespace tessel
