// What opening a transport stream reads from the rest of the process: options, proxy settings, the
// configured rendezvous server, the TLS fallback memory and the WebRTC transports, plus the host lookup
// of direct TCP connections (tests answer it themselves).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/net/host_resolver.hpp"
#include "vmk_common/net/tcp.hpp"
#include "vmk_common/net/tls.hpp"

namespace vmk_common {

class WebRtcTransports;

struct TransportEnvironment {
  std::function<std::string(std::string_view)> get_option;
  // Read afresh on every connect; nothing or an empty proxy means direct connections.
  std::function<std::optional<config::Socks5Server>()> get_socks;
  std::function<std::string()> get_rendezvous_server;
  TlsFallbackMemory* tls = nullptr;    // process-wide: outlives every connection
  WebRtcTransports* webrtc = nullptr;  // process-wide: "webrtc://" targets fail without it
  // Every host name lookup of a connect (the target, a proxy's host); the system resolver when empty.
  HostResolver resolve;
};

}  // namespace vmk_common
