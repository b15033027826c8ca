// Runs the update-script suite: root only (skip code 77 otherwise), under bats, as a child subreaper so
// that every process the suite's launchd stand-in starts is reaped when it dies, whatever the init
// process of the machine does. A zombie would otherwise still answer kill -0.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FAKE_BUNDLE RENDER SHIMS BATS_FILE [BATS_OPTION...]\n", argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("update script tests need root; skipped\n");
    return 77;
  }
  if (::access("/usr/bin/bats", X_OK) != 0) {
    std::printf("bats is missing; skipped\n");
    return 77;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  ::setenv("KVU_FAKE_BUNDLE", argv[1], 1);
  ::setenv("KVU_RENDER", argv[2], 1);
  ::setenv("KVU_SHIMS", argv[3], 1);
  const pid_t bats = ::fork();
  if (bats < 0) return 1;
  if (bats == 0) {
    std::vector<char*> args = {const_cast<char*>("bats"), const_cast<char*>("--print-output-on-failure")};
    args.insert(args.end(), argv + 5, argv + argc);
    args.push_back(argv[4]);
    args.push_back(nullptr);
    ::execv("/usr/bin/bats", args.data());
    std::perror("bats");
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 1;
    if (pid == bats) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
}
