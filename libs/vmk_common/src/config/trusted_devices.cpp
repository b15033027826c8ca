/*
 * Keeps the list of trusted devices as JSON, passed through the sealer and stored in Config2, with
 * an opened copy in memory. A read returns the copy once it is loaded; otherwise it opens and
 * parses the stored text, drops expired entries and fills the copy. A store drops expired entries,
 * seals the JSON, and replaces the stored text and the copy during one config write. cache_mutex_
 * guards the copy and its loaded flag.
 */
#include "vmk_common/config/trusted_devices.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/password_security.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config";

// The fields of an entry in declaration order: the member names of the object form, the element
// order of the array form.
constexpr std::array<std::string_view, 5> kFieldNames = {"hwid", "time", "id", "name", "platform"};

// An array of integers 0 to 255, or a string whose UTF-8 bytes are taken.
bool read_hwid(json::Value v, std::vector<std::uint8_t>& out) {
  if (v.type() == json::Type::String) {
    const std::string_view s = v.string();
    out.assign(s.begin(), s.end());
    return true;
  }
  if (v.type() != json::Type::Array) return false;
  // Sized up front so that each element is read straight into its byte. A failure leaves out
  // partly filled, and read_entry then drops the whole device.
  out.resize(v.size());
  std::size_t i = 0;
  for (json::Value e : v.children()) {
    if (!e.get_integer(out[i++])) return false;
  }
  return true;
}

bool read_text(json::Value v, std::string& out) {
  if (v.type() != json::Type::String) return false;
  out.assign(v.string());
  return true;
}

// One entry: an object with every field exactly once (other members skipped), or an array of
// exactly the five field values.
std::optional<TrustedDevice> read_entry(json::Value v) {
  std::array<json::Value, 5> fields{};
  if (v.type() == json::Type::Object) {
    const auto found = json::unique_members(v, kFieldNames);
    if (!found) return std::nullopt;
    fields = *found;
    for (const json::Value& f : fields) {
      if (!f.present()) return std::nullopt;
    }
  } else if (v.type() == json::Type::Array) {
    if (v.size() != fields.size()) return std::nullopt;  // struct TrustedDevice with 5 elements
    std::size_t i = 0;
    for (json::Value e : v.children())
      fields[i++] = e;
  } else {
    return std::nullopt;
  }
  TrustedDevice d;
  // The indexes follow kFieldNames, so a change of order there must be made here too.
  if (!read_hwid(fields[0], d.hwid) || !fields[1].get_integer(d.time) || !read_text(fields[2], d.id) ||
      !read_text(fields[3], d.name) || !read_text(fields[4], d.platform)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::optional<std::string> trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  json::Writer w;
  w.raw('[');
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    // One text that is not valid UTF-8 gives up the whole list, not just its device.
    if (!is_valid_utf8(d.id) || !is_valid_utf8(d.name) || !is_valid_utf8(d.platform)) return std::nullopt;
    if (i) w.raw(',');
    w.raw('{');
    w.key("hwid");
    w.bytes(d.hwid);
    w.raw(',');
    w.key("time");
    w.integer(d.time);
    for (const auto& [name, text] : {std::pair{"id", &d.id}, {"name", &d.name}, {"platform", &d.platform}}) {
      w.raw(',');
      w.key(name);
      w.string(*text);
    }
    w.raw('}');
  }
  w.raw(']');
  return w.take();
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  const auto doc = json::Document::parse(text);
  if (!doc || doc->root().type() != json::Type::Array) return std::nullopt;
  std::vector<TrustedDevice> devices;
  devices.reserve(doc->root().size());
  for (json::Value e : doc->root().children()) {
    auto d = read_entry(e);
    // One malformed entry rejects the whole list.
    if (!d) return std::nullopt;
    devices.push_back(std::move(*d));
  }
  return devices;
}

bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms) {
  std::int64_t until = 0;
  // A time near the top of the range would wrap round to a negative end and look expired, so the
  // sum is held at the maximum instead.
  if (__builtin_add_overflow(device.time, kTrustedDeviceLifetimeMs, &until)) {
    until = std::numeric_limits<std::int64_t>::max();
  }
  // Strict, so a device whose end equals now_ms is still valid: an end of 1000 has expired at
  // 1001.
  return until < now_ms;
}

std::int64_t TrustedDevices::now_ms() const {
  const auto since = clock_.system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts as 0.
  return ms < 0 ? 0 : ms;
}

void TrustedDevices::store_trusted_devices(std::vector<TrustedDevice> devices) {
  const std::int64_t now = now_ms();
  std::erase_if(devices, [&](const TrustedDevice& d) { return is_trusted_device_expired(d, now); });
  const std::string json = trusted_devices_to_json(devices).value_or("");
  // The early return leaves both the stored text and the cache as they were.
  if (json.size() > kTrustedDevicesMaxBytes) {
    VMK_ERROR(kTarget, "Trusted devices too large: {}", json.size());
    return;
  }
  const std::string sealed = sealer_.encrypt_str_or_original(json, kTrustedDevicesMaxBytes);
  // cache_mutex_ is taken inside the config write, so no code may start a config2_ write while
  // holding it, or two threads could deadlock.
  config2_.write([&](Config2& c) {
    c.trusted_devices = sealed;
    config2_.store_config2(c);
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(devices);
    loaded_ = true;
  });
}

std::vector<TrustedDevice> TrustedDevices::get_trusted_devices() {
  {
    std::lock_guard lock(cache_mutex_);
    if (loaded_) return cache_;
  }
  const std::string stored = config2_.read([](const Config2& c) { return c.trusted_devices; });
  const auto opened = sealer_.decrypt_str_or_original(stored);
  // loaded_ stays false here, so the next call tries to open the stored text again.
  if (!opened.decrypted) return {};
  auto devices = trusted_devices_from_json(opened.text).value_or(std::vector<TrustedDevice>{});
  const std::int64_t now = now_ms();
  if (std::erase_if(devices, [&](const TrustedDevice& d) { return is_trusted_device_expired(d, now); }) > 0) {
    // Writes back only when something was dropped, and passes a copy because devices is still
    // needed below.
    store_trusted_devices(devices);
  }
  std::lock_guard lock(cache_mutex_);
  // Needed when nothing had expired, since then no store has filled the cache.
  cache_ = devices;
  loaded_ = true;
  return devices;
}

std::string TrustedDevices::get_trusted_devices_json() {
  return trusted_devices_to_json(get_trusted_devices()).value_or("");
}

void TrustedDevices::remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids) {
  // Goes through the getter so that the list is loaded before it is cut down and written back
  // whole.
  auto devices = get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  store_trusted_devices(std::move(devices));
}

}  // namespace vmk_common::config
