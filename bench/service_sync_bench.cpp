// Configuration synchronisation with the running service process, measured from outside: round trips
// per second and round-trip latency (median, p99) from 1, 32 and 128 concurrent clients, beside a plain
// Unix-socket server that answers the same request bytes with the same reply bytes (what the socket
// path alone allows), and the idle service's resident memory. Then large inputs, whose cost must grow
// linearly with their size: frames of 16 and 64 MiB in four shapes (time, MB/s, the growth of the peak
// resident memory over the frame size, and a legitimate client's p99 while another streams them), pushes
// of 10 000 and 100 000 changed options, and that client's p99 while another pushes such pairs.
//
// The service admits only root peers whose executable is its own or a sibling named after the
// application. So this program puts a copy of the service into an application bundle of its own (a
// signed custom.txt gives it a unique name and socket), copies itself beside it under that name, and
// drives the load from that copy ("--client" mode).
//
// Run as root, from a build that verifies custom.txt with the test key (see README.md):
//   service_sync_bench [--seconds=2] [--repetitions=3]
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "e2e/service_bundle.hpp"
#include "ipc/data.hpp"
#include "sample_config.hpp"
#include "vmk_common/wire/bytes_codec.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvane::ipc::Data;
using korvane::testing::ServiceBundle;

constexpr int kConcurrency[] = {1, 32, 128};
constexpr std::size_t kLargeFrames[] = {std::size_t{16} << 20, std::size_t{64} << 20};
constexpr std::size_t kOptionPushes[] = {10'000, 100'000};
constexpr int kWarmupRoundTrips = 200;
// Goals, reported and never enforced.
constexpr double kGoalRatio = 1.5;
constexpr double kGoalIdleRssMiB = 8.0;
constexpr double kGoalStreamingP99 = 10.0;

struct Options {
  double seconds = 2.0;
  int repetitions = 3;
};

// Ends the run; thrown so that the service and its bundle are cleaned up on the way out.
[[noreturn]] void die(const std::string& why) {
  throw std::runtime_error(why);
}

std::string errno_text() {
  return std::strerror(errno);
}

std::string frame(std::string_view payload) {
  vmk_common::BytesMut out;
  if (!vmk_common::bytes_codec_encode(
          vmk_common::BytesCodec{},
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out)) {
    die("message too large for a frame");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Size of the complete frame at the front of `bytes`, or none while it is incomplete.
std::optional<std::size_t> complete_frame(const char* bytes, std::size_t n) {
  if (n == 0) return std::nullopt;
  const std::size_t header = (static_cast<unsigned char>(bytes[0]) & 3) + 1;
  if (n < header) return std::nullopt;
  std::size_t value = 0;
  for (std::size_t i = 0; i < header; ++i)
    value |= std::size_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  const std::size_t total = header + (value >> 2);
  if (n < total) return std::nullopt;
  return total;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int connect_unix(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Writes everything, waiting for room when the socket is non-blocking and full.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sends `request` and reads exactly one frame back into `buf`; its size, or none with `error` set.
std::optional<std::size_t> round_trip(int fd, std::string_view request, std::vector<char>& buf,
                                      std::string& error) {
  if (!write_all(fd, request)) {
    error = "send: " + errno_text();
    return std::nullopt;
  }
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n == 0) {
      error = "the server closed the connection (a refused peer gets no bytes)";
      return std::nullopt;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "read: " + errno_text();
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
    if (const auto total = complete_frame(buf.data(), have)) {
      if (*total != have) {
        error = "bytes beyond the one reply frame";
        return std::nullopt;
      }
      return have;
    }
  }
}

// One exchange on a connection of its own.
std::string exchange_once(const std::string& socket, std::string_view request) {
  const int fd = connect_unix(socket);
  if (fd < 0) die("connect to " + socket + ": " + errno_text());
  std::vector<char> buf(64 * 1024);
  std::string error;
  const auto size = round_trip(fd, request, buf, error);
  ::close(fd);
  if (!size) die("exchange with " + socket + ": " + error);
  return std::string(buf.data(), *size);
}

// The limit: a single-threaded epoll server that answers each complete request frame with `reply`,
// the bytes the service puts on the socket, and does nothing else. One read per readiness event, as
// little as a framed exchange can cost.
[[noreturn]] void serve_echo(int listener, const std::string& reply) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event add{};
  add.events = EPOLLIN;
  add.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &add);
  std::unordered_map<int, std::string> received;
  std::vector<char> chunk(64 * 1024);
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) continue;
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = conn;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conn, &watch);
        received[conn].clear();
        continue;
      }
      auto& in = received[fd];
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      bool open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      if (n > 0) in.append(chunk.data(), static_cast<std::size_t>(n));
      while (open) {
        const auto total = complete_frame(in.data(), in.size());
        if (!total) break;
        in.erase(0, *total);
        open = write_all(fd, reply);
      }
      if (!open) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        received.erase(fd);
      }
    }
  }
}

