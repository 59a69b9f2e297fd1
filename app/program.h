// What both programs, tessarin and tessarin-host.exe, share at their
// boundary: the exit statuses, the one error line and the last catch list,
// and the options of a run of the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace tessarin::app {

inline constexpr int exit_ok = 0;
// A search that found nothing, as grep says it.
inline constexpr int exit_no_match = 1;
inline constexpr int exit_host_error = 2;

// Parses args (the command line after the program's name) into cli, then
// runs body and returns its status. Whatever goes wrong ends as one error
// line and exit_host_error: an option cli rejects, a bad input file, memory
// running out, any other exception. --help prints and returns exit_ok.
int run_program(CLI::App &cli, const std::vector<std::string> &args, const std::function<int()> &body);

// One line on standard error, after the running program's name; control
// bytes are shown as '?'.
void report_error(const std::string &line);

// What a command prints for its user. A write that fails is remembered:
// run_program then turns a successful status into one error line and
// exit_host_error, so that output lost on a full disk or a closed pipe is
// never a success.
void write_output(std::string_view text);

// The last word on standard output, as main returns: closes it, and a close
// that fails (data a file system took but could not keep) fails the program
// as a write does.
int close_standard_output(int status);

// The check of an option that takes a count: a whole number of at least min,
// written in digits alone. Its refusal says so in a few words, where CLI11's
// own range checks print the bound of a double, 300 digits long.
CLI::Validator whole_number(uint64_t min);

// The host that runs the plug-in: ours answers the Pause/Break polls itself;
// the Windows stand-in presses the real key, which the plug-in asks the
// system about.
enum class run_host { native, windows };

// The options of a command that runs the plug-in.
struct run_options {
  bool yes = false;
  bool no_wait = false;  // another process holding the file a run saves is an error, not a wait
  std::string plugin;
  uint64_t break_after_n = 0;
  CLI::Option *break_option = nullptr;

  // --break-after N, when given.
  std::optional<uint64_t> break_after() const;
};

// --yes, --break-after N, --plugin PATH, --no-wait.
void add_run_options(CLI::App &cli, run_options &options, run_host host);
// --no-wait, for a command that saves without running the plug-in.
void add_no_wait_option(CLI::App &cli, bool &no_wait);
// -o OUT, where a run saves the database.
void add_output_option(CLI::App &cli, std::string &output);

}  // namespace tessarin::app
