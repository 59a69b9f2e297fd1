// A command of the program: its options on the command line and what it
// does. Adding a command is one unit like command_run.cpp and one line in
// cli.cpp.
#pragma once

#include <memory>
#include <string>

#include "app/program.h"

namespace tessarin::app {

class command {
 public:
  virtual ~command() = default;
  // Adds the command's subcommand to the program's; returns it.
  virtual CLI::App *add_to(CLI::App &program) = 0;
  // Runs the parsed command; returns the exit status.
  virtual int execute() = 0;
};

std::unique_ptr<command> make_run_command();
std::unique_ptr<command> make_plugins_command();
std::unique_ptr<command> make_analyze_command();
std::unique_ptr<command> make_where_command();
std::unique_ptr<command> make_show_command();
std::unique_ptr<command> make_export_command();
std::unique_ptr<command> make_dump_command();
std::unique_ptr<command> make_batch_command();
std::unique_ptr<command> make_search_command();
std::unique_ptr<command> make_corpus_command();
std::unique_ptr<command> make_merge_command();
std::unique_ptr<command> make_report_command();

}  // namespace tessarin::app
