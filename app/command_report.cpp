// tessarin report DB|BINARY -o FILE.html and
// tessarin report --from CORPUS [QUERY] -o FILE.html: the HTML report.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "app/command.h"
#include "app/command_support.h"
#include "common/text.h"
#include "corpus/corpus.h"
#include "model/function_strings.h"
#include "report/report.h"
#include "storage/atomic_file.h"

namespace tessarin::app {
namespace {

// A key that is not there reads as an empty string, the same as one stored empty, so a caller
// tests the result and not the lookup.
std::string property(const database &db, const char *key) {
  auto it = db.properties.find(key);
  return it == db.properties.end() ? std::string() : it->second;
}

// Fills one report_data from a database or from a corpus, then renders it and writes the page.
// CLI11 keeps references to the fields that add_to binds and sets them while parsing, so the
// object must stay where it is until execute has read them.
class report_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "report", "Write one self-contained HTML page: the functions, comments and whole strings of a binary, "
                  "or a corpus's binaries and a search's hits");
    sub->add_option("DB", input_,
                    "An ELF or PE binary, or a database; with --from, the search's QUERY (default: every commented "
                    "function)");
    sub->add_option("--from", corpus_, "Report on this corpus file instead")->type_name("CORPUS");
    sub->add_option("-o,--output", output_, "The HTML file to write")->required()->type_name("FILE.html");
    sub->add_flag("--fts", fts_, "With --from: QUERY is an FTS5 query, as for `search --fts`");
    sub->add_option("--limit", limit_, "With --from: at most N hits in the page (default: 100000; 0: all)")
        ->type_name("N");
    add_open_and_run_options(*sub, options_);
    return sub;
  }

  int execute() override {
    report::report_data data;
    // --from decides what the positional argument means: with it, input_ is a query and may be
    // empty; without it, input_ names a file and must be given. Both fillers report their own
    // errors, so a false from either just sets the status, and the output file has not been
    // touched by then.
    if (!corpus_.empty()) {
      if (!from_corpus(data)) return exit_host_error;
    } else if (input_.empty()) {
      report_error("report: give a DB or BINARY, or --from CORPUS [QUERY]");
      return exit_host_error;
    } else if (!from_database(data)) {
      return exit_host_error;
    }
    std::string error;
    if (!storage::write_file_atomically(output_, report::render_html(data), error)) {
      report_error(error);
      return exit_host_error;
    }
    return exit_ok;
  }

 private:
  bool from_database(report::report_data &data) {
    auto term = console::make_system_terminal();
    // The empty output keeps -o for the page: the database is not written to that name. Standard
    // error takes the plug-in's messages.
    auto opened = open_run_and_save(input_, options_, *term, stderr, "");
    if (!opened) return false;
    const database &db = opened->db;
    report::binary_summary b;
    b.path = opened->path;
    b.name = property(db, "source_name");
    if (b.name.empty()) b.name = std::filesystem::path(opened->path).filename().string();
    b.format = property(db, "source_format");
    b.architecture = property(db, "machine");
    b.sha256 = property(db, "source_sha256");
    // For a database, the file's size would be the database's own and not that of the binary it
    // describes, so it is left unset.
    if (opened->kind == database_kind::binary) {
      struct stat st {};
      if (::stat(opened->path.c_str(), &st) == 0) b.size = static_cast<uint64_t>(st.st_size);
    }
    b.functions = db.function_count();
    std::set<std::string> distinct;
    data.functions.reserve(db.function_count());
    for_each_function_strings(db, [&](size_t i, std::vector<std::string> &strings) {
      const function_meta &m = db.meta[i];
      // A repeatable comment wins by being there, even when empty: "" beside a regular "x" gives
      // the row no text and adds nothing to the count.
      const auto &c = m.repeatable_comment ? m.repeatable_comment : m.comment;
      b.comments += c && !c->empty();
      // Copied before the push_back below moves the vector away. A string used by two functions is
      // counted once.
      for (const std::string &s : strings) distinct.insert(s);
      // The leading 0 is the index of this report's one binary, which is added to data.binaries
      // after the loop.
      data.functions.push_back({0, binary_address_value(db, db.areas[i].start_ea), m.name, c ? *c : "",
                                std::move(strings)});
    });
    b.strings = distinct.size();
    data.title = b.name;
    data.binaries.push_back(std::move(b));
    // db refers into opened, so this move has to come after the last read of it.
    keep_until_exit(std::move(*opened));
    return true;
  }

  // The address is widened before the bias is added, so the sum has 64 bits whatever the width of
  // ea_t: 0x1000 with a bias of 0x100000000 gives 0x100001000.
  static uint64_t binary_address_value(const database &db, ea_t ea) { return uint64_t{ea} + db.address_bias; }

  bool from_corpus(report::report_data &data) {
    std::string error;
    auto in = corpus::reader::open(corpus_, error);
    std::optional<std::vector<corpus::binary_listing>> listed;
    if (!in || !(listed = in->list_binaries(error))) {
      report_error(error);
      return false;
    }
    data.from_corpus = true;
    data.title = std::filesystem::path(corpus_).filename().string();
    data.query = input_;
    std::map<std::string, size_t> by_sha;
    for (corpus::binary_listing &l : *listed) {
      // The size before the push_back is the index this binary is about to get: 0 for the first, 1
      // for the second. The hits below find their binary through it.
      by_sha[l.sha256] = data.binaries.size();
      report::binary_summary b;
      b.name = l.source_name;
      b.path = l.path;
      b.format = l.format;
      b.architecture = l.architecture;
      b.sha256 = l.sha256;
      b.size = l.size;
      b.functions = l.functions;
      b.comments = l.comments;
      // A refused binary stays in the page's list, with its reason.
      if (l.status == corpus::binary_status::refused) {
        b.status = "refused";
        b.reason = l.reason;
      }
      data.binaries.push_back(std::move(b));
    }
    corpus::search_request request;
    request.query = input_;
    request.kind = fts_ ? corpus::query_kind::fts : corpus::query_kind::text;
    request.limit = limit_;
    // Tells a query that does not parse from other failures, so the advice on quoting is given
    // just for the former.
    bool malformed = false;
    std::optional<corpus::search_result> searched = in->search(request, error, {}, &malformed);
    if (!searched) {
      report_error(malformed ? "malformed FTS5 query " + one_line(input_) + " (" + error +
                                   "): put text in double quotes, doubling any quote in it, or drop --fts"
                             : error);
      return false;
    }
    corpus::search_result &found = *searched;
    // The total counts the hits beyond the limit too, so it can exceed the number of rows in the
    // page.
    data.total_hits = found.total;
    for (corpus::hit &h : found.hits) {
      auto b = by_sha.find(h.sha256);
      // A row needs the index of a listed binary, so a hit without one is passed over.
      if (b == by_sha.end()) continue;
      data.functions.push_back({b->second, h.address, std::move(h.function), std::move(h.comment), std::move(h.strings)});
    }
    // With 100250 hits and the default limit, 100000 are in the page and the message speaks of 250
    // more. The comparison also keeps the unsigned subtraction from wrapping.
    if (found.total > found.hits.size())
      std::fprintf(stderr, "tessarin: %s beyond --limit %llu left out of the page; --limit 0 puts in every one\n",
                   counted(found.total - found.hits.size(), "more hit", "more hits").c_str(),
                   static_cast<unsigned long long>(limit_));
    return true;
  }

  std::string input_, corpus_, output_;
  bool fts_ = false;
  // The help text of --limit states this number too; change both together.
  uint64_t limit_ = 100000;
  open_and_run_options options_;
};

}  // namespace

std::unique_ptr<command> make_report_command() { return std::make_unique<report_command>(); }

}  // namespace tessarin::app
