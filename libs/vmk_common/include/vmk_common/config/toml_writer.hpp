// Writes TOML in the layout of the record files: plain keys first, then tables as sections; an array
// of two or more elements has one element per line, indented by four spaces, with a trailing comma;
// strings are literal (single-quoted) where the text allows it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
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
  TomlTable() = default;
  // Text entries read from `texts` when the table is rendered, after those given by `set`; they are not
  // copied, so `texts` must outlive the rendering.
  explicit TomlTable(const std::map<std::string, std::string>& texts) : texts_(&texts) {}

  TomlTable& set(std::string_view key, TomlValue value);
  const std::vector<std::pair<std::string, TomlValue>>& entries() const { return entries_; }
  const std::map<std::string, std::string>* texts() const { return texts_; }

 private:
  std::vector<std::pair<std::string, TomlValue>> entries_;
  const std::map<std::string, std::string>* texts_ = nullptr;
};

class TomlDocument {
 public:
  TomlDocument& set(std::string_view key, TomlValue value);
  // A section written after every plain key, in the order the sections were added.
  TomlTable& table(std::string_view name);
  // A section of the text entries of `texts`, which must outlive render() (large maps go uncopied).
  TomlDocument& text_table(std::string_view name, const std::map<std::string, std::string>& texts);
  std::string render() const;

 private:
  TomlTable root_;
  std::deque<std::pair<std::string, TomlTable>> tables_;  // stable references
};

// A key as TOML wants it: bare when it can be, else a quoted string.
std::string toml_key(std::string_view key);
std::string toml_string(std::string_view text);

}  // namespace vmk_common::config
