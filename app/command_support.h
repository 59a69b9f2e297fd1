// What the commands over databases share: opening with a progress line,
// running the plug-in with the console, and the options they have in common.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "app/database_file.h"
#include "app/program.h"
#include "console/byte_progress.h"
#include "console/terminal.h"


namespace tessarin::app {

// The progress line while a binary is analysed.
class analysis_bar final : public open_observer {
 public:
  explicit analysis_bar(console::terminal &term) : bar_(term) {}
  void analysing(const std::string &binary) override;
  void analysis_progress(uint64_t done, uint64_t total) override { bar_.update(done, total); }
  void analysis_done() override { bar_.finish(); }
  void outdated(const std::string &project_path) override;

 private:
  console::byte_progress bar_;
};

// --db PROJECT, a binary's project file.
void add_project_option(CLI::App &sub, std::string &project);
// --threads N, the worker threads of a binary's analysis (default, 0: every core).
void add_threads_option(CLI::App &sub, unsigned &threads);
// --strings c|all, the strings a binary's analysis finds: c, 8-bit text only
// (ASCII and UTF-8); all, UTF-16 as well (the default). Given list_strings,
// --strings alone sets it instead: a command that lists the whole strings.
void add_strings_option(CLI::App &sub, bool &utf16_strings, bool *list_strings = nullptr);

// What a command that opens, runs the plug-in over and saves a file takes
// besides the file: --db PROJECT, the run options, --threads N, --strings.
struct open_and_run_options {
  std::string project;
  run_options run;
  unsigned threads = 0;
  bool utf16_strings = true;
  bool *list_strings = nullptr;  // where --strings alone goes, for a command that lists them

  open_request request(const std::string &path) const {
    return {.path = path, .project_path = project, .threads = threads, .utf16_strings = utf16_strings};
  }
};
void add_open_and_run_options(CLI::App &sub, open_and_run_options &options);

// Opens (analysing a binary when needed), runs the plug-in over the database
// with the console as its user interface, and saves it to `output` (empty:
// where it belongs), holding the lock on the file it saves throughout. The
// message window goes to `messages`. Reports a host error itself and
// returns nullopt. Ctrl-C is the Pause/Break key from the run's start until
// the save is done, so it cannot cut a save short.
std::optional<opened_database> open_run_and_save(const std::string &path,
                                                 const open_and_run_options &options,
                                                 console::terminal &term, std::FILE *messages,
                                                 const std::string &output);

// Hands the database over to the process's end, when the system takes its
// memory back at once: freeing a large one piece by piece first only delays
// the exit. Whatever must come before the end (the save, the lock's
// release) is done by then; the database stays reachable, so a leak
// checker does not count it.
void keep_until_exit(opened_database &&opened);

// Opens for a command that only reads: a binary must already have an
// up-to-date project file.
std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error);

}  // namespace tessarin::app
