// Writes TOML in the layout of the record files: plain keys first, then tables as sections; an array
// of two or more elements has one element per line, indented by four spaces, with a trailing comma;
// strings are literal (single-quoted) where the text allows it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vmk_common::config {

struct TomlValue;
using TomlArray = std::vector<TomlValue>;

struct TomlValue {
  std::variant<std::string, std::int64_t, bool, TomlArray> value;

  TomlValue(std::string s) : value(std::move(s)) {}
  TomlValue(std::string_view s) : value(std::string(s)) {}
  TomlValue(const char* s) : value(std::string(s)) {}
  TomlValue(std::int64_t i) : value(i) {}
  TomlValue(int i) : value(std::int64_t{i}) {}
  TomlValue(bool b) : value(b) {}
  TomlValue(TomlArray a) : value(std::move(a)) {}
};

class TomlTable {
 public:
  TomlTable& set(std::string_view key, TomlValue value);
  const std::vector<std::pair<std::string, TomlValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, TomlValue>> entries_;
};

class TomlDocument {
 public:
  TomlDocument& set(std::string_view key, TomlValue value);
  // A section written after every plain key, in the order the sections were added.
  TomlTable& table(std::string_view name);
  std::string render() const;

 private:
  TomlTable root_;
  std::deque<std::pair<std::string, TomlTable>> tables_;  // stable references
};

// A key as TOML wants it: bare when it can be, else a quoted string.
std::string toml_key(std::string_view key);
std::string toml_string(std::string_view text);

}  // namespace vmk_common::config
