/*
 * Checks what follows when service options change. A snapshot is taken, options are written, and
 * apply_option_side_effects compares the two states to decide whether to clear the TLS cache,
 * restart the rendezvous mediator or restart the audio service. The remaining tests cover the
 * rules for choosing a voice-call device, also under concurrent calls, and the condition for
 * direct UDP.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ipc/option_effects.hpp"
#include "vmk_common/config/socks.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::ipc {
namespace {

TEST(OptionEffects, SideEffectTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before, after;
    bool tls_cleared;
    // Two changed options that each call for a restart still give one: the row with the TLS
    // fallback and stop-service expects 1, not 2.
    int restarts;
    bool audio;
    // The outer optional says whether the row checks the device at all, and the inner one is the
    // expected device. An empty string is a chosen device and differs from none.
    std::optional<std::optional<std::string>> voice;  // the device set, when set at all
  } cases[] = {
      {"nothing changes", {{"stop-service", "Y"}}, {{"stop-service", "Y"}}, false, 0, false, std::nullopt},
      {"tls fallback alone", {}, {{"allow-insecure-tls-fallback", "Y"}}, true, 1, false, std::nullopt},
      {"tls fallback and stop-service",
       {},
       {{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}},
       true,
       1,
       false,
       std::nullopt},
      {"stop-service", {}, {{"stop-service", "Y"}}, false, 1, false, std::nullopt},
      {"server list reordered",
       {{"custom-rendezvous-server", ""}, {"rendezvous-servers", "a.x,b.x"}},
       {{"rendezvous-servers", "b.x,a.x"}},
       false,
       1,
       false,
       std::nullopt},
      {"websocket", {}, {{"allow-websocket", "Y"}}, false, 1, false, std::nullopt},
      {"udp", {}, {{"disable-udp", "Y"}}, false, 1, false, std::nullopt},
      {"api-server", {}, {{"api-server", "https://api.x"}}, false, 1, false, std::nullopt},
      {"audio input alone", {}, {{"audio-input", "Mic"}}, false, 0, true, std::nullopt},
      {"voice-call input to empty",
       {{"voice-call-input", "Headset"}},
       {{"voice-call-input", ""}},
       false,
       0,
       true,
       std::optional<std::string>("")},
      {"absent to empty is no change", {}, {{"audio-input", ""}}, false, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vmk_common::testing::TestContext t;
    RendezvousMediator mediator;
    server::AudioService audio;
    OptionEffectTargets targets{t->config2, t->rendezvous, t->tls, mediator, audio};
    t->config2.write([&](vmk_common::config::Config2& r) { r.serial = 5; });
    for (auto [k, v] : c.before)
      t->config2.set_option(k, v);
    if (c.voice) audio.set_voice_call_input_and_restart(std::string("Headset"), true);
    // Seeds an entry so that clearing the cache can be observed.
    t->tls.set_cached_tls_type("wss://h/", vmk_common::TlsType::BuiltinTls, false);

    // Must come before the writes below, otherwise both states would be equal and no effect would
    // follow.
    const auto before = snapshot_service_options(t->config2, t->rendezvous);
    for (auto [k, v] : c.after)
      t->config2.set_option(k, v);
    // Starts only now, so restart messages from the setup above are not counted.
    vmk_common::log::LogCapture capture;
    apply_option_side_effects(before, targets);

    EXPECT_EQ(capture.count_exact(vmk_common::log::Level::Info, "server restart"),
              static_cast<std::size_t>(c.restarts));
    EXPECT_EQ(mediator.restart_flag(0) && mediator.restart_flag(1), c.restarts > 0);
    EXPECT_EQ(!t->tls.get_cached_tls_type("wss://h/").has_value(), c.tls_cleared);
    EXPECT_EQ(audio.restart_requested(), c.audio);
    EXPECT_EQ(capture.count("restart the audio service, freezing now..."), c.audio ? 1u : 0u);
    if (c.voice) {
      EXPECT_EQ(audio.get_voice_call_input(), *c.voice);
    }
  }
}

TEST(OptionEffects, VoiceCallInputRules) {
  vmk_common::log::LogCapture capture;
  server::AudioService audio;
  audio.set_voice_call_input_and_restart(std::nullopt, false);
  EXPECT_FALSE(audio.restart_requested()) << "absent over absent";
  audio.set_voice_call_input_and_restart(std::string("A"), false);
  EXPECT_EQ(audio.get_voice_call_input(), "A");
  EXPECT_TRUE(audio.restart_requested());
  // Only a forced call may replace a device that is already chosen; an unforced one can just fill
  // an empty place.
  audio.set_voice_call_input_and_restart(std::string("B"), false);
  EXPECT_EQ(audio.get_voice_call_input(), "A") << "unforced never replaces a device";
  // Drops the messages of the earlier calls, so the count at the end covers the forced calls
  // alone.
  capture.clear();
  audio.set_voice_call_input_and_restart(std::string("A"), true);
  EXPECT_TRUE(capture.messages().empty()) << "the same device: no log";
  // Forced with no value removes the device, which is a change and therefore restarts once.
  audio.set_voice_call_input_and_restart(std::nullopt, true);
  EXPECT_EQ(audio.get_voice_call_input(), std::nullopt);
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
}

// Unforced calls racing while no device is chosen: exactly one of them chooses, and only it restarts.
TEST(OptionEffects, ConcurrentUnforcedVoiceCallInputsChooseOnce) {
  constexpr int kRounds = 300;
  constexpr int kThreads = 8;
  vmk_common::log::LogCapture capture;
  for (int round = 0; round < kRounds; ++round) {
    // A new service each round starts with no device, which is the state the threads race for.
    server::AudioService audio;
    // Holds the threads until all eight have arrived, so their calls overlap as much as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        audio.set_voice_call_input_and_restart("device " + std::to_string(i), false);
      });
    }
    for (auto& thread : threads)
      thread.join();
    ASSERT_TRUE(audio.get_voice_call_input().has_value());
    // A second message would mean that two threads both found no device and both chose one.
    ASSERT_EQ(capture.count("restart the audio service, freezing now..."), 1u) << "round " << round;
    // The capture outlives the rounds, so without this the second round would count 2.
    capture.clear();
  }
}

TEST(OptionEffects, DirectUdp) {
  vmk_common::testing::TestContext t;
  // Reads the proxy and the options again on each call, so every check sees the latest change.
  const auto is_direct_udp_possible = [&](vmk_common::Context& context) {
    return ipc::is_direct_udp_possible(vmk_common::config::get_socks(context.config2, context.settings),
                                       context.config2);
  };
  EXPECT_TRUE(is_direct_udp_possible(t.context()));
  t->config2.set_option("allow-websocket", "Y");
  EXPECT_FALSE(is_direct_udp_possible(t.context()));
  // Undoes the websocket option, so the next refusal can come only from the proxy.
  t->config2.set_option("allow-websocket", "");
  // A proxy present only in the default settings is enough to rule out direct UDP.
  t->settings.default_settings.set("proxy-url", "socks5://p:1080");
  EXPECT_FALSE(is_direct_udp_possible(t.context()));
}

}  // namespace
}  // namespace korvane::ipc
