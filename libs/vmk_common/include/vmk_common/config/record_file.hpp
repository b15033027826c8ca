// The one read and write procedure of every configuration record file.
//
// A record type T takes part by providing, found by argument-dependent lookup:
//   bool record_from_toml(const toml::table& table, T& out);  // false: a value the mapping rejects
//   std::string record_to_toml(const T& record);
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/config/file_stamp.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/safe_file.hpp"

namespace vmk_common::config {

enum class ConfigFileErrorKind {
  BadToml,
  CreateDirectory,
  Load,
  BadDirectory,
  Serialize,
  Write,
  Read,
  Open,
  Permissions,
};

struct ConfigFileError {
  ConfigFileErrorKind kind;
  std::string detail;  // only for BadDirectory

  // The text shown for the error; the underlying system error is not part of it.
  std::string text() const;
};

// Read outcome before mapping: the text, nothing for a missing file, or the error. With `stamp`, it
// receives the stamp of the file the text came from (taken before reading, and kept only when the whole
// file was read), else it is left empty.
Expected<std::optional<std::string>, ConfigFileError> read_record_text(
    const std::filesystem::path& path, std::optional<FileStamp>* stamp = nullptr);

// Parses record text (a leading byte-order mark is skipped).
Expected<toml::table, ConfigFileError> parse_record_text(std::string_view text);

void log_load_failure(const std::filesystem::path& path, const ConfigFileError& error);

// On success, the stamp of the file this call wrote, when it could be taken.
Expected<std::optional<FileStamp>, ConfigFileError> write_record_text(
    const std::filesystem::path& path, std::string_view text,
    const std::function<bool(WriteStage)>& inject_failure = {});

// Removes what a store of the record at `path` left behind when its process died between creating the
// temporary file and renaming it: files named like that store's temporaries whose process id names no
// running process. The records' first loads run it, so each start of a process cleans up once. Returns
// how many files went.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// With `stamp`, it receives the stamp of the file when the record came from it without a failure.
template <class T>
T read_record_file(const std::filesystem::path& path, std::optional<FileStamp>* stamp = nullptr) {
  std::optional<FileStamp> read_stamp;
  auto text = read_record_text(path, &read_stamp);
  if (stamp != nullptr) stamp->reset();
  if (!text) {
    log_load_failure(path, text.error());
    return T{};
  }
  if (!*text) return T{};
  auto table = parse_record_text(**text);
  if (!table) {
    log_load_failure(path, table.error());
    return T{};
  }
  T record{};
  if (!record_from_toml(*table, record)) {
    log_load_failure(path, ConfigFileError{ConfigFileErrorKind::BadToml, {}});
    return T{};
  }
  if (stamp != nullptr) *stamp = read_stamp;
  return record;
}

template <class T>
Expected<std::optional<FileStamp>, ConfigFileError> write_record_file(
    const std::filesystem::path& path, const T& record,
    const std::function<bool(WriteStage)>& inject_failure = {}) {
  return write_record_text(path, record_to_toml(record), inject_failure);
}

template <class T>
T load_record(const Paths& paths, std::string_view suffix) {
  return read_record_file<T>(paths.get_config_file_path(suffix));
}

void log_store_failure(std::string_view suffix, const ConfigFileError& error);

// Returns the stamp of the written file; nothing when the store failed (logged) or no stamp was had.
template <class T>
std::optional<FileStamp> store_record(const Paths& paths, const T& record, std::string_view suffix,
                                      const std::function<bool(WriteStage)>& inject_failure = {}) {
  auto done = write_record_file(paths.get_config_file_path(suffix), record, inject_failure);
  if (!done) {
    log_store_failure(suffix, done.error());
    return std::nullopt;
  }
  return *done;
}

// Tolerant field readers: the value when it has the expected type, else nothing.
std::optional<std::string> toml_text(const toml::table& table, std::string_view key);
std::optional<bool> toml_bool(const toml::table& table, std::string_view key);
std::optional<std::int32_t> toml_i32(const toml::table& table, std::string_view key);
// A table whose values are all texts; anything else gives the empty map.
std::map<std::string, std::string> toml_text_table(const toml::table& table, std::string_view key);

}  // namespace vmk_common::config