pid_t start_echo_server(const std::string& path, const std::string& reply) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_address(path);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0) {
    die("echo server at " + path + ": " + errno_text());
  }
  const pid_t pid = ::fork();
  if (pid < 0) die("fork: " + errno_text());
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    serve_echo(listener, reply);
  }
  ::close(listener);
  return pid;
}

struct Sample {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

// `clients` threads, one persistent connection each, one request in flight per connection, for
// `seconds`. Every reply must be `expected`, byte for byte.
Sample run_load(const std::string& socket, int clients, double seconds, const std::string& request,
                const std::string& expected) {
  const auto count = static_cast<std::size_t>(clients);
  std::latch connected(clients);
  std::latch go(1);
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::uint32_t>> latencies(count);
  std::vector<Clock::time_point> finished(count);
  std::vector<std::string> errors(count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::string& error = errors[i];
      std::vector<char> buf(expected.size() + 4096);
      const int fd = connect_unix(socket);
      if (fd < 0) error = "connect: " + errno_text();
      const auto exchange = [&] {
        const auto size = round_trip(fd, request, buf, error);
        if (size && std::string_view(buf.data(), *size) != expected) {
          error = "a reply differs from the first one";
          return false;
        }
        return size.has_value();
      };
      bool ok = fd >= 0;
      for (int w = 0; ok && w < kWarmupRoundTrips; ++w)
        ok = exchange();
      auto& latency = latencies[i];
      latency.reserve(std::size_t{1} << 18);
      connected.count_down();
      go.wait();
      while (ok && !stop.load(std::memory_order_relaxed)) {
        const auto begin = Clock::now();
        ok = exchange();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
        if (ok)
          latency.push_back(static_cast<std::uint32_t>(
              std::min<std::int64_t>(ns, std::numeric_limits<std::uint32_t>::max())));
      }
      finished[i] = Clock::now();
      if (fd >= 0) ::close(fd);
    });
  }
  connected.wait();
  const auto start = Clock::now();
  go.count_down();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads)
    t.join();
  for (std::size_t i = 0; i < count; ++i) {
    if (!errors[i].empty()) die(socket + ", client " + std::to_string(i) + ": " + errors[i]);
  }

  std::vector<std::uint32_t> all;
  for (const auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) die(socket + ": no round trip completed");
  std::sort(all.begin(), all.end());
  // Nearest rank.
  const auto percentile = [&](double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(all.size())));
    return static_cast<double>(all[std::clamp<std::size_t>(rank, 1, all.size()) - 1]) / 1000.0;
  };
  const double elapsed =
      std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) - start).count();
  return Sample{static_cast<double>(all.size()) / elapsed, percentile(0.5), percentile(0.99)};
}

struct Memory {
  double rss_mib = -1;
  double hwm_mib = -1;
};

