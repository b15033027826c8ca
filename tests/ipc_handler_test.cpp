/*
 * Drives the IPC connection handler over a connected socket pair: a test plays the peer, sends
 * messages, then looks at the replies, the stores and what the fakes recorded. Collaborators owns
 * the fakes and plugs them into the handler's seams, and the Handler fixture starts the serving
 * coroutine on the io_context that the peer's sends and receives also use. A message that must
 * stay unanswered is followed by a query whose reply has to arrive next. Closing ends the process,
 * so those cases run in a child process that reports on stderr and through a log file.
 */
#include "ipc/handler.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <filesystem>
#include <regex>

#include "asio_support.hpp"
#include "device_platform/sim_cg_events.hpp"
#include "device_platform/sim_input_sources.hpp"
#include "ipc/ipc_auth.hpp"
#include "ipc/server.hpp"
#include "service_components.hpp"
#include "steady_test_clock.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/permanent_password.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
namespace dp = device_platform;
using D = Data;
using vmk_common::log::Level;

// Everything the handler reaches, with fakes that record what was started.
struct Collaborators {
  // The callbacks capture this and h keeps pointers to sibling members, so the object has to stay
  // where it was built. The members are initialised before this body runs, which is why it can
  // already use sources and input.
  explicit Collaborators(vmk_common::testing::TestContext& t) : hwcodec(t->paths) {
    sources->set_us_layout();
    PrivacyModeRegistry registry;
    // Two implementations are registered so that a switch from one to the other can be observed.
    // Both report to the same privacy_calls list.
    for (const std::string key : {"privacy_mode_impl_macos", "privacy_mode_impl_test"}) {
      registry.emplace(key, [this](const std::string& k) {
        return new_mac_privacy_mode(k, [this](bool on) {
          privacy_calls.push_back(on);
          return true;
        });
      });
    }
    privacy.emplace(std::move(registry), [] { return std::string(); });
    h.stores = handler_stores(t.context());
    h.registries = &registries;
    h.input = &input;
    h.privacy = &*privacy;
    h.hwcodec = &hwcodec;
    h.mediator = &mediator;
    h.audio = &audio;
    auto& s = h.seams;
    // The body is stored and not run, so a test decides when the work happens. A non-empty
    // thread_error makes the start fail instead, and nothing is stored.
    s.start_thread = [this](std::function<void()> body) -> vmk_common::Result<void> {
      if (!thread_error.empty())
        return std::unexpected(vmk_common::Error{vmk_common::ErrorKind::Other, thread_error});
      threads.push_back(std::move(body));
      return {};
    };
    // A coroutine lambda reads its captures from the closure object and not from the coroutine
    // frame, so the closure must outlive the awaitable it returns.
    s.test_rendezvous_servers = [this]() -> asio::awaitable<void> {
      ++latency_tests;
      co_return;
    };
    s.retest_nat_on_direct_change = [this](bool previous) { nat_retests.push_back(previous); };
    s.start_check_hwcodec = [this] { ++hwcodec_checks; };
    s.spawn_switch_grant_registration = [this](asio::any_io_executor, std::string code) {
      grants.push_back(std::move(code));
    };
    // This and the predicates below read the members at call time, so a test can flip a flag while
    // the connection is already being served.
    s.switch_grant_flag = [this] { return grant_flag; };
    s.is_custom_client = [this] { return custom_client; };
    s.is_builtin_server_host = [this](std::string_view address) { return builtin_host == address; };
    s.is_server_process = [this] { return server_process; };
    s.is_main_process = [this] { return main_process; };
    s.relaunch_gui = [this](std::string path) { relaunched.push_back(std::move(path)); };
    s.terminate_application = [this] { ++terminated; };
    s.exit_process = [this](int status) { exits.push_back(status); };
    s.relaunch_delay = std::chrono::milliseconds(1);
    s.terminate_delay = std::chrono::milliseconds(1);
  }

  // Members are initialised in the order they are declared: these four have to stand before input,
  // and clock before registries, because those are built from them.
  std::shared_ptr<dp::ManualMainQueue> queue = std::make_shared<dp::ManualMainQueue>();
  std::shared_ptr<testing::SteadyTestClock> clock = std::make_shared<testing::SteadyTestClock>();
  std::shared_ptr<dp::SimCgEvents> events = std::make_shared<dp::SimCgEvents>();
  std::shared_ptr<dp::SimInputSources> sources = std::make_shared<dp::SimInputSources>();
  // The platform and the simulator share one events object, so both work on the same simulated
  // event state.
  server::InputService input{server::InputService::Collaborators{
      queue, clock,
      kestrin::KestrinPlatform{events, sources, std::make_shared<dp::SimKeyTranslator>(),
                               std::make_shared<dp::SimAppKitInfo>()},
      std::make_shared<tessel::TesselSimulator>(events)}};
  server::ConnectionRegistries registries{clock};
  // Declared before privacy, so the list still exists while privacy and the callbacks that append
  // to it are destroyed.
  std::vector<bool> privacy_calls;
  std::optional<PrivacyModes> privacy;
  vellum::HwCodecRecord hwcodec;
  RendezvousMediator mediator;
  server::AudioService audio;
  HandlerCollaborators h;

