/*
 * Answers the terminal's questions through the Windows console API and the C runtime. Lines come
 * from stdin through fgets; Ctrl-C arrives as SIGINT, whose handler sets a flag the whole process
 * shares. Catching clears that flag and keeps the former handler, which is put back when catching
 * ends.
 */
#include <csignal>
#include <cstdio>

#include <io.h>
#include <windows.h>

#include "console/terminal.h"

namespace tessarin::console {
namespace {

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void on_interrupt(int) {
  interrupt_seen = 1;
  std::signal(SIGINT, on_interrupt);  // the C runtime resets it after each signal
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  // The call fails for a file or a pipe, which is what tells them from a console.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

class win32_terminal final : public terminal {
 public:
  // A console, not any character device: _isatty also says yes to NUL.
  bool input_is_terminal() const override { return is_console(STD_INPUT_HANDLE); }
  bool error_is_terminal() const override { return is_console(STD_ERROR_HANDLE); }
  bool output_is_terminal() const override { return is_console(STD_OUTPUT_HANDLE); }

  int columns() const override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Measures the visible window, not the buffer, which may be wider. Both edges are inclusive,
    // so 0 to 79 gives 80.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
      return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
  }

  read_result read_line(std::string &line) override {
    line.clear();
    char buf[256];
    for (;;) {
      if (!std::fgets(buf, sizeof buf, stdin)) {
        // Null can mean end of input, an error or a read broken off by Ctrl-C; the flag tells the
        // last apart.
        if (interrupt_seen) return read_result::interrupted;
        return line.empty() ? read_result::end : read_result::line;
      }
      line += buf;
      // A line longer than 255 bytes comes in pieces, and only the one with the newline ends it.
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return read_result::line;
      }
    }
  }

  void catch_interrupt(bool on) override {
    if (on && !caught_) {
      interrupt_seen = 0;  // a Ctrl-C from before counts for nothing
      previous_ = std::signal(SIGINT, on_interrupt);
      caught_ = true;
    } else if (!on && caught_) {
      // SIG_ERR is signal's failure value, not a handler, so the default is set in its place.
      std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
      caught_ = false;
    }
  }

  bool interrupted() const override { return interrupt_seen != 0; }

 private:
  bool caught_ = false;
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace

std::unique_ptr<terminal> make_system_terminal() { return std::make_unique<win32_terminal>(); }

}  // namespace tessarin::console
