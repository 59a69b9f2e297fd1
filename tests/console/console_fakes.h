// A terminal the console tests script, and a stream they read back.
#pragma once

#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>

#include "console/terminal.h"

namespace tessarin::testing {

class scripted_terminal final : public console::terminal {
 public:
  bool input_tty = true;
  bool error_tty = false;
  bool escapes = true;  // with error_tty: TERM is not dumb and NO_COLOR is not set
  std::deque<std::string> answers;  // what the user types; running out is end of input
  int reads = 0;
  bool interrupt = false;

  bool input_is_terminal() const override { return input_tty; }
  bool error_is_terminal() const override { return error_tty; }
  bool error_takes_escapes() const override { return error_tty && escapes; }
  int columns() const override { return 80; }
  read_result read_line(std::string &line) override {
    ++reads;
    if (answers.empty()) return read_result::end;
    line = answers.front();
    answers.pop_front();
    return read_result::line;
  }
  void catch_interrupt(bool) override {}
  bool interrupted() const override { return interrupt; }
};

// A stream the test can read back.
class capture {
 public:
  capture() : f_(std::tmpfile()) {
    if (!f_) throw std::runtime_error("cannot make a temporary file");
  }
  ~capture() { std::fclose(f_); }
  std::FILE *file() { return f_; }
  std::string text() {
    std::fflush(f_);
    long n = std::ftell(f_);
    std::string s(static_cast<size_t>(n), '\0');
    std::rewind(f_);
    size_t got = std::fread(s.data(), 1, s.size(), f_);
    s.resize(got);
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE *f_;
};

}  // namespace tessarin::testing
