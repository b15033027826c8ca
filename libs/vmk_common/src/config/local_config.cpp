/*
 * Loads, changes and saves the local settings record, a TOML file with the suffix "_local". The
 * record is read at its first access and then served from memory, and a change to an option writes
 * the whole record back while the write access is still held. Reading is lenient: a value of the
 * wrong type becomes the empty default, and the rest of the record is kept.
 */
#include "vmk_common/config/local_config.hpp"

#include <limits>

#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/record_toml.hpp"
#include "vmk_common/config/settings.hpp"
#include "vmk_common/config/toml_writer.hpp"

namespace vmk_common::config {
namespace {

std::array<std::int32_t, 4> size_from_toml(const toml::table& table) {
  const auto* array = table.get_as<toml::array>("size");
  // The size is taken whole or not at all: three numbers, a text among them or one out of range
  // give four zeros, never a partly filled array.
  if (array == nullptr || array->size() != 4) return {};
  std::array<std::int32_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* n = array->get(i)->as_integer();
    // TOML integers have 64 bits, so the range is checked before the cast would cut the value
    // down.
    if (n == nullptr || n->get() < std::numeric_limits<std::int32_t>::min() ||
        n->get() > std::numeric_limits<std::int32_t>::max()) {
      return {};
    }
    out[i] = static_cast<std::int32_t>(n->get());
  }
  return out;
}

std::vector<std::string> texts_array(const toml::table& table, std::string_view key) {
  const auto* array = table.get_as<toml::array>(key);
  if (array == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.as_string();
    // One item that is not text drops the whole list, so no shortened list passes for the stored
    // one.
    if (s == nullptr) return {};
    out.push_back(s->get());
  }
  return out;
}

}  // namespace

// A key given twice is a TOML syntax error, so such a file already reads as the default record.
bool record_from_toml(const toml::table& table, LocalConfig& out) {
  out.remote_id = toml_text(table, "remote_id").value_or("");
  out.kb_layout_type = toml_text(table, "kb_layout_type").value_or("");
  out.size = size_from_toml(table);
  out.fav = texts_array(table, "fav");
  out.options = toml_text_table(table, "options");
  out.ui_flutter = toml_text_table(table, "ui_flutter");
  return true;
}

std::string record_to_toml(const LocalConfig& record) {
  TomlDocument doc;
  TomlArray size;
  for (auto v : record.size)
    size.emplace_back(std::int64_t{v});
  TomlArray fav;
  for (const auto& f : record.fav)
    fav.emplace_back(f);
  // The root keys are set before the tables, the order TOML text needs, since a key written below
  // a table header belongs to that table.
  doc.set("remote_id", record.remote_id)
      .set("kb_layout_type", record.kb_layout_type)
      .set("size", std::move(size))
      .set("fav", std::move(fav));
  auto& options = doc.table("options");
  for (const auto& [k, v] : record.options)
    options.set(k, v);
  auto& ui = doc.table("ui_flutter");
  for (const auto& [k, v] : record.ui_flutter)
    ui.set(k, v);
  return doc.render();
}

// The base class receives the loader before paths_ is set, so the loader must not run during
// construction. It waits for the first access instead.
LocalConfigStore::LocalConfigStore(const Paths& paths, Settings& settings)
    : RecordAccess([this] { return load_local_config(); }), paths_(paths), settings_(settings) {}

// Runs once, at the record's first access.
LocalConfig LocalConfigStore::load_local_config() const {
  remove_stale_temporaries(paths_.get_config_file_path("_local"));
  return load_record<LocalConfig>(paths_, "_local");
}

void LocalConfigStore::store_local_config(const LocalConfig& record) const {
  store_record(paths_, record, "_local");
}

// An option found in none of the layers gives empty text, so callers cannot tell it from one
// stored as empty.
std::string LocalConfigStore::get_local_option(std::string_view key) {
  return read([&](const LocalConfig& c) {
           return get_option_layered(settings_.override_local_settings, c.options,
                                     settings_.default_local_settings, key);
         })
      .value_or("");
}

// An empty value, or one that is_option_storable refuses, removes the option. Nothing is saved
// when there is nothing to remove or the value is already the same.
void LocalConfigStore::set_local_option(std::string key, std::string value) {
  const bool storable =
      is_option_storable(settings_.override_local_settings, key, settings_.default_local_settings, value);
  write([&](LocalConfig& c) {
    const auto it = c.options.find(key);
    // The language is the exception to removal: "default" is stored as an entry with empty text,
    // so the key stays in the options.
    if (storable && key == "lang" && value == "default") {
      c.options.insert_or_assign("lang", "");
    } else if (!storable || value.empty()) {
      if (it == c.options.end()) return;
      c.options.erase(it);
    } else {
      if (it != c.options.end() && it->second == value) return;
      c.options.insert_or_assign(std::move(key), std::move(value));
    }
    store_local_config(c);
  });
}

}  // namespace vmk_common::config
