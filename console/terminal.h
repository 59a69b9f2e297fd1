// The few things the console front end asks of the system's terminal. One
// implementation per platform (terminal_posix.cpp, terminal_win32.cpp), so
// everything else in console/ is plain standard C++.
#pragma once

#include <memory>
#include <string>

namespace tessarin::console {

class terminal {
 public:
  enum class read_result { line, end, interrupted };

  virtual ~terminal() = default;
  virtual bool input_is_terminal() const = 0;
  virtual bool error_is_terminal() const = 0;
  virtual bool output_is_terminal() const { return false; }
  // Whether standard error takes escape sequences: a terminal, TERM not
  // "dumb" and NO_COLOR not set. Without them a progress line is redrawn
  // with carriage returns and blanks alone.
  virtual bool error_takes_escapes() const { return error_is_terminal(); }
  // Width of the terminal behind standard error; 80 when unknown.
  virtual int columns() const = 0;
  // One line of standard input without its line break.
  virtual read_result read_line(std::string &line) = 0;
  // While caught, Ctrl-C sets the interrupted flag instead of ending the program.
  virtual void catch_interrupt(bool on) = 0;
  virtual bool interrupted() const = 0;
};

std::unique_ptr<terminal> make_system_terminal();

// Catches Ctrl-C for its lifetime.
class interrupt_scope {
 public:
  explicit interrupt_scope(terminal &t) : t_(t) { t_.catch_interrupt(true); }
  ~interrupt_scope() { t_.catch_interrupt(false); }
  interrupt_scope(const interrupt_scope &) = delete;
  interrupt_scope &operator=(const interrupt_scope &) = delete;

 private:
  terminal &t_;
};

}  // namespace tessarin::console
