// The habits a command-line user expects: --version, the hint for a
// mistyped command, -q, and show's formats, filters and orders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using json = nlohmann::json;

const std::string sample_binary = TESSARIN_SAMPLE_BINARY;

class habits : public ::testing::Test {
 protected:
  habits() : dir_("habits") {
    ::setenv("TESSARIN_HOME", dir_.file("store").c_str(), 1);
    write_file(binary(), read_file(sample_binary));
  }
  std::string binary() const { return dir_.file("notes"); }
  process_result tessarin(std::vector<std::string> args) {
    args.insert(args.begin(), TESSARIN_EXE);
    return run_process(args);
  }
  // Names in the order a table lists them.
  static std::vector<std::string> table_names(const std::string &out) {
    std::vector<std::string> names;
    auto lines = split_lines(out);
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
  EXPECT_EQ(cancelled.exit_status, 0);
  EXPECT_NE(cancelled.err.find("not shown with -q, so it is cancelled; --yes confirms it"), std::string::npos);
}

// Each format carries the same functions and comments, parsed as its readers would.
TEST_F(habits, show_formats_carry_the_same_listing) {
  using listing = std::map<std::string, std::string>;
  auto delimited = [](const std::string &out, char separator, bool quoted) {
    listing rows;
    auto lines = split_lines(out);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> fields(1);
      bool in_quotes = false;
      for (size_t k = 0; k < line.size(); ++k) {
        char ch = line[k];
        if (quoted && ch == '"') {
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
           EXPECT_EQ(f.at("address").get<std::string>().rfind("0x", 0), 0u);
           rows[f.at("name").get<std::string>()] = f.at("comment").get<std::string>();
         }
         return rows;
       }},
  };
  const listing expected = cases[0].parse(tessarin({binary(), "--yes"}).out);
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
  ASSERT_FALSE(functions.empty());
  functions[0]["name"] = long_name;
  const std::string db = dir_.file("long.json");
  write_file(db, doc.dump());
  process_result table = tessarin({"show", db, "--yes", "-q", "--all"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  for (const std::string &line : split_lines(table.out)) EXPECT_LT(line.size(), 200u) << line;
  EXPECT_NE(table.out.find(std::string(37, 'n') + "..."), std::string::npos);
  process_result tsv = tessarin({"show", db, "--yes", "-q", "--all", "--format", "tsv"});
  EXPECT_NE(tsv.out.find("\t" + long_name + "\t"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::testing
