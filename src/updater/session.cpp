/*
 * Finds out whether the machine is free of remote sessions, so that an update may go ahead.
 * no_active_session runs the query on an event loop of its own; the query takes its uids from
 * gui_session_uids and puts the question to one user after the other through
 * user_confirms_no_session. The first missing or doubtful answer ends the query with false, so
 * false means "not confirmed free" rather than "a session was found". The uid list is made once
 * per query, before the first question.
 */
#include "updater/session.hpp"

#include <limits.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "ipc/connection.hpp"
#include "ipc/ipc_auth.hpp"
#include "platform/console_owner.hpp"
#include "platform/linux/peer_identity.hpp"
#include "updater/scheduler.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/lines.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::updater {
namespace {

// A decimal uid with an optional leading "+", white space around it allowed.
std::optional<std::uint32_t> read_uid(std::string_view output) {
  // The decoded text needs a name of its own: the trimmed view points into it and is read until
  // the end of the function.
  const std::string text = vmk_common::utf8_lossy(output);
  std::string_view digits = vmk_common::trim_unicode_whitespace(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t uid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // All that is left must be digits and fit 32 bits: " +501\n" gives 501, while an empty text,
  // "501 x" and "4294967296" give no uid.
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return uid;
}

bool has_gui_domain(vmk_common::ProcessRunner& runner, const UpdaterPaths& paths, std::uint32_t uid) {
  auto output = runner.run(paths.launchctl, {"print", "gui/" + std::to_string(uid)});
  return output && output->success();
}

std::string application_name(const vmk_common::config::AppNames& names) {
  return names.application_name();
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

// The user-side process of `uid`, running the installed application, that says it has no connection.
boost::asio::awaitable<bool> user_confirms_no_session(SessionQueryDeps deps, std::uint32_t uid) {
  std::string socket_path = deps.ipc_paths->get_ipc_dir(uid, "") + "/ipc";
  auto connecting = ipc::connect_with_timeout(std::move(socket_path), deps.connect_timeout_ms);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return false;

  // Whoever listens at the socket path is checked before anything is sent: it must run as the uid
  // being asked, and its program must be the installed application. The expected path is resolved
  // first, so a link on the way to the application does not make the two differ.
  auto peer = deps.peer_credentials(conn->socket().native_handle());
  if (!peer || peer->pid < 1 || peer->uid != uid) co_return false;
  auto peer_exe = deps.peer_exe_path(peer->pid);
  if (!peer_exe) co_return false;
  const auto expected = canonical_path(deps.paths.app_executable(application_name(*deps.names)));
  if (!expected || !ipc::same_path(*peer_exe, *expected)) co_return false;

  const ipc::Data request{ipc::Data::HasNoActiveConns{}};
  auto sent = co_await conn->send(request);
  if (!sent) co_return false;
  auto reply = co_await conn->next_timeout(deps.reply_timeout_ms);
  if (!reply || !*reply) co_return false;
  const auto* answer = std::get_if<ipc::Data::HasNoActiveConns>(&(*reply)->value);
  // A reply of another kind leaves the pointer null and confirms nothing, and neither does an
  // answer other than true.
  co_return answer != nullptr && answer->value == true;
}

}  // namespace

SessionQueryDeps SessionQueryDeps::production() {
  SessionQueryDeps deps;
  deps.runner = vmk_common::system_process_runner();
  auto peers = platform::linux_peer_identity();
  deps.peer_credentials = [peers](int fd) { return peers->peer_credentials(fd); };
  deps.peer_exe_path = [peers](pid_t pid) { return ipc::get_peer_exe_path(pid, *peers); };
  return deps;
}

std::vector<std::uint32_t> gui_session_uids(const SessionQueryDeps& deps) {
  auto& runner = *deps.runner;
  const auto& paths = deps.paths;
  // The set sorts the uids and drops duplicates: a user with three terminals and the console, all
  // uid 501, is asked once.
  std::set<std::uint32_t> uids;

  if (auto who = runner.run(paths.who, {})) {
    const std::string text = vmk_common::utf8_lossy(who->out);
    // Every line loses a trailing carriage return, the last one too when no line feed follows it.
    std::string_view lines = text;
    if (!lines.ends_with('\n') && lines.ends_with('\r')) lines.remove_suffix(1);
    for (const std::string_view line : vmk_common::split_lines(lines)) {
      const auto start = line.find_first_not_of(" \t\v\f");
      if (start == std::string_view::npos) continue;
      // For "  bob tty1" start is 2 and end is 5, so the name is the 3 characters "bob"; a line
      // that ends with the name is taken to its end.
      const auto end = line.find_first_of(" \t\v\f", start);
      const std::string user(line.substr(start, end == std::string_view::npos ? end : end - start));
      // A name that id would read as an option is no user name.
      if (user.starts_with('-')) continue;
      auto id = runner.run(paths.id, {"-u", user});
      if (!id) continue;
      const auto uid = read_uid(id->out);
      if (uid && has_gui_domain(runner, paths, *uid)) uids.insert(*uid);
    }
  }

  if (const auto owner = read_uid(platform::macos::get_active_username("-n", paths.ls, runner))) {
    // The console owner is added even when the list above lacks it. Uid 0 is taken without a
    // graphical domain; another uid must have one.
    if (*owner == 0 || has_gui_domain(runner, paths, *owner)) uids.insert(*owner);
  }
  // With an empty list the query would ask nobody and report that there is no session, so uid 0 is
  // asked instead.
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

boost::asio::awaitable<bool> query_active_sessions_over_ipc(SessionQueryDeps deps) {
  for (const auto uid : gui_session_uids(deps)) {
    auto asking = user_confirms_no_session(deps, uid);
    if (!co_await std::move(asking)) co_return false;
  }
  co_return true;
}

bool no_active_session(const SessionQueryDeps& deps) {
  try {
    boost::asio::io_context io(1);
    // Starts as false and changes only when the coroutine ends without an exception. The handler
    // can hold a reference to it because run() returns after the coroutine has finished.
    bool result = false;
    boost::asio::co_spawn(io, query_active_sessions_over_ipc(deps),
                          [&result](std::exception_ptr error, bool value) {
                            if (error) {
                              VMK_ERROR(kLogTarget, "[root-update] Active-session query failed: {}",
                                        vmk_common::exception_text(error));
                              return;
                            }
                            result = value;
                          });
    io.run();
    return result;
  } catch (const std::exception& e) {
    // No runtime: as if a session were active.
    VMK_ERROR(kLogTarget, "[root-update] Active-session query failed: {}", e.what());
    return false;
  }
}

}  // namespace korvane::updater
