#include "vmk_common/config/trusted_devices.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "vmk_common/config/config2.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/log.hpp"
#include "vmk_common/password_security.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/utf8.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config";

// Reads the list straight from SAX events, so repeated members are seen and unknown members are
// skipped without building them.
class DeviceListReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<TrustedDevice> devices;

  bool null() override { return scalar(Scalar::Other); }
  bool boolean(bool) override { return scalar(Scalar::Other); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    integer_fits_ = true;
    return scalar(Scalar::Integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    integer_fits_ = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    integer_ = integer_fits_ ? static_cast<std::int64_t>(v) : 0;
    return scalar(Scalar::Integer);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other); }
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Scalar::String);
  }
  bool binary(binary_t&) override { return scalar(Scalar::Other); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(false); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    field_ = field_of(k);
    if (field_ != kUnknown) {
      if (seen_ & (1u << field_)) return false;  // a member given twice
      seen_ |= 1u << field_;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool finished() const { return done_; }

 private:
  enum class Scalar { Integer, String, Other };
  enum Field : int { kHwid = 0, kTime, kId, kName, kPlatform, kUnknown = 99 };
  enum class State { Top, List, Object, Tuple, HwidBytes, Done };

  static int field_of(std::string_view k) {
    if (k == "hwid") return kHwid;
    if (k == "time") return kTime;
    if (k == "id") return kId;
    if (k == "name") return kName;
    if (k == "platform") return kPlatform;
    return kUnknown;
  }

  // The field the next value belongs to.
  int current_field() const { return state_ == State::Tuple ? tuple_index_ : field_; }

  bool open(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (state_) {
      case State::Top:
        if (object) return false;
        state_ = State::List;
        return true;
      case State::List:
        entry_ = TrustedDevice{};
        seen_ = 0;
        tuple_index_ = 0;
        state_ = object ? State::Object : State::Tuple;
        return true;
      case State::Object:
      case State::Tuple: {
        const int field = current_field();
        if (state_ == State::Tuple && field > kPlatform) return false;
        if (field == kUnknown) {
          skip_depth_ = 1;
          return true;
        }
        if (field == kHwid && !object) {
          entry_.hwid.clear();
          tuple_mode_for_hwid_ = state_ == State::Tuple;
          state_ = State::HwidBytes;
          return true;
        }
        return false;
      }
      default:
        return false;
    }
  }

  bool close(bool object) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      if (skip_depth_ == 0) after_value();
      return true;
    }
    switch (state_) {
      case State::List:
        if (object) return false;
        state_ = State::Done;
        done_ = true;
        return true;
      case State::Object:
        if (!object || seen_ != 0x1F) return false;  // every member present
        devices.push_back(std::move(entry_));
        state_ = State::List;
        return true;
      case State::Tuple:
        if (object || tuple_index_ != 5) return false;  // struct TrustedDevice with 5 elements
        devices.push_back(std::move(entry_));
        state_ = State::List;
        return true;
      case State::HwidBytes:
        if (object) return false;
        state_ = tuple_mode_for_hwid_ ? State::Tuple : State::Object;
        after_value();
        return true;
      default:
        return false;
    }
  }

  void after_value() {
    if (state_ == State::Tuple) ++tuple_index_;
  }

  bool scalar(Scalar kind) {
    if (skip_depth_ > 0) return true;
    if (state_ == State::HwidBytes) {
      if (kind != Scalar::Integer || !integer_fits_ || integer_ < 0 || integer_ > 255) return false;
      entry_.hwid.push_back(static_cast<std::uint8_t>(integer_));
      return true;
    }
    if (state_ != State::Object && state_ != State::Tuple) return false;
    const int field = current_field();
    bool ok = true;
    switch (field) {
      case kHwid:
        ok = kind == Scalar::String;
        if (ok) entry_.hwid.assign(text_->begin(), text_->end());
        break;
      case kTime:
        ok = kind == Scalar::Integer && integer_fits_;
        entry_.time = integer_;
        break;
      case kId:
      case kName:
      case kPlatform:
        ok = kind == Scalar::String;
        if (ok)
          (field == kId ? entry_.id : field == kName ? entry_.name : entry_.platform) = std::move(*text_);
        break;
      case kUnknown:
        break;
      default:
        ok = false;  // a sixth tuple element
    }
    after_value();
    return ok;
  }

  State state_ = State::Top;
  TrustedDevice entry_;
  unsigned seen_ = 0;
  int field_ = kUnknown;
  int tuple_index_ = 0;
  bool tuple_mode_for_hwid_ = false;
  std::size_t skip_depth_ = 0;
  std::int64_t integer_ = 0;
  bool integer_fits_ = true;
  string_t* text_ = nullptr;
  bool done_ = false;
};

}  // namespace

std::optional<std::string> trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  json::Writer w;
  w.raw('[');
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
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
  DeviceListReader reader;
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.finished()) return std::nullopt;
  return std::move(reader.devices);
}

bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms) {
  std::int64_t until = 0;
  if (__builtin_add_overflow(device.time, kTrustedDeviceLifetimeMs, &until)) {
    until = std::numeric_limits<std::int64_t>::max();
  }
  return until < now_ms;
}

std::int64_t TrustedDevices::now_ms() const {
  const auto since = clock_.system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

void TrustedDevices::store_trusted_devices(std::vector<TrustedDevice> devices) {
  const std::int64_t now = now_ms();
  std::erase_if(devices, [&](const TrustedDevice& d) { return is_trusted_device_expired(d, now); });
  const std::string json = trusted_devices_to_json(devices).value_or("");
  if (json.size() > kTrustedDevicesMaxBytes) {
    VMK_ERROR(kTarget, "Trusted devices too large: {}", json.size());
    return;
  }
  const std::string sealed = sealer_.encrypt_str_or_original(json, kTrustedDevicesMaxBytes);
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
  if (!opened.decrypted) return {};
  auto devices = trusted_devices_from_json(opened.text).value_or(std::vector<TrustedDevice>{});
  const std::int64_t now = now_ms();
  if (std::erase_if(devices, [&](const TrustedDevice& d) { return is_trusted_device_expired(d, now); }) > 0) {
    store_trusted_devices(devices);
  }
  std::lock_guard lock(cache_mutex_);
  cache_ = devices;
  loaded_ = true;
  return devices;
}

std::string TrustedDevices::get_trusted_devices_json() {
  return trusted_devices_to_json(get_trusted_devices()).value_or("");
}

void TrustedDevices::remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids) {
  auto devices = get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  store_trusted_devices(std::move(devices));
}

}  // namespace vmk_common::config
