// The composition root of the service: every process-wide component, built once by `service_main` in
// dependency order (each member only uses the members above it) and never destroyed, so threads that
// are still running at exit never see a component torn down. service_components.cpp fills every
// collaborator and seam struct the components take, so that file shows what each one is in production.
#pragma once

#include <memory>

#include "common.hpp"
#include "common/api_client.hpp"
#include "common/nat_test.hpp"
#include "common/public_ipv6.hpp"
#include "device_platform/device_platform.hpp"
#include "ipc/handler.hpp"
#include "ipc/ipc_environment.hpp"
#include "platform/launchd_plists.hpp"
#include "platform/privacy_display/privacy_display.hpp"
#include "privacy_mode.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"
#include "server/input_service.hpp"
#include "updater/scheduler.hpp"
#include "updater/version_check.hpp"
#include "vellum/common/hwcodec.hpp"
#include "vmk_common/config/fingerprint.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/log/rate_limit.hpp"
#include "vmk_common/net/transport_environment.hpp"
#include "vmk_common/net/webrtc_transport.hpp"
#include "vmk_common/threads.hpp"
#include "vmks_http/http_client.hpp"
#include "vmks_http/sync.hpp"

namespace korvane {

class ServiceComponents {
 public:
  // `context` (the configuration layer), `devices` (the device-control stand-ins) and `threads` (where
  // every detached thread starts) outlive the root.
  ServiceComponents(vmk_common::Context& context, const device_platform::DevicePlatform& devices,
                    vmk_common::ThreadStarter& threads);
  ServiceComponents(const ServiceComponents&) = delete;
  ServiceComponents& operator=(const ServiceComponents&) = delete;

  // The scheduler's collaborators; built by the scheduler thread when it starts.
  updater::SchedulerDeps scheduler_deps();
  // Starts the "korvane-auto-update" thread (2 MiB stack) with the scheduler, for ever.
  vmk_common::Result<void> start_auto_update_thread();

  // Where every detached thread of the service starts.
  vmk_common::ThreadStarter& threads;
  // The configuration layer: names, paths, settings, the records, the TLS fallback memory.
  vmk_common::Context& context;
  const device_platform::DevicePlatform& devices;
  // The WebRTC runtime, session registry and settings of every "webrtc://" transport.
  const std::unique_ptr<vmk_common::WebRtcTransports> webrtc;
  // What every transport of the service reads (options, proxy, rendezvous server, TLS memory, WebRTC).
  const vmk_common::TransportEnvironment transport;
  // This machine's device fingerprint: its facts are collected once, on first use.
  vmk_common::DeviceFingerprint fingerprint;

  DefaultRendezvousServer default_rendezvous_server;
  const ApiServerRules api_rules;
  RendezvousMediator mediator;
  server::AudioService audio;
  server::ConnectionRegistries registries;
  server::InputService input;
  const std::shared_ptr<platform::privacy_display::PrivacyDisplay> privacy_display;
  PrivacyModes privacy;
  vellum::HwCodecRecord hwcodec;
  vellum::HwCodecProbe hwcodec_probe;
  platform::macos::LaunchdPlists plists;

  // The blocking HTTP engine (its worker thread is its own member, joined by it) and the client builders.
  const std::shared_ptr<http::HttpEngine> http_engine;
  http::HttpClientFactory http;
  ApiClient api;
  SwitchGrant switch_grant;
  updater::PendingUpdateUrl pending_update_url;
  const updater::EventStreamRegistry event_streams;

  common::PublicIpv6Probe ipv6_probe;
  vmk_common::RateLimitedCounter reject_limiter;
  vmk_common::RateLimitedCounter exe_reject_limiter;
  // The IPC server's environment; `handler` and `nat_test` refer to it, so it comes before them.
  ipc::IpcEnvironment ipc;
  common::NatTest nat_test;
  ipc::HandlerCollaborators handler;
};

// The IPC code's view of `context`: its records, names, paths, proxy setting and platform facts.
ipc::IpcConfig ipc_config(vmk_common::Context& context);

// The message handler's view of `context`: its records, the proxy setting and the password rules.
ipc::HandlerStores handler_stores(vmk_common::Context& context);

// The NAT test's hooks in the service: the proxy setting, options and NAT type of `context`, attempts
// over `transport`, the proxy refresh from the user-side process over `ipc`, real sleeps and `probe`.
// Everything referred to outlives the hooks.
common::NatTestHooks nat_test_hooks(vmk_common::Context& context, vmk_common::TransportEnvironment transport,
                                    ipc::IpcEnvironment& ipc, common::PublicIpv6Probe& probe);

}  // namespace korvane
