#include "device_platform/device_platform.hpp"

#include "device_platform/sim_cg_events.hpp"
#include "device_platform/sim_displays.hpp"
#include "device_platform/sim_event_taps.hpp"
#include "device_platform/sim_input_sources.hpp"

namespace device_platform {
namespace {

// Posted events are only kept for inspection; a bounded history keeps a long run's memory flat.
constexpr std::size_t kPostHistory = 256;

DevicePlatform make_process_platform() {
  DevicePlatform p;
  // The service's main thread is taken by the IPC runtime for the whole run, so it cannot serve a
  // main queue. A dedicated thread, started here on first use and never stopped, serves it instead:
  // items still run one at a time in queue order, and IPC tasks that queue key-ups never wait on it.
  p.main_queue = std::make_shared<ThreadMainQueue>("main-queue");
  p.events = std::make_shared<SimCgEvents>(kPostHistory);
  auto sources = std::make_shared<SimInputSources>();
  sources->set_us_layout();
  p.input_sources = std::move(sources);
  p.key_translator = std::make_shared<SimKeyTranslator>();
  p.appkit = std::make_shared<SimAppKitInfo>();
  p.clock = vmk_common::platform::system_clock();
  // No display is online and no hardware event arrives without a window server.
  p.displays = std::make_shared<SimDisplays>();
  p.event_taps = std::make_shared<SimEventTaps>();
  p.system_log = std::make_shared<ServiceLogSystemLog>("libkorvane::platform::privacy_display");
  p.launcher = std::make_shared<PosixProcessLauncher>();
  return p;
}

}  // namespace

const DevicePlatform& process_device_platform() {
  static const DevicePlatform* const platform = new DevicePlatform(make_process_platform());
  return *platform;
}

}  // namespace device_platform
