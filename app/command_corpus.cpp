// tessarin search CORPUS [QUERY] [--limit N] [--format table|json|csv],
// tessarin corpus CORPUS and tessarin merge A B... -o C: using a corpus file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/command.h"
#include "common/hex.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "exporters/export.h"

namespace tessarin::app {
namespace {

std::string csv_field(std::string_view s) {
  std::ostringstream out;
  exporters::write_csv_field(out, s);
  return out.str();
}

class search_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("search", "Find functions in a corpus by their comments and names");
    sub->add_option("CORPUS", corpus_, "A corpus file made by `tessarin batch`")->required();
    sub->add_option("QUERY", query_,
                    "An FTS5 query over comments and names, e.g. CreateRemoteThread or '\"Global\\\\my mutex\"' "
                    "(default: every commented function)");
    sub->add_option("--limit", limit_, "At most N hits (default: 100; 0: all)")->type_name("N");
    sub->add_option("--format", format_, "table, json or csv (default: table)")
        ->check(CLI::IsMember({"table", "json", "csv"}));
    return sub;
  }

  int execute() override {
    corpus::reader in(corpus_);
    std::vector<corpus::hit> hits;
    try {
      hits = in.search(query_, limit_);
    } catch (const std::invalid_argument &e) {
      report_error("malformed query " + one_line(query_) + ": " + e.what());
      return exit_host_error;
    } catch (const corpus::query_refused &e) {
      report_error(e.what());
      return exit_host_error;
    }
    std::string out;
    if (format_ == "json") {
      nlohmann::json all = nlohmann::json::array();
      for (const corpus::hit &h : hits)
        all.push_back({{"path", h.path}, {"sha256", h.sha256}, {"address", hex(h.address)},
                       {"function", h.function}, {"comment", h.comment}});
      out = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else if (format_ == "csv") {
      out = "path,sha256,address,function,comment\r\n";
      for (const corpus::hit &h : hits)
        out += csv_field(h.path) + ',' + h.sha256 + ',' + hex(h.address) + ',' + csv_field(h.function) + ',' +
               csv_field(h.comment) + "\r\n";
    } else {
      // The table is for a terminal: nothing from the binaries reaches it raw.
      for (const corpus::hit &h : hits)
        out += one_line(h.path) + "  " + h.sha256.substr(0, 12) + "  " + hex(h.address) + "  " + one_line(h.function) +
               "  " + one_line(h.comment) + "\n";
    }
    write_output(out);
    return exit_ok;
  }

 private:
  std::string corpus_, query_, format_ = "table";
  uint64_t limit_ = 100;
};

class corpus_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("corpus", "Totals of a corpus file and the files it refused");
    sub->add_option("CORPUS", corpus_, "A corpus file made by `tessarin batch`")->required();
    return sub;
  }

  int execute() override {
    corpus::reader in(corpus_);
    corpus::totals t = in.count();
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "binaries: %llu (%llu done, %llu refused) under %llu paths, %.1f MB\n"
                  "functions: %llu, with a comment: %llu\n"
                  "analysis time: %.1f s\n",
                  static_cast<unsigned long long>(t.binaries), static_cast<unsigned long long>(t.done),
                  static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.paths),
                  t.bytes / 1e6, static_cast<unsigned long long>(t.functions),
                  static_cast<unsigned long long>(t.comments), t.analysis_ms / 1000.0);
    std::string out = buf;
    auto refused = in.refusals();
    if (!refused.empty()) out += "refused:\n";
    for (const corpus::refusal &r : refused) out += "  " + one_line(r.path) + ": " + one_line(r.reason) + "\n";
    write_output(out);
    return exit_ok;
  }

 private:
  std::string corpus_;
};

class merge_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand("merge", "Merge corpus files (shards, or batches of other days) into one");
    sub->add_option("INPUT", inputs_, "Corpus files")->required();
    sub->add_option("-o,--output", output_, "The corpus file to merge into (created when missing)")
        ->required()
        ->type_name("CORPUS");
    return sub;
  }

  int execute() override {
    for (const std::string &in : inputs_) {
      std::error_code ec;
      if (std::filesystem::equivalent(in, output_, ec)) {
        report_error(output_ + ": is also an input; merge into another file");
        return exit_host_error;
      }
    }
    corpus::merge(inputs_, output_);
    return exit_ok;
  }

 private:
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace

std::unique_ptr<command> make_search_command() { return std::make_unique<search_command>(); }
std::unique_ptr<command> make_corpus_command() { return std::make_unique<corpus_command>(); }
std::unique_ptr<command> make_merge_command() { return std::make_unique<merge_command>(); }

}  // namespace tessarin::app
