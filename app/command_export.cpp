// tessarin export DB|--from CORPUS --binary SHA256|PATH --format FORMAT [-o FILE] [--all] and
// tessarin dump DB [-o FILE.json]: the comments for other tools, and the
// database in the interchange format.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/command.h"
#include "app/command_support.h"
#include "corpus/corpus.h"
#include "exporters/export.h"
#include "storage/atomic_file.h"
#include "storage/json_db.h"

namespace tessarin::app {
namespace {

// Gets a database from one of two sources, a project file or a row of a corpus, and from there on
// treats both alike: the text is built in memory, then goes to standard output or to a file.
class export_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("export", "Write the comments for another tool");
    CLI::Option *db = sub->add_option("DB", database_, "A database, or a binary with an up-to-date database");
    // The option pointers are kept to tie the options together: the parser refuses DB together
    // with --from, and --binary without --from.
    CLI::Option *from = sub->add_option("--from", corpus_, "Take the binary from this corpus file instead")
                            ->type_name("CORPUS")
                            ->excludes(db);
    sub->add_option("--binary", binary_,
                    "With --from: the binary, by its SHA-256 or any unique prefix of it (as `search` shows), "
                    "or by one of its paths")
        ->type_name("SHA256|PATH")
        ->needs(from);
    // The accepted names come from the table of formats itself, so a format added there is
    // accepted here too. This check is also what lets execute dereference the result of
    // find_format without a test.
    std::vector<std::string> names;
    for (const exporters::export_format &f : exporters::export_formats()) names.emplace_back(f.name);
    sub->add_option("--format", format_, exporters::format_names(false, " or "))
        ->required()
        ->check(CLI::IsMember(names));
    sub->add_option("-o,--output", output_, "The file to write (default: standard output)")
        ->type_name("FILE");
    sub->add_flag("--all", all_, "Every function, commented or not (" + exporters::format_names(true, " and ") + ")");
    sub->add_flag("--no-demangle", no_demangle_,
                  "json and csv: C++ and Rust names as the binary holds them (the scripts always keep them so)");
    add_project_option(*sub, project_);
    add_arch_option(*sub, arch_);
    return sub;
  }

  int execute() override {
    std::string error;
    std::optional<database> db;
    if (!corpus_.empty()) {
      db = from_corpus(error);
    } else if (database_.empty()) {
      // Neither source was given. The parser cannot demand DB by itself, as --from may stand in
      // for it.
      error = "export: give a DB, or --from CORPUS --binary SHA256|PATH";
    } else if (auto opened = open_existing(database_, project_, error, arch_)) {
      db = std::move(opened->db);
    }
    if (!db) {
      report_error(error);
      return exit_host_error;
    }
    // The export is complete in memory before any output starts, so the output file is written in
    // one atomic step.
    std::ostringstream text;
    exporters::export_options options;
    options.all_functions = all_;
    options.demangle = !no_demangle_;
    exporters::write_export(*db, *exporters::find_format(format_), text, options);
    const std::string out = text.str();
    if (output_.empty()) {
      write_output(out);
      return exit_ok;
    }
    if (!storage::write_file_atomically(output_, out, error)) {
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  // Finds the binary named by --binary in the corpus and rebuilds its database. Each way to fail
  // returns nullopt with its own message in error, which execute reports.
  std::optional<database> from_corpus(std::string &error) {
    if (binary_.empty()) {
      error = "export --from: name the binary with --binary SHA256|PATH";
      return std::nullopt;
    }
    auto in = corpus::reader::open(corpus_, error);
    if (!in) return std::nullopt;
    // An empty optional means the lookup itself failed and has set error. A lookup that worked but
    // found nothing returns a match without a row, handled further down.
    std::optional<corpus::binary_match> match = in->find_binary(binary_, error);
    if (!match) return std::nullopt;
    corpus::binary_match &found = *match;
    // Tested before the row: a prefix shared by, say, three binaries must ask for more digits and
    // not export one of them or claim that none exists.
    if (found.candidates > 1) {
      error = corpus_ + ": " + std::to_string(found.candidates) + " binaries have a SHA-256 beginning " + binary_ +
              "; give more of it";
      return std::nullopt;
    }
    // A reference, so that the source name set below reaches database_from_row.
    auto &row = found.row;
    if (!row) {
      error = corpus_ + ": no binary " + binary_ + " in it (by SHA-256 or prefix, or by path)";
      return std::nullopt;
    }
    // A refused binary has a row that records the reason, but it is no analysis to export.
    if (row->status == corpus::binary_status::refused) {
      error = corpus_ + ": " + binary_ + " was refused: " + row->reason;
      return std::nullopt;
    }
    // A copy found under several names is exported under the one asked for,
    // not whichever the batch happened to analyse first.
    if (!found.path.empty()) row->source_name = std::filesystem::path(found.path).filename().string();
    return corpus::database_from_row(*row, error);
  }

  // An empty string stands for an option not given; execute and from_corpus choose their path by
  // that.
  std::string database_, format_, output_, project_, corpus_, binary_, arch_;
  bool all_ = false;
  bool no_demangle_ = false;
};

// Opens the database the same way as export does, but hands the writing, to a file or to standard
// output, to save_json.
class dump_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("dump", "Write a database in the JSON interchange format");
    sub->add_option("DB", database_, "A database, or a binary with an up-to-date database")->required();
    sub->add_option("-o,--output", output_, "The JSON file to write (default: standard output)")
        ->type_name("FILE.json");
    add_project_option(*sub, project_);
    add_arch_option(*sub, arch_);
    return sub;
  }

  int execute() override {
    std::string error;
    auto opened = open_existing(database_, project_, error, arch_);
    // The name "-" makes save_json write to standard output, and its errors then begin with "-: ".
    // Those three characters are cut, so "-: write failed" is reported as "standard output: write
    // failed".
    if (!opened || !storage::save_json(opened->db, output_.empty() ? "-" : output_, error)) {
      // Not asked for by the name "-": say what it is.
      if (opened && output_.empty() && error.rfind("-: ", 0) == 0) error = "standard output: " + error.substr(3);
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  std::string database_, output_, project_, arch_;
};

}  // namespace

std::unique_ptr<command> make_export_command() { return std::make_unique<export_command>(); }
std::unique_ptr<command> make_dump_command() { return std::make_unique<dump_command>(); }

}  // namespace tessarin::app
