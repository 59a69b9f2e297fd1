/*
 * Builds the command-line parser, lets each command object register its subcommand, rewrites the
 * arguments so that a bare file name means `show`, and runs the command that was parsed. Two
 * vectors run in parallel: the command objects, and the parser's subcommands they returned. A
 * shared index leads from the parsed subcommand back to the object to execute, so both must keep
 * the same order.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/command.h"

namespace tessarin::app {
namespace {

// Letters to change, add or drop to make one word the other.
size_t edit_distance(const std::string &a, const std::string &b) {
  // One row of the distance table is enough: row[j] is the distance from the letters of a taken so
  // far to the first j letters of b. Before any letter of a, that is j additions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The value row[j - 1] had before this pass overwrote it, needed to price a changed or equal
    // letter.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped word was meant to be: within two letters of it (one
// for the shortest), or the same letters in another order.
std::string meant_command(const std::string &word, const std::vector<CLI::App *> &subcommands) {
  std::string best;
  size_t best_distance = 3;
  for (CLI::App *sub : subcommands) {
    const std::string &name = sub->get_name();
    std::string sorted_word = word, sorted_name = name;
    std::sort(sorted_word.begin(), sorted_word.end());
    std::sort(sorted_name.begin(), sorted_name.end());
    // Swapped letters count as one slip. "rnu" for "run" has an edit distance of 2, which the
    // limit of 1 for names of up to four letters would turn down.
    const size_t d = sorted_word == sorted_name ? 1 : edit_distance(word, name);
    // The strict comparison gives a tie to the command registered first.
    if (d < best_distance && d <= (name.size() <= 4 ? 1u : 2u)) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

int tessarin_main(int argc, char **argv) {
  CLI::App program{"Runs the Tessarin plug-in over a binary or a database, as its host would.\n"
                   "`tessarin BINARY` stands for `tessarin show BINARY`.",
                   "tessarin"};
  program.require_subcommand(1);
  program.set_version_flag("--version", "tessarin " TESSARIN_VERSION, "Print the version and exit");
  program.footer("tessarin " TESSARIN_VERSION "; `tessarin COMMAND -h` for a command's options, "
                 "`man tessarin` for the whole.");

  std::vector<std::unique_ptr<command>> commands;
  commands.push_back(make_show_command());
  commands.push_back(make_run_command());
  commands.push_back(make_analyze_command());
  commands.push_back(make_where_command());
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

  // A first word that names no command is a file to show; one that names
  // no file either but is near a command's name is a typo.
  std::vector<std::string> args(argv + 1, argv + argc);
  // A lone "-" counts as a word, not as an option.
  auto word = std::find_if(args.begin(), args.end(), [](const std::string &a) { return a.empty() || a[0] != '-' || a == "-"; });
  const bool asks_program = !args.empty() && (args.front() == "--help" || args.front() == "-h" || args.front() == "--version");
  if (word != args.end() && !asks_program) {
    bool known = false;
    for (CLI::App *sub : subcommands) known = known || sub->check_name(*word);
    std::error_code ec;
    if (!known && word == args.begin() && !std::filesystem::exists(*word, ec)) {
      if (std::string meant = meant_command(*word, subcommands); !meant.empty()) {
        report_error("no command `" + *word + "`; did you mean `" + meant + "`? (tessarin " + meant +
                     " -h lists its options)");
        return exit_host_error;
      }
    }
    // Goes in front of everything, so options given before the file become options of `show`. The
    // insertion invalidates word.
    if (!known) args.insert(args.begin(), "show");
  }

  return close_standard_output(run_program(program, args, [&] {
    for (size_t i = 0; i < commands.size(); ++i)
      if (subcommands[i]->parsed()) return commands[i]->execute();
    return exit_host_error;
  }));
}

}  // namespace tessarin::app
