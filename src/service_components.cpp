/*
 * Wires the parts of the service into one root, ServiceComponents, on top of a context, a device
 * platform and a thread starter handed in from outside. The builders before the constructor turn
 * these into what each part asks for, largely functions that capture references and call into the
 * stores when invoked, not when built. Parts therefore share state through the context and the
 * root, and both must stay in place while any part is in use. Once the root is built,
 * start_auto_update_thread runs the update loop on the dependencies that scheduler_deps gathers.
 */
#include "service_components.hpp"

#include <thread>

#include "ipc/connection.hpp"
#include "ipc/ipc_auth.hpp"
#include "ipc/option_effects.hpp"
#include "platform/linux/process.hpp"
#include "platform/main_bundle.hpp"
#include "tessel/macos/simulate.hpp"
#include "updater.hpp"
#include "updater/bundle_trust.hpp"
#include "updater/download.hpp"
#include "updater/session.hpp"
#include "updater/silent_root_update.hpp"
#include "vmk_common/build_values.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/stream.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane {
namespace {

constexpr std::string_view kHandlerTarget = "libkorvane::ipc";
constexpr std::size_t kSchedulerStack = 2 * 1024 * 1024;

// The proxy setting of `context`, as every part of the service reads and stores it.
ipc::ProxySetting proxy_setting(vmk_common::Context& context) {
  // Both functions hold the context by reference, so a copy of this object must not outlive it.
  // Reader and writer use the same pair of stores, config2 and settings.
  return ipc::ProxySetting{
      .get = [&context] { return vmk_common::config::get_socks(context.config2, context.settings); },
      .set =
          [&context](std::optional<vmk_common::config::Socks5Server> socks) {
            vmk_common::config::set_socks(context.config2, context.settings, std::move(socks));
          },
  };
}

server::InputService::Collaborators input_collaborators(const device_platform::DevicePlatform& p) {
  // The process-wide simulator is never destroyed; the pointer only borrows it.
  std::shared_ptr<tessel::TesselSimulator> tessel(&tessel::tessel_simulator(),
                                                  [](tessel::TesselSimulator*) {});
  // Filled by position: main queue, clock, kestrin platform, simulator. The order must follow the
  // declaration of Collaborators.
  return server::InputService::Collaborators{
      p.main_queue, p.clock, kestrin::KestrinPlatform{p.events, p.input_sources, p.key_translator, p.appkit},
      std::move(tessel)};
}

std::shared_ptr<platform::privacy_display::PrivacyDisplay> make_privacy_display(
    const device_platform::DevicePlatform& p) {
  return platform::privacy_display::PrivacyDisplay::create(
      {p.displays, p.event_taps, p.main_queue, p.system_log, p.clock});
}

PrivacyModes make_privacy_modes(platform::privacy_display::PrivacyDisplay& display,
                                vmk_common::config::UiOptionsCache& ui_options) {
  // The display is borrowed, so it must outlive the returned modes; the constructor passes the one
  // that the root's privacy_display points to. The option is looked up when the second function is
  // called, not here.
  return PrivacyModes(
      register_privacy_mode_impls([&display](bool on) { return display.MacSetPrivacyMode(on); }),
      [&ui_options] { return ui_options.ui_options_cache_access("privacy-mode-impl-key"); });
}

vellum::HwCodecProbe::Deps hwcodec_probe_deps(vmk_common::Context& context,
                                              const vellum::HwCodecRecord& record,
                                              const device_platform::DevicePlatform& devices,
                                              vmk_common::ThreadStarter& threads) {
  // The functions set below capture the context, the record and the thread starter by reference,
  // so all three must outlive the probe and any thread it starts.
  vellum::HwCodecProbe::Deps deps;
  deps.get_option = [&context](std::string_view key) { return context.config2.get_option(key); };
  deps.set_by_ipc = [&record] { return record.hwcodec_config_set_by_ipc(); };
  deps.current_exe = [&context] { return context.platform.executable->current_exe(); };
  deps.launcher = devices.launcher;
  deps.start_thread = [&threads](std::function<void()> body) {
    // A refused thread is only logged: the probe is an optimisation.
    if (auto started = threads.start("hwcodec-probe", std::move(body)); !started)
      VMK_ERROR(vellum::kHwcodecTarget, "hwcodec probe thread could not start: {}", started.error().text);
  };
  return deps;
}

// Every transport of the service sets up its WebRTC sessions on the root's `webrtc`.
vmk_common::TransportEnvironment transport_environment(vmk_common::Context& context,
                                                       vmk_common::WebRtcTransports& webrtc) {
  // The qualified name picks the one-argument builder of vmk_common, not this function. The
  // environment then carries a plain pointer to the WebRTC object, which must outlive every copy
  // of the environment, including those captured in functions further down.
  auto env = vmk_common::transport_environment(context);
  env.webrtc = &webrtc;
  return env;
}

http::HttpClientOptions http_client_options(vmk_common::Context& context) {
  // Takes only the getter, since these options have no place for storing a proxy. It comes from a
  // temporary ProxySetting but captures the context, not that temporary, so it stays valid.
  return http::HttpClientOptions{
      .get_socks = proxy_setting(context).get,
      .platform_ca_file = {},
      .connect_to = {},
  };
}

ApiClient::Deps api_client_deps(vmk_common::Context& context, const http::HttpClientFactory& http,
                                const ApiServerRules& rules, vmk_common::TransportEnvironment transport) {
  // Options come from two different places: get_option asks config2, ui_option asks the UI options
  // cache. Swapping them would look a key up in the wrong store. The transport is this function's
  // own copy and is moved on.
  return ApiClient::Deps{
      .http = http,
      .tls = context.tls,
      .get_socks = proxy_setting(context).get,
      .get_option = [&context](std::string_view key) { return context.config2.get_option(key); },
      .ui_option =
          [&context](std::string_view key) { return context.ui_options.ui_options_cache_lookup(key); },
      .rules = rules,
      .clock = context.platform.clock,
      .transport = std::move(transport),
  };
}

SwitchGrant::Deps switch_grant_deps(vmk_common::Context& context, const ApiServerRules& rules,
                                    ApiClient& api) {
  // ID and key pair are given as functions, so they are fetched when a grant needs them and not
  // while the root is being built.
  return SwitchGrant::Deps{
      .ui_option =
          [&context](std::string_view key) { return context.ui_options.ui_options_cache_lookup(key); },
      .rules = rules,
      .get_id = [&context] { return context.config.get_id(); },
      .get_key_pair = [&context] { return context.config.get_key_pair(); },
      .post = [&api](std::string url, std::string body,
                     std::string header) -> boost::asio::awaitable<vmk_common::Result<std::string>> {
        // An awaitable coroutine runs only once it is awaited, and it reaches api through the
        // closure, not through its own frame. The stored function must therefore still exist at
        // that moment, and the ApiClient until the request is done.
        auto post = api.post_request_with_fallback(std::move(url), std::move(body), std::move(header));
        co_return co_await std::move(post);
      },
      .clock = context.platform.clock,
  };
}

// The server list and latency table of `rendezvous`, and a probe that connects over `transport` and
// drops the connection at once.
LatencyTestEnvironment latency_test_environment(vmk_common::config::RendezvousServers& rendezvous,
                                                vmk_common::TransportEnvironment transport) {
  // The rendezvous object is borrowed and must outlive the test, while the transport is moved into
  // the connect function, which so owns its own copy.
  LatencyTestEnvironment env;
  env.get_rendezvous_servers = [&rendezvous] { return rendezvous.get_rendezvous_servers(); };
  env.update_rendezvous_server = [&rendezvous](std::string server, std::int64_t latency) {
    rendezvous.update_rendezvous_server(std::move(server), latency);
  };
  env.reset_server_latency = [&rendezvous] { rendezvous.reset_server_latency(); };
  env.connect = [transport = std::move(transport)](std::string address,
                                                   std::uint64_t timeout_ms) -> boost::asio::awaitable<bool> {
    // The captured transport lives in the closure, not in the coroutine frame, so the environment
    // must be kept until each connect it started has finished.
    auto op = vmk_common::connect_transport(transport, std::move(address), timeout_ms);
    auto stream = co_await std::move(op);
    co_return stream.has_value();  // dropped, so closed, at once
  };
  return env;
}

ipc::IpcEnvironment ipc_environment(ServiceComponents& root) {
  // Runs while the root is still being constructed. Only root.context is read, so it must be
  // initialized by now; of the mediator, the audio part and the two limiters just the addresses
  // are passed on.
  ipc::IpcEnvironment env{ipc_config(root.context),
                          std::make_shared<platform::LinuxProcessTable>(),
                          std::make_shared<platform::DeviceConsoleUser>(),
                          &root.mediator,
                          &root.audio,
                          &root.reject_limiter,
                          &root.exe_reject_limiter};
  env.handler = &root.handler;  // built after the environment; only its address is taken here
  return env;
}

ipc::HandlerSeams handler_seams(ServiceComponents& root) {
  // Also called during the root's construction. The launcher and the transport are copied, so
  // those two members must be ready; the probe, nat_test, switch_grant and api_rules are only
  // referred to and are not used until a function is called.
  auto& context = root.context;
  ipc::HandlerSeams seams;
  seams.start_thread = [&threads = root.threads](std::function<void()> body) {
    return threads.start("latency-test", std::move(body));
  };
  seams.start_check_hwcodec = [&probe = root.hwcodec_probe] { probe.start_check_hwcodec(); };
  seams.is_server_process = [] { return ipc::is_server_process(); };
  seams.is_main_process = [] { return ipc::is_main_process(); };
  // The -n option makes open start a new instance even if the application is already running;
  // without it, open would merely activate the running one.
  seams.relaunch_gui = [launcher = root.devices.launcher](std::string app_path) {
    // Not waited for, and a failed start changes nothing: the process ends either way.
    if (auto started = launcher->spawn("/usr/bin/open", {"-n", std::move(app_path)}); !started) {
      VMK_DEBUG(kHandlerTarget, "Failed to start the application: {}", started.error().text);
    }
  };
  seams.terminate_application = [] { ipc::terminate_application(); };
  seams.exit_process = [](int status) { ipc::exit_after_flushing_log(status); };
  // Each call builds a fresh environment from the captured transport, so two tests share no
  // environment, only the rendezvous object behind it.
  seams.test_rendezvous_servers = [&context, transport = root.transport] {
    return test_rendezvous_servers(latency_test_environment(context.rendezvous, transport));
  };
  seams.retest_nat_on_direct_change = [&nat = root.nat_test](bool previous) {
    nat.retest_nat_on_direct_change(previous);
  };
  seams.spawn_switch_grant_registration = [&grant = root.switch_grant](boost::asio::any_io_executor executor,
                                                                       std::string code) {
    grant.spawn_switch_grant_registration(std::move(executor), std::move(code));
  };
  seams.switch_grant_flag = [] { return switch_grant_flag(); };
  seams.is_builtin_server_host = [&rules = root.api_rules](std::string_view address) {
    return rules.is_builtin_server_host(address);
  };
  seams.is_custom_client = [&context] { return updater::is_custom_client(context.names.application_name()); };
  return seams;
}

updater::SessionQueryDeps session_query_deps(vmk_common::Context& context) {
  // Starts from the production defaults and then points names and paths at this context, which the
  // result borrows.
  auto deps = updater::SessionQueryDeps::production();
  deps.names = &context.names;
  deps.ipc_paths = &context.paths;
  return deps;
}

updater::VersionCheckDeps version_check_deps(ServiceComponents& root) {
  auto deps = updater::VersionCheckDeps::production();
  // These are pointers into the root and its context. The same pending_update_url is read again in
  // scheduler_deps, so both sides must keep using the one object.
  deps.clients = &root.http;
  deps.tls = &root.context.tls;
  deps.pending = &root.pending_update_url;
  deps.events = &root.event_streams;
  // Deferred: the fingerprint is worked out when a check asks for it, not when the dependencies
  // are put together.
  deps.fingerprint = [&root] {
    return root.fingerprint.get_device_fingerprint(vmk_common::update_check_fingerprint_keys());
  };
  return deps;
}

updater::RootUpdateDeps root_update_deps(vmk_common::Context& context, const updater::UpdaterPaths& paths) {
  updater::RootUpdateDeps deps;
  deps.paths = paths;
  deps.app_name = [&context] { return context.names.application_name(); };
  deps.runner = vmk_common::system_process_runner();
  deps.verifier = updater::platform_bundle_trust_verifier();
  deps.file_attributes = platform::platform_file_attributes();
  // Both functions below get a copy of this one object, so they query sessions with the same names
  // and paths. It ends with this function, hence the capture by value.
  const auto session = session_query_deps(context);
  deps.no_active_session = [session] { return updater::no_active_session(session); };
  deps.gui_session_uids = [session] { return updater::gui_session_uids(session); };
  deps.clock = vmk_common::platform::system_clock();
  deps.launch_script = updater::launch_update_script;
  return deps;
}

}  // namespace

