// Which rendezvous server to talk to, and the network-test results kept in `Config2`: the fastest server
// of the last latency test, the NAT type and the server-list serial.
//
// Lock order: `Config2`, then the latency table; the table is never held while waiting for `Config2`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vmk_common::config {

class SecondaryConfig;

inline constexpr std::string_view kRendezvousPort = "21116";

class RendezvousServers {
 public:
  explicit RendezvousServers(SecondaryConfig& config2) : config2_(config2) {}

  std::string get_rendezvous_server();
  std::vector<std::string> get_rendezvous_servers();
  // Records one probe (microseconds; -1 failed, 0 no time measured) and stores the fastest answer so far.
  void update_rendezvous_server(std::string server, std::int64_t latency);
  void reset_server_latency();
  std::int64_t max_server_latency();

  void set_nat_type(std::int32_t nat_type);
  std::int32_t get_nat_type();
  void set_serial(std::int32_t serial);
  // The stored serial, at least 3.
  std::int32_t get_serial();

 private:
  SecondaryConfig& config2_;
  std::mutex latency_mutex_;
  std::map<std::string, std::int64_t> server_latency_map_;
};

}  // namespace vmk_common::config
