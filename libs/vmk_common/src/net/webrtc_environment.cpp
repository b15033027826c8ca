// What the service's WebRTC transports read from the machine and the configuration.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "vmk_common/net/webrtc_gst.hpp"
#include "vmk_common/net/webrtc_transport.hpp"

namespace vmk_common {

// Each kept address comes back as text, sorted and without duplicates. The filter sees the raw
// network-order bytes, 4 for IPv4 and 16 for IPv6, so its decision does not depend on how an
// address is written.
std::vector<std::string> webrtc_local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so there is nothing to free. The caller gets the same empty
  // result as when the filter refuses every address.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null pointer here, and reading its family would crash.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      if (!webrtc_address_filter(std::span(bytes, 4))) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      if (!webrtc_address_filter(std::span(bytes, 16))) continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  // std::unique only drops equal neighbours, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<WebRtcTransports> make_production_webrtc(
    ThreadStarter& threads, std::function<std::string(std::string_view)> get_option) {
  // The address function itself is passed, not its result, so the addresses can be read when they
  // are needed.
  return std::make_unique<WebRtcTransports>(
      WebRtcEnvironment{gst_webrtc_stack(), std::move(get_option), webrtc_local_addresses}, threads);
}

}  // namespace vmk_common
