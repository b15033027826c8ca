// Switch-grant registration: the configured API server learns a verifier derived from a switch code
// (never the code itself), signed with the device key. Log target: "libkorvane::vmks_http::sync".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/platform/platform.hpp"

namespace korvane {

// Base64 of SHA-256 of the code.
std::string switch_code_hash(std::string_view code);
// Base64 of SHA-256 of "switch-grant-verifier", a zero byte and the code hash.
std::string switch_code_verifier(std::string_view code_hash);
// "switch-grant", 0, id, 0, verifier, 0, timestamp: the bytes the device key signs.
std::string switch_grant_signed_message(std::string_view id, std::string_view verifier,
                                        std::string_view timestamp);
// The request body, keys in sorted order, compact.
std::string switch_grant_request_body(std::string_view id, std::string_view signature,
                                      std::string_view verifier, std::string_view timestamp);

class SwitchGrant {
 public:
  struct Deps {
    std::function<std::string(std::string_view)> ui_option;  // "api-server", "custom-rendezvous-server"
    const ApiServerRules& rules;
    std::function<std::string()> get_id;
    std::function<vmk_common::config::KeyPair()> get_key_pair;
    // The API POST with its relay fallback: the body text of the answer.
    std::function<boost::asio::awaitable<vmk_common::Result<std::string>>(std::string, std::string,
                                                                          std::string)>
        post;
    std::shared_ptr<vmk_common::platform::Clock> clock;
  };
  explicit SwitchGrant(Deps deps) : deps_(std::move(deps)) {}

  // Registers the code on a task of `executor`; the caller does not wait. The outcome is only logged.
  void spawn_switch_grant_registration(boost::asio::any_io_executor executor, std::string code);
  boost::asio::awaitable<void> register_switch_grant(std::string code);

 private:
  Deps deps_;
};

// Read by the message handler; nothing in this program sets it.
bool switch_grant_flag();

}  // namespace korvane
