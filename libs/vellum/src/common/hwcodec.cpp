/*
 * Turns the codec record into JSON and back, keeps the current one in memory, and runs the child
 * process that probes the codecs. Incoming text is parsed strictly, written out again in file
 * form, then published under one lock and flagged as set under another. The probe is gated by an
 * option and by that flag, and it only starts and watches the child: it logs how the child ended
 * and takes no record from it. Readers depend on the record being stored before the flag is
 * raised.
 */
#include "vellum/common/hwcodec.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <exception>
#include <source_location>
#include <thread>

#include "vmk_common/config/record_file.hpp"
#include "vmk_common/config/toml_writer.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/threads.hpp"

namespace vellum {
namespace {

namespace json = vmk_common::json;
using vmk_common::ErrorKind;
using vmk_common::Result;

std::unexpected<vmk_common::Error> bad(std::string text) {
  return vmk_common::fail(ErrorKind::InvalidData, std::move(text));
}

// Finds the name by exact, case-sensitive comparison and uses its index as the enumerator: "VP9"
// is at index 3, which is DataFormat::VP9. The name arrays must therefore keep the order of their
// enums. `out` is left untouched when nothing matches.
template <class E, std::size_t N>
bool enum_from_name(json::Value v, const std::array<std::string_view, N>& names, E& out) {
  if (v.type() != json::Type::String) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v.string()) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

Result<CodecInfo> codec_info_from_json(json::Value v) {
  static constexpr std::array<std::string_view, 4> keys = {"name", "format", "priority", "hwdevice"};
  // The members come back in the order of `keys`, so the indexes 0 to 3 below follow that array
  // and must change with it.
  const auto m = json::unique_members(v, keys);
  if (!m) return bad("codec info is not an object or repeats a key");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!(*m)[i].present()) return bad(fmt::format("missing field `{}`", keys[i]));
  }
  // mc_name is not among the keys, so it stays empty for a record that came from JSON.
  CodecInfo info;
  if ((*m)[0].type() != json::Type::String) return bad("`name` is not a string");
  info.name = std::string((*m)[0].string());
  if (!enum_from_name((*m)[1], data_format_names, info.format)) return bad("unknown `format`");
  if (!(*m)[2].get_integer(info.priority)) return bad("`priority` is not a 32-bit integer");
  if (!enum_from_name((*m)[3], hwdevice_type_names, info.hwdevice)) return bad("unknown `hwdevice`");
  return info;
}

