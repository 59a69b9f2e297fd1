#include "app/command_support.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <vector>

#include "app/command.h"
#include "app/execute_plugin.h"
#include "app/plugin_module.h"
#include "console/console_ui.h"
#include "common/text.h"

namespace tessarin::app {

void analysis_bar::analysing(const std::string &binary) {
  bar_.start("analysing " + one_line(std::filesystem::path(binary).filename().string()));
}

void analysis_bar::outdated(const std::string &project_path) {
  std::fprintf(stderr, "%s: written by an older Tessarin; analysing the binary again\n",
               one_line(project_path).c_str());
}

void add_project_option(CLI::App &sub, std::string &project) {
  sub.add_option("--db", project, "A binary's project file (default: BINARY.tdb beside it)")
      ->type_name("PROJECT");
}

void add_threads_option(CLI::App &sub, unsigned &threads) {
  sub.add_option("--threads", threads, "Analyse a binary on N threads (default: every core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
}

void add_strings_option(CLI::App &sub, bool &utf16_strings, bool *list_strings) {
  if (!list_strings) {
    sub.add_option_function<std::string>(
           "--strings", [&utf16_strings](const std::string &kinds) { utf16_strings = kinds == "all"; },
           "Strings a binary's analysis finds: c, 8-bit text only (ASCII and UTF-8); all, UTF-16 too "
           "(the default)")
        ->type_name("c|all")
        ->check(CLI::IsMember({"c", "all"}));
    return;
  }
  // Alone, the listing's flag; with c or all, the analysis's choice as elsewhere.
  sub.add_option_function<std::vector<std::string>>(
         "--strings",
         [&utf16_strings, list_strings](const std::vector<std::string> &kinds) {
           if (kinds.empty() || kinds.front().empty()) {
             *list_strings = true;
           } else {
             utf16_strings = kinds.front() == "all";
           }
         },
         "Alone: list each function's whole strings under it. With c or all: the strings a binary's analysis "
         "finds: c, 8-bit text only (ASCII and UTF-8); all, UTF-16 too (the default)")
      ->type_name("[c|all]")
      ->expected(0, 1)
      ->check(CLI::Validator(
          [](std::string &value) -> std::string {
            if (value.empty() || value == "c" || value == "all") return {};
            return "c or all, or nothing to list the strings (then after the file: `show FILE --strings`), not " +
                   one_line(value);
          },
          "[c|all]"));
}

void add_open_and_run_options(CLI::App &sub, open_and_run_options &options) {
  add_project_option(sub, options.project);
  add_run_options(sub, options.run, run_host::native);
  add_threads_option(sub, options.threads);
  add_strings_option(sub, options.utf16_strings, options.list_strings);
}

namespace {

bool run_plugin_over(opened_database &opened, const run_options &options, console::terminal &term,
                     std::FILE *messages, std::string &error) {
  std::string plugin = plugin_path_or_default(options.plugin, error);
  if (plugin.empty()) return false;
  auto loader = make_system_loader();
  auto module = load_plugin(*loader, plugin, error);
  if (!module) return false;

  console::console_options console_options;
  console_options.assume_yes = options.yes;
  console_options.break_after = options.break_after();
  console::console_ui ui(term, console_options, messages, stderr);
  return execute_plugin(opened.db, std::move(module), ui, error);
}

}  // namespace

std::optional<opened_database> open_run_and_save(const std::string &path,
                                                 const open_and_run_options &options,
                                                 console::terminal &term, std::FILE *messages,
                                                 const std::string &output) {
  analysis_bar progress(term);
  std::string error;
  const open_request request = options.request(path);
  // A file the save could not replace fails before the run, not after it.
  std::optional<locked_target> target;
  if (check_input_file(path, error) && storage::check_replaceable(save_path(request, output), error))
    target = lock_save_target(request, output, !options.run.no_wait, error);
  if (target) {
    auto opened = open_database_file(request, &progress, error);
    if (opened) {
      console::interrupt_scope interrupts(term);
      // A project file that a run leaves as it found it is not written again.
      const bool reused = output.empty() && opened->kind != database_kind::json && !opened->analysed;
      const uint64_t changes = opened->db.changes;
      if (run_plugin_over(*opened, options.run, term, messages, error) &&
          ((reused && opened->db.changes == changes) || save_database(*opened, output, error, &target->identity)))
        return opened;
    }
  }
  report_error(error);
  return std::nullopt;
}

void keep_until_exit(opened_database &&opened) {
  static auto *kept = new std::vector<opened_database>;
  kept->push_back(std::move(opened));
}

std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error) {
  return open_database_file({.path = path, .project_path = project, .existing_only = true}, nullptr, error);
}

}  // namespace tessarin::app
