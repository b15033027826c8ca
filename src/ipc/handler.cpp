/*
 * Serves one decoded IPC message at a time. handle_request visits the message with Routes, whose
 * overloads read or change the stores, registries and seams in HandlerCollaborators. Most
 * overloads return a reply for handle_request to send; those that must go on working after the
 * reply send it themselves and return nothing. For several kinds an absent value asks for the
 * current state, while a present one is a write or somebody's answer. The optional hooks in the
 * seams are tested before use, so a process can leave them empty.
 */
#include "ipc/handler.hpp"

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "ipc/ipc_auth.hpp"
#include "ipc/option_effects.hpp"
#include "ipc/reply.hpp"
#include "rendezvous_mediator.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/secret.hpp"
#include "vmk_common/sodium.hpp"
#include "vmk_common/spawn_task.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::Result;

constexpr std::string_view kTarget = "libkorvane::ipc";

// The text ends up in a JSON reply, and data_from_json rejects a payload that is not UTF-8. An odd
// path therefore becomes empty text and does not spoil the whole reply.
std::string path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return vmk_common::is_valid_utf8(text) ? text : std::string();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before every item but the first, so an empty list gives an empty string and a
    // single item stands alone.
    if (i != 0) out += ',';
    out += items[i];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, at the positions of `text` that are not hyphens in the 8-4-4-4-12 form.
std::optional<server::Uuid> parse_hex_digits(std::string_view text, bool hyphenated) {
  server::Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 form fall at 8, 8+1+4 = 13, 18 and 23.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is added by OR, which is why
    // out starts zeroed. "a7" gives 0xa0, then 0xa7. Callers pass 32 plain characters or 36 with
    // four hyphens, so digit / 2 stays at or below 15.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return out;
}

// A seam that is not wired does nothing; saying so once per call keeps it visible in a debug log.
void not_wired(std::string_view what) {
  VMK_DEBUG(kTarget, "{} is not available in this build", what);
}

// Work bound to the end of a branch runs from a destructor: nothing may escape it.
template <class F>
void guarded(std::string_view what, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    VMK_ERROR(kTarget, "{} failed: {}", what, vmk_common::exception_text(std::current_exception()));
  }
}

// previous is whether direct UDP was possible before a change, so callers must take it before they
// touch the proxy or the options.
void retest_nat(HandlerSeams& seams, bool previous) {
  if (!seams.retest_nat_on_direct_change) return not_wired("The NAT-type test");
  seams.retest_nat_on_direct_change(previous);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // An error from the timer lands in ec and is dropped instead of thrown, so the caller goes on,
  // possibly sooner than asked.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs the latency test on the calling thread, on a runtime of its own.
void run_latency_test(const std::function<asio::awaitable<void>()>& test) {
  // Held in an optional so that a failed construction can be caught here while the object outlives
  // the try block.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (...) {
    VMK_ERROR(kTarget, "Failed building the Runtime");
    return;
  }
  // The task must be queued before run(), which returns at once when there is no work. run() then
  // keeps this thread, and with it the function object behind the test, in place until the task
  // ends.
  vmk_common::spawn_task(*runtime, test(), std::string(kTarget), "server latency test");
  runtime->run();
}

