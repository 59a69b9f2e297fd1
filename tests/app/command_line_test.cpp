// The habits a command-line user expects: --version, the hint for a
// mistyped command, -q, and show's formats, filters and orders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using json = nlohmann::json;

// Runs the built program as a child process and judges it from outside, by exit status, standard
// output and standard error. Tests on the fixture pass an argument list through its runner, get a
// process_result back and turn the printed text into names or name-to-comment maps before
// comparing. The last test stands apart from the fixture: it gathers commands, long options and
// value choices from the help texts, then searches four share files for each in that file's own
// notation. Since the checks read printed text, a change to a message or a help layout has to be
// matched here.
const std::string sample_binary = TESSARIN_SAMPLE_BINARY;

class habits : public ::testing::Test {
 protected:
  // The body runs before a test can start the program, so the store path is in place by then. The
  // final 1 makes setenv replace a value already in the environment, which keeps a user's own
  // setting out of the tests.
  habits() : dir_("habits") {
    ::setenv("TESSARIN_HOME", dir_.file("store").c_str(), 1);
    // Tests work on a copy, so nothing saved beside the binary lands next to the sample. The
    // copy's file name, notes, is also what the JSON parser further down expects as the binary's
    // name.
    write_file(binary(), read_file(sample_binary));
  }
  std::string binary() const { return dir_.file("notes"); }
  // Takes the list by value, because the program's path is inserted at its front and the caller's
  // vector must stay as it was.
  process_result tessarin(std::vector<std::string> args) {
    args.insert(args.begin(), TESSARIN_EXE);
    return run_process(args);
  }
  // Names in the order a table lists them.
  static std::vector<std::string> table_names(const std::string &out) {
    std::vector<std::string> names;
    auto lines = split_lines(out);
    // Starts at 1 to pass over the heading line, so a table with a heading and no rows gives an
    // empty list, as the filter that matches nothing expects.
    for (size_t i = 1; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string address, name;
      in >> address >> name;
      names.push_back(name);
    }
    return names;
  }
  scratch_dir dir_;
};

