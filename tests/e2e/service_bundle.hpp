// A copy of the built "service" executable in an application bundle of its own, with a signed
// "custom.txt" that gives it a unique application name, started as a real process in a temporary HOME.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "test_signer.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace korvane::testing {

// Lays out a private application bundle under a temporary directory, runs the service from it as a
// child process and removes its traces afterwards. The constructor only prepares files; start()
// launches the process and records its pid, on which running() and stop() act. The paths are
// derived from the root and the application name, so a test can find the log, configuration and
// socket without asking the service. The name therefore has to be unique among concurrent tests,
// because the IPC directory lies in the shared /tmp.
class ServiceBundle {
 public:
  explicit ServiceBundle(std::string app_name) : app_name_(std::move(app_name)) {
    // Others (the uid 65534 client) must be able to reach the executable.
    ::chmod(root_.path().c_str(), 0755);
    const auto macos = root_.path() / "App.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(macos);
    std::filesystem::create_directories(home());
    exe_ = macos / "service";
    std::filesystem::copy_file(KORVANE_SERVICE_BIN, exe_);
    // The name is pasted in unescaped, so it must not contain quotes or backslashes.
    const std::string json = "{\"app-name\":\"" + app_name_ + "\"}";
    vmk_common::testing::write_file(macos.parent_path() / "Resources" / "custom.txt",
                                    TestSigner().sign(json) + "\n");
    // Walks up from MacOS through Contents to App.app and stops at the root, whose mode was set
    // above; each level needs the search bit for another user to reach the executable.
    for (auto dir = macos; dir != root_.path(); dir = dir.parent_path())
      ::chmod(dir.c_str(), 0755);
    cleanup_ipc();
  }
  ~ServiceBundle() {
    // The process must be gone before its IPC directory is removed; root_ is destroyed only after
    // this body ends.
    stop();
    cleanup_ipc();
  }

  const std::string& app_name() const { return app_name_; }
  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::string ipc_dir() const { return "/tmp/" + app_name_ + "-service"; }
  std::string socket() const { return ipc_dir() + "/ipc_service"; }
  std::filesystem::path log_file() const {
    return home() / "Library" / "Logs" / app_name_ / "service" / "service_rCURRENT.log";
  }
  // The suffix goes straight after the name: for an application "A", "2" gives "A2.toml" and ""
  // gives "A.toml".
  std::filesystem::path config_file(std::string_view suffix) const {
    return home() / "Library" / "Preferences" / ("com.pellam." + app_name_) /
           (app_name_ + std::string(suffix) + ".toml");
  }
  std::string log() const { return vmk_common::testing::read_file(log_file()); }
  std::vector<std::string> environment() const {
    return environment_with({{"HOME", home().native()}, {"KORVANE_LOG", "trace"}});
  }

  // Starts the service in the background.
  pid_t start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {exe_.native()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, environment());
    return pid_;
  }
  // Waits until the service's socket is there.
  bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      // Both signs are required: a socket at the path and the startup line in the log, which is
      // read afresh on each 10 ms pass.
      if (::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          log().find("Started protected ipc service server") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Zero from WNOHANG means the child has not exited. An exited child is reaped here, and later
  // calls get -1, which also counts as not running.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  // SIGKILL leaves the service no chance to tidy up, hence the separate cleanup_ipc(). Resetting
  // the pid makes a second call do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // posix_spawn takes pointers to mutable strings, so these copies own the text and must stay
    // unchanged until it returns.
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> c_args, c_env;
    for (auto& a : args)
      c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& e : envs)
      c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The path is used as given, without a PATH search. A failure yields -1, which running() and
    // stop() treat as no process.
    if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, c_args.data(), c_env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  void cleanup_ipc() const {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, which matters in the
    // destructor.
    std::filesystem::remove_all(ipc_dir(), ec);
  }

  vmk_common::testing::TempDir root_;
  std::string app_name_;
  std::filesystem::path exe_;
  pid_t pid_ = -1;
};

// A name no other test process uses.
inline std::string unique_app_name(std::string_view tag) {
  return "KorvaneE2E" + std::string(tag) + std::to_string(::getpid());
}

}  // namespace korvane::testing
