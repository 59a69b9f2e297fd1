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

// Puts the exporters' stream writer behind a string result, so that search rows follow the same
// CSV quoting as exported files and can be built by concatenation.
std::string csv_field(std::string_view s) {
  std::ostringstream out;
  exporters::write_csv_field(out, s);
  return out.str();
}

std::string joined_strings(const std::vector<std::string> &strings, std::string_view between) {
  std::string out;
  for (const std::string &s : strings) {
    if (!out.empty()) out += between;
    out += s;
  }
  return out;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences stay intact.
// Accented letters therefore match only in the same case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where a text query matched only a whole string, the table shows that
// string: the name and the cut comment would not say why the hit is one.
std::string matched_string(const corpus::hit &h, const std::string &query) {
  // An empty result means there is nothing to add to the table row: the query is empty, or the
  // function name or comment already shows the match. Otherwise the first string holding the query
  // is returned, in the order the hit lists them.
  const std::string q = lower_ascii(query);
  if (q.empty() || lower_ascii(h.function).find(q) != std::string::npos ||
      lower_ascii(h.comment).find(q) != std::string::npos)
    return {};
  for (const std::string &s : h.strings)
    if (lower_ascii(s).find(q) != std::string::npos) return s;
  return {};
}

// Turns the options into one search request, builds the whole output in a string in the chosen
// format and writes it in one go. Hits go to standard output and the note about cut results to
// standard error, so JSON and CSV stay parseable.
class search_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "search", "Find functions in a corpus by the text of their names, comments and strings");
    sub->add_option("CORPUS", corpus_, "A corpus file made by `tessarin batch`")->required();
    sub->add_option("QUERY", query_,
                    "Text found anywhere in a name, comment or whole string, any case, e.g. 'Software\\Microsoft' "
                    "or 'http://' (default: every commented function)");
    sub->add_flag("--fts", fts_,
                  "QUERY is an FTS5 query: AND, OR, NOT, NEAR, \"phrases\", column filters (name:, comment:, "
                  "strings:); terms of three characters or more");
    sub->add_option("--limit", limit_, "At most N hits (default: 100; 0: all)")->type_name("N");
    sub->add_option("--sort", sort_, "relevance (FTS5's bm25; the default) or path")
        ->check(CLI::IsMember({"relevance", "path"}));
    sub->add_option("--format", format_, "table, json or csv (default: table)")
        ->check(CLI::IsMember({"table", "json", "csv"}));
    return sub;
  }

  int execute() override {
    corpus::search_request request;
    request.query = query_;
    request.kind = fts_ ? corpus::query_kind::fts : corpus::query_kind::text;
    request.order = sort_ == "path" ? corpus::hit_order::path : corpus::hit_order::relevance;
    request.limit = limit_;
    std::string error;
    // Set by the search when the query's own syntax is at fault, which selects the longer message
    // with advice on quoting. It stays false when the corpus cannot be opened, and the plain error
    // is reported.
    bool malformed = false;
    auto in = corpus::reader::open(corpus_, error);
    std::optional<corpus::search_result> found;
    if (!in || !(found = in->search(request, error, {}, &malformed))) {
      report_error(malformed ? "malformed FTS5 query " + one_line(query_) + " (" + error +
                                   "): put text in double quotes, doubling any quote in it (e.g. '\"http://\"'), or "
                                   "drop --fts to search for the text as it is"
                             : error);
      return exit_host_error;
    }
    const std::vector<corpus::hit> &hits = found->hits;
    std::string out;
    if (format_ == "json") {
      nlohmann::json all = nlohmann::json::array();
      for (const corpus::hit &h : hits)
        all.push_back({{"path", h.path}, {"sha256", h.sha256}, {"address", hex(h.address)},
                       {"function", h.function}, {"comment", h.comment}, {"strings", h.strings}});
      out = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else if (format_ == "csv") {
      out = "path,sha256,address,function,comment,strings\r\n";
      // All strings of a hit share the last column, separated by newlines, so that column must go
      // through csv_field like the other free text.
      for (const corpus::hit &h : hits)
        out += csv_field(h.path) + ',' + h.sha256 + ',' + hex(h.address) + ',' + csv_field(h.function) + ',' +
               csv_field(h.comment) + ',' + csv_field(joined_strings(h.strings, "\n")) + "\r\n";
    } else {
      // The table is for a terminal: nothing from the binaries reaches it raw.
      for (const corpus::hit &h : hits) {
        // Twelve digits of the SHA-256 keep the row short and can be given to `export --from
        // CORPUS --binary`, which takes any unique prefix.
        out += one_line(h.path) + "  " + h.sha256.substr(0, 12) + "  " + hex(h.address) + "  " + one_line(h.function) +
               "  " + one_line(h.comment);
        // Only for plain text: an FTS5 query can hold operators and column filters, so looking for
        // it literally in the strings would tell nothing.
        if (!fts_)
          if (std::string s = matched_string(h, query_); !s.empty()) out += "  in \"" + one_line(s) + "\"";
        out += "\n";
      }
    }
    write_output(out);
    // total counts the matches before the limit. With 130 matches and a limit of 100, this reports
    // 30 more hits and 130 in all.
    if (found->total > hits.size()) {
      const uint64_t more = found->total - hits.size();
      std::fprintf(stderr, "tessarin: %s beyond --limit %llu (%llu in all); --limit 0 shows every one\n",
                   counted(more, "more hit", "more hits").c_str(), static_cast<unsigned long long>(limit_),
                   static_cast<unsigned long long>(found->total));
    }
    // As grep: 1 when nothing matched.
    return hits.empty() ? exit_no_match : exit_ok;
  }

 private:
  // The initial values are the defaults named in the help. The parser admits only the listed
  // words, so execute can treat a format that is neither json nor csv as the table, and a sort
  // other than path as relevance.
  std::string corpus_, query_, format_ = "table", sort_ = "relevance";
  bool fts_ = false;
  uint64_t limit_ = 100;
};

