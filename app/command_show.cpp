// tessarin show DB|BINARY [--all] [--strings] (also `tessarin BINARY`): analyse
// if needed, run the plug-in, save, and list the functions with their comments
// (and their whole strings), as a table, TSV, CSV or JSON, filtered and sorted
// as asked.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <cstdio>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>
#include <regex.h>

#include "app/command.h"
#include "app/command_support.h"
#include "app/interrupt_exit.h"
#include "common/text.h"
#include "common/threads.h"
#include "demangle/demangle.h"
#include "exporters/export.h"
#include "model/function_strings.h"

namespace tessarin::app {
namespace {

// Longer names are cut in the table so the comments stay in one column.
constexpr size_t table_name_width = 40;
constexpr size_t output_block = size_t{1} << 20;
// Rows named, or set out, by one job.
constexpr size_t rows_a_piece = 2048;
// The most of a listing made while a save goes on.
constexpr size_t held_listing = size_t{16} << 20;

struct listing_too_long {};

enum class listing_format { table, tsv, csv, json };
enum class listing_order { address, name, strings };

struct row {
  size_t index;  // into the database's functions
  std::string name;
  const std::string *comment;  // null: none
};

// The strings a comment lists: `<"a", "b">` holds two.
size_t listed_strings(const std::string *comment) {
  if (!comment || comment->size() < 2 || comment->compare(0, 2, "<\"") != 0) return 0;
  size_t n = 1;
  for (size_t at = 0; (at = comment->find("\", \"", at)) != std::string::npos; at += 4) ++n;
  return n;
}

// A POSIX extended regular expression: its matcher does not recurse per
// character, so a name of thousands of characters is no danger to the stack.
class pattern {
 public:
  bool compile(const std::string &text, std::string &error) {
    const int rc = regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char why[256];
      regerror(rc, &re_, why, sizeof why);
      error = "--match " + text + ": not a regular expression: " + why;
      return false;
    }
    compiled_ = true;
    return true;
  }
  ~pattern() {
    if (compiled_) regfree(&re_);
  }
  bool found_in(const std::string &text) const { return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool compiled_ = false;
};

class show_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "show", "Run the plug-in over a binary or database and list the commented functions");
    sub->add_option("DB", database_, "An ELF or PE binary (- reads it from standard input), or a database")
        ->required();
    sub->add_flag("--all", all_, "List every function, commented or not");
    sub->add_option_function<std::string>(
           "--format",
           [this](const std::string &f) {
             format_ = f == "tsv" ? listing_format::tsv
                       : f == "csv" ? listing_format::csv
                       : f == "json" ? listing_format::json
                                     : listing_format::table;
           },
           "table (names cut to 40 characters), tsv, csv or json (whole names)")
        ->type_name("table|tsv|csv|json")
        ->check(CLI::IsMember({"table", "tsv", "csv", "json"}));
    sub->add_option("--grep", grep_, "Only functions whose name or comment holds TEXT")->type_name("TEXT");
    sub->add_option("--match", match_, "Only functions whose name or comment matches REGEX (POSIX extended)")
        ->type_name("REGEX");
    sub->add_option_function<std::string>(
           "--sort",
           [this](const std::string &s) {
             order_ = s == "name" ? listing_order::name
                      : s == "strings" ? listing_order::strings
                                       : listing_order::address;
           },
           "address (the default), name, or strings (most strings in the comment first)")
        ->type_name("address|name|strings")
        ->check(CLI::IsMember({"address", "name", "strings"}));
    sub->add_flag("--no-demangle", no_demangle_, "Show C++ and Rust names as the binary holds them");
    options_.list_strings = &list_strings_;
    add_open_and_run_options(*sub, options_);
    return sub;
  }

  int execute() override {
    std::string error;
    if (!match_.empty() && !pattern_.compile(match_, error)) {
      report_error(error);
      return exit_host_error;
    }
    // A universal binary: each slice into its own project file, listed under
    // its name; a listing for a program, or one project file, is of one.
    const std::vector<std::string> slices = slices_to_open(database_, options_.arch);
    if (slices.size() > 1 && (format_ != listing_format::table || !options_.project.empty())) {
      one_slice(database_, options_.arch, error);
      report_error(error + (options_.project.empty() ? " for a listing other than a table" : " for --db"));
      return exit_host_error;
    }
    // A slice that cannot be read (an architecture not analysed) leaves the
    // others to be listed; the status says one failed.
    int status = exit_ok;
    for (size_t i = 0; i < slices.size(); ++i) {
      open_and_run_options options = options_;
      options.arch = slices[i];
      if (slices.size() > 1) write_output((i ? "\n" : "") + one_line(database_) + " (" + one_line(slices[i]) + "):\n");
      if (show_one(options) != exit_ok) status = exit_host_error;
    }
    return status;
  }

 private:
  int show_one(const open_and_run_options &options) {
    auto term = console::make_system_terminal();
    // The listing owns standard output; the plug-in's messages go beside the
    // boxes. Confirmed with --yes, a run's boxes and messages are held back,
    // so that one with nothing to do says so in a line.
    const bool hold = options.run.yes;
    run_outcome outcome;
    // Quiet, the plug-in's messages are not shown at all: standard output
    // is the listing's.
    static std::FILE *nowhere = options.quiet ? std::fopen("/dev/null", "w") : nullptr;
    // The listing is made while the save goes to disk, and shown once it is
    // there.
    std::optional<std::string> listing;
    auto list_meanwhile = [&](const database &db) {
      listing.emplace();
      if (!print(db, &*listing)) listing.reset();
    };
    auto opened =
        open_run_and_save(database_, options, *term, nowhere ? nowhere : stderr, "", &outcome, hold, list_meanwhile);
    if (!opened) return exit_host_error;
    const std::string saved_in = outcome.project_path.empty() ? opened->path : outcome.project_path;
    if (outcome.held) {
      if (outcome.saved) {
        if (!options.quiet) write_to_stderr(*outcome.held);
      } else if (!options.quiet) {
        size_t commented = 0;
        for (const function_meta &m : opened->db.meta) commented += m.repeatable_comment || m.comment;
        std::fprintf(stderr, "tessarin: nothing to do: %zu functions commented already, in %s\n", commented,
                     one_line(saved_in).c_str());
      }
    }
    {
      // Cut short by Ctrl-C, the listing says where the comments are kept.
      interrupt_exit while_listing("interrupted; the comments are saved in " + one_line(saved_in));
      if (listing)
        write_output(*listing);
      else
        print(opened->db);
      std::fflush(stdout);
    }
    keep_until_exit(std::move(*opened));
    return exit_ok;
  }

  std::vector<row> select(const database &db) const {
    std::vector<size_t> listed;
    for (size_t i = 0; i < db.function_count(); ++i) {
      const function_meta &m = db.meta[i];
      if (all_ || m.repeatable_comment || m.comment) listed.push_back(i);
    }
    // Named and filtered on every core: a large binary's tens of thousands
    // of names take tens of milliseconds to demangle on one.
    std::vector<std::optional<row>> made(listed.size());
    const size_t pieces = (listed.size() + rows_a_piece - 1) / rows_a_piece;
    for_each_job(pieces, worker_threads(), [&](size_t piece, unsigned) {
      for (size_t k = piece * rows_a_piece; k < std::min(listed.size(), (piece + 1) * rows_a_piece); ++k) {
        const size_t i = listed[k];
        const function_meta &m = db.meta[i];
        const auto &c = m.repeatable_comment ? m.repeatable_comment : m.comment;
        row r{i, no_demangle_ ? m.name : demangle::readable(m.name), c ? &*c : nullptr};
        auto holds = [&](auto &&test) {
          return test(r.name) || (r.name != m.name && test(m.name)) || (r.comment && test(*r.comment));
        };
        if (!grep_.empty() && !holds([&](const std::string &s) { return s.find(grep_) != std::string::npos; }))
          continue;
        if (!match_.empty() && !holds([&](const std::string &s) { return pattern_.found_in(s); })) continue;
        made[k] = std::move(r);
      }
    });
    std::vector<row> rows;
    rows.reserve(made.size());
    for (std::optional<row> &r : made)
      if (r) rows.push_back(std::move(*r));
    switch (order_) {
      case listing_order::address:
        break;
      case listing_order::name:
        std::stable_sort(rows.begin(), rows.end(), [](const row &a, const row &b) { return a.name < b.name; });
        break;
      case listing_order::strings:
        std::stable_sort(rows.begin(), rows.end(), [](const row &a, const row &b) {
          return listed_strings(a.comment) > listed_strings(b.comment);
        });
        break;
    }
    return rows;
  }

  // Into `held` when given, which gives up (false) on a listing of more
  // than held_listing bytes: a save is no reason to hold a huge one whole.
  bool print(const database &db, std::string *held = nullptr) const {
    try {
      print_to(db, held);
    } catch (const listing_too_long &) {
      return false;
    }
    return true;
  }

  void print_to(const database &db, std::string *held) const {
    const std::vector<row> rows = select(db);
    // --strings: each function's whole strings, read only when asked.
    std::vector<std::vector<std::string>> strings;
    if (list_strings_) {
      strings.resize(db.function_count());
      for_each_function_strings(db, [&](size_t i, std::vector<std::string> &s) { strings[i] = std::move(s); });
    }
    static const std::vector<std::string> none;
    auto strings_of = [&](const row &r) -> const std::vector<std::string> & {
      return list_strings_ ? strings[r.index] : none;
    };
    // Written a block at a time: a large binary's listing runs to megabytes.
    std::string out;
    auto flush = [&](bool all) {
      if (!all && out.size() < output_block) return;
      if (!held) {
        write_output(out);
      } else if (held->size() + out.size() <= held_listing) {
        held->append(out);
      } else {
        throw listing_too_long();
      }
      out.clear();
    };
    switch (format_) {
      case listing_format::table: {
        // Names cut, and lines made, on every core, a round of pieces at a
        // time: a large binary's listing is tens of thousands of lines.
        const size_t pieces = (rows.size() + rows_a_piece - 1) / rows_a_piece;
        auto piece_rows = [&](size_t piece) {
          return std::pair(piece * rows_a_piece, std::min(rows.size(), (piece + 1) * rows_a_piece));
        };
        std::vector<std::string> names(rows.size());
        std::vector<std::pair<size_t, size_t>> widths(pieces, {7, 8});
        for_each_job(pieces, worker_threads(), [&](size_t piece, unsigned) {
          auto [first, last] = piece_rows(piece);
          for (size_t i = first; i < last; ++i) {
            std::string name = one_line(rows[i].name);
            if (name.size() > table_name_width) name = name.substr(0, table_name_width - 3) + "...";
            widths[piece].first = std::max(widths[piece].first, binary_address(db, db.areas[rows[i].index].start_ea).size());
            widths[piece].second = std::max(widths[piece].second, name.size());
            names[i] = std::move(name);
          }
        });
        size_t aw = 7, nw = 8;
        for (const auto &[a, n] : widths) {
          aw = std::max(aw, a);
          nw = std::max(nw, n);
        }
        auto line = [&](std::string &to, std::string_view a, std::string_view n, std::string_view c) {
          to.append(a).append(aw - a.size() + 2, ' ').append(n);
          if (!c.empty()) to.append(nw - n.size() + 2, ' ').append(c);
          to += '\n';
        };
        // A kernel module says what it is above its functions; its device
        // aliases, often hundreds, are left to modinfo.
        if (auto info = db.properties.find("module_info"); info != db.properties.end()) {
          std::string_view rest = info->second;
          while (!rest.empty()) {
            const std::string_view entry = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            const size_t eq = entry.find('=');
            if (eq == std::string_view::npos || entry.substr(0, eq) == "alias") continue;
            out += one_line(std::string(entry.substr(0, eq))) + ": " + one_line(std::string(entry.substr(eq + 1))) + "\n";
          }
        }
        line(out, "address", "function", "comment");
        flush(false);
        const unsigned threads = worker_threads();
        std::vector<std::string> made(threads);
        for (size_t round = 0; round < pieces; round += threads) {
          const size_t n = std::min<size_t>(threads, pieces - round);
          for_each_job(n, threads, [&](size_t j, unsigned) {
            std::string &to = made[j];
            to.clear();
            auto [first, last] = piece_rows(round + j);
            for (size_t i = first; i < last; ++i) {
              line(to, binary_address(db, db.areas[rows[i].index].start_ea), names[i],
                   rows[i].comment ? one_line(*rows[i].comment) : "");
              // Under the name, each whole string quoted: where one ends shows.
              for (const std::string &text : strings_of(rows[i]))
                to.append(aw + 4, ' ').append("\"").append(one_line(text)).append("\"\n");
            }
          });
          for (size_t j = 0; j < n; ++j) {
            out += made[j];
            flush(false);
          }
        }
        break;
      }
      case listing_format::tsv:
        out += "address\tfunction\tcomment\n";
        for (const row &r : rows) {
          out.append(binary_address(db, db.areas[r.index].start_ea)).append("\t").append(one_line(r.name));
          out.append("\t").append(r.comment ? one_line(*r.comment) : "");
          // Each whole string a column of its own after the comment.
          for (const std::string &text : strings_of(r)) out.append("\t").append(one_line(text));
          out.append("\n");
          flush(false);
        }
        break;
      case listing_format::csv: {
        std::ostringstream text;
        text << (list_strings_ ? "address,function,comment,strings\r\n" : "address,function,comment\r\n");
        for (const row &r : rows) {
          text << binary_address(db, db.areas[r.index].start_ea) << ',';
          exporters::write_csv_field(text, r.name);
          text << ',';
          if (r.comment) exporters::write_csv_field(text, *r.comment);
          if (list_strings_) {
            // One field, a string a line.
            std::string joined;
            for (const std::string &t : strings_of(r)) joined += (joined.empty() ? "" : "\n") + t;
            text << ',';
            exporters::write_csv_field(text, joined);
          }
          text << "\r\n";
        }
        out = text.str();
        flush(false);
        break;
      }
      case listing_format::json: {
        using json = nlohmann::ordered_json;
        auto property = [&](const char *key) {
          auto it = db.properties.find(key);
          return it == db.properties.end() ? std::string() : it->second;
        };
        auto dumped = [](const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
        json binary;
        binary["name"] = property("source_name");
        binary["sha256"] = property("source_sha256");
        out += "{\"binary\": " + dumped(binary) + ",\n \"functions\": [";
        for (size_t i = 0; i < rows.size(); ++i) {
          const row &r = rows[i];
          json j;
          j["address"] = binary_address(db, db.areas[r.index].start_ea);
          j["name"] = r.name;
          if (r.name != db.meta[r.index].name) j["symbol"] = db.meta[r.index].name;
          j["comment"] = r.comment ? json(*r.comment) : json(nullptr);
          if (list_strings_) j["strings"] = strings_of(r);
          out += (i ? ",\n  " : "\n  ") + dumped(j);
          flush(false);
        }
        out += rows.empty() ? "]}\n" : "\n]}\n";
        break;
      }
    }
    flush(true);
  }

  std::string database_;
  bool all_ = false;
  bool no_demangle_ = false;
  bool list_strings_ = false;
  listing_format format_ = listing_format::table;
  listing_order order_ = listing_order::address;
  std::string grep_, match_;
  pattern pattern_;
  open_and_run_options options_;
};

}  // namespace

std::unique_ptr<command> make_show_command() { return std::make_unique<show_command>(); }

}  // namespace tessarin::app
