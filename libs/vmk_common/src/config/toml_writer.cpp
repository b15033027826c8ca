/*
 * Turns a document built in memory into TOML text. Callers collect root entries and named tables,
 * and render() writes the root entries first, then each named table under its header, in the order
 * they were added. Every piece is appended to one output string. Text goes out in single quotes
 * when TOML's literal form can hold it, and otherwise in double quotes with escapes.
 */
#include "vmk_common/config/toml_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vmk_common::config {
namespace {

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // A dot is not in the set, so a.b is written as "a.b", one quoted key rather than a path of
    // two.
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

void append_basic_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_basic_string(out, key);
  }
}

// Whether a byte keeps the text out of the literal form.
bool not_literal(unsigned char c) {
  // A tab is the one control character TOML allows between single quotes.
  return c == '\'' || (is_control(c) && c != '\t');
}

// Whether the literal form cannot hold the text. Whole blocks are checked without a branch per byte, so
// that a long value is scanned at memory speed.
bool needs_basic_string(std::string_view text) {
  constexpr std::size_t kBlock = 64;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (; at + kBlock <= text.size(); at += kBlock) {
    unsigned found = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const unsigned c = bytes[at + i];
      // Must match the same bytes as not_literal, which checks the tail; the bitwise operators
      // keep the loop body free of branches.
      found |= unsigned{c == '\''} | (unsigned{c < 0x20} & unsigned{c != '\t'}) | unsigned{c == 0x7F};
    }
    if (found != 0) return true;
  }
  // The blocks leave fewer than 64 bytes: of 130 bytes they cover 0 to 127, and this checks 128
  // and 129.
  return std::any_of(bytes + at, bytes + text.size(), not_literal);
}

void append_string(std::string& out, std::string_view text) {
  if (needs_basic_string(text)) {
    append_basic_string(out, text);
    return;
  }
  out.push_back('\'');
  out += text;
  out.push_back('\'');
}

void render_value(std::string& out, const TomlValue& v, bool top_level);

void render_array(std::string& out, const TomlArray& items, bool top_level) {
  // Two or more items get a line each with a trailing comma, which TOML arrays allow; a single
  // item or none stays on one line. Inner arrays are passed false, so they stay on one line too.
  if (top_level && items.size() >= 2) {
    out += "[\n";
    for (const auto& item : items) {
      out += "    ";
      render_value(out, item, false);
      out += ",\n";
    }
    out += "]";
    return;
  }
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    render_value(out, items[i], false);
  }
  out += "]";
}

void render_value(std::string& out, const TomlValue& v, bool top_level) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          render_array(out, x, top_level);
        }
      },
      v.value);
}

void render_entries(std::string& out, const TomlTable& table) {
  for (const auto& [key, value] : table.entries()) {
    append_key(out, key);
    out += " = ";
    render_value(out, value, true);
    out += "\n";
  }
  if (table.texts() == nullptr) return;
  for (const auto& [key, text] : *table.texts()) {
    append_key(out, key);
    out += " = ";
    append_string(out, text);
    out += "\n";
  }
}

}  // namespace

std::string toml_key(std::string_view key) {
  std::string out;
  append_key(out, key);
  return out;
}

std::string toml_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TomlTable& TomlTable::set(std::string_view key, TomlValue value) {
  // Appends without looking for an earlier entry, so a caller must give each key once: TOML
  // rejects a repeated key.
  entries_.emplace_back(std::string(key), std::move(value));
  return *this;
}

TomlDocument& TomlDocument::set(std::string_view key, TomlValue value) {
  root_.set(key, std::move(value));
  return *this;
}

TomlTable& TomlDocument::table(std::string_view name) {
  tables_.emplace_back(std::string(name), TomlTable{});
  return tables_.back().second;
}

TomlDocument& TomlDocument::text_table(std::string_view name,
                                       const std::map<std::string, std::string>& texts) {
  tables_.emplace_back(std::string(name), TomlTable(texts));
  return *this;
}

std::string TomlDocument::render() const {
  std::string out;
  // The root must come first, because in TOML a key after a [name] header belongs to that table.
  render_entries(out, root_);
  for (const auto& [name, table] : tables_) {
    if (!out.empty()) out += "\n";
    out += "[";
    append_key(out, name);
    out += "]\n";
    render_entries(out, table);
  }
  return out;
}

}  // namespace vmk_common::config
