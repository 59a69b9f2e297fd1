// Ctrl-C while nothing can be lost (the analysis, a load, the wait for a
// lock; the listing after the save): the process ends at once with a line
// saying what became of the work, rather than dying silently with a progress
// line half drawn and its lock file left behind.
#pragma once

#include <string>

namespace tessarin::app {

inline constexpr int exit_interrupted = 130;  // 128 + SIGINT, as shells report it

class interrupt_exit {
 public:
  // From now until destroyed or disarmed, Ctrl-C writes "PROGRAM: line" on
  // standard error (after ending a progress line on a terminal) and exits
  // with exit_interrupted.
  explicit interrupt_exit(const std::string &line);
  ~interrupt_exit() { disarm(); }
  interrupt_exit(const interrupt_exit &) = delete;
  interrupt_exit &operator=(const interrupt_exit &) = delete;

  // A file the exit removes: the lock file this process holds, a temporary
  // copy of standard input; two at most.
  void remove_on_exit(const std::string &path);
  // Ctrl-C goes back to what it did before.
  void disarm();

 private:
  bool armed_ = false;
};

}  // namespace tessarin::app
