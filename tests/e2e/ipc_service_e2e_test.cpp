// The real service process on its protected channel, with real client processes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "asio_support.hpp"
#include "e2e/service_bundle.hpp"
#include "ipc/data.hpp"
#include "vmk_common/wire/bytes_codec.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::frame;
using testing::ServiceBundle;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += fmt::format("{:02x}", c);
  return out;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    if (!testing::TestSigner().build_accepts())
      GTEST_SKIP() << "this build does not take the test signing key";
    bundle.emplace(testing::unique_app_name(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    preload = bundle->root() / "client.so";
    fs::copy_file(KORVANE_E2E_CLIENT_LIB, preload);
    ::chmod(preload.c_str(), 0755);
    bundle->start();
    ASSERT_TRUE(bundle->wait_until_serving()) << bundle->log();
  }

  // Starts `exe` as an IPC client (optionally as another user) driven by `settings`.
  pid_t start_client(const fs::path& exe, std::map<std::string, std::optional<std::string>> settings,
                     std::optional<uid_t> uid = {}) {
    settings["LD_PRELOAD"] = preload.native();
    settings["KORVANE_E2E_SOCKET"] = bundle->socket();
    settings["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    std::vector<std::string> env = testing::environment_with(settings);
    const pid_t child = ::fork();
    if (child == 0) {
      if (uid && ::setuid(*uid) != 0) ::_exit(90);
      std::vector<char*> args{const_cast<char*>(exe.c_str()), nullptr};
      std::vector<char*> c_env;
      for (auto& e : env)
        c_env.push_back(e.data());
      c_env.push_back(nullptr);
      ::execve(exe.c_str(), args.data(), c_env.data());
      ::_exit(91);
    }
    return child;
  }

  // Runs `exe` as an IPC client (optionally as another user) that sends `request` and collects `frames`
  // frames of the answer.
  std::string exchange(const fs::path& exe, std::string_view request, int frames = 1,
                       std::optional<uid_t> uid = {}) {
    const auto out = bundle->root() / ("reply-" + std::to_string(++exchanges));
    const pid_t child = start_client(exe,
                                     {{"KORVANE_E2E_REQUEST", hex(request)},
                                      {"KORVANE_E2E_FRAMES", std::to_string(frames)},
                                      {"KORVANE_E2E_OUT", out.native()}},
                                     uid);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
    if (uid) ::chown(bundle->root().c_str(), 0, 0);
    return vmk_common::testing::read_file(out);
  }

  // Waits for a line to reach the service's log.
  bool log_shows(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (bundle->log().find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

  std::optional<ServiceBundle> bundle;
  fs::path preload;
  int exchanges = 0;
};

ipc::Data pushed_pair() {
  vmk_common::config::Config config;
  config.id = "123456789";
  config.salt = "salt";
  config.keys_confirmed = {{"k", true}};
  vmk_common::config::Config2 config2;
  config2.rendezvous_server = "rs.example:21116";
  config2.nat_type = 1;
  config2.serial = 4;
  config2.unlock_pin = "2468";
  config2.socks = vmk_common::config::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
  config2.options = {{"allow-auto-update", "Y"}, {"e2e-key", "e2e value"}};
  return ipc::Data{ipc::Data::SyncConfig{std::pair{config, config2}}};
}

TEST_F(ServiceE2E, SynchronisesConfigurationWithItsOwnClients) {
  const std::string request_pair = frame(ipc::data_to_json(ipc::Data{ipc::Data::SyncConfig{}}));
  // Pushing a pair is acknowledged with an empty SyncConfig and reaches the configuration files.
  const ipc::Data pushed = pushed_pair();
  EXPECT_EQ(exchange(bundle->exe(), frame(ipc::data_to_json(pushed))), request_pair);
  const std::string config2 = vmk_common::testing::read_file(bundle->config_file("2"));
  EXPECT_NE(config2.find("e2e-key = 'e2e value'"), std::string::npos) << config2;
  EXPECT_EQ(config2.find("2468"), std::string::npos) << "the PIN is stored sealed";
  EXPECT_EQ(vmk_common::testing::file_mode(bundle->config_file("2")), 0600u);
  EXPECT_NE(vmk_common::testing::read_file(bundle->config_file("")).find("enc_id = '00"), std::string::npos);

  // Asking for the pair gives back exactly what was pushed; a hard link of the service executable in
  // another directory counts as ours.
  const auto elsewhere = bundle->root() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_hard_link(bundle->exe(), elsewhere / "renamed");
  EXPECT_EQ(exchange(elsewhere / "renamed", request_pair), frame(ipc::data_to_json(pushed)));

  // Two requests on one connection get two answers.
  EXPECT_EQ(exchange(bundle->exe(), request_pair + request_pair, 2),
            frame(ipc::data_to_json(pushed)) + frame(ipc::data_to_json(pushed)));
  EXPECT_TRUE(bundle->running());
}

TEST_F(ServiceE2E, RejectsOtherMessagesAndForeignClients) {
  const std::string request_pair = frame(ipc::data_to_json(ipc::Data{ipc::Data::SyncConfig{}}));
  // Any other message closes the connection unanswered.
  EXPECT_EQ(exchange(bundle->exe(), frame(ipc::data_to_json(ipc::Data{ipc::Data::Close{}})) + request_pair),
            "");
  EXPECT_TRUE(
      log_shows("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                "data_kind=Discriminant(7), peer_uid=Some(0)"));

  // Another executable is refused before anything is read, and that line is throttled too.
  const auto stranger = bundle->root() / "stranger";
  fs::copy_file("/bin/true", stranger);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exchange(stranger, request_pair), "");
  const std::string mismatch =
      "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
      "postfix=_service, peer_pid=Some(";
  EXPECT_TRUE(log_shows(mismatch));

  // Another user is refused, and the line is throttled: three tries, one line.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exchange(bundle->exe(), request_pair, 1, uid_t{65534}), "");
  EXPECT_TRUE(
      log_shows("Rejected unauthorized connection on protected service-scoped IPC channel: "
                "postfix=_service, peer_uid=Some(65534), active_uid="));
  const std::string log = bundle->log();
  const auto lines = [&](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(lines("peer_uid=Some(65534)"), 1u);
  EXPECT_EQ(lines(mismatch), 1u);
  EXPECT_TRUE(bundle->running());
}

TEST_F(ServiceE2E, AnswersAgainAfterRunningOutOfDescriptors) {
  // The running service gets a low descriptor limit and more admitted connections than it allows.
  constexpr rlim_t kLimit = 64;
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(bundle->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  const pid_t holder = start_client(bundle->exe(), {{"KORVANE_E2E_HOLD", std::to_string(kLimit + 16)}});
  ASSERT_GT(holder, 0);
  const std::string line = "Couldn't get client: Os { code: 24,";
  const bool exhausted = log_shows(line);
  // The accept is tried again every 100 ms meanwhile; the line is throttled to one per 5 s, and the next
  // one counts the failures since.
  const bool counted = exhausted && log_shows("Too many open files\" } (x");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(exhausted) << bundle->log();
  EXPECT_TRUE(counted) << bundle->log();
  const std::string log = bundle->log();
  std::size_t lines = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  ASSERT_TRUE(bundle->running()) << log;

  // Once they are gone, a client is served again.
  const std::string reply =
      exchange(bundle->exe(), frame(ipc::data_to_json(ipc::Data{ipc::Data::SyncConfig{}})));
  ASSERT_FALSE(reply.empty()) << bundle->log();
  const std::size_t header = (static_cast<unsigned char>(reply[0]) & 3) + 1;
  const auto answer = ipc::data_from_json(std::string_view(reply).substr(header));
  ASSERT_TRUE(answer) << reply;
  const auto* sync = std::get_if<ipc::Data::SyncConfig>(&answer->value);
  EXPECT_TRUE(sync != nullptr && sync->value.has_value());
  EXPECT_TRUE(bundle->running());
}

TEST_F(ServiceE2E, SecondInstanceReportsTheFailureAndExits) {
  const auto second = testing::run_process({bundle->exe().native()}, bundle->environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(log_shows("Failed to start ipc_service: "));
  EXPECT_TRUE(bundle->running()) << "the first instance keeps serving";
  struct stat st {};
  EXPECT_EQ(::stat(bundle->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(vmk_common::testing::file_mode(bundle->ipc_dir()), 0711u);
  EXPECT_EQ(vmk_common::testing::read_file(bundle->socket() + ".pid"), std::to_string(bundle->pid()));
}

}  // namespace
}  // namespace korvane
