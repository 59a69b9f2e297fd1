#include "app/command_support.h"

#include <CLI/CLI.hpp>
#include <filesystem>

#include "analysis/sha256.h"
#include "app/command.h"
#include "app/execute_plugin.h"
#include "app/plugin_module.h"
#include "console/console_ui.h"
#include "common/text.h"
#include "storage/sqlite_db.h"

namespace tessarin::app {

void analysis_bar::analysing(const std::string &binary) {
  bar_.start("analysing " + one_line(std::filesystem::path(binary).filename().string()));
}

void add_run_options(CLI::App &sub, run_options &options) {
  sub.add_flag("--yes", options.yes, "Answer the plug-in's dialog with yes without asking");
  options.break_option = sub.add_option("--break-after", options.break_after,
                                        "Have the Pause/Break key read as down from the poll after "
                                        "the N-th function on (0: from the start)")
                             ->type_name("N")
                             ->check(CLI::NonNegativeNumber);
  sub.add_option("--plugin", options.plugin,
                 "The plug-in module (default: the one installed with the program)")
      ->type_name("PATH");
}

void add_project_option(CLI::App &sub, std::string &project) {
  sub.add_option("--db", project, "A binary's project file (default: BINARY.tdb beside it)")
      ->type_name("PROJECT");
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
  if (options.break_option && options.break_option->count() > 0)
    console_options.break_after = options.break_after;
  console::console_ui ui(term, console_options, messages, stderr);
  return execute_plugin(opened.db, std::move(module), ui, error);
}

}  // namespace

std::optional<opened_database> open_run_and_save(const open_request &request,
                                                 const run_options &options, console::terminal &term,
                                                 std::FILE *messages, const std::string &output) {
  analysis_bar progress(term);
  std::string error;
  auto opened = open_database_file(request, &progress, error);
  if (opened) {
    console::interrupt_scope interrupts(term);
    if (run_plugin_over(*opened, options, term, messages, error) &&
        save_database(*opened, output, error))
      return opened;
  }
  report_error(error);
  return std::nullopt;
}

std::optional<opened_database> open_existing(const std::string &path, const std::string &project,
                                             std::string &error) {
  open_request request{path, project, false};
  if (!check_input_file(path, error)) return std::nullopt;
  if (detect_kind(path) == database_kind::binary) {
    std::string project_path = project.empty() ? project_path_for(path) : project;
    std::error_code ec;
    if (!std::filesystem::exists(project_path, ec)) {
      error = path + ": no database for it yet (" + project_path + "); `tessarin " + path +
              "` analyses it and runs the plug-in";
      return std::nullopt;
    }
    auto stored = storage::sqlite_source_sha256(project_path, error);
    if (!stored) return std::nullopt;
    auto current = analysis::sha256_file(path, error);
    if (!current) {
      error = path + ": " + error;
      return std::nullopt;
    }
    if (*stored != *current) {
      error = project_path + ": made from an older copy of " + path + "; `tessarin " + path +
              "` rebuilds it";
      return std::nullopt;
    }
  }
  return open_database_file(request, nullptr, error);
}

}  // namespace tessarin::app
