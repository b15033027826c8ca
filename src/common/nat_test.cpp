#include "common/nat_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "vmk_common/log.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using vmk_common::Result;

constexpr std::string_view kTarget = "libkorvane::common";
constexpr std::int32_t kSymmetric = 2;

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `task` to completion on a fresh current-thread runtime; nothing when no runtime can be built. An
// escaped exception is an error.
template <class T>
std::optional<Result<T>> run_on_fresh_runtime(const std::function<asio::awaitable<Result<T>>()>& task) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    VMK_ERROR(kTarget, "Failed building the Runtime");
    return std::nullopt;
  }
  std::optional<Result<T>> out;
  asio::co_spawn(*runtime, task(), [&out](std::exception_ptr e, Result<T> r) {
    out = e ? vmk_common::fail(vmk_common::ErrorKind::Other, exception_text(e)) : std::move(r);
  });
  runtime->run();
  if (!out) out = vmk_common::fail(vmk_common::ErrorKind::Other, "the attempt did not finish");
  return out;
}

// A thread's body; what escapes it is logged instead of ending the process.
void logging_escapes(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    VMK_ERROR(kTarget, "{} failed: {}", what, exception_text(std::current_exception()));
  }
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto rest = ns % unit.size; rest != 0) {
      std::string digits = std::to_string(rest);
      digits.insert(0, static_cast<std::size_t>(unit.digits) - digits.size(), '0');
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

std::chrono::seconds next_nat_test_delay(std::chrono::seconds delay) {
  const auto next = 2 * delay + std::chrono::seconds(1);
  return next < std::chrono::seconds(300) ? next : std::chrono::seconds(300);
}

void NatTest::retest_nat_on_direct_change(bool previous) {
  if (hooks_.direct_udp_possible() == previous) return;
  start_nat_type_test();
}

void NatTest::start_nat_type_test() {
  // A thread that cannot be created must not take the caller (the IPC handler) down.
  try {
    std::thread([probe = hooks_.ipv6_probe] { logging_escapes("IPv6 probe thread", probe); }).detach();
    std::thread([this] { logging_escapes("NAT test thread", [this] { nat_test_thread_body(); }); }).detach();
  } catch (const std::system_error& e) {
    VMK_ERROR(kTarget, "failed to spawn thread: {}", e.what());
  }
}

void NatTest::nat_test_thread_body() {
  if (running_.exchange(true, std::memory_order_acq_rel)) return;
  // Cleared on every way out, an exception included: a flag left set would stop every later test.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false, std::memory_order_release); }
  } reset{running_};

  // The refresh itself falls back to the local settings; its answer is read below through the
  // configuration.
  const auto refreshed = run_on_fresh_runtime<bool>([this]() -> asio::awaitable<Result<bool>> {
    co_await hooks_.refresh_proxy_settings();
    co_return true;
  });
  if (!refreshed) return;
  if (!*refreshed) VMK_ERROR(kTarget, "test nat: {}", refreshed->error().text);

  if (!hooks_.direct_udp_possible()) {
    hooks_.set_nat_type(kSymmetric);
    return;
  }
  std::chrono::seconds delay{0};
  while (true) {
    const auto outcome = run_on_fresh_runtime<bool>(hooks_.attempt);
    if (!outcome) return;
    const auto& result = *outcome;
    if (!result) VMK_ERROR(kTarget, "test nat: {}", result.error().text);
    if (result && *result) return;
    if (hooks_.get_nat_type() != 0) return;
    delay = next_nat_test_delay(delay);
    hooks_.sleep(delay);
  }
}

}  // namespace korvane::common
