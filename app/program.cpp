#include "app/program.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace tessarin::app {
namespace {

// Set once by run_program, before anything can fail.
std::string program_name = "tessarin";

// Why the first write to standard output that failed did; 0 when none has
// (or the stream failed on a write that went through another call).
int output_errno = 0;

// Whether anything written to standard output failed to reach it, the
// flush of what is still buffered included.
bool output_failed() {
  const bool flushed = std::fflush(stdout) == 0;
  // An errno kept from an earlier write wins, since the first failure is the cause to report.
  if (!flushed && output_errno == 0) output_errno = errno;
  return !flushed || std::ferror(stdout);
}

void report_output_error() {
  report_error(std::string("standard output: cannot write") +
               (output_errno ? std::string(": ") + std::strerror(output_errno) : std::string()));
}

}  // namespace

void report_error(const std::string &line) {
  std::string out = program_name + ": ";
  // Whatever a caller escaped already passes unchanged; the rest is escaped here.
  out += one_line(line);
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

int run_program(CLI::App &cli, const std::vector<std::string> &args, const std::function<int()> &body) {
  program_name = cli.get_name();
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return cli.exit(e);  // --help
    const bool commands = !cli.get_subcommands([](CLI::App *) { return true; }).empty();
    report_error(std::string(e.what()) + " (" + program_name + " --help lists the " +
                 (commands ? "commands and options" : "options") + ")");
    return exit_host_error;
  }
  try {
    const int status = body();
    if (status == exit_ok && output_failed()) {
      report_output_error();
      return exit_host_error;
    }
    return status;
  } catch (const std::bad_alloc &) {
    report_error("out of memory");
  } catch (const std::exception &e) {
    report_error(e.what());
  }
  return exit_host_error;
}

void write_output(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && output_errno == 0)
    output_errno = errno;
}

int close_standard_output(int status) {
  const bool failed = output_failed();
  // A closed standard output is no error for a program that wrote nothing.
  const bool closed = std::fclose(stdout) == 0 || (errno == EBADF && !failed);
  // A status that is already a failure is kept, so run_program's report of lost output is not
  // followed by a second line.
  if (status != exit_ok || (!failed && closed)) return status;
  if (!failed) output_errno = errno;
  report_output_error();
  return exit_host_error;
}

CLI::Validator whole_number(uint64_t min) {
  auto check = [min](const std::string &text) -> std::string {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    auto [stop, err] = std::from_chars(text.data(), end, value);  // digits only: no sign, no space
    // An empty string tells CLI11 the value is accepted. "12x" fails because parsing stops at the
    // x, and a number beyond 64 bits fails through err.
    if (!text.empty() && err == std::errc() && stop == end && value >= min) return {};
    std::string shown = text.size() > 24 ? text.substr(0, 24) + "..." : text;
    return "expects a whole number of " + std::to_string(min) + " or more, not \"" + shown + "\"";
  };
  return CLI::Validator(check, min == 0 ? "NONNEGATIVE" : min == 1 ? "POSITIVE" : ">=" + std::to_string(min));
}

std::optional<uint64_t> run_options::break_after() const {
  // The count tells an explicit "--break-after 0" from an absent option, as break_after_n is 0 in
  // both cases.
  if (break_option && break_option->count() > 0) return break_after_n;
  return std::nullopt;
}

// The parser keeps references to the fields of options, so options must stay alive and in place
// until parsing is over.
void add_run_options(CLI::App &cli, run_options &options, run_host host) {
  cli.add_flag("--yes", options.yes, "Answer the plug-in's dialog with yes without asking");
  const char *break_help =
      host == run_host::native
          ? "Have the Pause/Break key read as down from the poll after the N-th function on "
            "(0: from the start)"
          : "Press the Pause/Break key so that it reads as down from the poll after the N-th "
            "function on";
  options.break_option = cli.add_option("--break-after", options.break_after_n, break_help)
                             ->type_name("N")
                             ->check(whole_number(0));
  cli.add_option("--plugin", options.plugin,
                 host == run_host::native
                     ? "The plug-in module (default: the one installed with the program)"
                     : "The plug-in module (default: IDA_Tessarin_PlugIn.plw beside the program)")
      ->type_name("PATH");
  add_no_wait_option(cli, options.no_wait);
}

void add_no_wait_option(CLI::App &cli, bool &no_wait) {
  cli.add_flag("--no-wait", no_wait, "Exit with status 2 at once when another process holds the file this one saves");
}

void add_output_option(CLI::App &cli, std::string &output) {
  cli.add_option("-o,--output", output, "Save to OUT instead of in place")->type_name("OUT");
}

}  // namespace tessarin::app
