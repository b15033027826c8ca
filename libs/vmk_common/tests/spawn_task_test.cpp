#include "vmk_common/spawn_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "vmk_common/log_sinks.hpp"

namespace vmk_common {
namespace {

boost::asio::awaitable<int> fails(bool really) {
  if (really) throw std::runtime_error("the handler broke");
  co_return 1;
}

TEST(SpawnTask, AnEscapedExceptionIsLoggedWithTheTaskName) {
  log::LogCapture capture;
  boost::asio::io_context io(1);
  spawn_task(io, fails(true), "libkorvane::ipc", "ipc_service connection");
  spawn_task(io, fails(false), "libkorvane::ipc", "quiet task");
  io.run();
  EXPECT_EQ(capture.count_exact(log::Level::Error,
                                "Task ipc_service connection ended by an exception: the handler broke"),
            1u);
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records().front().target, "libkorvane::ipc");
}

}  // namespace
}  // namespace vmk_common