// VmRSS and VmHWM from /proc/<pid>/status.
Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    const auto kib = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
    if (line.starts_with("VmRSS:")) m.rss_mib = kib();
    if (line.starts_with("VmHWM:")) m.hwm_mib = kib();
  }
  return m;
}

void print_memory(const char* when, const Memory& m) {
  std::printf("idle service %-16s VmRSS %.2f MiB (peak VmHWM %.2f MiB): goal under %.0f MiB %s\n", when,
              m.rss_mib, m.hwm_mib, kGoalIdleRssMiB, m.rss_mib < kGoalIdleRssMiB ? "met" : "missed");
}

// Sends `frame` on a connection of its own and waits until the server has dealt with it: a reply
// frame, or the connection closed (the service drops a connection after any message but SyncConfig).
// Seconds taken.
double deliver(const std::string& socket, const std::string& frame_bytes) {
  const auto begin = Clock::now();
  const int fd = connect_unix(socket);
  if (fd < 0) die("connect to " + socket + ": " + errno_text());
  if (!write_all(fd, frame_bytes)) die("send to " + socket + ": " + errno_text());
  std::vector<char> buf(64 * 1024);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (complete_frame(buf.data(), have)) break;
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The shapes of large input, each about `size` bytes of JSON.
struct Shape {
  const char* name;
  std::string (*payload)(std::size_t size);
};

// One long string in a message that the service decodes and then refuses.
std::string chat_message(std::size_t size) {
  return korvane::ipc::data_to_json(Data{Data::ChatMessage{std::string(size, 'x')}});
}
// A valid top-level array of zeros: no message, but well-formed JSON all the way.
std::string zeros(std::size_t size) {
  std::string out = "[";
  while (out.size() + 2 < size)
    out += "0,";
  out += "0]";
  return out;
}
// Arrays nested as deep as the size allows, far beyond the depth a message may have.
std::string deep(std::size_t size) {
  return std::string(size / 2, '[') + std::string(size / 2, ']');
}
// A request for the pair with one large member that the reader skips: answered.
std::string skipped_member(std::size_t size) {
  return R"({"x":)" + zeros(size) + R"(,"t":"SyncConfig","c":null})";
}

constexpr Shape kShapes[] = {
    {"ChatMessage", chat_message},
    {"[0,0,...]", zeros},
    {"[[[...]]]", deep},
    {"skipped member", skipped_member},
};

// One client's round-trip latencies for `seconds`, optionally while `load` runs in a loop on another
// thread (at least twice). With `expected` empty, any one reply frame is accepted.
std::vector<std::uint32_t> latencies_of_one(const std::string& socket, double seconds,
                                            const std::string& request, const std::string& expected,
                                            const std::function<void()>& load = {}) {
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  std::thread loader;
  if (load) {
    loader = std::thread([&] {
      while (!stop.load()) {
        load();
        ++loads;
      }
    });
  }
  const int fd = connect_unix(socket);
  if (fd < 0) die("connect: " + errno_text());
  std::vector<char> buf(expected.size() + 4096);
  std::vector<std::uint32_t> out;
  std::string error;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until || (load && loads.load() < 2)) {
    const auto begin = Clock::now();
    const auto size = round_trip(fd, request, buf, error);
    if (!size || (!expected.empty() && std::string_view(buf.data(), *size) != expected))
      die("legit client: " + error);
    out.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count()));
  }
  ::close(fd);
  stop = true;
  if (loader.joinable()) loader.join();
  std::sort(out.begin(), out.end());
  return out;
}

double p99_us(const std::vector<std::uint32_t>& sorted) {
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1000.0;
}

// The pushed pair with `count` options in place of its own; `round` changes every value.
Data with_options(const Data& base, std::size_t count, std::size_t round = 0) {
  Data pushed = base;
  auto& pair = std::get<Data::SyncConfig>(pushed.value).value;
  auto& options = pair->second.options;
  options.clear();
  char key[32], value[48];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(key, sizeof key, "bench-option-%07zu", i);
    std::snprintf(value, sizeof value, "value-%07zu-%zu", i, round);
    options[key] = value;
  }
  return pushed;
}

