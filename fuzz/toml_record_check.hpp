// The property the toml_record fuzz target checks, shared with the test that replays its corpus: the
// record reader never crashes on any file text, and whatever record it accepts writes out, reads back
// as the same record (the main record's plain id is never written), and writes out the same again.
#pragma once

#include <string>
#include <string_view>

#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/local_config.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane_fuzz {

// Reads `text` as a file of a record of type T would be read. False when it is not accepted.
template <class T>
bool read_record_text_as(std::string_view text, T& out) {
  using namespace vmk_common::config;
  if (!vmk_common::is_valid_utf8(text)) return false;
  const auto table = parse_record_text(text);
  return table && record_from_toml(*table, out);
}

inline void forget_unwritten(vmk_common::config::Config& record) {
  record.id.clear();
}
template <class T>
void forget_unwritten(T&) {}

template <class T>
std::string check_record_round_trip(std::string_view text, std::string_view name) {
  using vmk_common::config::record_to_toml;
  T first{};
  if (!read_record_text_as(text, first)) return {};
  forget_unwritten(first);
  const std::string written = record_to_toml(first);
  T second{};
  if (!read_record_text_as(written, second))
    return std::string(name) + ": our own output is not accepted:\n" + written;
  if (!(second == first)) return std::string(name) + ": the record read back differs:\n" + written;
  if (record_to_toml(second) != written) return std::string(name) + ": writing it again gave other text";
  return {};
}

// Empty when the property holds for every record type, else what broke.
inline std::string check_toml_record(std::string_view text) {
  using namespace vmk_common::config;
  for (auto failure :
       {check_record_round_trip<Config>(text, "Config"), check_record_round_trip<Config2>(text, "Config2"),
        check_record_round_trip<LocalConfig>(text, "LocalConfig")}) {
    if (!failure.empty()) return failure;
  }
  return {};
}

}  // namespace korvane_fuzz