ipc::IpcConfig ipc_config(vmk_common::Context& context) {
  ipc::IpcConfig config;
  config.names = &context.names;
  config.paths = &context.paths;
  config.config = &context.config;
  config.config2 = &context.config2;
  config.rendezvous = &context.rendezvous;
  config.tls = &context.tls;
  config.proxy = proxy_setting(context);
  // The get() calls hand out bare pointers and the config keeps nothing alive: the owners stay in
  // context.platform, so neither may be replaced while a config is in use.
  config.users = context.platform.users.get();
  config.clock = context.platform.clock.get();
  config.executable = context.platform.executable.get();
  return config;
}

ipc::HandlerStores handler_stores(vmk_common::Context& context) {
  ipc::HandlerStores stores;
  stores.names = &context.names;
  stores.paths = &context.paths;
  stores.settings = &context.settings;
  stores.config = &context.config;
  stores.config2 = &context.config2;
  stores.local_config = &context.local_config;
  stores.trusted_devices = &context.trusted_devices;
  stores.temporary_password = &context.temporary_password;
  stores.rendezvous = &context.rendezvous;
  stores.tls = &context.tls;
  stores.proxy = proxy_setting(context);
  // The stores above go out as pointers, but these rules combine several parts of the context,
  // such as config, sealer and settings for the permanent password. As functions they keep that
  // combination here, out of the handler.
  auto& rules = stores.rules;
  rules.get_salt = [&context] { return vmk_common::config::get_salt(context.config, context.sealer); };
  rules.set_salt = [&context](std::string salt) {
    vmk_common::config::set_salt(context.config, context.sealer, std::move(salt));
  };
  rules.get_unlock_pin = [&context] {
    return vmk_common::config::get_unlock_pin(context.config2, context.settings);
  };
  rules.set_unlock_pin = [&context](std::string pin) {
    vmk_common::config::set_unlock_pin(context.config2, context.settings, std::move(pin));
  };
  rules.can_hide_cm = [&context] { return vmk_common::password_security::can_hide_cm(context.config2); };
  rules.has_permanent_password = [&context] {
    return vmk_common::config::has_permanent_password(context.config, context.sealer, context.settings);
  };
  rules.is_permanent_password_preset = [&context] {
    return vmk_common::config::is_permanent_password_preset(context.config, context.settings);
  };
  rules.get_password_storage = [&context] {
    return vmk_common::config::get_password_storage(context.config);
  };
  // Takes the trusted devices as well, which none of the reading rules get. The password is only a
  // view, so the caller must keep its text until the call returns.
  rules.set_permanent_password = [&context](std::string_view password) {
    return vmk_common::config::set_permanent_password(
        {context.settings, context.config, context.sealer, context.trusted_devices}, password);
  };
  return stores;
}

