#include "service_components.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vmk_common/testing/test_context.hpp"

namespace korvane {
namespace {

// Records each thread the components ask for and runs none of them: the bodies would reach the
// built-in hosts, wait for the user-side process or loop for ever.
class RecordingThreads final : public vmk_common::ThreadStarter {
 public:
  struct Started {
    std::string name;
    std::size_t stack_size = 0;
  };
  vmk_common::Result<void> start(std::string name, std::function<void()>,
                                 vmk_common::ThreadOptions options) override {
    std::lock_guard lock(mutex_);
    started_.push_back({std::move(name), options.stack_size});
    return {};
  }
  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Started> started_;
};

struct Root {
  vmk_common::testing::TestContext t;
  RecordingThreads threads;
  ServiceComponents root{t.context(), device_platform::process_device_platform(), threads};
};

TEST(ServiceComponents, EveryThreadStartsThroughTheRootsStarter) {
  Root r;
  ASSERT_TRUE(r.root.start_auto_update_thread());
  ASSERT_TRUE(r.root.handler.seams.start_thread([] {}));
  r.root.nat_test.start_nat_type_test();
  r.root.hwcodec_probe.start_check_hwcodec();
  const auto started = r.threads.started();
  ASSERT_EQ(started.size(), 5u);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"korvane-auto-update", 2 * 1024 * 1024},
      {"latency-test", 0},
      {"ipv6-probe", 0},
      {"nat-test", 0},
      {"hwcodec-probe", 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(started[i].name, expected[i].first);
    EXPECT_EQ(started[i].stack_size, expected[i].second) << started[i].name;
  }
}

// One instance of each process-wide component: the IPC server, the handler and the option side effects
// all see the root's records and machinery, not copies of their own.
TEST(ServiceComponents, TheIpcServerAndTheHandlerShareTheRootsComponents) {
  Root r;
  auto& root = r.root;
  EXPECT_EQ(root.ipc.handler, &root.handler);
  EXPECT_EQ(root.ipc.mediator, &root.mediator);
  EXPECT_EQ(root.handler.mediator, &root.mediator);
  EXPECT_EQ(root.ipc.audio, &root.audio);
  EXPECT_EQ(root.handler.audio, &root.audio);
  EXPECT_EQ(root.ipc.reject_limiter, &root.reject_limiter);
  EXPECT_EQ(root.ipc.config.config2, &r.t->config2);
  EXPECT_EQ(root.handler.stores.config2, &r.t->config2);
  EXPECT_EQ(root.handler.stores.tls, &r.t->tls);
  EXPECT_EQ(root.handler.hwcodec, &root.hwcodec);
  // A proxy stored through the handler's setting is the one the IPC client code and the transports read.
  root.handler.stores.proxy.set(vmk_common::config::Socks5Server{"socks5://127.0.0.1:1", "", ""});
  ASSERT_TRUE(root.ipc.config.proxy.get());
  EXPECT_EQ(root.ipc.config.proxy.get()->proxy, "socks5://127.0.0.1:1");
  ASSERT_TRUE(root.transport.get_socks());
  EXPECT_EQ(root.transport.get_socks()->proxy, "socks5://127.0.0.1:1");
  // Every "webrtc://" transport sets up its session on the root's one WebRTC object.
  ASSERT_TRUE(root.webrtc);
  EXPECT_EQ(root.transport.webrtc, root.webrtc.get());
}

}  // namespace
}  // namespace korvane
