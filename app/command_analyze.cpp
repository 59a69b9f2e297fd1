// tessarin analyze BINARY [-o DB] [--force] [--threads N] [--strings c|all] [--no-wait]: builds the
// binary's project file. One that is up to date is kept, with the comments in
// it, unless --force asks for a fresh one.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "app/command.h"
#include "app/command_support.h"
#include "app/interrupt_exit.h"
#include "common/text.h"

namespace tessarin::app {
namespace {

class analyze_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("analyze", "Build the database of an ELF or PE binary");
    sub->add_option("BINARY", binary_, "The binary (ELF or PE, x86 or x86-64)")->required();
    sub->add_option("-o,--output,--db", output_,
                    "The database to write (default: BINARY.tdb beside it if there is one, else the per-user store)")
        ->type_name("DB");
    sub->add_flag("--force", force_,
                  "Analyse again even when the database is up to date, or made from another binary");
    add_quiet_option(*sub, quiet_);
    add_threads_option(*sub, threads_);
    add_strings_option(*sub, utf16_strings_);
    add_no_wait_option(*sub, no_wait_);
    add_arch_option(*sub, arch_);
    return sub;
  }

  int execute() override {
    std::string error;
    if (!check_input_file(binary_, error)) {
      report_error(error);
      return exit_host_error;
    }
    if (detect_kind(binary_) != database_kind::binary) {
      report_error(binary_ + ": already a database; analyze takes a binary");
      return exit_host_error;
    }
    // A universal binary: each slice into a project file of its own.
    const std::vector<std::string> slices = slices_to_open(binary_, arch_);
    if (slices.size() > 1 && !output_.empty() && !one_slice(binary_, arch_, error)) {
      report_error(error + " for -o");
      return exit_host_error;
    }
    // A slice that cannot be read leaves the others to be analysed.
    int status = exit_ok;
    for (const std::string &slice : slices)
      if (analyze(slice) != exit_ok) status = exit_host_error;
    return status;
  }

 private:
  int analyze(const std::string &slice) {
    std::string error;
    auto term = console::make_system_terminal();
    analysis_bar progress(*term, quiet_);
    interrupt_exit until_saved("interrupted; nothing saved");
    open_request request{.path = binary_,
                         .project_path = output_,
                         .reanalyse = force_,
                         .replace_other = force_,
                         .threads = threads_,
                         .utf16_strings = utf16_strings_,
                         .slice = slice};
    // Held from the staleness check to the save: a run beside it neither
    // loses its comments to this analysis nor has them replaced unseen.
    std::optional<locked_target> target;
    if (resolve_project(request, true, error)) target = lock_save_target(request, "", !no_wait_, error);
    std::optional<opened_database> opened;
    if (target) {
      until_saved.remove_on_exit(target->lock.lock_file());
      opened = open_database_file(request, &progress, error);
      // The save is not cut short: it replaces the file whole or not at all.
      until_saved.disarm();
    }
    if (!opened || (opened->analysed && !save_database(*opened, "", error, &target->identity))) {
      report_error(error);
      return exit_host_error;
    }
    size_t strings = 0;
    for (flags_t f : opened->db.item_flags) strings += is_string_item(f);
    char counts[160];
    std::snprintf(counts, sizeof counts, ": %zu functions, %zu strings, %zu data references; ",
                  opened->db.function_count(), strings, opened->db.xref_count());
    write_output(one_line(binary_) + counts + (opened->analysed ? "saved to " : "up to date in ") +
                 one_line(opened->project_path) + "\n");
    return exit_ok;
  }

  std::string binary_;
  std::string output_;
  std::string arch_;
  bool force_ = false;
  bool quiet_ = false;
  bool no_wait_ = false;
  unsigned threads_ = 0;
  bool utf16_strings_ = true;
};

}  // namespace

std::unique_ptr<command> make_analyze_command() { return std::make_unique<analyze_command>(); }

}  // namespace tessarin::app
