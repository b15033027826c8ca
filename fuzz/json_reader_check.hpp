// The property the json_reader fuzz target checks, shared with the unit test that replays its
// corpus: reading never crashes; whatever is accepted is UTF-8, is JSON to an independent reader
// (nlohmann's, strict) and writes back to text that reads as the same document; and what that
// reader accepts is accepted too, but for the few places where it is laxer. The document holds at
// most a fixed multiple of the text, the cursor's skip takes exactly the texts the document does,
// and a depth limit rejects exactly the documents nested past it.
#pragma once

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::fuzz {

// A canonical text of `root`: compact, doubles in their shortest round-trip form, a number without
// a value as 1e400. Walks the flat node order without recursing.
inline std::string canonical_json(vmk_common::json::Value root) {
  using vmk_common::json::Type;
  using vmk_common::json::Value;
  vmk_common::json::Writer w;
  struct Open {
    Value::Iterator next, end;
    bool object;
    bool first = true;
  };
  std::vector<Open> open;
  auto write_scalar = [&](Value v) {
    switch (v.type()) {
      case Type::Null:
        w.null();
        break;
      case Type::Bool:
        w.boolean(v.boolean());
        break;
      case Type::Int:
        w.integer(v.int_value());
        break;
      case Type::Uint:
        w.integer(v.uint_value());
        break;
      case Type::Float: {
        char buf[40];
        const auto res = std::to_chars(buf, buf + sizeof buf, v.float_value());
        std::string_view s(buf, res.ptr);
        w.raw(s);
        if (s.find_first_of(".e") == std::string_view::npos) w.raw(".0");
        break;
      }
      case Type::HugeNumber:
        w.raw("1e400");
        break;
      case Type::String:
        w.string(v.string());
        break;
      default:
        break;
    }
  };
  auto begin = [&](Value v) {
    if (!v.is_container()) {
      write_scalar(v);
      return;
    }
    const bool object = v.type() == Type::Object;
    w.raw(object ? '{' : '[');
    open.push_back({v.children().begin(), v.children().end(), object});
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      w.raw(top.object ? '}' : ']');
      open.pop_back();
      continue;
    }
    const Value v = *top.next;
    ++top.next;
    if (!top.first) w.raw(',');
    top.first = false;
    if (top.object) {
      w.string(v.key());
      w.raw(':');
    }
    begin(v);
  }
  return w.take();
}

// Whether nlohmann's strict reader takes `input` as one JSON value.
inline bool nlohmann_accepts(std::string_view input) {
  try {
    return nlohmann::json::accept(input.begin(), input.end(), /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

// None when the property holds for `input`, else what went wrong.
// Bytes of storage a document may hold per byte of text, and besides.
inline constexpr std::size_t kStoragePerByte = 9;
inline constexpr std::size_t kStorageBase = 64;

inline std::optional<std::string> check_json_reader(std::string_view input) {
  const auto doc = vmk_common::json::Document::parse(input);
  vmk_common::json::Cursor cursor(input, 1);
  if ((cursor.skip() && cursor.finish()) != doc.has_value()) return "skip and parse disagree";
  if (doc) {
    if (doc->storage_bytes() > kStoragePerByte * input.size() + kStorageBase) {
      return "document storage beyond its bound: " + std::to_string(doc->storage_bytes());
    }
    // A limit just at the document's depth accepts it, one below rejects it.
    const std::uint32_t depth = doc->root().subtree_depth();
    if (!vmk_common::json::Document::parse(input, depth)) return "rejected at its own depth";
    if (depth > 0 && vmk_common::json::Document::parse(input, depth - 1)) return "accepted past the limit";
  }
  if (!doc) {
    // nlohmann's reader ends the text at a NUL byte and skips a leading byte order mark; it is
    // otherwise at least as strict.
    const bool laxer = input.find('\0') != std::string_view::npos || input.starts_with("\xEF\xBB\xBF");
    if (!laxer && nlohmann_accepts(input)) return "rejected what the independent reader accepts";
    return std::nullopt;
  }
  if (!vmk_common::is_valid_utf8(input)) return "accepted text that is not UTF-8";
  // It rejects numbers beyond the range of a double, which are well-formed JSON.
  if (!doc->root().has_huge_number() && !nlohmann_accepts(input)) {
    return "accepted what the independent reader rejects";
  }
  const std::string text = canonical_json(doc->root());
  const auto again = vmk_common::json::Document::parse(text);
  if (!again) return "canonical text does not read back: " + text;
  if (canonical_json(again->root()) != text) return "canonical text reads back differently: " + text;
  return std::nullopt;
}

}  // namespace korvane::fuzz
