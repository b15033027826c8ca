// Whether any user of the machine is in a remote session: every user with a graphical login is asked,
// over the main IPC channel of that user's user-side process. Every doubt counts as a session.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/peer_identity.hpp"
#include "platform/process.hpp"
#include "updater/paths.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

struct SessionQueryDeps {
  // The application name (under its lock) and the IPC directory rule; both must outlive the queries.
  const vmk_common::config::AppNames* names = nullptr;
  const vmk_common::config::Paths* ipc_paths = nullptr;
  std::shared_ptr<vmk_common::ProcessRunner> runner;
  UpdaterPaths paths;
  // The connected peer's pid and uid, and a process's canonical executable path.
  std::function<vmk_common::Result<platform::PeerCredentials>(int fd)> peer_credentials;
  std::function<vmk_common::Result<std::filesystem::path>(pid_t)> peer_exe_path;
  std::uint64_t connect_timeout_ms = 1000;
  std::uint64_t reply_timeout_ms = 1000;

  // This machine's runner and peer lookups; the caller adds the names and the IPC paths.
  static SessionQueryDeps production();
};

// The uids with a graphical login session, ascending and never empty; 0 stands for the login window.
std::vector<std::uint32_t> gui_session_uids(const SessionQueryDeps& deps);

// True only when every GUI user's user-side process confirms it has no active connection.
boost::asio::awaitable<bool> query_active_sessions_over_ipc(SessionQueryDeps deps);

// The same on a private single-threaded runtime; false when that cannot run.
bool no_active_session(const SessionQueryDeps& deps);

}  // namespace korvane::updater