  std::string thread_error;
  std::vector<std::function<void()>> threads;
  int latency_tests = 0;
  std::vector<bool> nat_retests;
  int hwcodec_checks = 0;
  std::vector<std::string> grants;
  bool grant_flag = false;
  bool custom_client = false;
  std::string builtin_host;
  bool server_process = false;
  bool main_process = false;
  std::vector<std::string> relaunched;
  int terminated = 0;
  std::vector<int> exits;
};

// One connection served by the handler on an unprotected channel; the test is the peer, with the same
// framed connection type.
class Handler : public ::testing::Test {
 protected:
  // The environment is filled before the coroutine is spawned, and its handler pointer leads to
  // c.h. Tests can therefore replace a seam or a collaborator later and have the running
  // connection see it.
  Handler() : server_side(io), peer_side(io) {
    env = IpcEnvironment{ipc_config(t.context()), nullptr, nullptr, &c.mediator, &c.audio, nullptr};
    env.handler = &c.h;
    // The pair must be connected while both sockets are still members; the next steps move them
    // into the two connections.
    asio::local::connect_pair(server_side, peer_side);
    // served turns true however the coroutine ends, since the exception is ignored. While it is
    // false, the handler is still serving.
    asio::co_spawn(io, handle_connection("_test", ConnectionClient(std::move(server_side)), env),
                   [this](std::exception_ptr) { served = true; });
    peer.emplace(std::move(peer_side));
  }

  // Sends `request` and returns the next message that comes back.
  std::optional<Data> ask(const Data& request) {
    // The lambda captures nothing and gets the request as a parameter, which lives in the
    // coroutine frame, so nothing here depends on how long the closure exists.
    return korvane::testing::run(io, [](ConnectionClient& p, Data r) -> asio::awaitable<std::optional<Data>> {
      if (auto sent = co_await p.send(r); !sent) co_return std::nullopt;
      // The wait has a limit, so a missing reply fails the test and does not hang it. A failed
      // send, a failed receive and a receive without a message all come back as nullopt.
      auto got = co_await p.next_timeout(30000);
      if (!got || !*got) co_return std::nullopt;
      co_return std::move(**got);
    }(*peer, request));
  }

  // True when `request` got no reply: the reply to a query sent after it is the next message.
  bool no_reply(const Data& request) {
    // A stray reply to the request would be read first and would not be a NatType, so the request
    // itself must not be one. The later answer also shows that the handler has moved past the
    // request, which lets tests inspect its effects straight away.
    auto sent = korvane::testing::run(io, peer->send(request));
    if (!sent) return false;
    const auto next = ask(D{D::NatType{}});
    return next && std::holds_alternative<D::NatType>(next->value);
  }

  std::optional<std::string> read_config(std::string name) {
    const auto got = ask(D{D::Config{{std::move(name), std::nullopt}}});
    // The two marker strings keep a missing or wrong reply apart from nullopt, which is a valid
    // answer to a config read.
    if (!got) return "<no reply>";
    const auto* config = std::get_if<D::Config>(&got->value);
    if (!config) return "<other reply>";
    return config->value.second;
  }

  // The order matters: c is built from t, and the sockets and the peer connection are built on io,
  // so they are destroyed before it.
  vmk_common::testing::TestContext t;
  Collaborators c{t};
  IpcEnvironment env;
  // The hint of 1 tells Asio that a single thread runs the context.
  asio::io_context io{1};
  UnixSocket server_side, peer_side;
  std::optional<ConnectionClient> peer;
  bool served = false;
};

TEST(KeyFingerprint, GroupsOfFourHexDigits) {
  EXPECT_EQ(format_key_fingerprint(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(format_key_fingerprint(std::vector<std::uint8_t>{0xAB}), "ab");
  // Three bytes leave a short last group, and no blank follows it.
  EXPECT_EQ(format_key_fingerprint(std::vector<std::uint8_t>{0x01, 0x23, 0x45}), "0123 45");
  // 32 bytes give 64 digits in 16 groups, and the 15 blanks between them bring the length to 79.
  // The bytes count up in steps of nine: 0, 9, 18 and 27 print as 00, 09, 12 and 1b, hence "0009
  // 121b". The cast wraps values above 255.
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i * 9);
  const std::string text = format_key_fingerprint(key);
  EXPECT_EQ(text.size(), 79u);
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{4} ){15}[0-9a-f]{4}"))) << text;
  EXPECT_TRUE(text.starts_with("0009 121b ")) << text;
}