void print_memory_of(pid_t service, const char* when) {
  // Let the service take in the closed connections first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print_memory(when, memory_of(service));
}

// Starts a new peak: VmHWM is set back to the present VmRSS.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The large inputs, after the round trips: they change what the service holds, so they come last.
void large_inputs(const std::string& service_socket, pid_t service, const Options& options,
                  const Data& pushed, const std::string& request, const std::string& reply) {
  const auto idle = latencies_of_one(service_socket, options.seconds, request, reply);
  const double idle_p99 = p99_us(idle);
  std::printf(
      "\nlarge frames (best of %d), and one client's SyncConfig p99 while another streams them "
      "(idle p99 %.1f us; goal within %.0fx)\n",
      options.repetitions, idle_p99, kGoalStreamingP99);
  std::printf("%-15s  %10s  %9s  %8s  %13s  %11s  %8s\n", "shape", "frame MiB", "ms", "MB/s",
              "peak RSS/frame", "busy p99 us", "ratio");
  for (const Shape& shape : kShapes) {
    for (const std::size_t size : kLargeFrames) {
      const std::string bytes = frame(shape.payload(size));
      double best = 1e9, peak = 0;
      for (int rep = 0; rep < options.repetitions; ++rep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Memory before = memory_of(service);
        reset_peak(service);
        best = std::min(best, deliver(service_socket, bytes));
        const Memory after = memory_of(service);
        peak = std::max(peak,
                        (after.hwm_mib - before.rss_mib) * 1024 * 1024 / static_cast<double>(bytes.size()));
      }
      const auto busy = latencies_of_one(service_socket, options.seconds, request, reply,
                                         [&] { deliver(service_socket, bytes); });
      const double ratio = p99_us(busy) / idle_p99;
      std::printf("%-15s  %10zu  %9.1f  %8.0f  %13.2f  %11.1f  %7.1fx %s\n", shape.name, size >> 20,
                  best * 1e3, static_cast<double>(bytes.size()) / 1e6 / best, peak, p99_us(busy), ratio,
                  ratio <= kGoalStreamingP99 ? "met" : "missed");
    }
  }
  print_memory_of(service, "after large frames:");

  // Every push differs from the one before, so each is stored; the same bytes again would store nothing.
  std::printf("\nSyncConfig pushes that change the record, acknowledged once stored (best of %d)\n",
              options.repetitions);
  std::printf("%9s  %12s  %10s  %10s  %12s\n", "options", "frame bytes", "ms", "MB/s", "options/s");
  std::size_t round = 0;
  for (const std::size_t count : kOptionPushes) {
    double best = 1e9;
    std::size_t bytes = 0;
    for (int rep = 0; rep < options.repetitions; ++rep) {
      const std::string push = frame(korvane::ipc::data_to_json(with_options(pushed, count, ++round)));
      bytes = push.size();
      const auto begin = Clock::now();
      if (exchange_once(service_socket, push) != request) die("the service did not acknowledge the push");
      best = std::min(best, std::chrono::duration<double>(Clock::now() - begin).count());
    }
    std::printf("%9zu  %12zu  %10.1f  %10.1f  %12.0f\n", count, bytes, best * 1e3,
                static_cast<double>(bytes) / 1e6 / best, static_cast<double>(count) / best);
  }

  // One client asks for the pair while another pushes changed 100 000-option pairs in a loop. Each
  // answer then carries that many options, so the idle figure is taken with such a pair stored.
  const std::size_t many = kOptionPushes[std::size(kOptionPushes) - 1];
  std::vector<std::string> pushes;
  for (int i = 0; i < 2; ++i)
    pushes.push_back(frame(korvane::ipc::data_to_json(with_options(pushed, many, ++round))));
  if (exchange_once(service_socket, pushes[0]) != request) die("the service did not acknowledge the push");
  const auto idle_many = latencies_of_one(service_socket, options.seconds, request, "");
  std::size_t next = 1;
  const auto busy_many = latencies_of_one(service_socket, options.seconds, request, "", [&] {
    if (exchange_once(service_socket, pushes[next++ % 2]) != request) die("a push was not acknowledged");
  });
  const double push_ratio = p99_us(busy_many) / p99_us(idle_many);
  std::printf(
      "\none client's p99 while another pushes changed %zu-option pairs: %.1f us, idle with such a pair "
      "%.1f us: %.2fx (goal: within %.0fx) %s\n",
      many, p99_us(busy_many), p99_us(idle_many), push_ratio, kGoalStreamingP99,
      push_ratio <= kGoalStreamingP99 ? "met" : "missed");

  // Back to the usual pair, so what the service holds is what it held before.
  if (exchange_once(service_socket, frame(korvane::ipc::data_to_json(pushed))) != request)
    die("the service did not acknowledge the pushed pair");
  print_memory_of(service, "after the pushes:");
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    if (const auto v = value("--seconds=")) {
      options.seconds = std::strtod(std::string(*v).c_str(), nullptr);
    } else if (const auto r = value("--repetitions=")) {
      options.repetitions = std::atoi(std::string(*r).c_str());
    } else {
      die("unknown argument " + std::string(arg) + " (takes --seconds=S and --repetitions=N)");
    }
  }
  if (!(options.seconds > 0) || options.repetitions < 1) die("--seconds must be > 0, --repetitions >= 1");
  return options;
}