common::NatTestHooks nat_test_hooks(vmk_common::Context& context, vmk_common::TransportEnvironment transport,
                                    ipc::IpcEnvironment& ipc, common::PublicIpv6Probe& probe) {
  common::NatTestHooks hooks;
  // Reads the proxy settings on each call, so a proxy stored by refresh_proxy_settings counts the
  // next time this is asked.
  hooks.direct_udp_possible = [&context] {
    return ipc::is_direct_udp_possible(vmk_common::config::get_socks(context.config2, context.settings),
                                       context.config2);
  };
  hooks.refresh_proxy_settings = [&ipc]() -> boost::asio::awaitable<void> {
    // Only its effect counts: the settings it stores are read afresh afterwards.
    auto refreshed = co_await ipc::get_socks_ws(ipc);
    (void)refreshed;
  };
  hooks.get_nat_type = [&context] { return context.rendezvous.get_nat_type(); };
  hooks.set_nat_type = [&context](std::int32_t t) { context.rendezvous.set_nat_type(t); };
  // Every attempt gets its own copy of the transport, but all write to and read from the context's
  // config2 and rendezvous through pointers.
  hooks.attempt = [&context, transport = std::move(transport)] {
    return common::test_nat_type_once(
        common::NatAttemptEnvironment{transport, &context.config2, &context.rendezvous});
  };
  // Blocks the calling thread for the whole wait, so it must not be called on a thread that has to
  // keep serving an event loop.
  hooks.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  hooks.ipv6_probe = [&probe] { probe.ipv6_probe_runtime(); };
  return hooks;
}

