// tessarin batch PATH... -o CORPUS [--jobs N] [--shard K/N|auto|auto/N]
//   [--keep-projects DIR] [--file-timeout S] [--max-memory MB] [--jsonl] [--plugin PATH]
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "analysis/analyze.h"
#include "analysis/archive.h"
#include "analysis/mapped_file.h"
#include "app/command.h"
#include "app/plugin_module.h"
#include "app/execute_plugin.h"
#include "batch/report.h"
#include "batch/runner.h"
#include "batch/walk.h"
#include "common/input_file.h"
#include "common/text.h"
#include "common/threads.h"
#include "console/console_ui.h"
#include "corpus/corpus.h"
#include "storage/sqlite_db.h"

namespace tessarin::app {
namespace {

// In the worker: what `tessarin run BINARY --yes` does, with the database
// kept only where --keep-projects says.
// large_file_threads: the threads a file of 16 MiB or more may use; the
// rest use one.
std::optional<corpus::binary_row> analyse_binary(const batch::candidate &file, const std::string &plugin,
                                                 const std::string &keep_projects, unsigned large_file_threads,
                                                 std::string &reason) {
  analysis::analysis_options options;
  options.threads = file.size >= (uint64_t{16} << 20) ? large_file_threads : 1;
  options.sha256 = file.sha256;
  options.slice = file.slice;
  std::optional<database> db;
  if (file.member.empty()) {
    db = analysis::analyze_file(file.path, reason, {}, options);
  } else {
    auto bytes = batch::content_bytes(file, reason);
    if (!bytes) return std::nullopt;
    const std::string shown = file.shown();
    db = analysis::analyze_bytes(*bytes, shown.substr(shown.find_last_of('/') + 1), reason, {}, options);
  }
  if (!db) return std::nullopt;
  auto loader = make_system_loader();
  auto module = load_plugin(*loader, plugin, reason);
  if (!module) return std::nullopt;
  std::FILE *null = std::fopen("/dev/null", "w");
  if (!null) {
    reason = "cannot open /dev/null";
    return std::nullopt;
  }
  auto term = console::make_system_terminal();
  console::console_options console_options;
  console_options.assume_yes = true;
  bool ran;
  {
    console::console_ui ui(*term, console_options, null, null);
    ran = execute_plugin(*db, std::move(module), ui, reason);
  }
  std::fclose(null);
  if (!ran) return std::nullopt;
  if (!keep_projects.empty()) {
    auto sha = db->properties.find("source_sha256");
    if (sha == db->properties.end() ||
        !storage::save_sqlite(*db, keep_projects + "/" + sha->second + ".tdb", reason))
      return std::nullopt;
  }
  return corpus::row_from_database(*db, file.size);
}

// Each slice of a universal file is a binary of the corpus, keyed by its own
// bytes: the same program as its thin copy.
std::vector<batch::candidate> split_universal(std::vector<batch::candidate> found) {
  std::vector<batch::candidate> out;
  out.reserve(found.size());
  for (batch::candidate &c : found) {
    const std::vector<analysis::universal_slice> slices = analysis::universal_slices(c.path);
    for (const analysis::universal_slice &s : slices) {
      batch::candidate part = c;
      part.slice = s.name;
      part.offset = s.offset;
      part.size = s.size;
      part.relative += " (" + s.name + ")";
      part.device = part.inode = 0;  // not the file: its slices are not one another's links
      out.push_back(std::move(part));
    }
    if (slices.empty()) out.push_back(std::move(c));
  }
  return out;
}

// A static library is many binaries: each member the analysis reads is a
// candidate of its own, "LIBRARY(MEMBER)", keyed by its own content as an
// object file beside it would be. A library of no such member (a Go
// package, a thin or damaged one) stays whole, for the analysis to refuse
// with its line.
std::vector<batch::candidate> with_members(std::vector<batch::candidate> found) {
  std::vector<batch::candidate> out;
  out.reserve(found.size());
  for (batch::candidate &c : found) {
    std::vector<analysis::archive_member> members;
    char magic[8] = {};
    input_file probe;
    std::string why;
    if (probe.open(c.path, why) == input_file::failure::none && probe.read_fully(magic, sizeof magic, 0) == 8 &&
        std::memcmp(magic, "!<arch>\n", 8) == 0) {
      try {
        const analysis::mapped_file file(c.path);
        members = analysis::archive_members(file.view());
      } catch (const std::exception &) {
        members.clear();
      }
    }
    if (members.empty()) {
      out.push_back(std::move(c));
      continue;
    }
    // ar keeps two members of one name; the second is NAME#2.
    std::map<std::string, unsigned> seen;
    for (const analysis::archive_member &m : members) {
      const unsigned n = ++seen[m.name];
      const std::string name = n == 1 ? m.name : m.name + "#" + std::to_string(n);
      batch::candidate member = c;
      member.member = name;
      member.relative += "(" + name + ")";
      member.offset = m.offset;
      member.size = m.size;
      member.device = member.inode = 0;  // not the file: its members are not one another's links
      out.push_back(std::move(member));
    }
  }
  return out;
}

class batch_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "batch", "Run the plug-in over every ELF and PE file under the given paths into one corpus file");
    sub->add_option("PATH", roots_, "Files and directories, walked recursively")->required();
    sub->add_option("-o,--output", corpus_, "The corpus file (created, or added to)")
        ->required()
        ->type_name("CORPUS");
    sub->add_option("--jobs", options_.jobs, "Worker processes at a time (default: one per core)")
        ->type_name("N")
        ->check(whole_number(1));
    sub->add_option("--shard", shard_,
                    "Only the K-th of N parts of the files; auto: from Slurm's job array, "
                    "auto/N: from a Kubernetes Indexed Job")
        ->type_name("K/N|auto|auto/N");
    sub->add_option("--keep-projects", keep_projects_, "Keep each binary's project file here, by SHA-256")
        ->type_name("DIR");
    sub->add_option("--file-timeout", timeout_, "Seconds a binary may take (default: 60)")
        ->type_name("S")
        ->check(whole_number(1));
    sub->add_option("--max-memory", options_.max_memory_mb,
                    "A worker's memory limit in MB (default: 8192; 0: none)")
        ->type_name("MB")
        ->check(whole_number(0));
    sub->add_flag("--retry-refused", options_.retry_refused,
                  "Analyse again every file the corpus holds as refused (default: only those whose worker was "
                  "killed from outside, once)");
    sub->add_flag("--jsonl", jsonl_, "One JSON line per binary on standard output instead of a progress bar");
    sub->add_option("--plugin", plugin_, "The plug-in module (default: the one installed with the program)")
        ->type_name("PATH");
    return sub;
  }

  int execute() override {
    std::string error;
    std::optional<batch::shard> shard;
    if (!shard_.empty() && !(shard = batch::parse_shard(shard_, [](const char *n) -> const char * {
                                return std::getenv(n);
                              }, error))) {
      report_error(error);
      return exit_host_error;
    }
    std::string plugin = plugin_path_or_default(plugin_, error);
    if (plugin.empty()) {
      report_error(error);
      return exit_host_error;
    }
    if (!keep_projects_.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(keep_projects_, ec);
      if (ec || ::access(keep_projects_.c_str(), W_OK) != 0) {
        report_error(keep_projects_ + ": cannot write project files there");
        return exit_host_error;
      }
    }
    options_.file_timeout = std::chrono::seconds(timeout_);
    for (const std::string &root : roots_) {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0) {
        report_error(root + ": no such file or directory");
        return exit_host_error;
      }
    }

    std::unique_ptr<corpus::writer> out = corpus::writer::open(corpus_, error);
    if (!out) {
      report_error(error);
      return exit_host_error;
    }
    batch::walk_result found = batch::walk(roots_);
    std::vector<batch::candidate> files;
    for (batch::candidate &c : with_members(split_universal(std::move(found.binaries))))
      if (!shard || batch::in_shard(c, *shard)) files.push_back(std::move(c));
    // Each shard records the unreadable files that fall to it, so merged
    // shards list each once.
    uint64_t unreadable = 0;
    for (const batch::unreadable_entry &u : found.unreadable_files) {
      batch::candidate c;
      c.path = u.path;
      c.relative = u.relative;
      if (shard && !batch::in_shard(c, *shard)) continue;
      if (!out->add_unreadable(u.path, u.reason, error)) {
        report_error(error);
        return exit_host_error;
      }
      ++unreadable;
    }

    auto term = console::make_system_terminal();
    batch::progress_bar bar(*term);
    batch::jsonl_report lines;
    batch::batch_observer &observer = jsonl_ ? static_cast<batch::batch_observer &>(lines) : bar;
    const std::string keep = keep_projects_;
    // By default the batch runs a worker per core, and a large file, started
    // first, may use them all until the small ones catch up; --jobs N holds
    // the batch to N threads of analysis, one per worker.
    const unsigned large_file_threads = options_.jobs ? 1 : worker_threads();
    std::optional<batch::batch_summary> ran = batch::run_batch(
        files, *out, options_,
        [&](const batch::candidate &file, std::string &reason) {
          return analyse_binary(file, plugin, keep, large_file_threads, reason);
        },
        observer, error);
    if (!ran) {
      report_error(error);
      return exit_host_error;
    }
    const batch::batch_summary &summary = *ran;
    // The close (the index put in place, the file synced) is waited for too.
    const auto closing = std::chrono::steady_clock::now();
    if (!out->close(error)) {
      report_error(error);
      return exit_host_error;
    }
    const auto closed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);

    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", (summary.elapsed + closed).count() / 1000.0);
    std::string line = "tessarin: " + counted(files.size(), "binary", "binaries") + " in " + elapsed + ": " +
                       std::to_string(summary.analysed) + " analysed, " + std::to_string(summary.known) +
                       " already in the corpus, ";
    // Copies and links met in this batch: not what an earlier batch left.
    if (summary.again > 0) line += std::to_string(summary.again) + " the same file twice, ";
    line += std::to_string(summary.refused) + " refused, " + std::to_string(summary.unreadable + unreadable) +
            " unreadable; " + counted(found.other_files, "other file", "other files") + " skipped";
    if (summary.refused + summary.unreadable + unreadable > 0) line += " (`tessarin corpus " + one_line(corpus_) + "` lists why)";
    std::fprintf(stderr, "%s\n", line.c_str());
    return exit_ok;
  }

 private:
  std::vector<std::string> roots_;
  std::string corpus_, shard_, keep_projects_, plugin_;
  unsigned timeout_ = 60;
  bool jsonl_ = false;
  batch::batch_options options_;
};

}  // namespace

std::unique_ptr<command> make_batch_command() { return std::make_unique<batch_command>(); }

}  // namespace tessarin::app
