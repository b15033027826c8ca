/*
 * Checks how the rendezvous server is chosen from the settings, how measured latencies change that
 * choice, and how the NAT type and serial are stored. Each test builds its own TestContext, sets
 * values through it and reads the result back through the rendezvous object. The latency and
 * serial tests also compare the inode of the config file before and after a call to tell whether
 * it wrote anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vmk_common/build_values.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common::config {
namespace {

using testing::TestContext;

// Gives 0 for a file that stat cannot reach. The tests take an equal inode as "not written", which
// relies on a store putting a new file in place of the old one.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Rendezvous, ServerListTable) {
  const std::string builtin(build::rendezvous_server);
  // A custom server wins over the stored one, and the stored one over the list. With serial 4,
  // "one.x,bare,,two.y:5,[::1]" keeps just the two entries with a dot, and the first of them
  // becomes the server.
  struct Case {
    const char* custom;
    std::int32_t serial;
    const char* servers;
    const char* stored;
    std::vector<std::string> list;
    std::string server;
  } cases[] = {
      {"", 0, "", "", {builtin}, builtin + ":21116"},
      {"my.host", 0, "", "", {"my.host"}, "my.host:21116"},
      {"my.host:1", 9, "a.b", "s.t", {"my.host:1"}, "my.host:1"},
      {"a.b,c.d", 0, "", "", {"a.b,c.d"}, "a.b,c.d:21116"},  // never split
      {"", 4, "one.x,bare,,two.y:5,[::1]", "", {"one.x", "two.y:5"}, "one.x:21116"},
      {"", 3, "one.x,two.y", "", {builtin}, builtin + ":21116"},  // serial 3: the list is ignored
      {"", 4, "bare,,", "", {builtin}, builtin + ":21116"},
      {"", 4, "one.x", "chosen.z", {"one.x"}, "chosen.z:21116"},
      {"", 0, "", "::1", {builtin}, "::1"},  // a colon anywhere: no port added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.custom) + "|" + c.servers + "|" + std::to_string(c.serial));
    TestContext t;
    if (*c.custom) t->config2.set_option("custom-rendezvous-server", c.custom);
    if (*c.servers) t->config2.set_option("rendezvous-servers", c.servers);
    t->rendezvous.set_serial(c.serial);
    t->config2.write([&](Config2& r) { r.rendezvous_server = c.stored; });
    EXPECT_EQ(t->rendezvous.get_rendezvous_servers(), c.list);
    EXPECT_EQ(t->rendezvous.get_rendezvous_server(), c.server);
  }
}

TEST(Rendezvous, LatencyChoosesFastestAnswer) {
  TestContext t;
  auto& r = t->rendezvous;
  const auto path = t->paths.get_config_file_path("2");
  log::LogCapture capture;
  EXPECT_EQ(r.max_server_latency(), 0);

  // Latencies of -1 and 0 are remembered, as the log text below shows, but neither makes its
  // server a candidate.
  r.update_rendezvous_server("a.x", -1);
  r.update_rendezvous_server("b.x", 0);
  EXPECT_EQ(t->config2.get_config2().rendezvous_server, "");
  EXPECT_FALSE(std::filesystem::exists(path)) << "no answer, nothing stored";

  r.update_rendezvous_server("c.x", 2500);
  EXPECT_EQ(t->config2.get_config2().rendezvous_server, "c.x");
  EXPECT_TRUE(capture.contains("Update rendezvous_server in config to c.x"));
  EXPECT_TRUE(capture.contains(R"({"a.x": -1, "b.x": 0, "c.x": 2500})"));
  EXPECT_EQ(r.max_server_latency(), 2500);

  r.update_rendezvous_server("d.x", 100);
  EXPECT_EQ(t->config2.get_config2().rendezvous_server, "d.x");
  const ino_t stored = inode(path);
  capture.clear();
  r.update_rendezvous_server("e.x", 900);  // d.x stays fastest
  EXPECT_EQ(inode(path), stored);
  EXPECT_TRUE(capture.messages().empty());

  r.reset_server_latency();
  EXPECT_EQ(r.max_server_latency(), 0);
  // The reset forgets the latencies but not the stored choice, which outlives the restart. The
  // read goes through t again because r was bound before the restart.
  t.restart();
  EXPECT_EQ(t->rendezvous.get_rendezvous_server(), "d.x:21116");
}

TEST(Rendezvous, NatTypeAndSerial) {
  TestContext t;
  auto& r = t->rendezvous;
  const auto path = t->paths.get_config_file_path("2");
  // Serials below 3 read back as 3.
  for (auto [stored, read] : std::vector<std::pair<int, int>>{{0, 3}, {-2, 3}, {3, 3}, {4, 4}, {7, 7}}) {
    r.set_serial(stored);
    EXPECT_EQ(r.get_serial(), read) << stored;
  }
  r.set_nat_type(2);
  EXPECT_EQ(r.get_nat_type(), 2);
  const ino_t before = inode(path);
  r.set_nat_type(2);
  // The loop above ended with serial 7, so this call repeats the stored value just as the one
  // before it does.
  r.set_serial(7);
  EXPECT_EQ(inode(path), before) << "unchanged values write nothing";
}

}  // namespace
}  // namespace vmk_common::config
