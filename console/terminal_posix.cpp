/*
 * Answers questions about the terminal with POSIX calls on the standard descriptors. Ctrl-C
 * travels through one process-wide flag: the handler raises it, read_line and interrupted() look
 * at it. Ending the catch leaves the flag as it is; it is cleared when the next catch begins.
 */
#include <csignal>
#include <cstdlib>
#include <string_view>

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console/terminal.h"

namespace tessarin::console {
namespace {

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void on_interrupt(int) { interrupt_seen = 1; }

class posix_terminal final : public terminal {
 public:
  bool input_is_terminal() const override { return isatty(STDIN_FILENO) == 1; }
  bool error_is_terminal() const override { return isatty(STDERR_FILENO) == 1; }
  bool output_is_terminal() const override { return isatty(STDOUT_FILENO) == 1; }
  bool error_takes_escapes() const override {
    const char *term = std::getenv("TERM");
    const char *no_color = std::getenv("NO_COLOR");
    // An unset TERM still allows escapes, and an empty NO_COLOR counts as not set.
    return error_is_terminal() && !(term && std::string_view(term) == "dumb") && !(no_color && *no_color);
  }

  int columns() const override {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char *c = std::getenv("COLUMNS")) {
      // atoi gives 0 for text without a leading number, so COLUMNS=abc ends at 80.
      int n = std::atoi(c);
      if (n > 0 && n < 10000) return n;
    }
    return 80;
  }

  read_result read_line(std::string &line) override {
    line.clear();
    for (;;) {
      char c;
      // One byte per call, so input after the line break stays unread for the next call.
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n == 1) {
        if (c == '\n') return read_result::line;
        line += c;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        if (interrupt_seen) return read_result::interrupted;
        continue;
      }
      // End of input or a failed read: "abc" without a line break still counts as a line.
      return line.empty() ? read_result::end : read_result::line;
    }
  }

  // No SA_RESTART: a Ctrl-C also ends a pending read of the answer.
  void catch_interrupt(bool on) override {
    // A second catch must not store our own handler in previous_, or the original could not be
    // restored.
    if (on && !caught_) {
      interrupt_seen = 0;  // a Ctrl-C from before counts for nothing
      struct sigaction sa {};
      sa.sa_handler = on_interrupt;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      caught_ = sigaction(SIGINT, &sa, &previous_) == 0;
    } else if (!on && caught_) {
      sigaction(SIGINT, &previous_, nullptr);
      caught_ = false;
    }
  }

  bool interrupted() const override { return interrupt_seen != 0; }

 private:
  bool caught_ = false;
  struct sigaction previous_ {};
};

}  // namespace

std::unique_ptr<terminal> make_system_terminal() { return std::make_unique<posix_terminal>(); }

}  // namespace tessarin::console