// The load side, run from the copy of this program beside the service:
//   --client <service socket> <work dir> <seconds> <repetitions> <service pid>
int client_main(int argc, char** argv) {
  if (argc != 7) die("--client takes: socket, work directory, seconds, repetitions, service pid");
  const std::string service_socket = argv[2];
  const fs::path work = argv[3];
  Options options;
  options.seconds = std::strtod(argv[4], nullptr);
  options.repetitions = std::atoi(argv[5]);
  const pid_t service = static_cast<pid_t>(std::atoi(argv[6]));

  // A configuration of realistic size first, so the answers carry one.
  const Data pushed = korvane::bench::long_running_sync_config();
  const std::string push = frame(korvane::ipc::data_to_json(pushed));
  const Data ask{Data::SyncConfig{}};
  const std::string request = frame(korvane::ipc::data_to_json(ask));
  if (exchange_once(service_socket, push) != request) die("the service did not acknowledge the pushed pair");
  const std::string reply = exchange_once(service_socket, request);
  const std::size_t header = (static_cast<unsigned char>(reply[0]) & 3) + 1;
  const auto answer = korvane::ipc::data_from_json(std::string_view(reply).substr(header));
  const auto* sync = answer ? std::get_if<Data::SyncConfig>(&answer->value) : nullptr;
  if (sync == nullptr || !sync->value) die("the service did not answer with its configuration pair");

  const std::string echo_socket = (work / "echo.sock").native();
  const pid_t echo = start_echo_server(echo_socket, reply);

  std::printf("SyncConfig round trips with the service (one persistent connection per client)\n");
  std::printf("request %zu B, reply %zu B; %.1f s per run, best of %d interleaved runs\n\n", request.size(),
              reply.size(), options.seconds, options.repetitions);
  struct Best {
    Sample service, echo;
  };
  std::vector<Best> best(std::size(kConcurrency));
  for (int rep = 0; rep < options.repetitions; ++rep) {
    for (std::size_t c = 0; c < std::size(kConcurrency); ++c) {
      // Alternate which side goes first, so neither always runs on a warmer machine.
      const bool service_first = (rep + static_cast<int>(c)) % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool is_service = (side == 0) == service_first;
        const Sample s = run_load(is_service ? service_socket : echo_socket, kConcurrency[c], options.seconds,
                                  request, reply);
        Sample& keep = is_service ? best[c].service : best[c].echo;
        if (s.per_second > keep.per_second) keep = s;
      }
    }
  }

  std::printf("%7s  %-7s  %13s  %10s  %10s\n", "clients", "server", "round trips/s", "median us", "p99 us");
  for (std::size_t c = 0; c < std::size(kConcurrency); ++c) {
    for (const auto& [name, s] : {std::pair{"service", best[c].service}, std::pair{"echo", best[c].echo}}) {
      std::printf("%7d  %-7s  %13.0f  %10.1f  %10.1f\n", kConcurrency[c], name, s.per_second, s.median_us,
                  s.p99_us);
    }
  }
  std::printf("\nservice against the echo server (times slower; goal: within %.0fx)\n", kGoalRatio);
  for (std::size_t c = 0; c < std::size(kConcurrency); ++c) {
    const Best& b = best[c];
    const double throughput = b.echo.per_second / b.service.per_second;
    const double median = b.service.median_us / b.echo.median_us;
    const double p99 = b.service.p99_us / b.echo.p99_us;
    const bool met = throughput <= kGoalRatio && median <= kGoalRatio;
    std::printf("%7d client%s: round trips/s %.2fx, median %.2fx, p99 %.2fx: goal %s\n", kConcurrency[c],
                kConcurrency[c] == 1 ? " " : "s", throughput, median, p99, met ? "met" : "missed");
  }
  std::printf("\n");
  print_memory_of(service, "after 128 clients:");

  large_inputs(service_socket, service, options, pushed, request, reply);
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  std::fflush(stdout);
  return 0;
}

