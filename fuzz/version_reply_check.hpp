// The property the version_reply fuzz target checks, shared with the unit test that replays its corpus:
// reading a version-check reply never crashes; what it accepts is valid UTF-8 and is the text of the only
// "url" member of an object, or of the only element of an array.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/version_check.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::fuzz {

inline std::optional<std::string> check_version_reply(std::string_view input) {
  const auto url = updater::parse_version_check_reply(input);
  if (!url) return std::nullopt;
  if (!vmk_common::is_valid_utf8(*url)) return "accepted a URL that is not UTF-8";
  const auto doc = vmk_common::json::Document::parse(input);
  if (!doc) return "accepted text that is not JSON";
  const auto root = doc->root();
  std::optional<std::string> expected;
  int urls = 0;
  if (root.type() == vmk_common::json::Type::Object) {
    for (auto member : root.children()) {
      if (member.key() != "url") continue;
      ++urls;
      expected =
          member.type() == vmk_common::json::Type::String ? std::string(member.string()) : std::string();
    }
    if (urls > 1) return "accepted two \"url\" members";
  } else if (root.type() == vmk_common::json::Type::Array) {
    if (root.size() > 1) return "accepted an array of several elements";
    if (root.size() == 1) expected = std::string(root.first_child().string());
  } else {
    return "accepted neither an object nor an array";
  }
  if (*url != expected.value_or("")) return "the URL read is not the one in the reply";
  return std::nullopt;
}

}  // namespace korvane::fuzz
