// tessarin-host.exe: the Windows stand-in for the plug-in's host. The same
// run as `tessarin run`, from the same units (JSON storage, console front
// end, run core), with the plug-in loaded by LoadLibrary against IDA.WLL.
//   tessarin-host [run] DB [--yes] [-o OUT] [--break-after N] [--plugin PATH]
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/plugin_module.h"
#include "console/console_ui.h"
#include "winhost/pause_key.h"
#include "winhost/plugin_run.h"

namespace {

const char program_name[] = "tessarin-host";
constexpr int exit_ok = 0;
constexpr int exit_host_error = 2;

void report_error(const std::string &line) {
  std::string out = std::string(program_name) + ": ";
  for (unsigned char c : line) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

struct options {
  std::string database;
  std::string output;
  std::string plugin;
  bool yes = false;
  uint64_t break_after = 0;
  bool break_given = false;
};

int run(const options &opt) {
  using namespace tessarin;
  std::string error;
  winhost::run_request request;
  request.database_path = opt.database;
  request.output_path = opt.output;
  request.plugin_path =
      opt.plugin.empty() ? app::find_plugin_module(app::executable_directory(), error) : opt.plugin;
  if (request.plugin_path.empty()) {
    report_error(error);
    return exit_host_error;
  }

  auto loader = app::make_system_loader();
  auto prepared = winhost::plugin_run::prepare(request, *loader, error);
  if (!prepared) {
    report_error(error);
    return exit_host_error;
  }

  auto term = console::make_system_terminal();
  console::console_options copt;
  copt.program_name = program_name;
  copt.assume_yes = opt.yes;
  console::console_ui console(*term, copt);
  std::optional<uint64_t> break_after;
  if (opt.break_given) break_after = opt.break_after;

  console::interrupt_scope interrupts(*term);
  bool ok;
  {
    winhost::pause_key_ui ui(console, break_after);
    ok = prepared->execute(ui, error);
    if (!ui.key_pressed_ok())
      report_error("the system refused the Pause/Break key press; the run was not stopped");
  }
  if (!ok || !prepared->save(error)) {
    report_error(error);
    return exit_host_error;
  }
  return exit_ok;
}

}  // namespace

int main(int argc, char **argv) {
  // The message window is the plug-in's text byte for byte: no CR added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  CLI::App program{"Runs the Tessarin plug-in over a database, as its Windows host would.",
                   program_name};
  // Paths may start with a slash (Wine passes Unix paths through as they are).
  program.allow_windows_style_options(false);
  options opt;
  program.add_option("DB", opt.database, "The database (JSON interchange format)")->required();
  program.add_flag("--yes", opt.yes, "Answer the plug-in's dialog with yes without asking");
  program.add_option("-o,--output", opt.output, "Save to OUT instead of in place")
      ->type_name("OUT");
  CLI::Option *brk = program.add_option("--break-after", opt.break_after,
                                        "Press the Pause/Break key so that it reads as down "
                                        "from the poll after the N-th function on")
                         ->type_name("N")
                         ->check(CLI::NonNegativeNumber);
  program.add_option("--plugin", opt.plugin,
                     "The plug-in module (default: IDA_Tessarin_PlugIn.plw beside the program)")
      ->type_name("PATH");

  // `run` may be given, as to the native program.
  std::vector<char *> args(argv, argv + argc);
  if (args.size() > 1 && std::strcmp(args[1], "run") == 0) args.erase(args.begin() + 1);

  try {
    program.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return program.exit(e);  // --help
    report_error(std::string(e.what()) + " (" + program_name + " --help lists the options)");
    return exit_host_error;
  }
  opt.break_given = brk->count() > 0;

  try {
    return run(opt);
  } catch (const std::bad_alloc &) {
    report_error("out of memory");
  } catch (const std::exception &e) {
    report_error(e.what());
  }
  return exit_host_error;
}
