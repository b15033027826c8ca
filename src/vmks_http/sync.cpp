/*
 * Registers a switch code with the configured API server by deriving a verifier from it, signing
 * that with the device id and a timestamp, and posting the result. The spawn method runs the
 * registration coroutine detached, and the coroutine feeds the output of each free helper into the
 * next: hash, verifier, signed message, request body. A refusal that carries the server's time
 * leads to one more attempt signed with that time; any other failure is logged and ends the task.
 */
#include "vmks_http/sync.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <mutex>

#include "common/api_client.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/secret.hpp"

namespace korvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "libkorvane::vmks_http::sync";

std::string sha256_base64(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return vmk_common::base64_encode(digest);
}

// The zero byte marks where a field ends, so id "ab" with verifier "c" and id "a" with verifier
// "bc" sign as different bytes.
std::string with_zero(std::string_view label) {
  std::string out(label);
  out.push_back('\0');
  return out;
}

}  // namespace

std::string switch_code_hash(std::string_view code) {
  return sha256_base64(code);
}

// Takes the Base64 text from switch_code_hash, not the raw digest or the code; any other form
// gives a different verifier.
std::string switch_code_verifier(std::string_view code_hash) {
  return sha256_base64(with_zero("switch-grant-verifier") + std::string(code_hash));
}

// The timestamp comes last and has no zero byte after it. The result holds embedded zeros, so it
// must be passed on with its size, not as a C string.
std::string switch_grant_signed_message(std::string_view id, std::string_view verifier,
                                        std::string_view timestamp) {
  return with_zero("switch-grant") + with_zero(id) + with_zero(verifier) + std::string(timestamp);
}

std::string switch_grant_request_body(std::string_view id, std::string_view signature,
                                      std::string_view verifier, std::string_view timestamp) {
  vmk_common::json::Writer w;
  w.raw('{');
  w.key("id");
  w.string(id);
  w.raw(',');
  w.key("signature");
  w.string(signature);
  w.raw(',');
  w.key("switch_code_verifier");
  w.string(verifier);
  w.raw(',');
  w.key("timestamp");
  w.string(timestamp);
  w.raw('}');
  return w.take();
}

// The coroutine owns the code but reads deps_ through this object, which must therefore outlive
// the task.
void SwitchGrant::spawn_switch_grant_registration(asio::any_io_executor executor, std::string code) {
  asio::co_spawn(executor, register_switch_grant(std::move(code)), [](std::exception_ptr error) {
    // Only exceptions arrive here; refusals and failed posts are logged inside the coroutine,
    // which then ends normally.
    if (error)
      VMK_ERROR(kTarget, "Switch grant registration task failed: {}", vmk_common::exception_text(error));
  });
}

asio::awaitable<void> SwitchGrant::register_switch_grant(std::string code) {
  const std::string address = deps_.rules.get_api_server_address(deps_.ui_option("api-server"),
                                                                 deps_.ui_option("custom-rendezvous-server"));
  // Only an API server of one's own takes registrations, never the built-in public service.
  if (address.empty() || deps_.rules.is_builtin_server_host(address)) co_return;
  const std::string verifier = switch_code_verifier(switch_code_hash(code));
  const auto now = deps_.clock->system_now().time_since_epoch();
  // Whole seconds, rounded down: 1.9 s after the epoch gives "1", and a clock set before the epoch
  // gives "0".
  std::string timestamp = std::to_string(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  const std::string id = deps_.get_id();
  // The copy of the key pair wipes itself on every way out.
  const vmk_common::config::KeyPair key_pair = deps_.get_key_pair();
  // crypto_sign_detached takes the key as a bare pointer and reads this many bytes, so a shorter
  // or empty key must stop here.
  if (key_pair.secret_key.size() != crypto_sign_SECRETKEYBYTES) {
    VMK_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string endpoint = address + "/api/switch-grant";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Rebuilt on each attempt because the timestamp may have changed; the signed text and the body
    // must carry the same one.
    const std::string message = switch_grant_signed_message(id, verifier, timestamp);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key_pair.secret_key.data());
    auto body = switch_grant_request_body(id, vmk_common::base64_encode(signature), verifier, timestamp);
    auto post = deps_.post(endpoint, std::move(body), std::string());
    const auto answer = co_await std::move(post);
    // A failed post is not repeated; the second attempt is kept for a rejected timestamp.
    if (!answer) {
      VMK_ERROR(kTarget, "Failed to register switch grant: {}", answer.error().text);
      co_return;
    }
    const auto doc = vmk_common::json::Document::parse(*answer);
    if (!doc) {
      VMK_ERROR(kTarget, "Failed to register switch grant: invalid response: {}", "not a JSON text");
      co_return;
    }
    vmk_common::json::Value accepted;
    vmk_common::json::Value server_time;
    // A reply that is not an object leaves both values unset and ends at the check of "accepted"
    // below.
    if (doc->root().type() == vmk_common::json::Type::Object) {
      // The last of repeated members counts, as for any JSON object read into a map.
      for (auto member : doc->root().children()) {
        if (member.key() == "accepted") accepted = member;
        if (member.key() == "server_time") server_time = member;
      }
    }
    if (!accepted.present() || accepted.type() != vmk_common::json::Type::Bool) {
      VMK_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (accepted.boolean()) co_return;
    std::int64_t time = 0;
    // An integer server_time is what makes a refusal worth retrying. Without one the refusal is
    // final, on either attempt.
    if (!server_time.present() || !server_time.get_integer(time)) {
      VMK_ERROR(kTarget, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == 2) {
      VMK_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    VMK_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
    // With a local "1000" and a server_time of 1300, the next pass signs and sends "1300"; id,
    // verifier and key stay the same.
    timestamp = std::to_string(time);
  }
}

// The flag is local to this function and has no setter, so the result stays false.
bool switch_grant_flag() {
  static std::mutex mutex;
  static bool flag = false;
  std::lock_guard lock(mutex);
  return flag;
}

}  // namespace korvane