// Members are initialized in the order the class declares them, whatever the order written here,
// so the declarations must put each part after those it reads: webrtc before transport, http and
// api_rules before api, api before switch_grant, ipc before nat_test. Several parts keep this or
// addresses of members, so the object must not be moved or copied once built. ipc and the handler
// refer to each other: ipc gets the handler's address early and must not follow it until
// construction ends.
ServiceComponents::ServiceComponents(vmk_common::Context& context_,
                                     const device_platform::DevicePlatform& devices_,
                                     vmk_common::ThreadStarter& threads_)
    : threads(threads_),
      context(context_),
      devices(devices_),
      webrtc(vmk_common::make_production_webrtc(
          threads, [this](std::string_view key) { return context.config2.get_option(key); })),
      transport(transport_environment(context, *webrtc)),
      fingerprint(vmk_common::machine_fingerprint_sources(context.platform.network,
                                                          [this] { return context.config.get_id(); })),
      default_rendezvous_server(),
      api_rules(context.settings.builtin_settings, default_rendezvous_server),
      registries(vmk_common::platform::system_clock()),
      input(input_collaborators(devices)),
      privacy_display(make_privacy_display(devices)),
      privacy(make_privacy_modes(*privacy_display, context.ui_options)),
      hwcodec(context.paths),
      hwcodec_probe(hwcodec_probe_deps(context, hwcodec, devices, threads)),
      plists(context.names, platform::system_main_bundle()),
      http_engine(std::make_shared<http::HttpEngine>()),
      http(http_engine, http_client_options(context)),
      api(api_client_deps(context, http, api_rules, transport)),
      switch_grant(switch_grant_deps(context, api_rules, api)),
      ipv6_probe(common::PublicIpv6Settings::production()),
      reject_limiter(ipc::kRejectionLogWindow),
      exe_reject_limiter(ipc::kRejectionLogWindow),
      ipc(ipc_environment(*this)),
      nat_test(nat_test_hooks(context, transport, ipc, ipv6_probe), threads),
      handler{handler_stores(context), &registries, &input, &privacy, &hwcodec, &mediator, &audio,
              handler_seams(*this)} {}

