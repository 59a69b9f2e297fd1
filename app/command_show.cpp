// tessarin show DB|BINARY [--all] [--strings] (also `tessarin BINARY`): analyse
// if needed, run the plug-in, save, and list the functions with their comments
// (and their whole strings).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app/command.h"
#include "app/command_support.h"
#include "common/text.h"
#include "model/function_strings.h"

namespace tessarin::app {
namespace {

// Longer names are cut on a terminal so the comments stay in one column.
constexpr size_t name_width_on_terminal = 40;
constexpr size_t output_block = size_t{1} << 20;

class show_command final : public command {
 public:
  CLI::App *add_to(CLI::App &program) override {
    CLI::App *sub = program.add_subcommand(
        "show", "Run the plug-in over a binary or database and list the commented functions");
    sub->add_option("DB", database_, "An ELF or PE binary, or a database")->required();
    sub->add_flag("--all", all_, "List every function, commented or not");
    options_.list_strings = &list_strings_;
    add_open_and_run_options(*sub, options_);
    return sub;
  }

  int execute() override {
    auto term = console::make_system_terminal();
    // The listing owns standard output; the plug-in's messages go beside the boxes.
    auto opened = open_run_and_save(database_, options_, *term, stderr, "");
    if (!opened) return exit_host_error;
    print_table(opened->db, term->output_is_terminal());
    keep_until_exit(std::move(*opened));
    return exit_ok;
  }

 private:
  void print_table(const database &db, bool terminal) const {
    struct row {
      std::string address, name, comment;
      std::vector<std::string> strings;
    };
    std::vector<std::vector<std::string>> strings;
    if (list_strings_) {
      strings.resize(db.function_count());
      for_each_function_strings(db, [&](size_t i, std::vector<std::string> &s) { strings[i] = std::move(s); });
    }
    std::vector<row> rows;
    for (size_t i = 0; i < db.function_count(); ++i) {
      const function_meta &m = db.meta[i];
      const auto &c = m.repeatable_comment ? m.repeatable_comment : m.comment;
      if (!c && !all_) continue;
      std::string name = one_line(m.name);
      if (terminal && name.size() > name_width_on_terminal)
        name = name.substr(0, name_width_on_terminal - 3) + "...";
      rows.push_back({binary_address(db, db.areas[i].start_ea), name, c ? one_line(*c) : "",
                      list_strings_ ? std::move(strings[i]) : std::vector<std::string>()});
    }
    size_t aw = 7, nw = 8;
    for (const row &r : rows) {
      aw = std::max(aw, r.address.size());
      nw = std::max(nw, r.name.size());
    }
    // Written a block at a time: a large binary's listing runs to megabytes,
    // most of it the padding of its longest name.
    std::string out;
    auto line = [&](std::string_view a, std::string_view n, std::string_view c) {
      out.append(a).append(aw - a.size() + 2, ' ').append(n);
      if (!c.empty()) out.append(nw - n.size() + 2, ' ').append(c);
      out += '\n';
      if (out.size() >= output_block) {
        write_output(out);
        out.clear();
      }
    };
    line("address", "function", "comment");
    for (const row &r : rows) {
      line(r.address, r.name, r.comment);
      // Under the name, each whole string quoted: where one ends shows.
      for (const std::string &text : r.strings) out.append(aw + 4, ' ').append("\"").append(one_line(text)).append("\"\n");
    }
    write_output(out);
  }

  std::string database_;
  bool all_ = false, list_strings_ = false;
  open_and_run_options options_;
};

}  // namespace

std::unique_ptr<command> make_show_command() { return std::make_unique<show_command>(); }

}  // namespace tessarin::app
