// The set-up of a session: the local offer, or the answer to a remote offer (reusing the session that
// answered it before), and the hand-over of its first handle.
#include <boost/asio/bind_cancellation_slot.hpp>

#include "webrtc_session.hpp"

namespace vmk_common {

using namespace webrtc_detail;

namespace {

// Only the threshold of a warning: a longer endpoint is still stored and handed over. Exactly 1024
// bytes passes without one.
constexpr std::size_t endpoint_budget = 1024;

// The last part of a registry key, so an offerer and an answerer with the same fingerprint and
// user fragment never share an entry.
std::string role_word(WebRtcRole role) {
  return role == WebRtcRole::Offerer ? "offer" : "answer";
}

// A set-up that fails after the peer connection exists closes it before it reports the error.
std::unexpected<Error> fail_closing(const std::shared_ptr<WebRtcSession>& s, Error error) {
  // A failed close is only logged, so the caller gets the error that stopped the set-up and not
  // the one from cleaning up.
  const auto closed = s->peer->close();
  if (!closed) VMK_DEBUG(webrtc_log_target, "WebRTC close failed: {}", closed.error().text);
  return std::unexpected(std::move(error));
}

// An empty target, or one that decodes to nothing, makes this side the offerer; otherwise the
// decoded offer makes it the answerer. The session enters the registry only in the last step, so a
// set-up that fails on the way leaves no entry behind.
asio::awaitable<Result<WebRtcHandoff>> setup_on_strand(std::shared_ptr<WebRtcCore> core, Strand strand,
                                                       std::string target, std::uint64_t timeout_ms,
                                                       bool relay_only) {
  VMK_DEBUG(webrtc_log_target, "New webrtc stream (remote endpoint: {} bytes)", target.size());
  const WebRtcEnvironment& env = core->environment;

  std::optional<SessionDescription> remote_offer;
  std::string session_key;
  std::string ice_ufrag;
  if (!target.empty()) {
    auto decoded = decode_webrtc_endpoint(target);
    // Errors in reading the offer return directly: no peer connection exists yet, so there is
    // nothing to close.
    if (!decoded) co_return std::unexpected(decoded.error());
    if (!decoded->empty()) {
      auto description = parse_session_description(*decoded);
      if (!description) co_return std::unexpected(description.error());
      auto fingerprint = sdp_fingerprint(description->sdp);
      if (!fingerprint) co_return std::unexpected(fingerprint.error());
      auto ufrag = sdp_ice_ufrag(description->sdp);
      if (!ufrag) co_return std::unexpected(ufrag.error());
      session_key = std::move(*fingerprint);
      ice_ufrag = std::move(*ufrag);
      remote_offer = std::move(*description);
    }
  }
  const WebRtcRole role = remote_offer ? WebRtcRole::Answerer : WebRtcRole::Offerer;

  // One certificate serves every peer connection of a process, so the remote's fingerprint alone does
  // not tell two remotes of one process apart: the offer's ICE user fragment joins the key.
  if (role == WebRtcRole::Answerer) {
    // The same shape as registry_key further down, or the lookup would never hit. Fingerprint F
    // and fragment U give "F:U:answer".
    const std::string key = session_key + ":" + ice_ufrag + ":" + role_word(role);
    // Held until the hand-off is built, so the entry cannot be removed or replaced between the
    // check of its flags and the new transport on it. Nothing in this block suspends the
    // coroutine, which would carry the lock across a wait.
    std::lock_guard lock(core->webrtc_peer_lock);
    auto& sessions = core->webrtc_sessions;
    if (const auto it = sessions.find(key); it != sessions.end()) {
      const auto& cached = it->second;
      // Reuse needs the same relay setting and a session that is neither abandoned, disconnected
      // nor closed at its gate. Any other entry is passed over here and stays in the registry
      // until the new session takes its slot.
      if (cached->relay_only == relay_only && !cached->abandoned.load(std::memory_order_acquire) &&
          !cached->disconnected.load(std::memory_order_acquire) &&
          !cached->gate_closed.load(std::memory_order_acquire)) {
        WebRtcHandoff handoff{WebRtcTransport(cached)};
        VMK_DEBUG(webrtc_log_target, "Start webrtc with cached peer");
        co_return handoff;
      }
      VMK_DEBUG(webrtc_log_target, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                cached->relay_only, relay_only);
    }
  }

  // The stack has no equivalent of the congestion-control switch; it is kept for what it reports.
  const bool congestion_off =
      sctp_congestion_control_switch(env.get_option("allow-webrtc-congestion-control"));
  // Kept for webrtc_sctp_congestion_control_off to read. Relaxed order is enough for a lone flag
  // that publishes no other data.
  core->sctp_switch.store(congestion_off, std::memory_order_relaxed);
  env.stack->set_sctp_congestion_control_off(congestion_off);

  RtcConfiguration config;
  config.ice_servers = parse_ice_servers(env.get_option("ice-servers"));
  config.relay_only = relay_only;
  // Asked for again at every new peer connection, so a changed network interface shows up in the
  // next set-up.
  config.local_addresses = env.local_addresses();

  auto s = std::make_shared<WebRtcSession>(core, strand);
  s->stack = env.stack;
  s->role = role;
  s->relay_only = relay_only;
  // The function itself does no more with timeout_ms than store it as the session's send timeout.
  s->send_timeout_ms = timeout_ms;
  // Both are still empty for an offerer, which learns them from its own offer below.
  s->session_key = session_key;
  s->ice_ufrag = ice_ufrag;

  // The session has to exist before the peer connection, because the event handlers are built from
  // it. A failure here needs no closing, as s->peer is not set yet.
  auto peer = env.stack->create_peer_connection(std::move(config), peer_events(s));
  if (!peer) co_return std::unexpected(peer.error());
  s->peer = std::move(*peer);

  if (role == WebRtcRole::Offerer) {
    // Must come before create_offer: an offer describes a data section only when the connection
    // already has a channel.
    auto bootstrap = s->peer->create_data_channel("bootstrap");
    if (!bootstrap) co_return fail_closing(s, bootstrap.error());
    s->data_channel = *bootstrap;
    install_stream_events(s, s->data_channel, true);
  } else {
    // An answerer creates no channel of its own; the placeholder keeps data_channel filled on both
    // paths.
    s->data_channel = env.stack->placeholder_channel();
  }

  auto peer_ptr = s->peer;
  std::string endpoint;
  if (role == WebRtcRole::Offerer) {
    // await_stack hands in the completion callback, so a call of the stack that reports by
    // callback can be awaited as a value or an error.
    StackStart<SessionDescription> create = [peer_ptr](RtcPeerConnection::Done<SessionDescription> done) {
      peer_ptr->create_offer(std::move(done));
    };
    auto offer = co_await await_stack<SessionDescription>(s, std::move(create));
    if (!offer) co_return fail_closing(s, offer.error());
    // The endpoint, fingerprint and fragment are all taken before the offer is applied, so an
    // offer that cannot be encoded or keyed never becomes the local description.
    auto encoded = encode_webrtc_endpoint(*offer, relay_only);
    if (!encoded) co_return fail_closing(s, encoded.error());
    endpoint = std::move(*encoded);
    auto fingerprint = sdp_fingerprint(offer->sdp);
    if (!fingerprint) co_return fail_closing(s, fingerprint.error());
    auto ufrag = sdp_ice_ufrag(offer->sdp);
    if (!ufrag) co_return fail_closing(s, ufrag.error());
    const std::size_t sdp_size = offer->sdp.size();
    StackStart<void> apply = [peer_ptr, local = *offer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_local_description(local, std::move(done));
    };
    auto set = co_await await_stack<void>(s, std::move(apply));
    if (!set) co_return fail_closing(s, set.error());
    VMK_DEBUG(webrtc_log_target, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp_size,
              endpoint.size());
    // An offerer is keyed by its own fingerprint and fragment, an answerer by those of the remote
    // offer.
    s->session_key = std::move(*fingerprint);
    s->ice_ufrag = std::move(*ufrag);
    VMK_DEBUG(webrtc_log_target, "Start webrtc with local key: {}", s->session_key);
  } else {
    // WebRTC fixes this order: the remote offer is applied first, only then can an answer be
    // created, and the answer is applied last as the local description.
    StackStart<void> apply_remote = [peer_ptr, remote = *remote_offer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_remote_description(remote, std::move(done));
    };
    auto applied = co_await await_stack<void>(s, std::move(apply_remote));
    if (!applied) co_return fail_closing(s, applied.error());
    StackStart<SessionDescription> create = [peer_ptr](RtcPeerConnection::Done<SessionDescription> done) {
      peer_ptr->create_answer(std::move(done));
    };
    auto answer = co_await await_stack<SessionDescription>(s, std::move(create));
    if (!answer) co_return fail_closing(s, answer.error());
    auto encoded = encode_webrtc_endpoint(*answer, relay_only);
    if (!encoded) co_return fail_closing(s, encoded.error());
    endpoint = std::move(*encoded);
    StackStart<void> apply = [peer_ptr, local = *answer](RtcPeerConnection::Done<void> done) {
      peer_ptr->set_local_description(local, std::move(done));
    };
    auto set = co_await await_stack<void>(s, std::move(apply));
    if (!set) co_return fail_closing(s, set.error());
    VMK_DEBUG(webrtc_log_target, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
              remote_offer->sdp.size(), endpoint.size());
    VMK_DEBUG(webrtc_log_target, "Start webrtc with remote key: {}", s->session_key);
  }

  if (endpoint.size() > endpoint_budget)
    VMK_WARN(webrtc_log_target,
             "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
             "receive it",
             endpoint.size(), endpoint_budget);
  s->local_endpoint = std::move(endpoint);
  // Built only now because an offerer's two parts are known only after its offer was made.
  s->registry_key = s->session_key + ":" + s->ice_ufrag + ":" + role_word(role);

  // Made before the session is published below, so the first handle exists by the time another
  // set-up can find the session.
  WebRtcHandoff handoff{WebRtcTransport(s)};
  std::shared_ptr<WebRtcSession> replaced;
  {
    // The lock was free while the stack worked, so another set-up for the same offer may have
    // filled the slot meanwhile. The last one to finish keeps the slot and the session it
    // displaces is closed.
    std::lock_guard lock(core->webrtc_peer_lock);
    auto& slot = core->webrtc_sessions[s->registry_key];
    if (slot && slot != s) replaced = std::move(slot);
    slot = s;
  }
  // Started after the lock is released, so the close never begins under the registry lock.
  if (replaced) spawn_webrtc_close(replaced);
  co_return handoff;
}

// A strand of its own for the session; only on the runtime.
asio::awaitable<Result<WebRtcHandoff>> setup_task(std::shared_ptr<WebRtcCore> core, std::string target,
                                                  std::uint64_t timeout_ms, bool relay_only) {
  // Checked before core->io() is touched, and turned into an error the caller can handle.
  if (!core->webrtc_runtime()) co_return std::unexpected(runtime_unavailable());
  Strand strand = asio::make_strand(core->io());
  auto task = setup_on_strand(core, strand, std::move(target), timeout_ms, relay_only);
  // The set-up runs on the session's strand, while the result comes back on the executor of the
  // waiting coroutine.
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace

// Returns the hand-off itself, where connect_webrtc claims the transport from it. The runtime
// check is left to setup_task.
asio::awaitable<Result<WebRtcHandoff>> WebRtcTransports::webrtc_setup(std::string target,
                                                                      std::uint64_t timeout_ms,
                                                                      bool relay_only) {
  auto task = setup_task(core_, std::move(target), timeout_ms, relay_only);
  co_return co_await std::move(task);
}

// Runs the set-up as a task of its own on the core's context, waits for the hand-off and claims
// the transport from it.
asio::awaitable<Result<WebRtcTransport>> WebRtcTransports::connect_webrtc(std::string target,
                                                                          std::uint64_t timeout_ms,
                                                                          bool relay_only) {
  // The set-up keeps the core, not this object.
  auto core = core_;
  if (!core->webrtc_runtime()) co_return std::unexpected(runtime_unavailable());
  Result<WebRtcHandoff> handoff;
  try {
    // The set-up runs to its end even when this wait is given up; an unclaimed hand-off then closes.
    auto task = setup_task(core, std::move(target), timeout_ms, relay_only);
    // The slot given here is empty and connected to nothing, so cancelling the waiting coroutine
    // is not passed on to the spawned set-up.
    handoff =
        co_await asio::co_spawn(core->io(), std::move(task),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    // An exception thrown inside the spawned task is rethrown by the co_await and leaves here as
    // an ordinary error.
    co_return fail(ErrorKind::Other, std::string("WebRTC setup task failed: ") + e.what());
  }
  if (!handoff) co_return std::unexpected(handoff.error());
  auto transport = handoff->claim();
  if (!transport) co_return fail(ErrorKind::Other, "WebRTC setup handoff was empty");
  co_return std::move(*transport);
}

}  // namespace vmk_common
