// Linux implementations of the platform interfaces.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "vmk_common/platform/platform.hpp"

namespace vmk_common::platform {
namespace {

// Tries the paths in order and takes the first that yields text, so the D-Bus copy matters only
// when the systemd file is missing, unreadable or starts with an empty line.
class LinuxMachineIdentity final : public MachineIdentity {
 public:
  Result<std::string> machine_uid() override {
    // systemd's machine id is stable across boots; the D-Bus copy is the older location.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(path);
      std::string id;
      // Only the first line is used, returned without its newline and with no check of its format.
      if (in && std::getline(in, id) && !id.empty()) return id;
    }
    return fail(ErrorKind::NotFound, "no machine id in /etc/machine-id or /var/lib/dbus/machine-id");
  }
};

class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  // Walks the list from getifaddrs and emits one entry per address, not per interface: a card with
  // a link, an IPv4 and an IPv6 address appears three times under the same name.
  Result<std::vector<InterfaceAddress>> addresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(Error::last_os_error("getifaddrs"));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface without an address has a null ifa_addr, so this test must come before
      // sa_family is read.
      if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
      InterfaceAddress entry;
      entry.interface = it->ifa_name ? it->ifa_name : "";
      const auto* raw = it->ifa_addr;
      if (raw->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(raw);
        entry.family = InterfaceAddress::Family::Link;
        // sll_halen is the length the kernel reports, 6 for Ethernet. The minimum keeps the copy
        // inside the 8-byte sll_addr, so a reported length of 20 yields 8 bytes.
        entry.address.assign(ll->sll_addr,
                             ll->sll_addr + std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
      } else if (raw->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(raw);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in4->sin_addr);
        entry.family = InterfaceAddress::Family::Inet;
        // The bytes are copied as stored, in network order with the most significant first,
        // whatever the host's byte order.
        entry.address.assign(b, b + 4);
      } else if (raw->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(raw);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        entry.family = InterfaceAddress::Family::Inet6;
        entry.address.assign(b, b + 16);
      } else {
        continue;
      }
      out.push_back(std::move(entry));
    }
    // Entries hold their own copies of names and addresses, so the list can be freed before they
    // are returned.
    freeifaddrs(list);
    return out;
  }
};

class LinuxHostName final : public HostName {
 public:
  Result<std::string> host_name() override {
    // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
    // stays zero and a truncated name is still terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(Error::last_os_error("gethostname"));
    return std::string(buf);
  }
};

class LinuxExecutablePath final : public ExecutablePath {
 public:
  Result<std::filesystem::path> current_exe() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing. If the running binary has been
    // unlinked, Linux appends " (deleted)" to the link text, and that is returned unchanged.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(error_kind_from_errno(ec.value()), "/proc/self/exe: " + ec.message());
    return path;
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // this_thread::sleep_for resumes after signal interruptions for the remaining time.
    std::this_thread::sleep_for(duration);
  }
};

class LinuxUserAccounts final : public UserAccounts {
 public:
  // A non-empty HOME wins over the password database. The fallback looks up the real user id,
  // whereas effective_user_name uses the effective one, so the two can describe different accounts
  // in a set-uid process.
  std::optional<std::filesystem::path> home_dir() override {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (auto entry = lookup(getuid()); entry && !entry->dir.empty()) return entry->dir;
    return std::nullopt;
  }
  std::optional<std::string> effective_user_name() override {
    if (auto entry = lookup(geteuid())) return entry->name;
    return std::nullopt;
  }
  uid_t effective_uid() override { return geteuid(); }

 private:
  struct Entry {
    std::string name;
    std::string dir;
  };
  // The passwd fields point into buf, so they are copied into Entry before buf goes away. An
  // unknown uid and a lookup error both give nullopt.
  static std::optional<Entry> lookup(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit; 16384 is then the starting size, and
    // each ERANGE doubles it to 32768, 65536 and so on.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* result = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE)
      buf.resize(buf.size() * 2);
    if (result == nullptr) return std::nullopt;
    return Entry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
  }
};

}  // namespace

// The function-local static is initialised once, even with concurrent first calls, and every
// caller shares that instance.
std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Platform linux_platform() {
  return Platform{std::make_shared<LinuxMachineIdentity>(),
                  std::make_shared<LinuxNetworkInterfaces>(),
                  std::make_shared<LinuxHostName>(),
                  std::make_shared<LinuxExecutablePath>(),
                  system_clock(),
                  std::make_shared<LinuxUserAccounts>()};
}

}  // namespace vmk_common::platform
