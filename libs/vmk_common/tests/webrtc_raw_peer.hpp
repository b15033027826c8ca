// A bare webrtcbin peer for tests and benchmarks, written against GStreamer directly (not through the
// transport's adapter): it answers or makes an offer, trades candidates and moves raw channel messages.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vmk_common::testing {

class RawPeer {
 public:
  RawPeer() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "stun-server", "stun://127.0.0.1:3478", nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(ice);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer self) {
                       auto* p = static_cast<RawPeer*>(self);
                       std::lock_guard lock(p->mutex_);
                       p->candidates_.emplace_back(c);
                       p->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(webrtc_, "on-data-channel",
                     G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer self) {
                       static_cast<RawPeer*>(self)->adopt(ch);
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~RawPeer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* ch : channels_)
      gst_object_unref(ch);
    gst_object_unref(pipeline_);
  }

  // Creates a channel with `options` (nullptr: ordered and reliable).
  GstWebRTCDataChannel* create_channel(const char* label, GstStructure* options = nullptr) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, options, &ch);
    if (options != nullptr) gst_structure_free(options);
    adopt(ch);
    gst_object_unref(ch);
    return ch;
  }

  // SDP text of a new offer or answer, set as local.
  std::string make(bool offer) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(gst_promise_get_reply(p), offer ? "offer" : "answer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_promise_unref(p);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", d, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gchar* text = gst_sdp_message_as_text(d->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(d);
    return out;
  }
  void set_remote(const std::string& sdp, bool offer) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg);
    auto* d = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
  }
  void add_candidate(const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
  }
  std::optional<std::string> next_candidate(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !candidates_.empty(); })) return std::nullopt;
    std::string c = std::move(candidates_.front());
    candidates_.pop_front();
    return c;
  }

  // The first channel that is open, after waiting.
  GstWebRTCDataChannel* wait_open(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return opened_ != nullptr; });
    return opened_;
  }
  std::optional<std::vector<std::uint8_t>> next_message(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !messages_.empty(); })) return std::nullopt;
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  std::size_t closed_channels() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool wait_closed(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return closed_ >= n; });
  }
  bool send(GstWebRTCDataChannel* ch, const std::vector<std::uint8_t>& bytes) {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* e = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(ch, b, &e) != FALSE;
    g_bytes_unref(b);
    if (e != nullptr) g_error_free(e);
    return ok;
  }
  std::uint64_t buffered(GstWebRTCDataChannel* ch) {
    guint64 amount = 0;
    g_object_get(ch, "buffered-amount", &amount, nullptr);
    return amount;
  }

 private:
  void adopt(GstWebRTCDataChannel* ch) {
    gst_object_ref(ch);
    {
      std::lock_guard lock(mutex_);
      channels_.push_back(ch);
    }
    g_signal_connect(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer self) {
                       auto* p = static_cast<RawPeer*>(self);
                       std::lock_guard lock(p->mutex_);
                       if (p->opened_ == nullptr) p->opened_ = c;
                       p->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(ch, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       auto* p = static_cast<RawPeer*>(self);
                       std::lock_guard lock(p->mutex_);
                       ++p->closed_;
                       p->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer self) {
                       auto* p = static_cast<RawPeer*>(self);
                       gsize n = 0;
                       const auto* d = static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n));
                       std::lock_guard lock(p->mutex_);
                       p->messages_.emplace_back(d, d + n);
                       p->cv_.notify_all();
                     }),
                     this);
    GstWebRTCDataChannelState state{};
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      std::lock_guard lock(mutex_);
      if (opened_ == nullptr) opened_ = ch;
      cv_.notify_all();
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> candidates_;
  std::deque<std::vector<std::uint8_t>> messages_;
  std::vector<GstWebRTCDataChannel*> channels_;
  GstWebRTCDataChannel* opened_ = nullptr;
  std::size_t closed_ = 0;
};

}  // namespace vmk_common::testing