// Reads the totals and both lists of failed files before printing anything, so an error leaves no
// partial report on standard output.
class corpus_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub =
        program.add_subcommand("corpus", "Totals of a corpus file, and the files it refused or could not read");
    sub->add_option("CORPUS", corpus_, "A corpus file made by `tessarin batch`")->required();
    return sub;
  }

  int execute() override {
    std::string error;
    auto in = corpus::reader::open(corpus_, error);
    std::optional<corpus::totals> totals;
    std::optional<std::vector<corpus::refusal>> refused;
    std::optional<std::vector<corpus::unreadable_file>> unreadable;
    // The chain stops at the first step that fails, so error holds that step's message, and past
    // this test all three optionals have a value.
    if (!in || !(totals = in->count(error)) || !(refused = in->refusals(error)) ||
        !(unreadable = in->unreadable(error))) {
      report_error(error);
      return exit_host_error;
    }
    const corpus::totals &t = *totals;
    char size[32], seconds[32];
    // Decimal megabytes: 2,500,000 bytes print as "2.5 MB". Likewise 1,500 ms print as "1.5 s"
    // below.
    std::snprintf(size, sizeof size, "%.1f MB", t.bytes / 1e6);
    std::snprintf(seconds, sizeof seconds, "%.1f s", t.analysis_ms / 1000.0);
    std::string out = counted(t.binaries, "binary", "binaries") + " (" + std::to_string(t.done) +
                      " done, " + std::to_string(t.refused) + " refused) under " + counted(t.paths, "path", "paths") +
                      ", " + size + "\n" + "functions: " + std::to_string(t.functions) +
                      ", with a comment: " + std::to_string(t.comments) + "\n" + "analysis time: " + seconds + "\n";
    // A heading appears only when its list has entries. Paths and reasons pass through one_line so
    // that each entry keeps to a single line.
    if (!refused->empty()) out += "refused:\n";
    for (const corpus::refusal &r : *refused) out += "  " + one_line(r.path) + ": " + one_line(r.reason) + "\n";
    if (!unreadable->empty()) out += "unreadable:\n";
    for (const corpus::unreadable_file &u : *unreadable)
      out += "  " + one_line(u.path) + ": " + one_line(u.reason) + "\n";
    write_output(out);
    return exit_ok;
  }

 private:
  std::string corpus_;
};

// Checks that the output is none of the inputs, then leaves the work to corpus::merge.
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
      // Compares the files themselves, not their names, so another spelling of the path or a link
      // to the output is caught too. An output that does not exist yet sets ec and compares as
      // false, which lets the merge create it.
      if (std::filesystem::equivalent(in, output_, ec)) {
        report_error(output_ + ": is also an input; merge into another file");
        return exit_host_error;
      }
    }
    std::string error;
    if (!corpus::merge(inputs_, output_, error)) {
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace

// The classes are local to this unit; the command list in cli.cpp reaches them through these
// functions.
std::unique_ptr<command> make_search_command() { return std::make_unique<search_command>(); }
std::unique_ptr<command> make_corpus_command() { return std::make_unique<corpus_command>(); }
std::unique_ptr<command> make_merge_command() { return std::make_unique<merge_command>(); }

}  // namespace tessarin::app
