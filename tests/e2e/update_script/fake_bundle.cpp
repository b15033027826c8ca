// Stands in for both programs of an application bundle in the update tests. Installed as
// Contents/MacOS/service it is the daemon (binds the service socket, exits on TERM) or, with
// --write-plists, the plist writer; installed under the application name it is the per-user agent with
// --server (binds the user socket) or a GUI process without it. Contents/Resources/fake.conf says how
// it behaves, so an old and a new bundle can differ.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> conf;
fs::path self;

std::string get(const std::string& key) {
  const auto it = conf.find(key);
  return it == conf.end() ? std::string() : it->second;
}

bool load_conf() {
  std::error_code ec;
  self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::ifstream in(self.parent_path().parent_path() / "Resources" / "fake.conf");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// Field 22 of /proc/self/stat: with the pid it names this process even after the pid is reused.
std::string start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return field;
}

// One line per start: version, role, uid, pid and start time. The tests tell the versions apart by
// pid, and stop exactly the processes listed here.
void record(const std::string& role) {
  const std::string line = get("version") + " " + role + " " + std::to_string(::getuid()) + " " +
                           std::to_string(::getpid()) + " " + start_time() + "\n";
  const int fd = ::open((get("state_dir") + "/runs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) std::perror("runs");
  ::close(fd);
}

int bind_socket(const fs::path& path, mode_t dir_mode) {
  ::mkdir(path.parent_path().c_str(), dir_mode);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.native().size() >= sizeof(addr.sun_path)) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    std::perror(path.c_str());
    return -1;
  }
  return fd;
}

int wait_for_term() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

std::string plist(const std::string& label, const std::string& program, const std::string& extra_arg) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
      "version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>" +
      label + "</string>\n\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + program + "</string>\n";
  if (!extra_arg.empty()) text += "\t\t<string>" + extra_arg + "</string>\n";
  text += "\t</array>\n\t<key>Version</key>\n\t<string>" + get("version") + "</string>\n</dict>\n</plist>\n";
  return text;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out.good() && ::chmod(path.c_str(), 0644) == 0;
}

int write_plists() {
  record("write-plists");
  const std::string mode = get("write_plists");
  if (mode == "fail") {
    std::fprintf(stderr, "fake service: cannot write plists\n");
    return 1;
  }
  if (mode == "hang") {
    // Ignores TERM too, so only the KILL ends it.
    ::signal(SIGTERM, SIG_IGN);
    std::printf("fake service: hanging\n");
    std::fflush(stdout);
    for (;;)
      ::pause();
  }
  if (mode == "symlink") {
    ::unlink(get("daemon_plist").c_str());
    if (::symlink(get("symlink_target").c_str(), get("daemon_plist").c_str()) != 0) std::perror("symlink");
    std::fprintf(stderr, "fake service: left a link behind\n");
    return 1;
  }
  const std::string macos = get("app_path") + "/Contents/MacOS/";
  if (!write_file(get("daemon_plist"), plist(get("daemon_label"), macos + "service", "")) ||
      !write_file(get("agent_plist"), plist(get("agent_label"), macos + get("name"), "--server"))) {
    std::fprintf(stderr, "fake service: write failed\n");
    return 1;
  }
  return 0;
}

int daemon_main() {
  record("daemon");
  const std::string mode = get("daemon");
  if (mode == "nosocket") return wait_for_term();
  const fs::path socket = fs::path(get("socket_base")) / (get("name") + "-service") / "ipc_service";
  if (bind_socket(socket, 0711) < 0) return 1;
  if (mode == "exit") {
    // Leaves the socket behind: a dead daemon must not pass for a live one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 1;
  }
  wait_for_term();
  ::unlink(socket.c_str());
  return 0;
}

int agent_main() {
  record("agent");
  if (get("agent") == "nosocket") return wait_for_term();
  const fs::path socket =
      fs::path(get("socket_base")) / (get("name") + "-" + std::to_string(::getuid())) / "ipc";
  if (bind_socket(socket, 0700) < 0) return 1;
  wait_for_term();
  ::unlink(socket.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (!load_conf()) {
    std::fprintf(stderr, "fake bundle: no fake.conf\n");
    return 2;
  }
  const std::string role = self.filename();
  const std::string arg = argc > 1 ? argv[1] : "";
  if (role == "service") {
    if (arg == "--write-plists") {
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      return write_plists();
    }
    return daemon_main();
  }
  if (arg == "--server") return agent_main();
  record("gui");
  return wait_for_term();
}