TEST(SwitchSidesUuid, ReaderForms) {
  const server::Uuid expected{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                              0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  // Digits of either case are read, plain or with hyphens. Braces and the lowercase "urn:uuid:"
  // prefix are accepted around the hyphenated form.
  for (const std::string_view text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  // These fail, in order, for a missing digit, a non-hex digit, a wrong separator, a misplaced
  // hyphen, round brackets and an uppercase prefix. The last two put the prefix or the braces
  // around digits without hyphens.
  for (const std::string_view text :
       {"", "67e5504410b1426f9247bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "67e55044+10b1-426f-9247-bb680e5fe0c8", "67e5504-410b1-426f-9247-bb680e5fe0c8",
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}"}) {
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  }
  EXPECT_EQ(uuid_to_string(expected), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Version 4, variant 10xx, and different every time.
  const auto a = new_v4_uuid(), b = new_v4_uuid();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
  // where binary 10 is 2.
  for (const auto& u : {a, b}) {
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] >> 6, 2);
    EXPECT_EQ(parse_uuid(uuid_to_string(u)), u);
  }
}

TEST_F(Handler, ConfigReadTable) {
  auto& ctx = t.context();
  ctx.rendezvous.set_serial(4);  // a server list is only taken from a serial above 3
  ctx.config2.set_option("rendezvous-servers", "r1.test,r2.test:5");
  vmk_common::config::set_unlock_pin(ctx.config2, ctx.settings, "4711");
  // The expected values are taken from the stores first, so the replies are compared with what the
  // stores hold and not with fixed text.
  const std::string id = ctx.config.get_id();
  const std::string salt = vmk_common::config::get_salt(ctx.config, ctx.sealer);
  const std::string temporary = ctx.temporary_password.get_temporary_password();
  ASSERT_FALSE(temporary.empty());

  // An unset value, a value that may not be read and an unknown name all give nullopt, so a client
  // cannot tell them apart. "rendezvous_server" answers with the server in use, here r1.test with
  // port 21116 added, followed by the configured list. The storage and salt reply joins both with
  // a newline, so with no password stored it starts with that newline.
  const std::pair<std::string, std::optional<std::string>> before[] = {
      {"id", id},
      {"salt", salt},
      {"hide_cm", std::nullopt},
      {"unlock-pin", "4711"},
      {"fingerprint", std::nullopt},  // key not confirmed
      {"trusted-devices", ctx.trusted_devices.get_trusted_devices_json()},
      {"voice-call-input", std::nullopt},
      {"rendezvous_server", "r1.test:21116,r1.test,r2.test:5"},
      {"temporary-password", temporary},
      {"rendezvous_servers", "r1.test,r2.test:5"},
      {"permanent-password-set", "N"},
      {"permanent-password-is-preset", "N"},
      {"permanent-password-storage-and-salt", "\n" + salt},
      {"permanent-password", std::nullopt},
      {"no-such-name", std::nullopt},
  };
  for (const auto& [name, value] : before)
    EXPECT_EQ(read_config(name), value) << name;

  ASSERT_TRUE(vmk_common::config::set_permanent_password(
      {ctx.settings, ctx.config, ctx.sealer, ctx.trusted_devices}, "secret-1"));
  ctx.config.set_key_confirmed(true);
  c.audio.set_voice_call_input_and_restart("Mic 2", true);
  // The salt is fetched again together with the storage, so the comparison does not rely on the
  // one read before the password was set.
  const auto [storage, stored_salt] = vmk_common::config::get_password_storage(ctx.config);
  ASSERT_FALSE(storage.empty());
  EXPECT_EQ(read_config("permanent-password-set"), "Y");
  EXPECT_EQ(read_config("permanent-password-storage-and-salt"), storage + "\n" + stored_salt);
  EXPECT_EQ(read_config("voice-call-input"), "Mic 2");
  const auto fingerprint = read_config("fingerprint");
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->size(), 79u);
  EXPECT_EQ(*fingerprint, format_key_fingerprint(ctx.config.get_key_pair().public_key));

  // "hide_cm" answers only for a switch grant or a custom client, then by the approval settings.
  c.custom_client = true;
  // The custom client flag alone gets a definite "false"; the three options below turn it into
  // "true".
  EXPECT_EQ(read_config("hide_cm"), "false");
  ctx.config2.set_option("allow-hide-cm", "Y");
  ctx.config2.set_option("approve-mode", "password");
  ctx.config2.set_option("verification-method", "use-permanent-password");
  EXPECT_EQ(read_config("hide_cm"), "true");
  c.custom_client = false;
  // The options are still set, so this nullopt comes from the missing flag alone. The grant flag
  // then opens the same answer by itself.
  EXPECT_EQ(read_config("hide_cm"), std::nullopt);
  c.grant_flag = true;
  EXPECT_EQ(read_config("hide_cm"), "true");
}

