#include "ipc/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "ipc/handler.hpp"
#include "ipc/ipc_auth.hpp"
#include "ipc/ipc_fs.hpp"
#include "ipc/ipc_workers.hpp"
#include "ipc/reply.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/spawn_task.hpp"
#include "vmk_common/unique_fd.hpp"

namespace korvane::ipc {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;
using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::Result;

constexpr std::string_view kIpcTarget = "libkorvane::ipc";
constexpr std::string_view kFsTarget = "libkorvane::ipc::ipc_fs";
constexpr std::string_view kAuthTarget = "libkorvane::ipc::ipc_auth";
constexpr int kListenBacklog = 1024;

std::string debug_form(const boost::system::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", kind: " +
         std::string(vmk_common::error_kind_name(vmk_common::error_kind_from_errno(ec.value()))) +
         ", message: \"" + ec.message() + "\" }";
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Descriptors held back for the accept loop's error path. Out of descriptors, that path still needs
// some: for the log (which may rotate its file), and in the sanitizer build for its type checks, which
// open a pipe and otherwise report a valid object as one with an invalid vptr.
class DescriptorReserve {
 public:
  DescriptorReserve() { refill(); }

  void release() {
    for (auto& fd : fds_)
      fd.reset();
  }
  // Takes back what it can; a slot that stays empty is tried again after the next exhaustion.
  void refill() {
    for (auto& fd : fds_) {
      if (!fd.valid()) fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
  }

 private:
  std::array<vmk_common::UniqueFd, 2> fds_;
};

// The framed current pair when the kept one is still current, else none. Encoding it is most of the
// cost of a request, so the frame is kept and only built again after a write to either record.
std::shared_ptr<const vmk_common::BytesMut> kept_pair_frame(IpcEnvironment& env) {
  auto& cache = *env.sync_reply;
  const std::uint64_t config_generation = env.config.config->generation();
  const std::uint64_t config2_generation = env.config.config2->generation();
  std::lock_guard lock(cache.mutex);
  if (!cache.frame) return nullptr;
  const std::pair kept{cache.config_generation, cache.config2_generation};
  if (kept == std::pair{config_generation, config2_generation} || cache.storing_from == kept)
    return cache.frame;
  return nullptr;
}

// Builds the framed current pair and keeps it. It waits for the records' read locks, which a store
// holds across its file write, and it copies and encodes every option: not on the IPC thread.
Result<std::shared_ptr<const vmk_common::BytesMut>> build_pair_frame(IpcEnvironment& env) {
  auto& cache = *env.sync_reply;
  // Each copy comes with the generation it was taken at, so the key never claims newer contents.
  auto [config, copied_generation] = env.config.config->get_config_with_generation();
  auto [config2, copied2_generation] = env.config.config2->get_config2_with_generation();
  const Data reply{Data::SyncConfig{std::pair{std::move(config), std::move(config2)}}};
  auto encoded = encode_frame(reply);
  if (!encoded) return std::unexpected(encoded.error());
  auto frame = std::make_shared<const vmk_common::BytesMut>(std::move(*encoded));
  std::lock_guard lock(cache.mutex);
  cache.frame = frame;
  cache.config_generation = copied_generation;
  cache.config2_generation = copied2_generation;
  return frame;
}

// A frame at least this large leaves enough freed memory behind to be worth handing back.
constexpr std::size_t kReleaseAfterFrame = 1024 * 1024;

// Hands freed memory back to the system a moment after a large frame was dealt with or the last
// connection closed, whatever else stays open: glibc keeps the free top of its heaps (up to 64 MiB once
// large blocks came and went) and free pages inside them. Trimming a large heap takes a while, so it
// runs beside the IPC thread when there are workers.
struct MemoryRelease {
  MemoryRelease(asio::any_io_executor executor, IpcEnvironment& env)
      : timer(std::move(executor)), where(env.blocking_work), release(env.release_memory) {}
  std::size_t open = 0;
  asio::steady_timer timer;
  asio::any_io_executor where;
  std::function<void()> release;
};

// A new deadline cancels the wait of an earlier one, so a burst of large frames is trimmed once.
void release_memory_soon(const std::shared_ptr<MemoryRelease>& memory) {
  memory->timer.expires_after(std::chrono::milliseconds(250));
  memory->timer.async_wait([memory](const boost::system::error_code& ec) {
    if (ec || !memory->release) return;
    if (memory->where) {
      asio::post(memory->where, memory->release);
    } else {
      memory->release();
    }
  });
}

void note_frame(const std::shared_ptr<MemoryRelease>& memory, const ConnectionClient& conn) {
  if (memory && conn.last_frame_size() >= kReleaseAfterFrame) release_memory_soon(memory);
}

// Serves one connection; `memory`, when given, hears of large frames.
asio::awaitable<void> serve_connection(std::string postfix, ConnectionClient conn, IpcEnvironment& env,
                                       std::shared_ptr<MemoryRelease> memory) {
  conn.decode_large_frames_on(env.blocking_work);
  for (;;) {
    auto received = co_await conn.next();
    if (!received) {
      VMK_TRACE(kIpcTarget, "ipc '{}' connection closed: {}", postfix, received.error().text);
      co_return;
    }
    note_frame(memory, conn);
    if (!*received) {
      if (postfix == "_service") co_return;
      continue;
    }
    Data data = std::move(**received);
    if (postfix == "_service" && !std::holds_alternative<Data::SyncConfig>(data.value)) {
      const auto peer = env.peers->peer_credentials(conn.socket().native_handle());
      VMK_WARN(
          kIpcTarget,
          "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
          "peer_uid={}",
          postfix, data.index(), optional_text(peer ? std::optional<uid_t>(peer->uid) : std::nullopt));
      co_return;
    }
    co_await handle(std::move(data), conn, env);
    // Again once the message is gone, which may have taken longer than the delay.
    note_frame(memory, conn);
  }
}

void connection_ended(const std::shared_ptr<MemoryRelease>& memory) {
  if (--memory->open == 0) release_memory_soon(memory);
}

// One admitted connection, counted while it is open.
asio::awaitable<void> counted_connection(std::shared_ptr<MemoryRelease> memory, std::string postfix,
                                         ConnectionClient conn, IpcEnvironment& env) {
  ++memory->open;
  // Not from a destructor: a task destroyed with its runtime must not start a wait on it.
  std::exception_ptr thrown;
  try {
    co_await serve_connection(std::move(postfix), std::move(conn), env, memory);
  } catch (...) {
    thrown = std::current_exception();
  }
  connection_ended(memory);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

asio::awaitable<bool> is_server_alive(std::string postfix, IpcEnvironment& env) {
  auto conn = co_await connect(1000, postfix, env);
  if (!conn) co_return false;
  if (postfix != "_service") co_return true;
  const Data request{Data::SyncConfig{}};
  if (auto sent = co_await conn->send(request); !sent) co_return false;
  auto answer = co_await conn->next_timeout(1000);
  if (!answer || !*answer) co_return false;
  const auto* sync = std::get_if<Data::SyncConfig>(&(*answer)->value);
  co_return sync != nullptr && sync->value.has_value();
}

asio::awaitable<bool> check_pid_file(std::string postfix, IpcEnvironment& env) {
  const auto pid = read_pid_file(get_pid_file_path(env.config.paths->get_ipc_path(postfix)));
  if (!pid) co_return false;
  if (*pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) co_return false;
  // Only the two processes that are compared, not the whole table.
  const auto recorded = env.processes->process_name(static_cast<pid_t>(*pid));
  const auto own = env.processes->process_name(::getpid());
  if (!recorded || !own || *recorded != *own) co_return false;
  co_return co_await is_server_alive(postfix, env);
}

asio::awaitable<Result<Acceptor>> new_listener(std::string postfix, IpcEnvironment& env) {
  const std::string path = env.config.paths->get_ipc_path(postfix);
  const uid_t euid = env.config.users->effective_uid();
  auto changed = prepare_ipc_parent_dir(postfix, path, euid);
  if (!changed) co_return std::unexpected(changed.error());

  bool alive = co_await check_pid_file(postfix, env);
  if (!alive) alive = co_await is_server_alive(postfix, env);
  if (!alive) {
    if (auto removed = remove_stale_socket(path); !removed) {
      VMK_DEBUG(kFsTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                postfix, removed.error().text);
    }
    if (*changed) {
      if (auto scrubbed = scrub_ipc_parent_dir(postfix, path); !scrubbed)
        co_return std::unexpected(scrubbed.error());
    }
  }

  Acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  try {
    const asio::local::stream_protocol::endpoint endpoint(path);
    if (!acceptor.open(endpoint.protocol(), ec) && !acceptor.bind(endpoint, ec))
      acceptor.listen(kListenBacklog, ec);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const Error error = Error::from_errno(ec.value());
    VMK_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, error.text);
    co_return std::unexpected(error);
  }
  if (postfix == "_service") {
    VMK_INFO(kIpcTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    VMK_INFO(kIpcTarget, "Started ipc{} server at path: {}", postfix, path);
  }
  if (::chmod(path.c_str(), ipc_socket_mode(postfix)) != 0) {
    const Error error = Error::last_os_error();
    VMK_ERROR(kIpcTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path,
              error.text);
    ::unlink(path.c_str());
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return std::unexpected(error);
  }
  const std::string pid_path = get_pid_file_path(path);
  if (auto written = write_pid_file(pid_path, euid, ::getpid()); !written) {
    VMK_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
             written.error().text);
  }
  co_return acceptor;
}

asio::awaitable<Error> start_ipc_server(std::string postfix, IpcEnvironment& env) {
  auto listener = co_await new_listener(postfix, env);
  if (!listener) co_return listener.error();
  const bool is_protected = vmk_common::config::is_protected_ipc_postfix(postfix);
  auto executor = co_await asio::this_coro::executor;
  // Set up while descriptors are free, so the exhaustion path sets up nothing new.
  asio::steady_timer pause(executor);
  DescriptorReserve reserve;
  const auto memory = std::make_shared<MemoryRelease>(executor, env);
  // A failure that repeats (out of descriptors, every 100 ms) is reported once per interval.
  vmk_common::RateLimitedCounter accept_failures(std::chrono::seconds(5));
  for (;;) {
    boost::system::error_code ec;
    UnixSocket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const bool exhausted = is_resource_exhaustion(ec);
      if (exhausted) reserve.release();
      if (const auto report = vmk_common::rate_limited_counter(accept_failures, *env.config.clock);
          report.report) {
        VMK_ERROR(kIpcTarget, "{}",
                  vmk_common::rate_limited_message("Couldn't get client: " + debug_form(ec), report.count));
      }
      if (exhausted) {
        // Out of descriptors or memory: give the system a moment instead of spinning on the error.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        reserve.refill();
      }
      continue;
    }
    ConnectionClient conn(std::move(socket));
    if (is_protected) {
      const PeerFacts facts = check_peer_uid(conn.socket().native_handle(), *env.console, *env.peers);
      if (!facts.admitted) {
        log_uid_rejection(*env.reject_limiter, *env.config.clock, postfix, facts);
        continue;
      }
      const auto verdict =
          check_peer_executable(postfix, facts.peer_pid, env.config.executable->current_exe(),
                                env.config.names->application_name(), *env.peers);
      if (!verdict) {
        log_executable_rejection(env.exe_reject_limiter, *env.config.clock, postfix, facts.peer_pid,
                                 verdict.error().text);
        continue;
      }
    }
    vmk_common::spawn_task(executor, counted_connection(memory, postfix, std::move(conn), env),
                           std::string(kIpcTarget), "ipc" + postfix + " connection");
  }
}

Result<void> start_ipc_server_blocking(std::string_view postfix, IpcEnvironment& env) {
  // Blocks of 1 MiB or more get mappings of their own, and a heap hands back a free top beyond 1 MiB at
  // once. glibc would raise both limits after the first large block (to 32 and 64 MiB), and malloc_trim
  // leaves the tops of the worker threads' heaps alone, so large frames would keep their memory.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // In this order: the workers and the environment outlive the runtime and the tasks in it, and the
  // workers finish their steps before the runtime goes.
  IpcWorkers workers;
  IpcEnvironment served = env;
  served.blocking_work = workers.work();
  served.stores = workers.stores();
  asio::io_context runtime(1);
  Finally finish_steps{[&] { workers.join(); }};
  std::optional<Error> failure;
  asio::co_spawn(
      runtime, start_ipc_server(std::string(postfix), served), [&](std::exception_ptr thrown, Error error) {
        failure = thrown ? Error{ErrorKind::Other,
                                 "IPC server stopped by an exception: " + vmk_common::exception_text(thrown)}
                         : error;
      });
  runtime.run();
  if (failure) return std::unexpected(*failure);
  return {};
}

asio::awaitable<void> handle_connection(std::string postfix, ConnectionClient conn, IpcEnvironment& env) {
  co_await serve_connection(std::move(postfix), std::move(conn), env, nullptr);
}

namespace {

// Stores a pushed pair, with the option snapshot taken just before. When a framed pair is kept (someone
// asks for it), the kept one answers while the store runs and a new one is built before the push is
// acknowledged, so a client asking meanwhile waits neither for the store nor for the encoding.
void store_pushed_pair(IpcEnvironment& env,
                       std::pair<vmk_common::config::Config, vmk_common::config::Config2>& pair,
                       std::optional<ServiceOptionsSnapshot>& before) {
  auto& stores = env.config;
  auto& cache = *env.sync_reply;
  bool kept = false;
  {
    std::lock_guard lock(cache.mutex);
    kept = cache.frame && cache.config_generation == stores.config->generation() &&
           cache.config2_generation == stores.config2->generation();
    if (kept) cache.storing_from = std::pair{cache.config_generation, cache.config2_generation};
  }
  Finally done{[&] {
    std::lock_guard lock(cache.mutex);
    cache.storing_from.reset();
  }};
  before = snapshot_service_options(*stores.config2, *stores.rendezvous);
  stores.config->set_config(std::move(pair.first));
  stores.config2->set_config2(std::move(pair.second));
  // Only to have the new frame ready: a failed build keeps nothing new, and the next query builds again.
  if (kept) (void)build_pair_frame(env);
}

}  // namespace

asio::awaitable<void> handle(Data data, ConnectionClient& conn, IpcEnvironment& env) {
  if (auto* sync = std::get_if<Data::SyncConfig>(&data.value)) {
    if (sync->value) {
      OptionEffectTargets targets{*env.config.config2, *env.config.rendezvous, *env.config.tls, *env.mediator,
                                  *env.audio};
      // Taken and applied beside the store: reading options waits for the records' locks, which a store
      // holds across its file write.
      std::optional<ServiceOptionsSnapshot> before;
      // The side effects follow the change even when the reply never gets out or the task is dropped.
      Finally effects{[&] {
        if (before) apply_option_side_effects(*before, targets);
      }};
      co_await run_elsewhere(env.stores, [&] { store_pushed_pair(env, *sync->value, before); });
      const Data ack{Data::SyncConfig{}};
      const auto sent = co_await conn.send(ack);
      allow_error(sent);
      co_await run_elsewhere(env.stores, [&] {
        const ServiceOptionsSnapshot taken = std::move(*before);
        before.reset();
        apply_option_side_effects(taken, targets);
      });
    } else {
      auto frame = kept_pair_frame(env);
      if (!frame) {
        auto built = co_await run_elsewhere(env.blocking_work, [&] { return build_pair_frame(env); });
        if (!built) {
          allow_error(Result<void>(std::unexpected(built.error())));
          co_return;
        }
        frame = std::move(*built);
      }
      const auto sent = co_await conn.send_encoded(std::move(frame));
      allow_error(sent);
    }
    co_return;
  }
  if (env.handler != nullptr) co_await handle_request(std::move(data), conn, *env.handler);
}

asio::awaitable<vmk_common::config::OptionMap> ipc_get_options(IpcEnvironment& env) {
  auto& options_store = *env.config.config2;
  // The task is made first: a temporary argument inside the co_await expression is miscompiled.
  auto connecting = connect(1000, std::string(), env);
  if (auto conn = co_await std::move(connecting)) {
    const Data request{Data::Options{}};
    if (auto sent = co_await conn->send(request)) {
      if (auto answer = co_await conn->next_timeout(1000); answer && *answer) {
        if (const auto* options = std::get_if<Data::Options>(&(*answer)->value); options && options->value) {
          options_store.set_options(*options->value);
          co_return *options->value;
        }
      }
    }
  }
  co_return options_store.get_options();
}

}  // namespace korvane::ipc