// One bad entry fails the whole list and with it the whole record; entries are not skipped singly.
Result<std::vector<CodecInfo>> codec_list_from_json(json::Value v) {
  if (v.type() != json::Type::Array) return bad("codec list is not an array");
  std::vector<CodecInfo> out;
  for (json::Value e : v.children()) {
    auto info = codec_info_from_json(e);
    if (!info) return std::unexpected(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

// Does nothing in the compact layout, so the writers can call it at each break without asking
// which layout is in use.
void newline(json::Writer& w, JsonLayout layout, int level) {
  if (!layout.indented) return;
  w.raw('\n');
  for (int i = 0; i < level; ++i)
    w.raw("  ");
}

void member_key(json::Writer& w, JsonLayout layout, std::string_view key) {
  w.string(key);
  w.raw(layout.indented ? std::string_view(": ") : std::string_view(":"));
}

// `level` is that of the braces; the fields go one deeper. The key order is fixed, and mc_name is
// left out on purpose of the format, so a round trip through JSON loses it.
void write_codec_info(json::Writer& w, const CodecInfo& info, JsonLayout layout, int level) {
  w.raw('{');
  newline(w, layout, level + 1);
  member_key(w, layout, "name");
  w.string(info.name);
  w.raw(',');
  newline(w, layout, level + 1);
  member_key(w, layout, "format");
  w.string(data_format_names[static_cast<std::size_t>(info.format)]);
  w.raw(',');
  newline(w, layout, level + 1);
  member_key(w, layout, "priority");
  w.integer(info.priority);
  w.raw(',');
  newline(w, layout, level + 1);
  member_key(w, layout, "hwdevice");
  w.string(hwdevice_type_names[static_cast<std::size_t>(info.hwdevice)]);
  newline(w, layout, level);
  w.raw('}');
}

std::string debug_text(std::string_view s) {
  // The `?` form quotes and escapes the text, so a name with a line break still gives a single log
  // line.
  return fmt::format("{:?}", s);
}

std::string debug_list(const std::vector<CodecInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& c = list[i];
    if (i > 0) out += ", ";
    // Doubled braces are fmt's escape for literal ones. An absent mc_name shows as None, a present
    // one as Some("...").
    out += fmt::format("CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                       debug_text(c.name), c.mc_name ? "Some(" + debug_text(*c.mc_name) + ")" : "None",
                       data_format_names[static_cast<std::size_t>(c.format)], c.priority,
                       hwdevice_type_names[static_cast<std::size_t>(c.hwdevice)]);
  }
  return out + "]";
}

// The "_hwcodec" file: one key holding the record's file-form JSON.
struct HwCodecFile {
  std::string config;
};

std::string record_to_toml(const HwCodecFile& file) {
  vmk_common::config::TomlDocument doc;
  // The JSON is stored as one string value, not as nested TOML tables.
  doc.set("config", file.config);
  return doc.render();
}

// For example: Custom { kind: NotFound, error: "No such process" }.
std::string error_debug(const vmk_common::Error& e) {
  return fmt::format("Custom {{ kind: {}, error: {:?} }}", vmk_common::error_kind_name(e.kind), e.text);
}

// A tolerated failure, noted at debug level with where it happened.
void allow_error(const Result<void>& r, std::source_location where = std::source_location::current()) {
  if (r) return;
  VMK_DEBUG(kHwcodecTarget, "{}, vellum::common::hwcodec:{}:{}:{}", error_debug(r.error()), where.file_name(),
            where.line(), where.column());
}

}  // namespace

Result<HwCodecConfig> hwcodec_config_from_json(std::string_view text) {
  const auto doc = json::Document::parse(text);
  if (!doc) return bad("not JSON");
  static constexpr std::array<std::string_view, 3> keys = {"signature", "ram_encode", "ram_decode"};
  const auto m = json::unique_members(doc->root(), keys);
  if (!m) return bad("record is not an object or repeats a key");
  HwCodecConfig config;
  // All three keys may be missing: the signature then stays 0 and the lists stay empty, so an
  // empty object reads as the default record. A key that is present must still be valid.
  if ((*m)[0].present() && !(*m)[0].get_integer(config.signature)) {
    return bad("`signature` is not an unsigned 64-bit integer");
  }
  // The indexes refer to `keys`: 1 is ram_encode, 2 is ram_decode.
  for (std::size_t i : {1U, 2U}) {
    if (!(*m)[i].present()) continue;
    auto list = codec_list_from_json((*m)[i]);
    if (!list) return std::unexpected(list.error());
    (i == 1 ? config.ram_encode : config.ram_decode) = std::move(*list);
  }
  return config;
}

void write_codec_info_list(json::Writer& w, std::string_view key, const std::vector<CodecInfo>& list,
                           JsonLayout layout) {
  member_key(w, layout, key);
  w.raw('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.raw(',');
    newline(w, layout, layout.level + 1);
    write_codec_info(w, list[i], layout, layout.level + 1);
  }
  // An empty list stays "[]" even in the indented layout. Otherwise the closing bracket goes back
  // to the level of the key: with level 1, elements are indented by four spaces and the bracket by
  // two.
  if (!list.empty()) newline(w, layout, layout.level);
  w.raw(']');
}

std::string hwcodec_config_to_json_text(const HwCodecConfig& config, bool indented) {
  // The members sit at level 1, the outer braces at level 0. A default record in compact form is
  // {"signature":0,"ram_encode":[],"ram_decode":[]}.
  const JsonLayout layout{indented, 1};
  json::Writer w;
  w.raw('{');
  newline(w, layout, 1);
  member_key(w, layout, "signature");
  w.integer(config.signature);
  w.raw(',');
  newline(w, layout, 1);
  write_codec_info_list(w, "ram_encode", config.ram_encode, layout);
  w.raw(',');
  newline(w, layout, 1);
  write_codec_info_list(w, "ram_decode", config.ram_decode, layout);
  newline(w, layout, 0);
  w.raw('}');
  return w.take();
}

std::string debug_form(const HwCodecConfig& config) {
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", config.signature,
                     debug_list(config.ram_encode), debug_list(config.ram_decode));
}

