#include "app/interrupt_exit.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <unistd.h>

namespace tessarin::app {
namespace {

// The handler may only touch what is ready before it runs: fixed buffers,
// filled while the signal is blocked.
char exit_line[1024];
size_t exit_line_size = 0;
// The lock file it holds, and a temporary copy of standard input.
char removed_paths[2][4096];
size_t removed_count = 0;
struct sigaction previous_action {};

void copy_into(char *to, size_t room, size_t &size, const std::string &from) {
  size = std::min(from.size(), room - 1);
  std::memcpy(to, from.data(), size);
  to[size] = 0;
}

extern "C" void on_interrupt_exit(int) {
  for (size_t i = 0; i < removed_count; ++i) ::unlink(removed_paths[i]);
  ssize_t ignored = ::write(STDERR_FILENO, exit_line, exit_line_size);
  (void)ignored;
  ::_exit(exit_interrupted);
}

class blocked_interrupt {
 public:
  blocked_interrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~blocked_interrupt() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Whether a progress line may be on the screen, and how it is ended.
std::string line_end() {
  if (isatty(STDERR_FILENO) != 1) return "";
  const char *term = std::getenv("TERM");
  const char *no_color = std::getenv("NO_COLOR");
  const bool escapes = !(term && std::strcmp(term, "dumb") == 0) && !(no_color && *no_color);
  return escapes ? "\r\x1b[K" : "\n";
}

}  // namespace

interrupt_exit::interrupt_exit(const std::string &line) {
  blocked_interrupt blocked;
  copy_into(exit_line, sizeof exit_line, exit_line_size, line_end() + "tessarin: " + line + "\n");
  removed_count = 0;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_exit;
  sigemptyset(&sa.sa_mask);
  armed_ = sigaction(SIGINT, &sa, &previous_action) == 0;
}

void interrupt_exit::remove_on_exit(const std::string &path) {
  if (path.empty() || path.size() >= sizeof removed_paths[0]) return;
  blocked_interrupt blocked;
  if (removed_count == std::size(removed_paths)) return;
  size_t ignored = 0;
  copy_into(removed_paths[removed_count], sizeof removed_paths[0], ignored, path);
  ++removed_count;
}

void interrupt_exit::disarm() {
  if (!armed_) return;
  blocked_interrupt blocked;
  sigaction(SIGINT, &previous_action, nullptr);
  removed_count = 0;
  armed_ = false;
}

}  // namespace tessarin::app