// Kills the service when the benchmark ends, before its bundle is removed.
struct ServiceProcess {
  pid_t pid = -1;
  ~ServiceProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

int bench_main(const Options& options) {
  if (::geteuid() != 0) die("run as root: the service admits only root peers");
  const korvane::testing::TestSigner signer;
  if (!signer.build_accepts()) {
    die("this build does not verify custom.txt with the test key; configure it with "
        "-DKORVANE_CUSTOM_CLIENT_PUB_KEY=" +
        signer.public_key());
  }
  ServiceBundle bundle("KorvaneBench" + std::to_string(::getpid()));
  // The load runs from a copy of this program beside the service, named after the application.
  const fs::path client = bundle.exe().parent_path() / bundle.app_name();
  fs::copy_file("/proc/self/exe", client);
  ::chmod(client.c_str(), 0755);

  // The service's own log filter, as installed; only HOME points elsewhere.
  ServiceProcess service{ServiceBundle::spawn({bundle.exe().native()},
                                              korvane::testing::environment_with({{"HOME", bundle.home()}}))};
  if (service.pid <= 0) die("could not start " + bundle.exe().native());
  if (!bundle.wait_until_serving()) die("the service did not start serving; its log:\n" + bundle.log());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory at_start = memory_of(service.pid);

  const pid_t load = ServiceBundle::spawn(
      {client.native(), "--client", bundle.socket(), bundle.root().native(), std::to_string(options.seconds),
       std::to_string(options.repetitions), std::to_string(service.pid)},
      korvane::testing::environment_with({}));
  if (load <= 0) die("could not start " + client.native());
  int status = 0;
  ::waitpid(load, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the load client failed");
  if (!service.running()) die("the service ended during the load; its log:\n" + bundle.log());

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory after_load = memory_of(service.pid);
  std::printf("\n");
  print_memory("after start:", at_start);
  print_memory("after the load:", after_load);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is known, also into a pipe: a slow phase must not hide the earlier ones.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (argc >= 2 && std::string_view(argv[1]) == "--client") return client_main(argc, argv);
    return bench_main(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_sync_bench: %s\n", e.what());
    return 1;
  }
}
