// rdg-isolated PROGRAM [ARGS...]: runs a test program on a machine of its own, as far as the
// suites can tell: in new PID, network and mount namespaces, so that it sees only its own
// processes (a queue server someone else runs is not in its process listing) and only its own
// loopback ports (port 10001 is free). The loopback interface is brought up and /proc is
// mounted anew for the new PID namespace. Without the rights to make namespaces (neither root
// nor unprivileged user namespaces), it says so on standard error and runs the program as it
// is. The exit status is the program's.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// New namespaces, as root or else inside a new user namespace that maps this user to root.
bool Unshare() {
  constexpr int kSpaces = CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS;
  if (::unshare(kSpaces) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | kSpaces) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  return WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rdg-isolated PROGRAM [ARGS...]\n");
    return 2;
  }
  if (!Unshare()) {
    std::fprintf(stderr,
                 "rdg-isolated: cannot make namespaces (%s); %s runs among the machine's own processes and ports\n",
                 std::strerror(errno), argv[1]);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "rdg-isolated: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  if (!LoopbackUp()) {
    std::fprintf(stderr, "rdg-isolated: cannot bring up the loopback interface: %s\n", std::strerror(errno));
    return 125;
  }
  // The first child is process 1 of the new PID namespace: it mounts its own /proc there, starts
  // the program as a process of its own (process 1 ignores signals it has no handler for, and
  // the sanitizers' leak check cannot stop the world from it) and reaps every orphan until the
  // program ends. When process 1 ends, every process left in the namespace ends with it.
  const pid_t init = ::fork();
  if (init < 0) {
    std::perror("rdg-isolated: fork");
    return 125;
  }
  if (init == 0) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::fprintf(stderr, "rdg-isolated: cannot mount /proc: %s\n", std::strerror(errno));
      ::_exit(125);
    }
    const pid_t program = ::fork();
    if (program < 0) ::_exit(125);
    if (program == 0) {
      ::execv(argv[1], argv + 1);
      std::fprintf(stderr, "rdg-isolated: cannot run %s: %s\n", argv[1], std::strerror(errno));
      ::_exit(127);
    }
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, 0);
      if (ended < 0 && errno == EINTR) continue;
      if (ended < 0) ::_exit(125);
      if (ended == program) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