void HwCodecRecord::set_hwcodec_config(std::string text) {
  // A record that does not read is replaced by the default one; why it failed is of no use to anyone.
  HwCodecConfig config = hwcodec_config_from_json(text).value_or(HwCodecConfig{});
  VMK_INFO(kHwcodecTarget, "set hwcodec config");
  VMK_DEBUG(kHwcodecTarget, "{}", debug_form(config));
  // The file gets the parsed record written anew, not the received text, so unknown keys and
  // foreign formatting do not reach it.
  vmk_common::config::store_record(paths_, HwCodecFile{hwcodec_config_to_json_text(config, true)},
                                   kHwcodecSuffix);
  {
    // The inner scope releases this lock before the second is taken. The record has to be stored
    // before the flag is set, because get_hwcodec_config takes the flag as proof that a record
    // exists.
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
  }
  std::lock_guard lock(set_mutex_);
  set_by_ipc_ = true;
}

std::optional<HwCodecConfig> HwCodecRecord::get_hwcodec_config() const {
  // The flag's lock is already released when this call returns, so the two locks are not nested
  // here either.
  if (!hwcodec_config_set_by_ipc()) return std::nullopt;
  std::lock_guard lock(config_mutex_);
  return config_;
}

bool HwCodecRecord::hwcodec_config_set_by_ipc() const {
  std::lock_guard lock(set_mutex_);
  return set_by_ipc_;
}

// Fills in only start_thread and sleep when they are empty. The other callbacks and the launcher
// have no default and must be supplied by the caller before the probe is used.
HwCodecProbe::HwCodecProbe(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.start_thread) {
    deps_.start_thread = [](std::function<void()> body) {
      // A refused thread is only logged: the probe is an optimisation.
      if (auto started = vmk_common::system_threads().start("hwcodec-probe", std::move(body)); !started)
        VMK_ERROR(kHwcodecTarget, "hwcodec probe thread could not start: {}", started.error().text);
    };
  }
  if (!deps_.sleep) {
    deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

void HwCodecProbe::start_check_hwcodec() {
  // Both gates come before the once-guard, so a call stopped here does not use it up, and a later
  // call can still start the probe.
  if (deps_.get_option("enable-hwcodec") == "N") return;
  if (deps_.set_by_ipc()) return;
  std::call_once(once_, [this] {
    try {
      // The body uses `this`, so the probe object must outlive the thread.
      deps_.start_thread([this] {
        // An exception that left a thread's function would end the process, so everything is
        // caught and logged here.
        try {
          check_hwcodec_process();
        } catch (...) {
          VMK_ERROR(kHwcodecTarget, "hwcodec probe failed: {}",
                    vmk_common::exception_text(std::current_exception()));
        }
      });
    } catch (const std::exception& e) {
      // No thread, no probe; the once-guard is spent all the same, so no caller tries again.
      VMK_ERROR(kHwcodecTarget, "hwcodec probe thread could not start: {}", e.what());
    }
  });
}

void HwCodecProbe::check_hwcodec_process() {
  const auto exe = deps_.current_exe();
  if (!exe || !exe->has_filename()) return;
  const auto child = deps_.launcher->spawn(*exe, {std::string(kCheckHwcodecArg)});
  if (!child) return;
  auto& launcher = *deps_.launcher;
  std::optional<device_platform::ChildStatus> status;
  // The loop sleeps before each poll and ends as soon as a status is known. With the default
  // timing the child has 30 polls of 1000 ms, about 30 seconds, before it is killed.
  for (int i = 0; i < deps_.timing.polls && !status; ++i) {
    deps_.sleep(deps_.timing.poll_interval);
    // A failed poll counts as a child still running.
    if (auto polled = launcher.try_wait(*child); polled && *polled) status = **polled;
  }
  if (!status) allow_error(launcher.kill(*child, SIGKILL));
  deps_.sleep(deps_.timing.grace);
  // A status already seen is reused, not asked for again: a child that has been collected cannot
  // be waited for a second time. Only a child without a status gets the last poll.
  Result<std::optional<device_platform::ChildStatus>> last = status;
  if (!status) last = launcher.try_wait(*child);
  if (!last) {
    VMK_ERROR(kHwcodecTarget, "Check hwcodec config, error attempting to wait: {}", last.error().text);
  } else if (*last) {
    VMK_INFO(kHwcodecTarget, "Check hwcodec config, exit with: {}", (*last)->words());
  } else {
    VMK_INFO(kHwcodecTarget, "Check hwcodec config, status not ready yet, let's really wait");
    // Blocks until the child has ended, so that it is collected and does not remain as a zombie.
    const auto waited = launcher.wait(*child);
    VMK_INFO(kHwcodecTarget, "Check hwcodec config, wait result: {}",
             waited ? "Ok(" + waited->words() + ")" : "Err(" + error_debug(waited.error()) + ")");
  }
}

}  // namespace vellum
