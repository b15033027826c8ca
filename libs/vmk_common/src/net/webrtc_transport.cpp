// The owner of a process's WebRTC transports and its registry, what the service's one reads from the
// machine and the configuration, and the hooks tests use.
#include "vmk_common/net/webrtc_transport.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "vmk_common/net/webrtc_gst.hpp"
#include "webrtc_session.hpp"

namespace vmk_common {

using namespace webrtc_detail;

// The core is shared because set-ups keep their own reference to it and may outlast this object.
WebRtcTransports::WebRtcTransports(WebRtcEnvironment environment, ThreadStarter& threads)
    : core_(std::make_shared<WebRtcCore>(std::move(environment), threads)) {}

WebRtcTransports::~WebRtcTransports() {
  // Has to come first: the closes below run on the destroying thread and rely on no session's
  // strand running beside them.
  core_->stop_runtime();
  std::map<std::string, std::shared_ptr<WebRtcSession>> sessions;
  {
    std::lock_guard lock(core_->webrtc_peer_lock);
    // Swapping empties the registry in one short step, and the sessions are then closed without
    // holding the lock.
    sessions.swap(core_->webrtc_sessions);
  }
  // Retained answerers live on in the registry alone; nothing runs on their strands any more.
  for (const auto& [key, session] : sessions) {
    const auto closed = session->peer->close();
    if (!closed) VMK_DEBUG(webrtc_log_target, "WebRTC close failed: {}", closed.error().text);
  }
  // The stack may hold peers whose events hold the core.
  core_->environment = WebRtcEnvironment{};
}

// Tells what the latest set-up that got as far as a new peer connection stored; one answered from
// a cached session leaves the value alone.
bool WebRtcTransports::webrtc_sctp_congestion_control_off() const {
  return core_->sctp_switch.load(std::memory_order_relaxed);
}

// Matches by session and not by key, because a key can pass to a newer session. If B has replaced
// A under the same key, removing A finds nothing and B stays. Returns the keys it erased, possibly
// none.
std::vector<std::string> WebRtcCore::remove_registry_entries(const WebRtcSession* s) {
  std::vector<std::string> removed;
  std::lock_guard lock(webrtc_peer_lock);
  for (auto it = webrtc_sessions.begin(); it != webrtc_sessions.end();) {
    if (it->second.get() == s) {
      removed.push_back(it->first);
      // erase returns the next entry, so this branch must not advance the iterator again.
      it = webrtc_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// A copy made under the lock, in the sorted order of the map; it may be out of date as soon as it
// is returned.
std::vector<std::string> WebRtcTransports::webrtc_registry_keys() const {
  std::lock_guard lock(core_->webrtc_peer_lock);
  std::vector<std::string> keys;
  for (const auto& [key, session] : core_->webrtc_sessions)
    keys.push_back(key);
  return keys;
}

// Compares sessions, not keys, so a transport whose session was displaced by another under the
// same key gets false.
bool WebRtcTransports::webrtc_registry_holds(const WebRtcTransport& transport) const {
  std::lock_guard lock(core_->webrtc_peer_lock);
  for (const auto& [key, session] : core_->webrtc_sessions)
    if (session == transport.session()) return true;
  return false;
}

// --- Environment

std::vector<std::string> webrtc_local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed query counts as having no addresses, not as an error of the set-up.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface that has no address.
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
      // The filter tells the families apart by length: 16 bytes here, 4 above.
      if (!webrtc_address_filter(std::span(bytes, 16))) continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<WebRtcTransports> make_production_webrtc(
    ThreadStarter& threads, std::function<std::string(std::string_view)> get_option) {
  // Passes the function webrtc_local_addresses itself and not its result, so each new peer
  // connection reads the interfaces afresh.
  return std::make_unique<WebRtcTransports>(
      WebRtcEnvironment{gst_webrtc_stack(), std::move(get_option), webrtc_local_addresses}, threads);
}

// --- Test hooks

asio::awaitable<Result<void>> webrtc_set_remote_description(WebRtcTransport transport, std::string endpoint) {
  // Decoding and parsing come before the strand is involved, so bad input fails without touching
  // the session.
  auto decoded = decode_webrtc_endpoint(endpoint);
  if (!decoded) co_return std::unexpected(decoded.error());
  auto description = parse_session_description(*decoded);
  if (!description) co_return std::unexpected(description.error());
  auto s = transport.session();
  // The session and description are parameters and not captures: a coroutine keeps copies of its
  // parameters in its frame, while captures would live only as long as the lambda.
  auto body = [](std::shared_ptr<WebRtcSession> session,
                 SessionDescription remote) -> asio::awaitable<Result<void>> {
    auto peer = session->peer;
    StackStart<void> apply = [peer, remote](RtcPeerConnection::Done<void> done) {
      peer->set_remote_description(remote, std::move(done));
    };
    co_return co_await await_stack<void>(session, std::move(apply));
  };
  auto task = body(s, std::move(*description));
  // The answer to give when the runtime has stopped and the task can no longer run.
  Result<void> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

asio::awaitable<Result<void>> webrtc_add_remote_candidate(WebRtcTransport transport,
                                                          std::string candidate_json) {
  auto candidate = ice_candidate_from_json(candidate_json);
  if (!candidate) co_return std::unexpected(candidate.error());
  auto s = transport.session();
  // add_ice_candidate returns its result directly, so there is no callback to await; the strand is
  // needed only to keep the call in order with the session's other work.
  auto body = [](std::shared_ptr<WebRtcSession> session, std::string text) -> asio::awaitable<Result<void>> {
    co_return session->peer->add_ice_candidate(std::move(text));
  };
  auto task = body(s, std::move(*candidate));
  Result<void> stopped = std::unexpected(runtime_unavailable());
  co_return co_await on_strand(s, std::move(task), std::move(stopped));
}

// Queues an empty task on the session's strand and waits for it. A strand runs its handlers in
// order, so those queued earlier have run by then.
asio::awaitable<void> webrtc_flush_events(WebRtcTransport transport) {
  auto s = transport.session();
  auto body = []() -> asio::awaitable<bool> { co_return true; };
  auto task = body();
  (void)co_await on_strand(s, std::move(task), false);  // a stopped runtime has no events left to run
}

// Takes the session and not a transport, so a test can ask without holding a handle.
bool webrtc_session_abandoned(const std::shared_ptr<WebRtcSession>& session) {
  return session->abandoned.load(std::memory_order_acquire);
}

std::uint64_t webrtc_handle_count(const WebRtcTransport& transport) {
  return transport.session()->handle_count.load(std::memory_order_acquire);
}

// The limit belongs to the session, so it applies to the other transports on that session too.
void webrtc_set_max_frame_size(const WebRtcTransport& transport, std::size_t size) {
  transport.session()->max_frame_size = size;
}

}  // namespace vmk_common
