// tessarin-host.exe: the Windows stand-in for the plug-in's host. The same
// run as `tessarin run`, from the same units (JSON storage, console front
// end, run core), with the plug-in loaded by LoadLibrary against IDA.WLL.
//   tessarin-host [run] DB [-o OUT] [--yes] [--break-after N] [--plugin PATH]
#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/plugin_module.h"
#include "app/program.h"
#include "console/console_ui.h"
#include "winhost/pause_key.h"
#include "winhost/plugin_run.h"

namespace {

using namespace tessarin;

struct options {
  std::string database;
  std::string output;
  app::run_options run;
};

int run(const options &opt, const std::string &program_name) {
  std::string error;
  winhost::run_request request;
  request.database_path = opt.database;
  request.output_path = opt.output;
  request.no_wait = opt.run.no_wait;
  request.plugin_path = app::plugin_path_or_default(opt.run.plugin, error);
  if (request.plugin_path.empty()) {
    app::report_error(error);
    return app::exit_host_error;
  }

  auto loader = app::make_system_loader();
  auto prepared = winhost::plugin_run::prepare(request, *loader, error);
  if (!prepared) {
    app::report_error(error);
    return app::exit_host_error;
  }

  auto term = console::make_system_terminal();
  console::console_options copt;
  copt.program_name = program_name;
  copt.assume_yes = opt.run.yes;
  console::console_ui console(*term, copt);

  console::interrupt_scope interrupts(*term);
  bool ok;
  {
    winhost::pause_key_ui ui(console, opt.run.break_after());
    ok = prepared->execute(ui, error);
    if (!ui.key_pressed_ok())
      app::report_error("the system refused the Pause/Break key press; the run was not stopped");
  }
  if (!ok || !prepared->save(error)) {
    app::report_error(error);
    return app::exit_host_error;
  }
  return app::exit_ok;
}

}  // namespace

int main(int argc, char **argv) {
  // The message window is the plug-in's text byte for byte: no CR added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  CLI::App program{"Runs the Tessarin plug-in over a database, as its Windows host would.",
                   "tessarin-host"};
  // Paths may start with a slash (Wine passes Unix paths through as they are).
  program.allow_windows_style_options(false);
  options opt;
  program.add_option("DB", opt.database, "The database (JSON interchange format)")->required();
  app::add_output_option(program, opt.output);
  app::add_run_options(program, opt.run, app::run_host::windows);

  // `run` may be given, as to the native program.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "run") args.erase(args.begin());

  return app::close_standard_output(
      app::run_program(program, args, [&] { return run(opt, program.get_name()); }));
}