updater::SchedulerDeps ServiceComponents::scheduler_deps() {
  updater::SchedulerDeps deps;
  deps.clock = vmk_common::platform::system_clock();
  // The query dependencies are built once, here, and kept in the closure; the session itself is
  // queried anew at each call.
  deps.no_active_session = [session = session_query_deps(context)] {
    return updater::no_active_session(session);
  };
  deps.get_option = [this](const std::string& key) { return context.config2.get_option(key); };
  deps.app_name = [this] { return context.names.application_name(); };
  // The check keeps pointers into the root, so the scheduler must stop before the root is
  // destroyed.
  deps.check_software_update = [check = version_check_deps(*this)] {
    return updater::check_software_update_blocking(check);
  };
  deps.pending_update_url = [this] { return pending_update_url.get(); };
  deps.release_host = std::string(vmk_common::build::release_host);
  updater::PackageFetchDeps fetch;
  fetch.clients = &http;
  fetch.tls = &context.tls;
  fetch.runner = vmk_common::system_process_runner();
  // The download gets the same paths as the installer below, both from deps.paths; giving them
  // different ones would separate the two steps.
  fetch.paths = deps.paths;
  // Copies fetch as it stands, so each field must be set before this line.
  deps.fetch_package = [fetch](const std::string& url) { return updater::fetch_update_package(fetch, url); };
  deps.silent_root_update = [installer = root_update_deps(context, deps.paths)](const std::string& package,
                                                                                const std::string& version) {
    return updater::silent_root_update(installer, package, version);
  };
  return deps;
}

// Of the 19 characters of the name below, Linux would show korvane-auto-up. The dependencies are
// gathered on the new thread, through this, so the root must be fully built before the call and
// outlive the thread. A refused thread comes back as an error for the caller to handle.
vmk_common::Result<void> ServiceComponents::start_auto_update_thread() {
  // Linux keeps the first 15 characters of the name.
  return threads.start(
      "korvane-auto-update", [this] { updater::auto_update_thread_main(scheduler_deps()); },
      vmk_common::ThreadOptions{.stack_size = kSchedulerStack});
}

}  // namespace korvane
