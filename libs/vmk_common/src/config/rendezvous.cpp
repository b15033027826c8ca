/*
 * Chooses the rendezvous server and keeps the measured latencies from which the fastest is picked.
 * A custom option comes first, then the stored fastest server, then the configured list, then the
 * built-in one. Latencies live in a map under latency_mutex_, the rest in the secondary
 * configuration. That mutex may be taken inside a configuration write, so it must be released
 * before one begins; the reverse order could deadlock.
 */
#include "vmk_common/config/rendezvous.hpp"

#include <fmt/format.h>

#include "vmk_common/build_values.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/log/log.hpp"

namespace vmk_common::config {
namespace {

constexpr std::string_view kTarget = "vmk_common::config";

}  // namespace

std::vector<std::string> RendezvousServers::get_rendezvous_servers() {
  std::string custom = config2_.get_option("custom-rendezvous-server");
  if (!custom.empty()) return {std::move(custom)};
  const std::int32_t serial = config2_.read([](const Config2& c) { return c.serial; });
  // The configured list counts only from serial 4 on.
  if (serial > 3) {
    const std::string list = config2_.get_option("rendezvous-servers");
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
      const std::size_t comma = list.find(',', start);
      std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Pieces without a dot are dropped, empty ones included: "a.b,local,,c.d" gives "a.b" and
      // "c.d".
      if (piece.find('.') != std::string::npos) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!out.empty()) return out;
  }
  return {std::string(build::rendezvous_server)};
}

std::string RendezvousServers::get_rendezvous_server() {
  std::string server = config2_.get_option("custom-rendezvous-server");
  if (server.empty()) server = config2_.read([](const Config2& c) { return c.rendezvous_server; });
  // front() needs a non-empty list, which get_rendezvous_servers guarantees through its built-in
  // fallback.
  if (server.empty()) server = get_rendezvous_servers().front();
  if (server.find(':') == std::string::npos) server += ":" + std::string(kRendezvousPort);
  return server;
}

void RendezvousServers::update_rendezvous_server(std::string server, std::int64_t latency) {
  std::string fastest;
  {
    std::lock_guard lock(latency_mutex_);
    server_latency_map_.insert_or_assign(std::move(server), latency);
    std::int64_t best = 0;
    for (const auto& [s, l] : server_latency_map_) {
      // Values below 1 cannot win: with a at 40, b at 25 and c at -1 the choice is b. On a tie the
      // entry met first stays.
      if (l >= 1 && (fastest.empty() || l < best)) {
        fastest = s;
        best = l;
      }
    }
  }
  // No usable measurement, so the stored server is kept.
  if (fastest.empty()) return;
  config2_.write([&](Config2& c) {
    if (c.rendezvous_server == fastest) return;
    VMK_DEBUG(kTarget, "Update rendezvous_server in config to {}", fastest);
    // The listing is built only when debug output is on. It takes the mutex again, so it may
    // already show newer measurements.
    if (log::enabled(log::Level::Debug, kTarget)) {
      std::string listing;
      {
        std::lock_guard lock(latency_mutex_);
        for (const auto& [s, l] : server_latency_map_) {
          listing += fmt::format("{}{:?}: {}", listing.empty() ? "" : ", ", s, l);
        }
      }
      VMK_DEBUG(kTarget, "{{{}}}", listing);
    }
    c.rendezvous_server = std::move(fastest);
    config2_.store_config2(c);
  });
}

void RendezvousServers::reset_server_latency() {
  std::lock_guard lock(latency_mutex_);
  // Only the measurements go; the server stored in the configuration stays.
  server_latency_map_.clear();
}

std::int64_t RendezvousServers::max_server_latency() {
  std::lock_guard lock(latency_mutex_);
  std::int64_t max = 0;
  bool any = false;
  for (const auto& [s, l] : server_latency_map_) {
    // The flag lets the first entry replace the initial 0, so a map holding only -1 gives -1,
    // while an empty one gives 0.
    if (!any || l > max) max = l;
    any = true;
  }
  return max;
}

void RendezvousServers::set_nat_type(std::int32_t nat_type) {
  config2_.write([&](Config2& c) {
    // An unchanged value returns before the store, which saves a needless write.
    if (c.nat_type == nat_type) return;
    c.nat_type = nat_type;
    config2_.store_config2(c);
  });
}

std::int32_t RendezvousServers::get_nat_type() {
  return config2_.read([](const Config2& c) { return c.nat_type; });
}

void RendezvousServers::set_serial(std::int32_t serial) {
  config2_.write([&](Config2& c) {
    if (c.serial == serial) return;
    c.serial = serial;
    config2_.store_config2(c);
  });
}

std::int32_t RendezvousServers::get_serial() {
  const std::int32_t serial = config2_.read([](const Config2& c) { return c.serial; });
  // Stored serials below 4 all read as 3, so 0 gives 3 and 4 stays 4. This is the same limit that
  // get_rendezvous_servers applies to the stored value.
  return serial < 4 ? 3 : serial;
}

}  // namespace vmk_common::config
