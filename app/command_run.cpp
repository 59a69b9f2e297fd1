// tessarin run DB|BINARY [--yes] [-o OUT] [--break-after N] [--plugin PATH] [--db PROJECT]
//   [--threads N]
#include <CLI/CLI.hpp>

#include "app/command.h"
#include "app/command_support.h"
#include "storage/atomic_file.h"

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
    add_output_option(*sub, output_);
    add_open_and_run_options(*sub, options_);
    return sub;
  }

  int execute() override {
    auto term = console::make_system_terminal();
    // Saved to standard output, the database has it to itself.
    std::string ignored;
    auto target = output_.empty() ? std::nullopt : storage::resolve_target(output_, ignored);
    std::FILE *messages = target && target->descriptor == 1 ? stderr : stdout;
    auto opened = open_run_and_save(database_, options_, *term, messages, output_);
    if (!opened) return exit_host_error;
    keep_until_exit(std::move(*opened));
    return exit_ok;
  }

 private:
  std::string database_;
  std::string output_;
  open_and_run_options options_;
};

}  // namespace

std::unique_ptr<command> make_run_command() { return std::make_unique<run_command>(); }

}  // namespace tessarin::app
