#include "app/cli.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/command.h"
#include "app/plugin_module.h"

namespace tessarin::app {

void report_error(const std::string &line) {
  std::string out = "tessarin: ";
  for (unsigned char c : line) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

std::string plugin_path_or_default(const std::string &given, std::string &error) {
  if (!given.empty()) return given;
  return find_plugin_module(executable_directory(), error);
}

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
  std::vector<CLI::App *> subcommands;
  for (auto &c : commands) subcommands.push_back(c->add_to(program));

  // A first argument that names no command is a file to show.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && !args.front().empty() && args.front().front() != '-') {
    bool known = false;
    for (CLI::App *sub : subcommands) known = known || sub->check_name(args.front());
    if (!known) args.insert(args.begin(), "show");
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first

  try {
    program.parse(args);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return program.exit(e);  // --help
    report_error(std::string(e.what()) + " (tessarin --help lists the commands and options)");
    return exit_host_error;
  }

  try {
    for (size_t i = 0; i < commands.size(); ++i)
      if (subcommands[i]->parsed()) return commands[i]->execute();
  } catch (const std::bad_alloc &) {
    report_error("out of memory");
  } catch (const std::exception &e) {
    report_error(e.what());
  }
  return exit_host_error;
}

}  // namespace tessarin::app