TEST_F(habits, version_help_and_the_hint_for_a_mistyped_command) {
  struct {
    std::vector<std::string> args;
    int status;
    // out_holds may stand anywhere in standard output, while err has to equal standard error in
    // full, down to the newline.
    std::string out_holds, err;
  } cases[] = {
      {{"--version"}, 0, "tessarin 1.", ""},
      {{"--help"}, 0, "tessarin 1.", ""},
      {{"shwo", "x"}, 2, "", "tessarin: no command `shwo`; did you mean `show`? (tessarin show -h lists its options)\n"},
      {{"exprot"}, 2, "", "tessarin: no command `exprot`; did you mean `export`? (tessarin export -h lists its options)\n"},
      {{"anlyze", "x"}, 2, "", "tessarin: no command `anlyze`; did you mean `analyze`? (tessarin analyze -h lists its options)\n"},
      // Nothing near a command's name: a file to show, as before.
      {{"qqqqqqqq"}, 2, "", "tessarin: qqqqqqqq: cannot open: no such file\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    process_result r = tessarin(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_holds), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // A file of that name is shown, typo or not.
  write_file(dir_.file("shwo"), read_file(sample_binary));
  process_result file = tessarin({dir_.file("shwo"), "--yes"});
  EXPECT_EQ(file.exit_status, 0) << file.err;
}

TEST_F(habits, quiet_leaves_the_listing_alone_and_run_keeps_the_messages) {
  process_result shown = tessarin({"-q", binary(), "--yes"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  EXPECT_NE(shown.out.find("Note saved."), std::string::npos);
  process_result run = tessarin({"run", binary(), "--yes", "-q", "--strings", "c"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Comments generated: 6\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Continue?"), std::string::npos) << run.out;
  // Without --yes, quiet cancels the dialog it does not show.
  process_result cancelled = tessarin({"run", binary(), "-q", "--strings", "all"});
  // A cancelled run still exits with 0, so only the message on standard error tells it from a
  // completed one.
  EXPECT_EQ(cancelled.exit_status, 0);
  EXPECT_NE(cancelled.err.find("not shown with -q, so it is cancelled; --yes confirms it"), std::string::npos);
}

// Each format carries the same functions and comments, parsed as its readers would.
TEST_F(habits, show_formats_carry_the_same_listing) {
  using listing = std::map<std::string, std::string>;
  // Reads TSV and CSV with one loop. With quoted false a double quote is ordinary text, which
  // matters because the comments themselves contain quotes.
  auto delimited = [](const std::string &out, char separator, bool quoted) {
    listing rows;
    auto lines = split_lines(out);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      // Drops the carriage return of a CRLF line end; left in, it would become part of the last
      // field and the comment would differ from the table's.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Begins with one empty field, so fields.back() is valid from the first character on.
      std::vector<std::string> fields(1);
      bool in_quotes = false;
      for (size_t k = 0; k < line.size(); ++k) {
        char ch = line[k];
        if (quoted && ch == '"') {
          // Inside quotes a doubled quote stands for one: "<""a"">" reads as <"a">. The extra step
          // of k passes over the second of the pair, which would otherwise close the field early.
          if (in_quotes && k + 1 < line.size() && line[k + 1] == '"') {
            fields.back() += '"';
            ++k;
          } else {
            in_quotes = !in_quotes;
          }
        } else if (ch == separator && !in_quotes) {
          fields.emplace_back();
        } else {
          fields.back() += ch;
        }
      }
      // A wrong field count is recorded as a failure, and the test on the next line then keeps the
      // indexing within bounds.
      EXPECT_EQ(fields.size(), 3u) << line;
      if (fields.size() == 3) rows[fields[1]] = fields[2];
    }
    return rows;
  };
  struct {
    const char *format;
    std::function<listing(const std::string &)> parse;
  } cases[] = {
      {"table",
       [](const std::string &out) {
         listing rows;
         auto lines = split_lines(out);
         for (size_t i = 1; i < lines.size(); ++i) {
           std::istringstream in(lines[i]);
           std::string address, name, comment;
           in >> address >> name;
           // Skips the padding after the name, then takes the rest of the line, since a comment
           // has spaces of its own.
           std::getline(in >> std::ws, comment);
           rows[name] = comment;
         }
         return rows;
       }},
      {"tsv", [&](const std::string &out) { return delimited(out, '\t', false); }},
      {"csv", [&](const std::string &out) { return delimited(out, ',', true); }},
      {"json",
       [](const std::string &out) {
         listing rows;
         json doc = json::parse(out);
         EXPECT_EQ(doc.at("binary").at("name"), "notes");
         EXPECT_EQ(doc.at("binary").at("sha256").get<std::string>().size(), 64u);
         for (const json &f : doc.at("functions")) {
           // rfind with position 0 can match only at the start, so this is a prefix test.
           EXPECT_EQ(f.at("address").get<std::string>().rfind("0x", 0), 0u);
           rows[f.at("name").get<std::string>()] = f.at("comment").get<std::string>();
         }
         return rows;
       }},
  };
  // The reference listing comes from a show without --format, read by the table parser, so the
  // table row has to stay first in cases.
  const listing expected = cases[0].parse(tessarin({binary(), "--yes"}).out);
  // Stops here unless all six functions were read; otherwise four equally empty listings would
  // count as agreement.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected.at("add_note"), "<\"notes: cannot open the note file\", \"Note saved.\", \"notes.txt\">");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    process_result r = tessarin({"show", binary(), "--yes", "-q", "--format", c.format});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(c.parse(r.out), expected);
  }
}

TEST_F(habits, show_filters_and_orders) {
  ASSERT_EQ(tessarin({"analyze", binary()}).exit_status, 0);
  struct {
    std::vector<std::string> args;
    // Order counts, since whole vectors are compared. The grep rows show that both strings and
    // names are searched: "note file" finds add_note through its text "cannot open the note file",
    // "_note" through its name. The upper-case row finds nothing, so case matters.
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"main", "config_home", "add_note", "list_notes", "clear_notes", "usage"}},
      {{"--grep", "note file"}, {"add_note", "clear_notes"}},
      {{"--grep", "_note"}, {"add_note", "list_notes", "clear_notes"}},
      {{"--grep", "NOTE FILE"}, {}},
      {{"--match", "^(main|usage)$"}, {"main", "usage"}},
      {{"--match", "cannot (open|remove)", "--sort", "name"}, {"add_note", "clear_notes"}},
      {{"--sort", "name"}, {"add_note", "clear_notes", "config_home", "list_notes", "main", "usage"}},
      // Most strings first; ties keep the address order.
      {{"--sort", "strings"}, {"main", "list_notes", "config_home", "add_note", "clear_notes", "usage"}},
      {{"--sort", "address", "--grep", "HOME"}, {"config_home"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"show", binary(), "--yes", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Prints the whole list, because the first row has no argument to name it by.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    process_result r = tessarin(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(table_names(r.out), c.names);
  }
  process_result bad = tessarin({"show", binary(), "--yes", "--match", "(unclosed"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err.rfind("tessarin: --match (unclosed: not a regular expression: ", 0), 0u) << bad.err;
}

// Piped, the table cuts a long name as the terminal does, so a line is not
// padded to the longest name; TSV, CSV and JSON keep it whole.
TEST_F(habits, a_piped_table_cuts_long_names) {
  json doc = json::parse(read_file(source_dir() + "/samples/sample.json"));
  const std::string long_name(300, 'n');
  json &functions = doc.at("functions");
  // On an empty array the [0] below would add a null element and give it a name, and the test
  // would go on with an invented function.
  ASSERT_FALSE(functions.empty());
  functions[0]["name"] = long_name;
  const std::string db = dir_.file("long.json");
  write_file(db, doc.dump());
  process_result table = tessarin({"show", db, "--yes", "-q", "--all"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  // 200 is below the 300 letters of the name, so neither a row holding it whole nor one padded to
  // its width can pass.
  for (const std::string &line : split_lines(table.out)) EXPECT_LT(line.size(), 200u) << line;
  EXPECT_NE(table.out.find(std::string(37, 'n') + "..."), std::string::npos);
  process_result tsv = tessarin({"show", db, "--yes", "-q", "--all", "--format", "tsv"});
  // The tabs on both sides show that the 300 letters fill the entire field.
  EXPECT_NE(tsv.out.find("\t" + long_name + "\t"), std::string::npos);
}

// What `--help` lists is the truth the manual page and the completions
// follow; an option added to a command and to none of them is forgotten.
TEST(share_files, name_every_command_option_and_value_choice_that_help_lists) {
  auto help = [](const std::vector<std::string> &args) {
    std::vector<std::string> full{TESSARIN_EXE};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--help");
    process_result r = run_process(full);
    // EXPECT, not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // lambda that returns lines.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return split_lines(r.out);
  };
  // Lines of one section of a help text ("Options:", "Subcommands:").
  auto section = [](const std::vector<std::string> &lines, const std::string &title) {
    std::vector<std::string> in;
    bool inside = false;
    for (const std::string &line : lines) {
      // The title is tested first, as it is unindented itself and would otherwise end the section
      // it opens.
      if (line == title) inside = true;
      else if (line.empty() || line[0] != ' ') inside = false;
      else if (inside) in.push_back(line);
    }
    return in;
  };

  struct command_help {
    std::string name;  // empty: the program itself
    std::vector<std::string> options;
    std::vector<std::vector<std::string>> choices;
  };
  std::vector<command_help> commands{{"", {}, {}}};
  // Two spaces and then a letter mark a command; deeper indents are skipped. In "  show  text" the
  // next space is at 6, so 6 - 2 = 4 characters give "show".
  for (const std::string &line : section(help({}), "Subcommands:"))
    if (line.rfind("  ", 0) == 0 && line[2] != ' ') commands.push_back({line.substr(2, line.find(' ', 2) - 2), {}, {}});
  ASSERT_GT(commands.size(), 1u) << "no subcommands found in --help";
  for (command_help &c : commands) {
    std::vector<std::string> args;
    if (!c.name.empty()) args.push_back(c.name);
    for (const std::string &line : section(help(args), "Options:")) {
      if (line.rfind("  -", 0) != 0) continue;  // a description's second line
      // "  -q,--quiet  text" is cut to "-q,--quiet" and split at the comma; only the part with two
      // hyphens is kept. A colon attached to a name is cut off with what follows it.
      std::stringstream names(line.substr(2, line.find(' ', 2) - 2));
      for (std::string name; std::getline(names, name, ',');)
        if (name.rfind("--", 0) == 0) c.options.push_back(name.substr(0, name.find_first_of(" :")));
      if (size_t open = line.find(":{"); open != std::string::npos) {
        std::vector<std::string> words;
        // In "TEXT:{json,csv}" the colon is at 4 and the brace closes at 14, so 14 - 4 - 2 = 8
        // characters from position 6 give "json,csv".
        std::stringstream list(line.substr(open + 2, line.find('}', open) - open - 2));
        for (std::string w; std::getline(list, w, ',');) words.push_back(w);
        c.choices.push_back(words);
      }
    }
    // Guards against a changed help layout, which would leave no options to look for and let the
    // command pass unchecked.
    EXPECT_FALSE(c.options.empty()) << c.name;
  }

  auto joined = [](const std::vector<std::string> &words, const std::string &between) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : between) + w;
    return s;
  };
  auto has = [](const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; };
  // The text between `start` and the next double quote; a newline, which no
  // word holds, when `start` is absent.
  auto quoted_after = [](const std::string &text, const std::string &start) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return std::string("\n");  // a word never holds it
    const size_t from = at + start.size();
    // Without a closing quote the length is still past the end, and substr stops at the end of the
    // text.
    return text.substr(from, text.find('"', from) - from);
  };
  // Bash's options line of one command: `  show|"") options="..."`.
  auto bash_options = [&](const std::string &text, const std::string &name) -> std::optional<std::string> {
    for (const std::string &line : split_lines(text)) {
      const size_t label_end = line.find(") options=\"");
      if (label_end == std::string::npos) continue;
      // Takes what lies between the indentation and the parenthesis, so show|"" yields two labels.
      // The match is returned with a space around it, so that even its first option has the
      // leading space the bash row searches for.
      std::stringstream labels(line.substr(line.find_first_not_of(' '), label_end - line.find_first_not_of(' ')));
      for (std::string label; std::getline(labels, label, '|');)
        if (label == name) return " " + quoted_after(line, "options=\"") + " ";
    }
    return std::nullopt;
  };
  auto roff = [](std::string s) {  // roff's hyphen, as man pages write it
    // Each insertion moves the hyphen one place on, so the search resumes two further; one further
    // would find the same hyphen forever. "--db" becomes "\-\-db".
    for (size_t at = 0; (at = s.find('-', at)) != std::string::npos; at += 2) s.insert(at, "\\");
    return s;
  };
  struct share_file {
    const char *file;
    std::function<bool(const std::string &, const std::string &)> names_command;
    // Gives the option as the file spells it: for fish, "--format" turns into "-l format " with a
    // closing space, so a longer name does not match.
    std::function<std::string(const std::string &)> option;
    // Joins the words in help's order, so a file listing them in another order fails. For json and
    // csv the manual needs "json|csv" and zsh "(json csv)".
    std::function<std::string(const std::vector<std::string> &)> choices;
  } files[] = {
      {"tessarin.1", [&](const std::string &t, const std::string &n) { return has(t, "\n.B " + n + "\n") || has(t, "\n.BI " + n + " "); },
       roff, [&](const std::vector<std::string> &w) { return joined(w, "|"); }},
      {"tessarin.bash",
       [&](const std::string &t, const std::string &n) { return has(" " + quoted_after(t, "commands=\"") + " ", " " + n + " "); },
       [](const std::string &o) { return " " + o; },
       [&](const std::vector<std::string> &w) { return "-W \"" + joined(w, " ") + "\""; }},
      {"_tessarin", [&](const std::string &t, const std::string &n) { return has(t, "\n  '" + n + ":"); },
       [](const std::string &o) { return o; },
       [&](const std::vector<std::string> &w) { return "(" + joined(w, " ") + ")"; }},
      {"tessarin.fish", [&](const std::string &t, const std::string &n) { return has(t, " -a " + n + " -d "); },
       [](const std::string &o) { return "-l " + o.substr(2) + " "; },
       [&](const std::vector<std::string> &w) { return "-a '" + joined(w, " ") + "'"; }},
  };
  for (const share_file &f : files) {
    SCOPED_TRACE(f.file);
    const std::string text = read_file(std::string(TESSARIN_SHARE_DIR) + "/" + f.file);
    for (const command_help &c : commands) {
      // Bash lists each command's options on a line of its own: hold it to that line.
      std::string scope = text;
      if (std::string(f.file) == "tessarin.bash" && !c.name.empty()) {
        std::optional<std::string> line = bash_options(text, c.name);
        // Has to be an ASSERT, as the optional is dereferenced next.
        ASSERT_TRUE(line) << "no options line for " << c.name;
        scope = *line;
      }
      if (!c.name.empty()) {
        EXPECT_TRUE(f.names_command(text, c.name)) << "command " << c.name;
      }
      for (const std::string &o : c.options)
        EXPECT_NE(scope.find(f.option(o)), std::string::npos) << (c.name.empty() ? "tessarin" : c.name) << " " << o;
      for (const auto &w : c.choices)
        EXPECT_NE(text.find(f.choices(w)), std::string::npos) << c.name << " choices " << joined(w, ",");
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
