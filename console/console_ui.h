// The console front end: the host's user interface on a text terminal.
// Standard output is the message window and carries nothing else; the
// warning box, the wait box with its progress bar and the dialog go to
// standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "console/terminal.h"
#include "kernel/kernel.h"

namespace tessarin::console {

struct console_options {
  std::string program_name = "tessarin";  // prefix of the host's own lines
  bool assume_yes = false;                // the dialog is confirmed without asking
  // No dialog (it is answered as assume_yes says), no wait box, no bar.
  bool quiet = false;
  // The break key reads as down from this poll on (1: the poll after the
  // first function); polls are counted from 1.
  std::optional<uint64_t> break_after;
  std::chrono::milliseconds redraw_interval{100};
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock when empty
};

class console_ui final : public kernel::ui_sink {
 public:
  console_ui(terminal &term, console_options options, std::FILE *out = stdout,
             std::FILE *err = stderr);

  void message(const std::string &text) override;
  void warning(const std::string &text) override;
  void show_wait_box(const std::string &text) override;
  void hide_wait_box() override;
  bool ask_form(const kernel::form &f) override;
  void progress(int index, int total) override;
  bool break_key_down() override;

  uint64_t polls() const { return polls_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  void clear_bar();
  void draw_bar(int handled, int total, std::chrono::steady_clock::time_point at);
  void put_err(const std::string &text);
  void show_block(const std::string &text, const char *indent);

  terminal &term_;
  console_options opt_;
  std::FILE *out_;
  std::FILE *err_;
  bool bar_wanted_ = false;  // the wait box is up and standard error is a terminal
  bool bar_shown_ = false;
  std::chrono::steady_clock::time_point wait_started_{};
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  uint64_t polls_ = 0;
};

// "\r" head [####------] counts, sized to the terminal, erasing what follows:
// with an escape sequence, or without (escapes false) with blanks to the
// terminal's last column but one.
std::string progress_line(int columns, const std::string &head, uint64_t done, uint64_t total,
                          const std::string &counts, bool escapes = true);
// What takes a progress line off the screen.
std::string progress_clear(int columns, bool escapes);

// "1:05" or "2:03:07".
std::string format_elapsed(std::chrono::steady_clock::duration d);

}  // namespace tessarin::console