TEST_F(Handler, ConfigWrites) {
  auto& ctx = t.context();
  auto write = [](std::string name, std::string value) {
    return D{D::Config{{std::move(name), std::move(value)}}};
  };
  // The capture starts before the first write because the counts near the end cover the whole
  // test.
  vmk_common::log::LogCapture capture;
  const std::string id = ctx.config.get_id();
  ctx.config.set_key_confirmed(true);

  // The key was marked as confirmed just above, so this shows that an ignored write leaves the
  // mark alone, while the real id change that follows clears it.
  EXPECT_TRUE(no_reply(write("id", "")));
  EXPECT_EQ(capture.count_exact(Level::Warn, "Ignoring empty id write over IPC"), 1u);
  EXPECT_FALSE(capture.contains("id updated"));
  EXPECT_EQ(ctx.config.get_id(), id);
  EXPECT_TRUE(ctx.config.get_key_confirmed());

  EXPECT_TRUE(no_reply(write("id", "123456789")));
  EXPECT_EQ(ctx.config.get_id(), "123456789");
  EXPECT_FALSE(ctx.config.get_key_confirmed());

  EXPECT_TRUE(no_reply(write("unlock-pin", "2468")));
  EXPECT_EQ(vmk_common::config::get_unlock_pin(ctx.config2, ctx.settings), "2468");
  // The salt can be written here because no permanent password is stored yet; the same write is
  // refused later on.
  EXPECT_TRUE(no_reply(write("salt", "abcdefgh")));
  EXPECT_EQ(vmk_common::config::get_salt(ctx.config, ctx.sealer), "abcdefgh");
  EXPECT_TRUE(no_reply(write("voice-call-input", "Headset")));
  EXPECT_EQ(c.audio.get_voice_call_input(), "Headset");
  EXPECT_TRUE(c.audio.restart_requested());

  // A fresh temporary password, whatever was sent.
  const std::string old_temporary = ctx.temporary_password.get_temporary_password();
  EXPECT_TRUE(no_reply(write("temporary-password", "chosen-by-peer")));
  const std::string new_temporary = ctx.temporary_password.get_temporary_password();
  EXPECT_NE(new_temporary, old_temporary);
  EXPECT_NE(new_temporary, "chosen-by-peer");

  EXPECT_TRUE(no_reply(write("unknown-name", "x")));

  // A value the store refuses is not reported as updated.
  ctx.settings.builtin_settings.set("disable-unlock-pin", "Y");
  EXPECT_TRUE(no_reply(write("unlock-pin", "1357")));
  ctx.settings.builtin_settings.set("disable-unlock-pin", "N");
  // The password is set directly in the store and not over the connection, so it adds nothing to
  // the "permanent-password updated" count checked below.
  ASSERT_TRUE(vmk_common::config::set_permanent_password(
      {ctx.settings, ctx.config, ctx.sealer, ctx.trusted_devices}, "hashed-now"));
  // The stored hash was made with the current salt, so replacing the salt would leave a hash that
  // the right password no longer matches.
  EXPECT_TRUE(no_reply(write("salt", "zyxwvuts")));
  EXPECT_EQ(capture.count("Refusing to set salt because permanent password is hashed"), 1u);
  EXPECT_NE(vmk_common::config::get_salt(ctx.config, ctx.sealer), "zyxwvuts");

  // The id, the unlock pin and the salt were each written twice, once accepted and once ignored or
  // refused, so a count of one shows that only the accepted write was reported.
  for (const char* name : {"id", "unlock-pin", "salt", "voice-call-input", "temporary-password"}) {
    EXPECT_EQ(capture.count_exact(Level::Info, std::string(name) + " updated"), 1u) << name;
  }
  EXPECT_FALSE(capture.contains("unknown-name"));

  // The permanent password answers "Y" or "N"; its line comes only after a change.
  EXPECT_EQ(ask(write("permanent-password", "pw-one")), (D{D::Config{{"permanent-password", "Y"}}}));
  {
    // The storage holds an encoded form of the hash, so it is decoded before being compared with a
    // hash made from the same password and the stored salt.
    const auto [stored, stored_salt] = vmk_common::config::get_password_storage(ctx.config);
    EXPECT_EQ(vmk_common::config::decode_hash_storage(ctx.sealer, stored),
              vmk_common::config::hash_permanent_password("pw-one", stored_salt));
  }
  EXPECT_EQ(capture.count_exact(Level::Info, "permanent-password updated"), 1u);
  ctx.settings.builtin_settings.set("disable-change-permanent-password", "Y");
  // Taken before the refused change, so that the storage and the salt can both be shown to be
  // untouched by it.
  const auto storage = vmk_common::config::get_password_storage(ctx.config);
  EXPECT_EQ(ask(write("permanent-password", "pw-two")), (D{D::Config{{"permanent-password", "N"}}}));
  EXPECT_EQ(capture.count_exact(Level::Warn, "Changing permanent password is disabled"), 1u);
  EXPECT_EQ(capture.count_exact(Level::Info, "permanent-password updated"), 1u);
  EXPECT_EQ(vmk_common::config::get_password_storage(ctx.config), storage);

  // No line carries a value that was written.
  for (const auto& message : capture.messages()) {
    // The list includes values that were refused, such as 1357 and pw-two: a refusal must not log
    // them either.
    for (const char* secret :
         {"pw-one", "pw-two", "2468", "1357", "abcdefgh", "zyxwvuts", "chosen-by-peer", "123456789"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

TEST_F(Handler, OptionsSetRetestsAndAppliesEffectsAfterTheReply) {
  auto& ctx = t.context();
  // An empty Options message is a query and returns the current options. A filled one stores them
  // and is acknowledged with an empty one.
  EXPECT_EQ(ask(D{D::Options{}}), (D{D::Options{ctx.config2.get_options()}}));

  // The retest and the effects come after the reply is on the socket, in this order.
  std::vector<std::string> seen;
  // Each entry records three facts at the moment of the call. Bytes waiting on the peer's socket
  // mean that the reply has been written and not yet read.
  c.h.seams.retest_nat_on_direct_change = [&](bool previous) {
    seen.push_back(std::string(previous ? "previous=true" : "previous=false") +
                   (peer->socket().available() > 0 ? " replied" : " not replied") +
                   (c.mediator.restart_flag(0) ? " restarted" : " not restarted"));
  };
  auto options = ctx.config2.get_options();
  options["allow-websocket"] = "Y";
  options["stop-service"] = "Y";
  options["privacy-mode-impl-key"] = "privacy_mode_impl_test";
  EXPECT_EQ(ask(D{D::Options{options}}), (D{D::Options{}}));
  // The flag passed is the state before the change, when neither a websocket nor a proxy was set.
  // The mediator's restart flag is still down, so the retest runs before the restart.
  EXPECT_EQ(seen, (std::vector<std::string>{"previous=true replied not restarted"}));
  EXPECT_TRUE(c.mediator.restart_flag(0) && c.mediator.restart_flag(1));
  EXPECT_EQ(ctx.config2.get_option("allow-websocket"), "Y");
  std::string current;
  c.privacy->with_current([&](PrivacyModeBackend* b) { current = b ? b->privacy_impl_key() : ""; });
  EXPECT_EQ(current, "privacy_mode_impl_test");

  // Unchanged connectivity: the retest is told the flag it had, which is the current one.
  options["audio-input"] = "Line In";
  EXPECT_EQ(ask(D{D::Options{options}}), (D{D::Options{}}));
  // The flag is now false because the websocket option is on. "restarted" is left over from the
  // first change, as nothing in this test lowers the restart flag.
  EXPECT_EQ(seen.back(), "previous=false replied restarted");
  EXPECT_TRUE(c.audio.restart_requested());
}

TEST_F(Handler, SocksSetAndQuery) {
  auto& ctx = t.context();
  EXPECT_EQ(ask(D{D::Socks{}}), (D{D::Socks{std::nullopt}}));
  // SocksWs pairs the proxy with the text of the "allow-websocket" option, so with neither set it
  // holds no proxy and an empty string.
  EXPECT_EQ(ask(D{D::SocksWs{}}), (D{D::SocksWs{std::pair{std::nullopt, std::string()}}}));

  vmk_common::log::LogCapture capture;
  const vmk_common::config::Socks5Server proxy{"socks5://127.0.0.1:1080", "user", "pass"};
  // A Socks message with a server stores it and gets no reply; without a server the same message
  // is a query.
  EXPECT_TRUE(no_reply(D{D::Socks{proxy}}));
  EXPECT_EQ(vmk_common::config::get_socks(ctx.config2, ctx.settings), proxy);
  EXPECT_EQ(c.nat_retests, (std::vector<bool>{true}));
  EXPECT_EQ(ask(D{D::Socks{}}), (D{D::Socks{proxy}}));
  ctx.config2.set_option("allow-websocket", "Y");
  EXPECT_EQ(ask(D{D::SocksWs{}}), (D{D::SocksWs{std::pair{proxy, std::string("Y")}}}));
  // Switched off again, so that the false recorded by the next proxy change comes from the proxy
  // alone.
  ctx.config2.set_option("allow-websocket", "");

  // An empty address clears the proxy and still restarts the mediator.
  RendezvousMediator fresh;
  // The first proxy change may already have raised the flags of the old mediator. A new one starts
  // with them down, so they show the effect of this write.
  c.h.mediator = &fresh;
  EXPECT_TRUE(no_reply(D{D::Socks{vmk_common::config::Socks5Server{"", "user", "pass"}}}));
  EXPECT_EQ(vmk_common::config::get_socks(ctx.config2, ctx.settings), std::nullopt);
  // The message still carries a user name, but clearing the address clears the stored name as
  // well.
  EXPECT_EQ(ctx.config2.get_option("proxy-username"), "");
  EXPECT_TRUE(fresh.restart_flag(0) && fresh.restart_flag(1));
  EXPECT_EQ(c.nat_retests, (std::vector<bool>{true, false}));
  EXPECT_EQ(capture.count_exact(Level::Info, "socks updated"), 2u);
  EXPECT_FALSE(capture.contains("pass"));
}

TEST_F(Handler, SwitchSides) {
  const auto got = ask(D{D::SwitchSidesRequest{"peer-key"}});
  ASSERT_TRUE(got);
  const auto* request = std::get_if<D::SwitchSidesRequest>(&got->value);
  ASSERT_TRUE(request);
  const std::string text = request->value;
  EXPECT_TRUE(std::regex_match(
      text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << text;
  // The peer's reply, the registry and the grant registration must all hold the same id, or the
  // later check could not match.
  EXPECT_EQ(c.registries.switch_sides_uuid("peer-key"), parse_uuid(text));
  EXPECT_EQ(c.grants, (std::vector<std::string>{text}));

  // Checks answer from the pending tokens the session side leaves.
  const server::Uuid token = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  c.registries.add_switch_sides_pending("k", token);
  using A = SwitchSidesUuidAction;
  auto check = [&](std::string uuid, A action) {
    // The uuid comes back exactly as it was sent, braces and case included, although it is
    // compared in parsed form.
    const auto reply = ask(D{D::SwitchSidesUuid{{"k", uuid, action, std::nullopt}}});
    EXPECT_TRUE(reply);
    const auto* answer = reply ? std::get_if<D::SwitchSidesUuid>(&reply->value) : nullptr;
    if (!answer) return std::optional<bool>();
    EXPECT_EQ(std::get<0>(answer->value), "k");
    EXPECT_EQ(std::get<1>(answer->value), uuid);
    EXPECT_EQ(std::get<2>(answer->value), action);
    return std::get<3>(answer->value);
  };
  // The order of these calls matters. Check leaves the token pending, a wrong or unreadable uuid
  // gives false without using it up, and the first matching Consume removes it. The same uuid in
  // another spelling then fails.
  EXPECT_EQ(check("{67E55044-10B1-426F-9247-BB680E5FE0C8}", A::Check), true);
  EXPECT_EQ(check("67e55044-10b1-426f-9247-bb680e5fe0c9", A::Check), false);
  EXPECT_EQ(check("not-a-uuid", A::Consume), false);
  EXPECT_EQ(check("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", A::Consume), true);
  EXPECT_EQ(check("67e5504410b1426f9247bb680e5fe0c8", A::Consume), false);
  // A message that already carries a result is not a query.
  EXPECT_TRUE(no_reply(D{D::SwitchSidesUuid{{"k", "67e5504410b1426f9247bb680e5fe0c8", A::Check, true}}}));
}

TEST_F(Handler, DeviceAndTestRequests) {
  // The probe is asked for; the record is answered once set, compactly.
  EXPECT_TRUE(no_reply(D{D::CheckHwcodec{}}));
  EXPECT_EQ(c.hwcodec_checks, 1);
  EXPECT_EQ(ask(D{D::HwCodecConfig{}}), (D{D::HwCodecConfig{std::nullopt}}));
  EXPECT_TRUE(no_reply(D{D::HwCodecConfig{
      R"({"signature":7,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":-1,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","mc_name":"x"}]})"}}));
  // The reply is written out again from the parsed record and is not the text that was sent: the
  // unknown "mc_name" is gone and the absent "ram_decode" appears as an empty list.
  EXPECT_EQ(ask(D{D::HwCodecConfig{}}),
            (D{D::HwCodecConfig{
                R"({"signature":7,"ram_encode":[{"name":"h264_videotoolbox","format":"H264",)"
                R"("priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]})"}}));

  // The latency test runs on a thread of its own; without a thread the connection goes on.
  EXPECT_TRUE(no_reply(D{D::TestRendezvousServer{}}));
  // The fake only stored the body, so the latency count stays at zero until the test runs it by
  // hand.
  ASSERT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(c.latency_tests, 0);
  c.threads[0]();
  EXPECT_EQ(c.latency_tests, 1);
  vmk_common::log::LogCapture capture;
  c.thread_error = "Resource temporarily unavailable";
  EXPECT_TRUE(no_reply(D{D::TestRendezvousServer{}}));
  // Still the one body from before: the failed start stored nothing, and the error shows up only
  // in the log.
  EXPECT_EQ(c.threads.size(), 1u);
  EXPECT_TRUE(capture.contains("Resource temporarily unavailable"));

  EXPECT_TRUE(no_reply(D{D::Deployed{}}));
  EXPECT_TRUE(c.mediator.restart_flag(0) && c.mediator.restart_flag(1));
  EXPECT_EQ(capture.count_exact(Level::Info, "server restart"), 1u);
}

TEST_F(Handler, StateQueries) {
  auto& ctx = t.context();
  const std::string user = get_username();
  EXPECT_EQ(ask(D{D::SystemInfo{}}),
            (D{D::SystemInfo{"log_path: " + ctx.paths.get_log_dir().native() + ", config: " +
                             ctx.paths.get_config_file_path("").native() + ", username: " + user}}));
  // The 5 in the request is ignored; the reply carries the handler's own value.
  EXPECT_EQ(ask(D{D::ClickTime{5}}), (D{D::ClickTime{0}}));
  EXPECT_EQ(ask(D{D::MouseMoveTime{5}}), (D{D::MouseMoveTime{0}}));
  ctx.rendezvous.update_rendezvous_server("a:1", 700);
  ctx.rendezvous.update_rendezvous_server("b:1", 300);
  // Of the two recorded servers the reply gives the 700 and not the 300 that was stored after it.
  EXPECT_EQ(ask(D{D::OnlineStatus{}}), (D{D::OnlineStatus{std::pair<std::int64_t, bool>{700, false}}}));
  ctx.rendezvous.set_nat_type(2);
  EXPECT_EQ(ask(D{D::NatType{}}), (D{D::NatType{2}}));

  // The confirmed key pair, only once confirmed.
  EXPECT_EQ(ask(D{D::ConfirmedKey{}}), (D{D::ConfirmedKey{std::nullopt}}));
  ctx.config.set_key_confirmed(true);
  const auto pair = ctx.config.get_key_pair();
  EXPECT_EQ(ask(D{D::ConfirmedKey{}}),
            (D{D::ConfirmedKey{std::pair{Bytes(pair.secret_key.span().begin(), pair.secret_key.span().end()),
                                         pair.public_key}}}));

  EXPECT_EQ(ask(D{D::VideoConnCount{}}), (D{D::VideoConnCount{0}}));
  c.registries.add_video_conn({1, false});
  c.registries.add_video_conn({2, true});
  c.registries.add_video_conn({3, false});
  // Two of the three connections count; the one added with true is left out.
  EXPECT_EQ(ask(D{D::VideoConnCount{}}), (D{D::VideoConnCount{2}}));

  // This is still true with three video connections registered. The controlling session count is
  // what turns it false below.
  EXPECT_EQ(ask(D{D::HasNoActiveConns{}}), (D{D::HasNoActiveConns{true}}));
  EXPECT_TRUE(no_reply(D{D::ControllingSessionCount{3}}));
  EXPECT_EQ(c.registries.controlling_session_count(), 3u);
  EXPECT_EQ(ask(D{D::HasNoActiveConns{}}), (D{D::HasNoActiveConns{false}}));

  EXPECT_EQ(ask(D{D::ControlPermissionsRemoteModify{}}),
            (D{D::ControlPermissionsRemoteModify{std::nullopt}}));
  // A single On record answers true, and adding an Off record for another connection turns the
  // answer to false. The value sent along in the request does not affect the reply.
  c.registries.add_control_permission_record({1, server::RemoteModifyState::On});
  EXPECT_EQ(ask(D{D::ControlPermissionsRemoteModify{true}}), (D{D::ControlPermissionsRemoteModify{true}}));
  c.registries.add_control_permission_record({2, server::RemoteModifyState::Off});
  EXPECT_EQ(ask(D{D::ControlPermissionsRemoteModify{}}), (D{D::ControlPermissionsRemoteModify{false}}));

  // Trusted devices: removal by id and clearing.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  ctx.platform.clock->system_now().time_since_epoch())
                                  .count();
  // The entries are stamped with the context's own clock, so by that clock they have no age,
  // whatever time it shows.
  ctx.trusted_devices.store_trusted_devices(
      {{{1, 2}, now_ms, "100", "a", "Mac OS"}, {{3, 4}, now_ms, "200", "b", "Mac OS"}});
  ASSERT_EQ(ctx.trusted_devices.get_trusted_devices().size(), 2u);
  // The device is named by its bytes {1, 2} and not by the id "100", so the entry left over is
  // "200".
  EXPECT_TRUE(no_reply(D{D::RemoveTrustedDevices{{{1, 2}}}}));
  const auto left = ctx.trusted_devices.get_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "200");
  EXPECT_TRUE(no_reply(D{D::ClearTrustedDevices{}}));
  EXPECT_TRUE(ctx.trusted_devices.get_trusted_devices().empty());
}

TEST_F(Handler, WaylandTokenAdjustments) {
  auto& ctx = t.context();
  // The second field has two uses: a command in the request and the value in the reply.
  auto token = [](std::string key, std::string command) {
    return D{D::WaylandScreencastRestoreToken{{std::move(key), std::move(command)}}};
  };
  const std::pair<std::string, std::string> stored[] = {
      {"lang", "pt"}, {"enable-udp-punch", "Y"}, {"other", "v"}};
  for (const auto& [k, value] : stored)
    ctx.local_config.set_local_option(k, value);
  // "pt" is widened to "pt-br", an unset "enable-webrtc" or "enable-ipv6-punch" reads as "N", a
  // stored value comes back as it is, and an unset name outside these stays empty.
  const std::pair<std::string, std::string> reads[] = {
      {"lang", "pt-br"},          {"enable-webrtc", "N"}, {"enable-udp-punch", "Y"},
      {"enable-ipv6-punch", "N"}, {"other", "v"},         {"absent", ""},
  };
  for (const auto& [k, value] : reads)
    EXPECT_EQ(ask(token(k, "get")), token(k, value)) << k;
  ctx.local_config.set_local_option("lang", "br");
  EXPECT_EQ(ask(token("lang", "get")), token("lang", "pt-br"));
  ctx.local_config.set_local_option("lang", "pt-pt");
  EXPECT_EQ(ask(token("lang", "get")), token("lang", "pt-pt"));

  // On a built-in rendezvous server an empty value stays empty.
  c.builtin_host = ctx.rendezvous.get_rendezvous_server();
  EXPECT_EQ(ask(token("enable-webrtc", "get")), token("enable-webrtc", ""));

  EXPECT_EQ(ask(token("other", "clear")), token("other", ""));
  EXPECT_EQ(ctx.local_config.get_local_option("other"), "");
  ctx.local_config.set_local_option("other", "w");
  // A command other than "get" and "clear" is dropped: there is no reply, and the stored "w" is
  // kept.
  EXPECT_TRUE(no_reply(token("other", "set")));
  EXPECT_EQ(ctx.local_config.get_local_option("other"), "w");
}

TEST_F(Handler, DroppedForms) {
  // Several of these are replies by form, such as a filled ConfirmedKey or a VideoConnCount with a
  // number. A peer that sends one must not get an answer or change how the next query is handled.
  const D dropped[] = {
      D{D::ConfirmedKey{std::pair{Bytes{1}, Bytes{2}}}},
      D{D::InstallOption{}},
      D{D::InstallOption{std::pair{std::string("a"), std::string("b")}}},
      D{D::SocksWs{std::pair{std::nullopt, std::string("Y")}}},
      D{D::HasNoActiveConns{true}},
      D{D::VideoConnCount{3}},
      D{D::Authorize{}},
      D{D::Test{}},
      D{D::ChatMessage{"hi"}},
      D{D::Theme{"dark"}},
      D{D::Empty{}},
      D{D::UserSid{7}},
  };
  for (const auto& message : dropped)
    EXPECT_TRUE(no_reply(message)) << message.kind_name();
  // Unhandled messages do not end the connection either.
  EXPECT_FALSE(served);
}

// Close ends the process. Each case runs in a child process of its own, which reports on stderr what
// it saw just before the real exit.
class CloseDeathTest : public Handler {
 protected:
  // The child runs the test again from its start: names it shares with the parent come from the
  // parent's process id, which the child finds in the environment.
  CloseDeathTest() {
    ::setenv(kIdVariable, std::to_string(::getpid()).c_str(), 0);
    // The zero passed to setenv keeps a value that is already there. A parent with pid 500 stores
    // 500; its child with pid 501 inherits and reads 500, sees that it differs from its own pid
    // and is marked as the child. Both derive the same names from 500.
    const std::string id = ::getenv(kIdVariable);
    is_parent = id == std::to_string(::getpid());
    // A name of its own, so that the socket path the close removes is this test's.
    t->names.set_application_name("KorvaneCloseTest" + id);
    socket_path = t->paths.get_ipc_path("");
    log = std::filesystem::temp_directory_path() / ("korvane-close-test-" + id + ".log");
  }
  // The child leaves the shared files alone, because the parent still reads the log after it has
  // exited. The error code overloads keep a failed removal from throwing out of the destructor.
  ~CloseDeathTest() override {
    if (!is_parent) return;
    ::unsetenv(kIdVariable);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(socket_path).parent_path(), ec);
    std::filesystem::remove(log, ec);
  }

  // In the child: the sequence from the message to the exit.
  void close_in_child() {
    // The child logs to a file that the parent can read later. The true flag empties the file when
    // the sink opens it.
    vmk_common::log::install({std::make_shared<spdlog::sinks::basic_file_sink_mt>(log.string(), true)},
                             vmk_common::log::Filter({{"", Level::Debug}}));
    // The recording fakes would be lost with the child's memory, so the seams print instead, and
    // the parent matches the text from stderr.
    c.h.seams.relaunch_gui = [](std::string path) { std::fprintf(stderr, "relaunch %s\n", path.c_str()); };
    c.h.seams.terminate_application = [] { std::fprintf(stderr, "terminate\n"); };
    // The state is printed at the moment the handler asks to exit, so it shows what the close had
    // done by then. The real exit function then runs with the status it was given.
    c.h.seams.exit_process = [this](int status) {
      std::fprintf(stderr, "privacy=%s held=%zu queued=%zu socket=%s\n",
                   c.privacy_calls.back() ? "on" : "off", c.input.held_count(), c.queue->pending(),
                   std::filesystem::exists(socket_path) ? "kept" : "removed");
      exit_after_flushing_log(status);
    };
    // A send that fails shows as "still running" below.
    (void)korvane::testing::run(io, peer->send(D{D::Close{}}));
    // The process ends inside the handler; an answer or a timeout here is a failure.
    (void)korvane::testing::run(io, peer->next_timeout(30000));
    std::fprintf(stderr, "still running\n");
    // Status 0 is not the expected 255, so reaching this line fails the case. _Exit skips
    // destructors and exit handlers, which could otherwise add output of their own.
    std::_Exit(0);
  }

  static constexpr const char* kIdVariable = "KORVANE_CLOSE_TEST_PARENT";
  bool is_parent = true;
  std::string socket_path;
  std::filesystem::path log;
};

TEST_F(CloseDeathTest, ExitsWith255AfterReleasingAndFlushing) {
  // The threadsafe style starts the test binary again for the child, which is why the constructor
  // has to pass names on through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string app = t->names.application_name();
  struct Case {
    bool server_process, main_process;
    std::string stderr_pattern;
  };
  // Each case holds two keys, so each leaves held=0 and two entries on the main queue, which the
  // manual queue does not run by itself. Only the server process turns privacy off. Only the main
  // process relaunches, terminates the application and removes the socket.
  const Case cases[] = {
      {false, false, "^privacy=on held=0 queued=2 socket=kept\n$"},
      {true, false, "^privacy=off held=0 queued=2 socket=kept\n$"},
      {false, true,
       "^relaunch /Applications/" + app + "\\.app\nterminate\nprivacy=on held=0 queued=2 socket=removed\n$"},
  };
  // The child runs the test from the start and walks this loop up to its own exit check, so the
  // setup in the loop is repeated on the child's objects.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stderr_pattern);
    // Removed for each case, so that lines from an earlier child cannot satisfy the log checks
    // below.
    std::filesystem::remove(log);
    c.server_process = k.server_process;
    c.main_process = k.main_process;
    c.input.record_held_key(server::HeldKey::code(1), true);
    c.input.record_held_key(server::HeldKey::code(31), true);
    // On, so that the server process's close has something to turn off.
    c.privacy->with_current(
        [](PrivacyModeBackend* b) { ASSERT_TRUE(b && b->privacy_turn_on(9).value_or(false)); });
    // A plain file stands in the socket's place, so that the child can report whether the close
    // kept or removed it.
    vmk_common::testing::write_file(socket_path, "");
    EXPECT_EXIT(close_in_child(), ::testing::ExitedWithCode(255), k.stderr_pattern);
    // The child has exited by now, so the lines are here only if they reached the file before the
    // exit.
    const std::string written = vmk_common::testing::read_file(log);
    EXPECT_NE(written.find("Receive close message"), std::string::npos) << written;
    EXPECT_NE(written.find("fix_key_down_timeout_at_exit"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace korvane::ipc
