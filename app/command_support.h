// What the commands over databases share: opening with a progress line,
// running the plug-in with the console, and the options they have in common.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/database_file.h"
#include "app/program.h"
#include "console/byte_progress.h"
#include "console/terminal.h"


namespace tessarin::app {

// The progress line while a binary is analysed.
class analysis_bar final : public open_observer {
 public:
  explicit analysis_bar(console::terminal &term, bool quiet = false) : bar_(term), quiet_(quiet) {}
  void analysing(const std::string &binary) override;
  void analysis_progress(uint64_t done, uint64_t total) override {
    if (!quiet_) bar_.update(done, total);
  }
  void analysis_done() override { bar_.finish(); }
  void outdated(const std::string &project_path) override;
  void note(const std::string &binary, const std::string &line) override;

 private:
  console::byte_progress bar_;
  bool quiet_;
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
  bool replace_other = false;  // --force
  bool quiet = false;          // -q
  std::string arch;            // --arch

  open_request request(const std::string &path) const {
    return {.path = path,
            .project_path = project,
            .replace_other = replace_other,
            .threads = threads,
            .utf16_strings = utf16_strings,
            .slice = arch};
  }
};
void add_open_and_run_options(CLI::App &sub, open_and_run_options &options);
// --arch NAME: the slice of a universal binary to read, or the architecture
// any other binary must be for.
void add_arch_option(CLI::App &sub, std::string &arch);
// The architectures a command over `path` goes through, one project file
// each: a universal binary's every slice when --arch (`arch`) names none;
// otherwise `arch` alone, empty for none.
std::vector<std::string> slices_to_open(const std::string &path, const std::string &arch);
// For a command with one output: false, with one line in error, for a
// universal binary of several slices that --arch does not choose among, or
// one that does not hold the slice --arch names.
bool one_slice(const std::string &path, const std::string &arch, std::string &error);
// -q, --quiet: no dialog, wait box or progress line.
void add_quiet_option(CLI::App &sub, bool &quiet);

// A binary read from standard input ("-" on the command line), kept in a
// temporary file for the analysis and removed with this.
class standard_input_binary {
 public:
  standard_input_binary() = default;
  ~standard_input_binary();
  standard_input_binary(const standard_input_binary &) = delete;
  standard_input_binary &operator=(const standard_input_binary &) = delete;

  // Reads all of standard input; made is told the copy's path as soon as it
  // exists. False with one line in error.
  bool read(std::string &error, const std::function<void(const std::string &)> &made = {});
  // The request for it: its copy, its digest and the name it is shown by.
  void fill(open_request &request) const;
  // The temporary copy; empty before read.
  const std::string &copy_path() const { return path_; }

 private:
  std::string path_;
  std::string sha256_;
};

// What a save of a run leaves for the user to know: the file it wrote, or
// that there was nothing to do; empty for a run that saved elsewhere.
struct run_outcome {
  bool saved = false;        // the file was written
  std::string project_path;  // a binary's project file, where the comments are
  // hold_when_reused and a file reused: what the console wrote, boxes and
  // messages in their order, for the caller to show or not.
  std::optional<std::string> held;
};

// Text on standard error as it is.
void write_to_stderr(const std::string &text);
// Opens (analysing a binary when needed), runs the plug-in over the database
// with the console as its user interface, and saves it to `output` (empty:
// where it belongs), holding the lock on the file it saves throughout. The
// message window goes to `messages`. Reports a host error itself and
// returns nullopt. Ctrl-C is the Pause/Break key from the run's start until
// the save is done, so it cannot cut a save short.
// hold_when_reused: over a file that is reused rather than analysed or
// converted, the console's boxes and messages go to outcome->held instead,
// with no progress line. Ctrl-C before the run ends the program with "interrupted; nothing
// saved" and exit_interrupted. `path` "-" reads a binary from standard input.
// while_saving, when given, may be called once the run is over, with the
// database, while the save is written; it only reads.
std::optional<opened_database> open_run_and_save(const std::string &path,
                                                 const open_and_run_options &options,
                                                 console::terminal &term, std::FILE *messages,
                                                 const std::string &output, run_outcome *outcome = nullptr,
                                                 bool hold_when_reused = false,
                                                 const std::function<void(const database &)> &while_saving = {});

// Hands the database over to the process's end, when the system takes its
// memory back at once: freeing a large one piece by piece first only delays
// the exit. Whatever must come before the end (the save, the lock's
// release) is done by then; the database stays reachable, so a leak
// checker does not count it.
void keep_until_exit(opened_database &&opened);

// Opens for a command that only reads: a binary must already have an
// up-to-date project file.
// "-" reads a binary from standard input.
std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error, const std::string &arch = "");

}  // namespace tessarin::app
