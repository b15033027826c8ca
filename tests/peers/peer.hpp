// Real peer programs for tests: started on a loopback port, waited for until they accept, stopped by
// their own pid. A missing program skips the test that needs it. Certificates come from a test CA made
// with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "vmk_common/testing/files.hpp"

extern char** environ;

namespace korvane::testing {

// Ends the running test as skipped, from any helper it calls: the skip is recorded, then the test is
// unwound with the one exception GTest takes as "already reported". Outside a test (a benchmark), ends
// the program with CTest's skip code 77.
[[noreturn]] inline void skip_test(const std::string& reason) {
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
    std::printf("skipped: %s\n", reason.c_str());
    std::fflush(stdout);
    std::exit(77);
  }
  [&] { GTEST_SKIP() << reason; }();
  throw ::testing::AssertionException(
      ::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, reason.c_str()));
}

// The first of `candidates` that exists; skips the test when none does.
inline std::string require_program(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (::access(path, X_OK) == 0) return path;
  }
  skip_test(std::string("none of the peer programs is installed (first: ") + *candidates.begin() + ")");
}

using vmk_common::testing::TempDir;

// A loopback port that was free a moment ago; PeerProcess retries when another process takes it first.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One peer program listening on 127.0.0.1:port(). `make_argv` builds the command line for a port.
class PeerProcess {
 public:
  template <class MakeArgv>
  explicit PeerProcess(MakeArgv make_argv, const std::filesystem::path& log) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      if (start(make_argv(port_), log) && wait_until_accepting()) return;
      stop();
    }
    throw std::runtime_error("peer did not start; see " + log.string());
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  bool start(std::vector<std::string> argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> c_args;
    for (auto& a : argv)
      c_args.push_back(a.data());
    c_args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, c_args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool wait_until_accepting() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: the port may have been taken
        return false;
      }
      if (loopback_accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for readiness, not syncing
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A test certificate authority in `dir`, and leaf certificates it issues.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir)
      : dir_(std::move(dir)), openssl_(require_program({"/usr/bin/openssl"})) {
    run({openssl_,
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         (dir_ / "ca.key").string(),
         "-out",
         cert().string(),
         "-days",
         "2",
         "-subj",
         "/CN=Korvane Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  }
  std::filesystem::path cert() const { return dir_ / "ca.crt"; }

  // Writes name.crt and name.key, valid for `san` (e.g. "IP:127.0.0.1,DNS:localhost").
  void issue(const std::string& name, const std::string& san) const {
    const auto key = dir_ / (name + ".key");
    const auto csr = dir_ / (name + ".csr");
    const auto ext = dir_ / (name + ".ext");
    std::ofstream(ext) << "subjectAltName=" << san
                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run({openssl_, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
    run({openssl_, "x509", "-req", "-in", csr.string(), "-CA", cert().string(), "-CAkey",
         (dir_ / "ca.key").string(), "-CAcreateserial", "-out", (dir_ / (name + ".crt")).string(), "-days",
         "2", "-extfile", ext.string()});
  }
  // A self-signed certificate for another name, which no store trusts.
  void self_signed(const std::string& name) const {
    run({openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", (dir_ / (name + ".key")).string(), "-out", (dir_ / (name + ".crt")).string(), "-days",
         "2", "-subj", "/CN=other.invalid", "-addext", "subjectAltName=DNS:other.invalid"});
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    const auto r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
  std::filesystem::path dir_;
  std::string openssl_;
};

}  // namespace korvane::testing
