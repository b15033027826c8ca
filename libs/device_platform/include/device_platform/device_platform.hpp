// The device-control facilities of this process, reached through one accessor.
#pragma once

#include <memory>

#include "device_platform/appkit_info.hpp"
#include "device_platform/cg_events.hpp"
#include "device_platform/displays.hpp"
#include "device_platform/event_taps.hpp"
#include "device_platform/input_sources.hpp"
#include "device_platform/main_queue.hpp"
#include "device_platform/process_launcher.hpp"
#include "device_platform/system_log.hpp"
#include "vmk_common/platform/platform.hpp"

namespace device_platform {

struct DevicePlatform {
  std::shared_ptr<MainQueue> main_queue;
  std::shared_ptr<CgEvents> events;
  std::shared_ptr<InputSources> input_sources;
  std::shared_ptr<KeyTranslator> key_translator;
  std::shared_ptr<AppKitInfo> appkit;
  std::shared_ptr<vmk_common::platform::Clock> clock;  // its steady clock is the monotonic uptime clock
  std::shared_ptr<Displays> displays;
  std::shared_ptr<EventTaps> event_taps;
  std::shared_ptr<SystemLog> system_log;
  std::shared_ptr<ProcessLauncher> launcher;
};

// Created on first use and never destroyed: main-queue work still pending at exit must not find its
// collaborators gone.
const DevicePlatform& process_device_platform();

}  // namespace device_platform
