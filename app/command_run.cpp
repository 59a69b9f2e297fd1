// tessarin run DB [--yes] [-o OUT] [--break-after N] [--plugin PATH]
#include <CLI/CLI.hpp>

#include "app/command.h"
#include "app/plugin_run.h"
#include "console/console_ui.h"

namespace tessarin::app {
namespace {

class run_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "run", "Run the plug-in (its Alt-6 command) over a database and save it");
    sub->add_option("DB", database_, "The database (JSON interchange format)")->required();
    sub->add_flag("--yes", yes_, "Answer the plug-in's dialog with yes without asking");
    sub->add_option("-o,--output", output_, "Save to OUT instead of in place")->type_name("OUT");
    break_option_ = sub->add_option("--break-after", break_after_,
                                    "Have the Pause/Break key read as down from the poll after "
                                    "the N-th function on (0: from the start)")
                        ->type_name("N")
                        ->check(CLI::NonNegativeNumber);
    sub->add_option("--plugin", plugin_, "The plug-in module (default: the one installed with "
                                         "the program)")
        ->type_name("PATH");
    return sub;
  }

  int execute() override {
    std::string error;
    run_request request;
    request.database_path = database_;
    request.output_path = output_;
    request.plugin_path = plugin_path_or_default(plugin_, error);
    if (request.plugin_path.empty()) {
      report_error(error);
      return exit_host_error;
    }

    auto loader = make_system_loader();
    auto run = plugin_run::prepare(request, *loader, error);
    if (!run) {
      report_error(error);
      return exit_host_error;
    }

    auto term = console::make_system_terminal();
    console::console_options options;
    options.assume_yes = yes_;
    if (break_option_->count() > 0) options.break_after = break_after_;
    console::console_ui ui(*term, options);

    // From here Ctrl-C is the Pause/Break key, and it cannot cut a save short.
    console::interrupt_scope interrupts(*term);
    if (!run->execute(ui, error) || !run->save(error)) {
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  std::string database_;
  std::string output_;
  std::string plugin_;
  bool yes_ = false;
  uint64_t break_after_ = 0;
  CLI::Option *break_option_ = nullptr;
};

}  // namespace

std::unique_ptr<command> make_run_command() { return std::make_unique<run_command>(); }

}  // namespace tessarin::app
