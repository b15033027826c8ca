// The WebRTC stack on GStreamer's webrtcbin: one pipeline with one webrtcbin per peer connection. Its
// GStreamer types stay inside the adapter's source.
#pragma once

#include <memory>

#include "vmk_common/net/webrtc_stack.hpp"

namespace vmk_common {

// The process's webrtcbin stack (GStreamer is initialised on first use).
std::shared_ptr<RtcStack> gst_webrtc_stack();

}  // namespace vmk_common
