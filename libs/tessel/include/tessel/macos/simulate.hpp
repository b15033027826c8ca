// Posting platform-neutral input events as CoreGraphics events at a configured tap location, with the
// flag repairs synthetic key events need. Until a location is configured, simulating does nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "device_platform/cg_events.hpp"
#include "tessel/event.hpp"
#include "vmk_common/error.hpp"

namespace tessel {

struct SimulateError {
  static constexpr std::string_view text = "Could not simulate event";
  vmk_common::Error to_error() const { return {vmk_common::ErrorKind::Other, std::string(text)}; }
};

using SimulateResult = vmk_common::Expected<void, SimulateError>;

class TesselSimulator {
 public:
  explicit TesselSimulator(std::shared_ptr<device_platform::CgEvents> events) : events_(std::move(events)) {}

  [[nodiscard]] SimulateResult simulate(const TesselEvent& event);
  // Sets where events go and creates the source they are made on (combined-session state, so the
  // input-blocking tap, which drops only hardware-state events, lets them through).
  [[nodiscard]] vmk_common::Result<void> configure(device_platform::TapLocation location);

 private:
  std::mutex lock_;  // serialises every simulation; guards the two fields below
  std::optional<device_platform::TapLocation> tap_location_;
  std::shared_ptr<device_platform::EventSource> tap_source_;
  std::shared_ptr<device_platform::CgEvents> events_;
};

// The process-wide simulator on the process's event services; created on first use, never destroyed.
TesselSimulator& tessel_simulator();
[[nodiscard]] SimulateResult simulate_tessel_event(const TesselEvent& event);
[[nodiscard]] vmk_common::Result<void> configure_tessel(device_platform::TapLocation location);

// Nothing when the event cannot be converted or a creating call fails. The source is released in
// every case.
std::unique_ptr<device_platform::Event> tessel_event_to_cgevent(
    device_platform::CgEvents& events, const TesselEvent& event,
    std::shared_ptr<device_platform::EventSource> source);

void clear_numeric_pad_flag(device_platform::Event& event, std::uint16_t keycode);
void fix_release_flags(device_platform::Event& event, std::uint16_t keycode);

}  // namespace tessel
