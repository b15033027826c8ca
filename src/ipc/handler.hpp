// The message handler's requests other than configuration synchronisation: single configuration
// values, the option map, proxy settings, NAT type and key state, device requests (held-key release and
// exit on Close, the hardware-codec record and probe), the server latency test and the registry queries.
// Everything a request starts (threads, tasks, child processes, the exit) goes through a seam, so tests
// see that it was started without the real thing running.
// Log target: "libkorvane::ipc".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "privacy_mode.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"
#include "server/input_service.hpp"
#include "vellum/common/hwcodec.hpp"
#include "vmk_common/config/local_config.hpp"
#include "vmk_common/config/password_security.hpp"
#include "vmk_common/config/settings.hpp"
#include "vmk_common/config/trusted_devices.hpp"

namespace korvane::ipc {

// Two lower-case hex digits per byte, a space before every fourth digit: 79 characters for 32 bytes.
std::string format_key_fingerprint(std::span<const std::uint8_t> key);

// The record as compact JSON: "signature", "ram_encode", "ram_decode".
std::string hwcodec_config_to_json(const vellum::HwCodecConfig& config);

// A random version-4 UUID from libsodium's generator.
server::Uuid new_v4_uuid();
// Hyphenated, lower case, 36 characters.
std::string uuid_to_string(const server::Uuid& uuid);
// 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that form after "urn:uuid:";
// hex digits in either case.
std::optional<server::Uuid> parse_uuid(std::string_view text);

// What requests start or end. A seam left empty does nothing (a debug line says so).
struct HandlerSeams {
  // Runs `body` on a new detached thread (the service's thread starter); the error when no thread can be
  // created.
  std::function<vmk_common::Result<void>(std::function<void()> body)> start_thread;
  // The server latency test, run to completion on a current-thread runtime of its own thread.
  std::function<boost::asio::awaitable<void>()> test_rendezvous_servers;
  // Starts the NAT-type test (and the IPv6 probe) when direct connectivity differs from `previous`.
  std::function<void(bool previous)> retest_nat_on_direct_change;
  std::function<void()> start_check_hwcodec;
  // Starts the switch-grant registration of `code` as a task on `executor`; returns at once.
  std::function<void(boost::asio::any_io_executor executor, std::string code)>
      spawn_switch_grant_registration;
  std::function<bool()> switch_grant_flag;
  std::function<bool()> is_custom_client;
  std::function<bool(std::string_view address)> is_builtin_server_host;
  std::function<bool()> is_server_process;
  std::function<bool()> is_main_process;
  // Starts the GUI application at `app_path` without waiting for it; a failure is not reported.
  std::function<void(std::string app_path)> relaunch_gui;
  std::function<void()> terminate_application;
  // Ends the process with `status` after flushing the log; production never returns.
  std::function<void(int status)> exit_process;
  std::chrono::milliseconds relaunch_delay{1500};
  std::chrono::milliseconds terminate_delay{300};
};

// The rules of the configuration layer the handler applies to single values: the salt, the unlock
// PIN, the permanent password and its storage, and whether the connection manager may be hidden.
struct HandlerConfigRules {
  std::function<std::string()> get_salt;
  // Refused under a hashed password.
  std::function<void(std::string)> set_salt;
  std::function<std::string()> get_unlock_pin;
  std::function<void(std::string)> set_unlock_pin;
  std::function<bool()> can_hide_cm;
  std::function<bool()> has_permanent_password;
  std::function<bool()> is_permanent_password_preset;
  // (storage, salt).
  std::function<std::pair<std::string, std::string>()> get_password_storage;
  // False when the change was refused.
  std::function<bool(std::string_view)> set_permanent_password;
};

// The configuration the handler reads and writes; each outlives the handler.
struct HandlerStores {
  vmk_common::config::AppNames* names = nullptr;
  vmk_common::config::Paths* paths = nullptr;
  vmk_common::config::Settings* settings = nullptr;
  vmk_common::config::MainConfig* config = nullptr;
  vmk_common::config::SecondaryConfig* config2 = nullptr;
  vmk_common::config::LocalConfigStore* local_config = nullptr;
  vmk_common::config::TrustedDevices* trusted_devices = nullptr;
  vmk_common::password_security::TemporaryPassword* temporary_password = nullptr;
  vmk_common::config::RendezvousServers* rendezvous = nullptr;
  vmk_common::TlsFallbackMemory* tls = nullptr;
  ProxySetting proxy;
  HandlerConfigRules rules;
};

// The handler's collaborators; each outlives the handler.
struct HandlerCollaborators {
  HandlerStores stores;
  server::ConnectionRegistries* registries = nullptr;
  server::InputService* input = nullptr;
  PrivacyModes* privacy = nullptr;
  vellum::HwCodecRecord* hwcodec = nullptr;
  RendezvousMediator* mediator = nullptr;
  server::AudioService* audio = nullptr;
  HandlerSeams seams;
};

// Flushes the log and the standard streams and ends the process at once: no static destructors run
// while other threads may still use what they would destroy.
[[noreturn]] void exit_after_flushing_log(int status);

// The local option with the adjustments the user-side processes expect: "lang" "pt" or "br" reads
// "pt-br"; an empty "enable-webrtc", "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server is one of the built-in hosts.
std::string get_local_option_adjusted(HandlerCollaborators& h, const std::string& key);

// Serves one message; may send one reply on `conn`. Errors never leave it.
boost::asio::awaitable<void> handle_request(Data data, ConnectionClient& conn, HandlerCollaborators& h);

}  // namespace korvane::ipc