// An empty result means that the name is unknown or that its value is withheld; the asker cannot
// tell which, as the reply just has no value.
std::optional<std::string> read_config_value(HandlerCollaborators& h, const std::string& name) {
  auto& stores = h.stores;
  if (name == "id") return stores.config->get_id();
  if (name == "salt") return stores.rules.get_salt();
  if (name == "hide_cm") {
    // Answered only when one of the two hooks says yes. A hook that is not set counts as no, so by
    // default the setting is not disclosed.
    const bool grant = h.seams.switch_grant_flag && h.seams.switch_grant_flag();
    const bool custom = h.seams.is_custom_client && h.seams.is_custom_client();
    if (!grant && !custom) return std::nullopt;
    return stores.rules.can_hide_cm() ? "true" : "false";
  }
  if (name == "unlock-pin") return stores.rules.get_unlock_pin();
  if (name == "fingerprint") {
    // Until the key is confirmed no fingerprint is given.
    if (!stores.config->get_key_confirmed()) return std::nullopt;
    return format_key_fingerprint(stores.config->get_key_pair().public_key);
  }
  if (name == "trusted-devices") return stores.trusted_devices->get_trusted_devices_json();
  if (name == "voice-call-input") return h.audio->get_voice_call_input();
  if (name == "rendezvous_server") {
    // The server in use comes first, then the full list: "a" in use out of a and b gives "a,a,b".
    // A reader has to split off the first item before treating the rest as the list.
    return stores.rendezvous->get_rendezvous_server() + "," +
           join(stores.rendezvous->get_rendezvous_servers());
  }
  if (name == "temporary-password") return stores.temporary_password->get_temporary_password();
  if (name == "rendezvous_servers") return join(stores.rendezvous->get_rendezvous_servers());
  // The password flags answer "Y" or "N", while hide_cm answers "true" or "false"; readers compare
  // the exact text.
  if (name == "permanent-password-set") return stores.rules.has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") {
    return stores.rules.is_permanent_password_preset() ? "Y" : "N";
  }
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = stores.rules.get_password_storage();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

