// Loaded with LD_PRELOAD into any executable, this turns the process into one IPC client exchange
// before the program's own main runs: the process keeps the executable it was started from, which is
// what the service's peer checks look at. Driven by the environment:
//   KORVANE_E2E_SOCKET   socket to connect to (nothing happens without it)
//   KORVANE_E2E_REQUEST  bytes to send, as hex
//   KORVANE_E2E_FRAMES   number of frames to wait for (default 1)
//   KORVANE_E2E_OUT      file that receives every byte read
//   KORVANE_E2E_HOLD     instead: open this many connections, send nothing, and keep them until killed
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return out;
}

// Number of complete frames at the front of `bytes`.
int complete_frames(const std::string& bytes) {
  int frames = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const std::size_t header = (b0 & 3) + 1;
    if (at + header > bytes.size()) break;
    std::size_t value = 0;
    for (std::size_t i = 0; i < header; ++i)
      value |= std::size_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    const std::size_t length = value >> 2;
    if (at + header + length > bytes.size()) break;
    at += header + length;
    ++frames;
  }
  return frames;
}

__attribute__((constructor)) void run_client() {
  const char* socket_path = std::getenv("KORVANE_E2E_SOCKET");
  if (socket_path == nullptr) return;
  const char* request = std::getenv("KORVANE_E2E_REQUEST");
  const char* frames_text = std::getenv("KORVANE_E2E_FRAMES");
  const char* out_path = std::getenv("KORVANE_E2E_OUT");
  const int want = frames_text ? std::atoi(frames_text) : 1;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (const char* hold = std::getenv("KORVANE_E2E_HOLD")) {
    for (int i = 0, n = std::atoi(hold); i < n; ++i) {
      const int held = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // More than the service can take: some are meant to fail.
      (void)::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    for (;;)
      ::pause();
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string bytes = request ? from_hex(request) : std::string();
    // The service may refuse and close before reading; that must not kill the client with SIGPIPE.
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    for (;;) {
      if (complete_frames(received) >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (out_path) {
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    (void)!::write(out, received.data(), received.size());  // a short file fails the test's checks
    ::close(out);
  }
  ::_exit(0);
}

}  // namespace
