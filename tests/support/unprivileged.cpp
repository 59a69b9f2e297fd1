/*
 * Forks a child that sheds root's capabilities, runs a callable there and carries its string back
 * through a pipe. The parent reads to end of file, then reaps the child, and returns the text only
 * if the exit status was zero.
 */
#include "tests/support/unprivileged.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessarin::testing {

std::string give_up_privileges() {
  if (::geteuid() != 0) return {};
  // The bounding set first, while the right to shrink it is still held: an
  // executed program would otherwise get every capability back as root's.
  for (int cap = 0; cap <= 63; ++cap) {
    // EINVAL means the running kernel does not know this number, so the loop can cover all 64
    // possible values.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      return std::string("cannot drop a capability from the bounding set: ") + std::strerror(errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits 64 bits over two elements; zeroes clear the effective, permitted and
  // inheritable sets together.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0)
    return std::string("cannot drop the capabilities: ") + std::strerror(errno);
  return {};
}

std::string unprivileged(const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = give_up_privileges();
    if (result.empty()) result = body();
    else result = "not run: " + result;
    const char *p = result.data();
    size_t left = result.size();
    while (left > 0) {
      ssize_t w = ::write(fds[1], p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  // Drain the pipe before waitpid: a result larger than the pipe's buffer blocks the child in
  // write until somebody reads.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child died";
  return result;
}

}  // namespace tessarin::testing
