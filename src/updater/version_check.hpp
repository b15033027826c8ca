// The version check: describes this machine to the product's version service, reads back the latest
// release's URL and leaves it in the pending update URL when that release is newer than this program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vmk_common/error.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmks_http/http_client.hpp"

namespace korvane::updater {

// The release page of a newer version, or empty; written by the check, read by the scheduler.
class PendingUpdateUrl {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  void set(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }

 private:
  mutable std::mutex mutex_;
  std::string url_;
};

// The UI event streams of an embedding UI, by name. The service registers none.
class EventStreamRegistry {
 public:
  using Sink = std::function<bool(const std::string&)>;
  void add(std::string name, Sink sink) {
    std::unique_lock lock(mutex_);
    streams_[std::move(name)] = std::move(sink);
  }
  // Whether a registered stream took the text.
  bool push_update_event(const std::string& name, const std::string& text) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Sink, std::less<>> streams_;
};

struct VersionCheckDeps {
  http::HttpClientFactory* clients = nullptr;
  vmk_common::TlsFallbackMemory* tls = nullptr;
  PendingUpdateUrl* pending = nullptr;
  const EventStreamRegistry* events = nullptr;
  // "https://" + the API host + "/version/latest".
  std::string url;
  std::string running_version;
  std::function<std::vector<std::uint8_t>()> fingerprint;
  std::function<std::string()> os_version;
  // A silent server must not hold the scheduler for ever; a time-out is a failure to send.
  std::chrono::milliseconds attempt_timeout{30'000};
  std::size_t max_reply_bytes = 64 * 1024;

  // The build's API host and version and this machine's product version; the caller adds the client
  // factory, the TLS memory, the pending URL, the event streams and the device fingerprint.
  static VersionCheckDeps production();
};

// The request body: os, os_version, arch, device_id, typ, in this order.
std::string version_check_body(const std::vector<std::uint8_t>& fingerprint, const std::string& os_version);

// The release URL of a reply: {"url": ...} (other members ignored, a second "url" refused, null or
// absent read as empty) or [url] ([] read as empty).
vmk_common::Result<std::string> parse_version_check_reply(std::string_view body);

// This system's product version ("VERSION_ID" of os-release); empty when it cannot be read.
std::string os_product_version(const std::string& os_release_path = "/etc/os-release");

boost::asio::awaitable<vmk_common::Result<void>> check_software_update(VersionCheckDeps deps);
// The same on a private single-threaded runtime.
vmk_common::Result<void> check_software_update_blocking(const VersionCheckDeps& deps);

}  // namespace korvane::updater
