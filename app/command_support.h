// What the commands over databases share: opening with a progress line,
// running the plug-in with the console, and the options they have in common.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "app/database_file.h"
#include "console/byte_progress.h"
#include "console/terminal.h"

namespace CLI {
class App;
class Option;
}

namespace tessarin::app {

// The progress line while a binary is analysed.
class analysis_bar final : public open_observer {
 public:
  explicit analysis_bar(console::terminal &term) : bar_(term) {}
  void analysing(const std::string &binary) override;
  void analysis_progress(uint64_t done, uint64_t total) override { bar_.update(done, total); }
  void analysis_done() override { bar_.finish(); }

 private:
  console::byte_progress bar_;
};

// The options of a command that runs the plug-in.
struct run_options {
  bool yes = false;
  std::optional<uint64_t> break_after;
  std::string plugin;
};

void add_run_options(CLI::App &sub, run_options &options, CLI::Option *&break_option,
                     uint64_t &break_after);

// Runs the plug-in over the opened database with the console as its user
// interface; the message window goes to `messages`. False with error set on
// a host error. The caller holds a console::interrupt_scope over this and the
// save that follows: Ctrl-C is then the Pause/Break key, and cannot cut a
// save short.
bool run_plugin_over(opened_database &opened, const run_options &options, console::terminal &term,
                     std::FILE *messages, std::string &error);

// Opens for a command that only reads: a binary must already have an
// up-to-date project file.
std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error);

// Text from a database made safe for a terminal: control bytes shown as '?'.
std::string printable(const std::string &text);

}  // namespace tessarin::app
