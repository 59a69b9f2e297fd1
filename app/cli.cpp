#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <vector>

#include "app/command.h"

namespace tessarin::app {

int tessarin_main(int argc, char **argv) {
  CLI::App program{"Runs the Tessarin plug-in over a binary or a database, as its host would.\n"
                   "`tessarin BINARY` stands for `tessarin show BINARY`.",
                   "tessarin"};
  program.require_subcommand(1);

  std::vector<std::unique_ptr<command>> commands;
  commands.push_back(make_show_command());
  commands.push_back(make_run_command());
  commands.push_back(make_analyze_command());
  commands.push_back(make_export_command());
  commands.push_back(make_dump_command());
  commands.push_back(make_plugins_command());
  commands.push_back(make_batch_command());
  commands.push_back(make_search_command());
  commands.push_back(make_corpus_command());
  commands.push_back(make_merge_command());
  commands.push_back(make_report_command());
  std::vector<CLI::App *> subcommands;
  for (auto &c : commands) subcommands.push_back(c->add_to(program));

  // A first argument that names no command is a file to show.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && !args.front().empty() && args.front().front() != '-') {
    bool known = false;
    for (CLI::App *sub : subcommands) known = known || sub->check_name(args.front());
    if (!known) args.insert(args.begin(), "show");
  }

  return close_standard_output(run_program(program, args, [&] {
    for (size_t i = 0; i < commands.size(); ++i)
      if (subcommands[i]->parsed()) return commands[i]->execute();
    return exit_host_error;
  }));
}

}  // namespace tessarin::app