// name and value are taken by value because this coroutine can be suspended in a send, and
// references to the caller's strings might not last that long. Branches that changed nothing leave
// early, so the log line at the end stands for a real update.
asio::awaitable<void> write_config_value(HandlerCollaborators& h, ConnectionClient& conn, std::string name,
                                         std::string value) {
  auto& stores = h.stores;
  // Values are secrets or identities: the lines name what changed, never the value.
  if (name == "id") {
    if (value.empty()) {
      VMK_WARN(kTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    // The confirmation belongs to the old id. It is dropped first, so that the new id is not seen
    // together with it.
    stores.config->set_key_confirmed(false);
    stores.config->set_id(std::move(value));
  } else if (name == "salt") {
    stores.rules.set_salt(value);
    // The store refuses a salt under a hashed password; a refusal is no update.
    if (!stores.config->read([&](const vmk_common::config::Config& c) { return c.salt == value; })) co_return;
  } else if (name == "unlock-pin") {
    stores.rules.set_unlock_pin(value);
    // The setter reports nothing here, so the value is read back: a mismatch means that it was not
    // stored. Writing the value already held counts as an update.
    if (!stores.config2->read([&](const vmk_common::config::Config2& c) { return c.unlock_pin == value; })) {
      co_return;
    }
  } else if (name == "voice-call-input") {
    h.audio->set_voice_call_input_and_restart(std::move(value), true);
  } else if (name == "temporary-password") {
    // The value sent along is not used; the message only triggers the update.
    stores.temporary_password->update_temporary_password();
  } else if (name == "permanent-password") {
    // The one write that is answered. result starts as false, so a disabled change and a refused
    // password both come back as "N".
    bool result = false;
    if (vmk_common::config::is_disable_change_permanent_password(*stores.settings)) {
      VMK_WARN(kTarget, "Changing permanent password is disabled");
    } else {
      result = stores.rules.set_permanent_password(value);
    }
    // Wiped on both paths and before the send, since the coroutine may wait there with the plain
    // password still in its frame.
    vmk_common::wipe(value.data(), value.size());
    const Data answer{Data::Config{{name, std::string(result ? "Y" : "N")}}};
    const auto sent = co_await conn.send(answer);
    // The password is already stored or refused by now, so a failed send changes nothing and is
    // let pass.
    allow_error(sent);
    if (result) VMK_INFO(kTarget, "{} updated", name);
    co_return;
  } else {
    co_return;
  }
  VMK_INFO(kTarget, "{} updated", name);
}

// The order matters: keys are released first, then the server restores the displays, and only then
// does the main process remove its socket and relaunch. exit_process comes last because nothing
// after it can be counted on. A process with neither role goes from the key release straight to
// the exit.
asio::awaitable<void> close_and_exit(HandlerCollaborators& h) {
  auto& seams = h.seams;
  VMK_INFO(kTarget, "Receive close message");
  h.input->fix_key_down_timeout_at_exit();
  if (seams.is_server_process && seams.is_server_process()) {
    // Ending anyway: whether the displays came back is of no further use.
    (void)h.privacy->turn_off_current_privacy_mode(0, PrivacyModeState::OffByPeer);
  }
  if (seams.is_main_process && seams.is_main_process()) {
    // A socket file left behind is taken for stale and replaced by the next server.
    (void)::unlink(h.stores.paths->get_ipc_path("").c_str());
    // The two delays suspend only this coroutine, so other work on the executor can still run
    // before the process ends.
    co_await sleep_for(seams.relaunch_delay);
    if (seams.relaunch_gui) {
      seams.relaunch_gui("/Applications/" + h.stores.names->application_name() + ".app");
    } else {
      not_wired("The GUI relaunch");
    }
    co_await sleep_for(seams.terminate_delay);
    if (seams.terminate_application) seams.terminate_application();
  }
  if (seams.exit_process) seams.exit_process(255);
}

asio::awaitable<void> set_options(HandlerCollaborators& h, ConnectionClient& conn,
                                  std::map<std::string, std::string> options) {
  auto& stores = h.stores;
  // Declared before the guard below and thus destroyed after it, so the references that the guard
  // uses are still valid when it runs. The guard's captures are evaluated before the options
  // change and hold the old state for comparison.
  OptionEffectTargets targets{*stores.config2, *stores.rendezvous, *stores.tls, *h.mediator, *h.audio};
  // The retest and the side effects follow the change also when the reply never gets out.
  Finally after{[&h, &targets, before = snapshot_service_options(*stores.config2, *stores.rendezvous),
                 previous = is_direct_udp_possible(stores.proxy.get(), *stores.config2)]() noexcept {
    // Each step has its own guard, so a failure in the retest does not keep the side effects from
    // being applied.
    guarded("The NAT-type retest", [&] { retest_nat(h.seams, previous); });
    guarded("Applying the option side effects", [&] { apply_option_side_effects(before, targets); });
  }};
  // Must come before set_options, which is given the map by move and may leave it empty.
  if (const auto key = options.find("privacy-mode-impl-key"); key != options.end()) {
    h.privacy->switch_privacy_mode_impl(key->second);
  }
  stores.config2->set_options(std::move(options));
  // An Options message without a value serves as the acknowledgement.
  const Data answer{Data::Options{}};
  const auto sent = co_await conn.send(answer);
  allow_error(sent);
}

void set_proxy(HandlerCollaborators& h, vmk_common::config::Socks5Server socks) {
  auto& stores = h.stores;
  // Taken before the store changes; afterwards the old state could no longer be worked out for the
  // retest.
  const bool previous = is_direct_udp_possible(stores.proxy.get(), *stores.config2);
  // An empty proxy address means no proxy: the whole record is cleared, including any other fields
  // sent with it.
  if (socks.proxy.empty()) {
    stores.proxy.set(std::nullopt);
  } else {
    stores.proxy.set(std::move(socks));
  }
  // Restarted only after the store has changed, so that it comes up with the new proxy setting.
  h.mediator->restart_rendezvous_mediator();
  VMK_INFO(kTarget, "socks updated");
  retest_nat(h.seams, previous);
}

void start_latency_test(HandlerCollaborators& h) {
  if (!h.seams.test_rendezvous_servers) return not_wired("The server latency test");
  // The thread gets its own copy of the function, so it does not depend on h staying alive.
  auto test = h.seams.test_rendezvous_servers;
  auto started = h.seams.start_thread([test = std::move(test)] { run_latency_test(test); });
  if (!started) VMK_ERROR(kTarget, "Failed to start the server latency test: {}", started.error().text);
}

// Sends its own reply because the secret key has to be wiped after the send. Without a confirmed
// key the reply has no value, and no key leaves the process.
asio::awaitable<void> confirmed_key(HandlerCollaborators& h, ConnectionClient& conn) {
  auto& config = *h.stores.config;
  Data::ConfirmedKey answer;
  if (config.get_key_confirmed()) {
    auto pair = config.get_key_pair();
    answer.value.emplace(Bytes(pair.secret_key.span().begin(), pair.secret_key.span().end()),
                         std::move(pair.public_key));
  }
  // Kept as a named local and not built inside the send call, so that the wipe below can still
  // reach the key bytes.
  Data data{std::move(answer)};
  const auto sent = co_await conn.send(data);
  allow_error(sent);
  // The copy of the secret key goes with this frame; it must not linger in freed memory.
  if (auto& value = std::get<Data::ConfirmedKey>(data.value).value)
    vmk_common::wipe(value->first.data(), value->first.size());
}

}  // namespace

std::string format_key_fingerprint(std::span<const std::uint8_t> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, plus one space for every two bytes. A 32-byte key reserves 64 + 16 = 80 and
  // uses 79, as no space follows the last group.
  out.reserve(key.size() * 2 + key.size() / 2);
  std::size_t count = 0;
  for (const std::uint8_t byte : key) {
    for (const char c : {kDigits[byte >> 4], kDigits[byte & 0x0f]}) {
      // The space goes in before a new group of four: bytes 12 34 56 give "1234 56". An empty key
      // gives an empty string.
      if (count != 0 && count % 4 == 0) out += ' ';
      out += c;
      ++count;
    }
  }
  return out;
}

std::string hwcodec_config_to_json(const vellum::HwCodecConfig& config) {
  return vellum::hwcodec_config_to_json_text(config, false);
}

server::Uuid new_v4_uuid() {
  // libsodium must be initialised before its random generator is used.
  vmk_common::ensure_sodium();
  server::Uuid uuid{};
  randombytes_buf(uuid.data(), uuid.size());
  // The upper half of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
  // binary 10. 0xab becomes 0x4b in the first, 0xff becomes 0xbf in the second; the other 122 bits
  // stay random.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

std::string uuid_to_string(const server::Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens
    // make the 36 reserved. The digits are lower case.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[uuid[i] >> 4];
    out += kDigits[uuid[i] & 0x0f];
  }
  return out;
}

// The length alone selects the form: bare digits, hyphenated, hyphenated in braces, or with the
// URN prefix (9 + 36 = 45). Hex digits may be in either case, but the prefix must be lower case.
std::optional<server::Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_hex_digits(text, false);
    case 36:
      return parse_hex_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hex_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hex_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

void exit_after_flushing_log(int status) {
  // _exit skips exit handlers and does not flush stdio, so both the log and the open C streams are
  // flushed by hand first.
  vmk_common::log::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// Adjusts only the returned text; the stored option stays as it is. "pt" and "br" are both given
// as "pt-br".
std::string get_local_option_adjusted(HandlerCollaborators& h, const std::string& key) {
  auto& stores = h.stores;
  std::string value = stores.local_config->get_local_option(key);
  if (key == "lang") {
    if (value == "pt" || value == "br") return "pt-br";
  } else if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
             value.empty()) {
    // With nothing stored, these three options read as "N" unless the current server is a built-in
    // host. A missing hook counts as not built-in, and a stored value is returned untouched.
    const bool builtin = h.seams.is_builtin_server_host &&
                         h.seams.is_builtin_server_host(stores.rendezvous->get_rendezvous_server());
    if (!builtin) return "N";
  }
  return value;
}

namespace {

// Where every message goes, each written once: an overload per message the handler serves and one for
// all the others. An overload gives the reply to send, or nothing: no reply is due, or its branch sends
// its own because it goes on after the reply or ends the process.
// The overloads are coroutines of this object; it lives in handle_request's frame until they end.
struct Routes {
  using D = Data;
  using Reply = asio::awaitable<std::optional<Data>>;

  ConnectionClient& conn;
  HandlerCollaborators& h;
  HandlerStores& stores;
  server::ConnectionRegistries& registries;

  Reply operator()(D::Close&) {
    co_await close_and_exit(h);
    co_return std::nullopt;
  }
  Reply operator()(D::Config& config) {
    // A present value is a write, an absent one a question.
    if (config.value.second) {
      co_await write_config_value(h, conn, std::move(config.value.first), std::move(*config.value.second));
      co_return std::nullopt;
    }
    auto& name = config.value.first;
    auto value = read_config_value(h, name);
    // The name is moved into the reply only now, after the lookup that needed it.
    co_return D{D::Config{{std::move(name), std::move(value)}}};
  }
  Reply operator()(D::Options& options) {
    if (options.value) {
      co_await set_options(h, conn, std::move(*options.value));
      co_return std::nullopt;
    }
    co_return D{D::Options{stores.config2->get_options()}};
  }
  Reply operator()(D::ConfirmedKey& key) {
    // A message that already carries a key pair is not a request and is dropped.
    if (!key.value) co_await confirmed_key(h, conn);
    co_return std::nullopt;
  }
  Reply operator()(D::SwitchSidesRequest& request) {
    const server::Uuid uuid = new_v4_uuid();
    // Recorded before the reply goes out, so a check sent by whoever receives the uuid finds it.
    // The request's text becomes the key, and the reply holds the uuid in its place.
    registries.record_switch_sides_uuid(std::move(request.value), uuid);
    std::string text = uuid_to_string(uuid);
    if (h.seams.spawn_switch_grant_registration) {
      const auto executor = co_await asio::this_coro::executor;
      h.seams.spawn_switch_grant_registration(executor, text);
    } else {
      not_wired("The switch-grant registration");
    }
    co_return D{D::SwitchSidesRequest{std::move(text)}};
  }
  Reply operator()(D::SystemInfo&) {
    co_return D{D::SystemInfo{"log_path: " + path_text(stores.paths->get_log_dir()) +
                              ", config: " + path_text(stores.paths->get_config_file_path("")) +
                              ", username: " + get_username()}};
  }
  Reply operator()(D::ClickTime&) { co_return D{D::ClickTime{registries.last_click_time()}}; }
  Reply operator()(D::MouseMoveTime&) { co_return D{D::MouseMoveTime{registries.last_mouse_move_time()}}; }
  Reply operator()(D::OnlineStatus&) {
    co_return D{D::OnlineStatus{
        std::pair{stores.rendezvous->max_server_latency(), stores.config->get_key_confirmed()}}};
  }
  Reply operator()(D::NatType&) { co_return D{D::NatType{stores.rendezvous->get_nat_type()}}; }
  Reply operator()(D::Socks& socks) {
    if (socks.value) {
      set_proxy(h, std::move(*socks.value));
      co_return std::nullopt;
    }
    co_return D{D::Socks{stores.proxy.get()}};
  }
  Reply operator()(D::TestRendezvousServer&) {
    start_latency_test(h);
    co_return std::nullopt;
  }
  Reply operator()(D::Deployed&) {
    // Cleared before the restart, so the mediator does not come up with the old flag.
    registries.set_deploy_flag(false);
    h.mediator->restart_rendezvous_mediator();
    co_return std::nullopt;
  }
  Reply operator()(D::SwitchSidesUuid& check) {
    auto& key = std::get<0>(check.value);
    auto& uuid_text = std::get<1>(check.value);
    const auto action = std::get<2>(check.value);
    // A filled last element marks an answer. Dropping it keeps two ends from answering each
    // other's answers.
    if (std::get<3>(check.value)) co_return std::nullopt;
    const auto uuid = parse_uuid(uuid_text);
    // Text that is no uuid gives false without asking the registry. Both moves wait for the next
    // line, since the key and the text are still read here.
    const bool ok = uuid && registries.check_switch_sides_uuid(key, *uuid, action);
    co_return D{D::SwitchSidesUuid{{std::move(key), std::move(uuid_text), action, ok}}};
  }
  Reply operator()(D::CheckHwcodec&) {
    if (h.seams.start_check_hwcodec) h.seams.start_check_hwcodec();
    co_return std::nullopt;
  }
  Reply operator()(D::VideoConnCount& count) {
    if (count.value) co_return std::nullopt;
    co_return D{D::VideoConnCount{registries.video_conn_count()}};
  }
  Reply operator()(D::WaylandScreencastRestoreToken& token) {
    auto& key = token.value.first;
    // The second string is a command in the request and the option's value in the reply. Anything
    // but "get" and "clear" gets no reply.
    const auto& command = token.value.second;
    if (command == "get") {
      std::string value = get_local_option_adjusted(h, key);
      co_return D{D::WaylandScreencastRestoreToken{{std::move(key), std::move(value)}}};
    }
    if (command == "clear") {
      stores.local_config->set_local_option(key, "");
      co_return D{D::WaylandScreencastRestoreToken{{std::move(key), std::string()}}};
    }
    co_return std::nullopt;
  }
  Reply operator()(D::HwCodecConfig& hwcodec) {
    if (hwcodec.value) {
      h.hwcodec->set_hwcodec_config(std::move(*hwcodec.value));
      co_return std::nullopt;
    }
    std::optional<std::string> text;
    // With no record stored the reply still goes out, with its value absent.
    if (auto record = h.hwcodec->get_hwcodec_config()) text = hwcodec_config_to_json(*record);
    co_return D{D::HwCodecConfig{std::move(text)}};
  }
  Reply operator()(D::RemoveTrustedDevices& remove) {
    stores.trusted_devices->remove_trusted_devices(remove.value);
    co_return std::nullopt;
  }
  Reply operator()(D::ClearTrustedDevices&) {
    stores.trusted_devices->store_trusted_devices({});
    co_return std::nullopt;
  }
  Reply operator()(D::ControllingSessionCount& sessions) {
    registries.set_controlling_session_count(static_cast<std::size_t>(sessions.value));
    co_return std::nullopt;
  }
  Reply operator()(D::SocksWs& socks_ws) {
    if (socks_ws.value) co_return std::nullopt;
    co_return D{D::SocksWs{std::pair{stores.proxy.get(), stores.config2->get_option("allow-websocket")}}};
  }
  Reply operator()(D::HasNoActiveConns& no_conns) {
    if (no_conns.value) co_return std::nullopt;
    co_return D{D::HasNoActiveConns{registries.has_no_active_conns()}};
  }
  Reply operator()(D::ControlPermissionsRemoteModify&) {
    co_return D{D::ControlPermissionsRemoteModify{registries.control_permissions_remote_modify_state()}};
  }
  // Every other message, and the forms above that are not requests, is dropped without a reply.
  template <class Message>
  Reply operator()(Message&) {
    // Overload resolution prefers a non-template on an equal match, so this one takes just the
    // types without an overload above. A new message kind therefore compiles unhandled and is
    // dropped here until it gets its own.
    co_return std::nullopt;
  }
};

}  // namespace

// data is taken by value so that it lives in this coroutine's frame: the overloads hold references
// into it across their suspensions. conn and h are references and must outlive the returned
// awaitable.
asio::awaitable<void> handle_request(Data data, ConnectionClient& conn, HandlerCollaborators& h) {
  Routes routes{conn, h, h.stores, *h.registries};
  // visit only picks the overload and returns its awaitable; the co_await runs it to its end.
  const std::optional<Data> reply = co_await std::visit(routes, data.value);
  if (reply) {
    const auto sent = co_await conn.send(*reply);
    allow_error(sent);
  }
}

}  // namespace korvane::ipc
