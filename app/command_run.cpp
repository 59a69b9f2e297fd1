// tessarin run DB|BINARY [--yes] [-o OUT] [--break-after N] [--plugin PATH] [--db PROJECT]
#include <CLI/CLI.hpp>

#include "app/command.h"
#include "app/command_support.h"

namespace tessarin::app {
namespace {

class run_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "run", "Run the plug-in (its Alt-6 command) over a database or a binary and save it");
    sub->add_option("DB", database_,
                    "A database (JSON interchange or SQLite project file), or an ELF or PE binary")
        ->required();
    sub->add_option("-o,--output", output_, "Save to OUT instead of in place")->type_name("OUT");
    sub->add_option("--db", project_, "A binary's project file (default: BINARY.tdb beside it)")
        ->type_name("PROJECT");
    add_run_options(*sub, options_, break_option_, break_after_);
    return sub;
  }

  int execute() override {
    if (break_option_->count() > 0) options_.break_after = break_after_;
    auto term = console::make_system_terminal();
    analysis_bar progress(*term);
    std::string error;
    auto opened = open_database_file({database_, project_, false}, &progress, error);
    if (!opened) {
      report_error(error);
      return exit_host_error;
    }
    console::interrupt_scope interrupts(*term);
    if (!run_plugin_over(*opened, options_, *term, stdout, error) ||
        !save_database(*opened, output_, error)) {
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  std::string database_;
  std::string output_;
  std::string project_;
  run_options options_;
  uint64_t break_after_ = 0;
  CLI::Option *break_option_ = nullptr;
};

}  // namespace

std::unique_ptr<command> make_run_command() { return std::make_unique<run_command>(); }

}  // namespace tessarin::app
