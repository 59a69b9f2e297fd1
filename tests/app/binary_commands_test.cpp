// The program over real binaries: the project file beside the binary, its
// reuse and rebuilding, the listing, exports and dumps, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "storage/sqlite_db.h"
#include "tests/support/old_schemas.h"
#include "tests/support/sample_database.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using json = nlohmann::json;

const std::string sample_binary = TESSARIN_SAMPLE_BINARY;

// The comments the sample's source promises, by function name.
const std::vector<std::pair<std::string, std::string>> expected_comments = {
    {"usage", "<\"add TEXT   append a note\", \"usage: notes [add TEXT | list | clear]\">"},
    {"add_note", "<\"notes: cannot open the note file\", \"Note saved.\", \"notes.txt\">"},
    {"clear_notes", "<\"notes: cannot remove the note file\", \"All notes removed.\", \"notes.txt\">"},
    {"config_home", "<\"/tmp\", \"HOME\", \"NOTES_HOME\">"},
};

// Function name -> comment column of the listing.
std::map<std::string, std::string> listing(const std::string &out) {
  std::map<std::string, std::string> rows;
  auto lines = split_lines(out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string address, name, comment;
    in >> address >> name;
    std::getline(in >> std::ws, comment);
    rows[name] = comment;
  }
  return rows;
}

// A binary with an empty project file beside it, as `touch BINARY.tdb`
// leaves one: every command keeps the binary's project file there, as all
// did before the per-user store (whose own tests are in store_test.cpp).
class binary_commands : public ::testing::Test {
 protected:
  binary_commands() : dir_("binary") {
    ::setenv("TESSARIN_HOME", dir_.file("store").c_str(), 1);
    write_file(binary(), read_file(sample_binary));
    write_file(project(), "");
  }
  std::string binary() const { return dir_.file("notes"); }
  std::string project() const { return dir_.file("notes.tdb"); }
  process_result tessarin(std::vector<std::string> args) {
    args.insert(args.begin(), TESSARIN_EXE);
    return run_process(args);
  }
  scratch_dir dir_;
};

TEST_F(binary_commands, show_analyses_runs_and_lists_then_reuses_the_project_file) {
  process_result first = tessarin({binary(), "--yes"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(split_lines(first.out).at(0).rfind("address", 0), 0u);
  auto rows = listing(first.out);
  for (const auto &[name, comment] : expected_comments) EXPECT_EQ(rows[name], comment) << name;
  EXPECT_NE(first.err.find("Comments generated: 6\n"), std::string::npos) << first.err;
  ASSERT_TRUE(file_exists(project()));

  // The second run finds every function commented and writes nothing new,
  // but lists the same, and says so in one line; the project file it leaves
  // as it was is not replaced, even by an identical copy.
  struct stat before {};
  ASSERT_EQ(::stat(project().c_str(), &before), 0);
  process_result second = tessarin({"show", binary(), "--yes"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "tessarin: nothing to do: 6 functions commented already, in " + project() + "\n");
  struct stat after {};
  ASSERT_EQ(::stat(project().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Asked for a copy, it writes one all the same.
  ASSERT_EQ(tessarin({"run", project(), "--yes", "-o", dir_.file("copy.tdb")}).exit_status, 0);
  EXPECT_NE(tessarin({"export", dir_.file("copy.tdb"), "--format", "csv"}).out.find("Note saved."),
            std::string::npos);

  // A changed binary makes the project file stale: it is built again.
  write_file(binary(), read_file(binary()) + std::string(16, '\0'));
  process_result third = tessarin({"run", binary(), "--yes"});
  ASSERT_EQ(third.exit_status, 0) << third.err;
  EXPECT_NE(third.out.find("Comments generated: 6\n"), std::string::npos) << third.out;

  // A project file that no longer loads is no obstacle once its binary has
  // changed: the run builds it again without reading it.
  std::string damaged = read_file(project());
  for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 4096; ++at) damaged[at] ^= 0x55;
  write_file(project(), damaged);
  ASSERT_NE(tessarin({"export", project(), "--format", "csv"}).exit_status, 0);
  write_file(binary(), read_file(binary()) + std::string(16, '\0'));
  process_result fourth = tessarin({"run", binary(), "--yes"});
  ASSERT_EQ(fourth.exit_status, 0) << fourth.err;
  EXPECT_NE(fourth.out.find("Comments generated: 6\n"), std::string::npos) << fourth.out;
}

TEST_F(binary_commands, show_strings_lists_each_functions_whole_strings_under_it) {
  process_result r = tessarin({"show", binary(), "--yes", "--strings"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto lines = split_lines(r.out);
  // Each listed function's comment is followed by its strings, quoted and
  // indented; every string its comment shows is among them, whole.
  std::map<std::string, std::vector<std::string>> under;
  std::string current;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("    ", 0) == 0) {
      ASSERT_FALSE(current.empty()) << lines[i];
      const std::string quoted = lines[i].substr(lines[i].find_first_not_of(' '));
      ASSERT_GE(quoted.size(), 2u);
      EXPECT_EQ(quoted.front(), '"');
      EXPECT_EQ(quoted.back(), '"');
      under[current].push_back(quoted.substr(1, quoted.size() - 2));
    } else {
      std::istringstream in(lines[i]);
      std::string address;
      in >> address >> current;
    }
  }
  const std::vector<std::string> add_note = {"notes: cannot open the note file", "Note saved.", "notes.txt"};
  for (const std::string &s : add_note)
    EXPECT_NE(std::find(under["add_note"].begin(), under["add_note"].end(), s), under["add_note"].end()) << s;
  EXPECT_FALSE(under["usage"].empty());
  // The listing without it is the same but for those lines.
  process_result plain = tessarin({"show", binary(), "--yes"});
  std::string kept;
  for (const std::string &l : lines)
    if (l.rfind("    ", 0) != 0) kept += l + "\n";
  EXPECT_EQ(kept, plain.out);
  // --strings keeps its other sense with a value.
  EXPECT_EQ(tessarin({"show", binary(), "--yes", "--strings", "all"}).out, plain.out);

  // The other formats carry them too: a JSON array, a CSV field, TSV columns.
  auto holds_each = [&](const std::string &text) {
    for (const std::string &str : add_note) EXPECT_NE(text.find(str), std::string::npos) << str << " in " << text;
  };
  json listing = json::parse(tessarin({"show", binary(), "--yes", "--strings", "--format", "json"}).out);
  bool found = false;
  for (const json &f : listing["functions"])
    if (f["name"] == "add_note") {
      found = true;
      auto strings = f["strings"].get<std::vector<std::string>>();
      EXPECT_EQ(strings.size(), under["add_note"].size());
      for (const std::string &str : add_note) EXPECT_NE(std::find(strings.begin(), strings.end(), str), strings.end());
    }
  EXPECT_TRUE(found);
  auto csv = tessarin({"show", binary(), "--yes", "--strings", "--format", "csv"}).out;
  EXPECT_EQ(csv.rfind("address,function,comment,strings\r\n", 0), 0u) << csv;
  const size_t csv_row = csv.find(",add_note,");
  ASSERT_NE(csv_row, std::string::npos) << csv;
  holds_each(csv.substr(csv_row, csv.find("\r\n", csv_row) - csv_row));
  auto tsv = tessarin({"show", binary(), "--yes", "--strings", "--format", "tsv"}).out;
  const size_t tsv_row = tsv.find("\tadd_note\t");
  ASSERT_NE(tsv_row, std::string::npos) << tsv;
  const std::string tsv_line = tsv.substr(tsv_row, tsv.find('\n', tsv_row) - tsv_row);
  // The comment, then a column a string.
  EXPECT_EQ(static_cast<size_t>(std::count(tsv_line.begin(), tsv_line.end(), '\t')), 2 + under["add_note"].size());
  holds_each(tsv_line.substr(tsv_line.find('>')));
}

TEST_F(binary_commands, a_json_dump_runs_to_the_same_comments_as_the_project_file) {
  ASSERT_EQ(tessarin({"analyze", binary()}).exit_status, 0);
  ASSERT_EQ(tessarin({"dump", binary(), "-o", dir_.file("fresh.json")}).exit_status, 0);
  ASSERT_EQ(tessarin({"run", project(), "--yes"}).exit_status, 0);
  ASSERT_EQ(tessarin({"run", dir_.file("fresh.json"), "--yes"}).exit_status, 0);

  process_result from_sqlite = tessarin({"export", project(), "--format", "json", "--all"});
  process_result from_json = tessarin({"export", dir_.file("fresh.json"), "--format", "json", "--all"});
  ASSERT_EQ(from_sqlite.exit_status, 0) << from_sqlite.err;
  ASSERT_EQ(from_json.exit_status, 0) << from_json.err;
  EXPECT_EQ(json::parse(from_sqlite.out), json::parse(from_json.out));
  EXPECT_NE(from_sqlite.out.find("Note saved."), std::string::npos);
}

// A universal binary: every slice into a project file of its own, named
// after it, unless --arch picks one; a command with one output asks for one.
TEST_F(binary_commands, a_universal_binary_is_each_slice_or_the_one_arch_names) {
  const std::string fat = dir_.file("both");
  write_file(fat, read_file(TESSARIN_MACHO_UNIVERSAL));
  const process_result where = tessarin({"where", fat});
  ASSERT_EQ(where.exit_status, 0) << where.err;
  const std::vector<std::string> paths = split_lines(where.out);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].ends_with(".x86_64.tdb")) << paths[0];
  EXPECT_TRUE(paths[1].ends_with(".arm64.tdb")) << paths[1];
  EXPECT_EQ(paths[0].substr(0, paths[0].size() - 11), paths[1].substr(0, paths[1].size() - 10));

  const process_result every = tessarin({fat, "--yes", "-q"});
  ASSERT_EQ(every.exit_status, 0) << every.err;
  const std::string helper = "_helper    <\"helper: called with a number\">";
  const size_t x86 = every.out.find(fat + " (x86_64):\n"), arm = every.out.find("\n" + fat + " (arm64):\n");
  ASSERT_NE(x86, std::string::npos) << every.out;
  ASSERT_NE(arm, std::string::npos) << every.out;
  EXPECT_NE(every.out.find(helper, x86), every.out.rfind(helper)) << every.out;
  for (const std::string &p : paths) EXPECT_TRUE(file_exists(p)) << p;

  const process_result one = tessarin({fat, "--yes", "-q", "--arch", "arm64"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  EXPECT_EQ(one.out, every.out.substr(arm + 1 + fat.size() + 10));
  EXPECT_NE(tessarin({"export", fat, "--format", "csv", "--arch", "x86_64"}).out.find("helper: called"),
            std::string::npos);

  struct refusal {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"export", fat, "--format", "csv"}, "a universal file of x86_64, arm64: --arch NAME picks one"},
      {{"dump", fat}, "a universal file of x86_64, arm64: --arch NAME picks one"},
      {{"run", fat, "--yes"}, "a universal file of x86_64, arm64: --arch NAME picks one"},
      {{"show", fat, "--format", "json"}, "--arch NAME picks one for a listing other than a table"},
      {{"analyze", fat, "-o", dir_.file("one.tdb")}, "--arch NAME picks one for -o"},
      {{fat, "--yes", "--arch", "i386"}, "no i386 slice: the universal file holds x86_64, arm64"},
      {{"export", fat, "--format", "csv", "--arch", "ppc"}, "no ppc slice: the universal file holds x86_64, arm64"},
      {{binary(), "--yes", "--arch", "arm64"}, "no arm64 slice: the file holds x86_64 alone"},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.args.front() + " " + r.args.back());
    const process_result refused = tessarin(r.args);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find(r.error), std::string::npos) << refused.err;
    EXPECT_EQ(split_lines(refused.err).size(), 1u) << refused.err;
  }

  // A slice the analysis does not read is one line; the others are listed.
  const std::string mixed = dir_.file("mixed");
  write_file(mixed, read_file(std::string(TESSARIN_MACHO_UNIVERSAL) + "_i386"));
  const process_result partly = tessarin({mixed, "--yes", "-q"});
  EXPECT_EQ(partly.exit_status, 2);
  EXPECT_EQ(partly.err, "tessarin: " + mixed + ": unsupported architecture: Mach-O for i386 (only x86-64 and arm64)\n");
  EXPECT_NE(partly.out.find(mixed + " (x86_64):\n"), std::string::npos) << partly.out;
  EXPECT_NE(partly.out.find(helper), std::string::npos) << partly.out;
}

TEST_F(binary_commands, analyze_keeps_an_up_to_date_project_file_unless_forced) {
  ASSERT_EQ(tessarin({"run", binary(), "--yes"}).exit_status, 0);
  process_result kept = tessarin({"analyze", binary()});
  ASSERT_EQ(kept.exit_status, 0) << kept.err;
  EXPECT_NE(kept.out.find("up to date"), std::string::npos) << kept.out;
  EXPECT_NE(tessarin({"export", binary(), "--format", "csv"}).out.find("Note saved."), std::string::npos);

  ASSERT_EQ(tessarin({"analyze", binary(), "--force"}).exit_status, 0);
  EXPECT_EQ(tessarin({"export", binary(), "--format", "csv"}).out.find("Note saved."), std::string::npos);

  // A run over that project file writes comments into it: it is saved.
  ASSERT_EQ(tessarin({"run", binary(), "--yes"}).exit_status, 0);
  EXPECT_NE(tessarin({"export", binary(), "--format", "csv"}).out.find("Note saved."), std::string::npos);
}

TEST_F(binary_commands, the_thread_count_changes_nothing_in_the_database) {
  std::string dumps[2];
  const char *counts[] = {"1", "3"};
  for (int i = 0; i < 2; ++i) {
    const std::string project_file = dir_.file(std::string("t") + counts[i] + ".tdb");
    process_result r = tessarin({"analyze", binary(), "-o", project_file, "--threads", counts[i]});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string dump = dir_.file(std::string("t") + counts[i] + ".json");
    ASSERT_EQ(tessarin({"dump", project_file, "-o", dump}).exit_status, 0);
    dumps[i] = read_file(dump);
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  process_result none = tessarin({"show", binary(), "--threads", "0"});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_NE(none.err.find("--threads"), std::string::npos) << none.err;
  EXPECT_EQ(read_file(project()), "");
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

TEST_F(binary_commands, export_writes_each_format_to_a_file) {
  ASSERT_EQ(tessarin({"run", binary(), "--yes"}).exit_status, 0);
  std::map<std::string, std::string> written;
  for (const char *f : {"json", "csv", "idapython", "ghidra", "r2"}) {
    SCOPED_TRACE(f);
    const std::string out = dir_.file(std::string("comments.") + f);
    process_result r = tessarin({"export", binary(), "--format", f, "-o", out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The file holds the very export the program shows on standard output.
    process_result shown = tessarin({"export", binary(), "--format", f});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    written[f] = read_file(out);
    EXPECT_EQ(written[f], shown.out);
  }

  // Each carries the run's comments, spelled its own way.
  const json doc = json::parse(written["json"]);
  std::map<std::string, std::string> by_name;
  for (const json &fn : doc.at("functions"))
    if (fn.at("repeatable_comment").is_string())
      by_name[fn.at("name").get<std::string>()] = fn.at("repeatable_comment").get<std::string>();
  for (const auto &[name, comment] : expected_comments) {
    SCOPED_TRACE(name);
    EXPECT_EQ(by_name[name], comment);
    EXPECT_NE(written["csv"].find("," + name + ",,\"" + replaced(comment, "\"", "\"\"") + "\",notes,"), std::string::npos);
    const std::string python_bytes = "b\"" + replaced(comment, "\"", "\\\"") + "\"";
    EXPECT_NE(written["idapython"].find(python_bytes), std::string::npos);
    EXPECT_NE(written["ghidra"].find(python_bytes), std::string::npos);
  }
  // r2's texts are base64: one comment command per commented function.
  size_t commands = 0;
  for (const std::string &line : split_lines(written["r2"])) commands += line.rfind("CC+ base64:", 0) == 0;
  EXPECT_EQ(commands, by_name.size());
}

// A refusal: status 2, one line on stderr naming the file, nothing new on disk.
void expect_refused(const process_result &r, const std::string &file, const std::string &says) {
  EXPECT_EQ(r.exit_status, 2) << r.err;
  auto lines = split_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("tessarin: " + file + ": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(says), std::string::npos) << lines[0];
}

TEST_F(binary_commands, bad_inputs_are_refused_and_nothing_is_written) {
  const std::string original = read_file(binary());
  struct row {
    std::string name, contents, says;
  } rows[] = {
      {"text", "just some text\n", "not an ELF or PE file"},
      {"truncated", original.substr(0, 200), "truncated or corrupted"},
      {"header_only", original.substr(0, 64), "truncated or corrupted"},
  };
  for (const auto &r : rows) {
    const std::string path = dir_.file(r.name);
    write_file(path, r.contents);
    for (std::vector<std::string> args : {std::vector<std::string>{"show", path, "--yes"},
                                          {"run", path, "--yes"}, {"analyze", path}}) {
      SCOPED_TRACE(r.name + " " + args[0]);
      expect_refused(tessarin(args), path, r.says);
      EXPECT_FALSE(file_exists(path + ".tdb"));
      EXPECT_EQ(read_file(path), r.contents);
    }
  }
  // Exports and dumps need a project file and never make one.
  expect_refused(tessarin({"export", binary(), "--format", "json"}), binary(), "no database for it yet");
  expect_refused(tessarin({"dump", binary(), "-o", dir_.file("d.json")}), binary(), "no database for it yet");
  expect_refused(tessarin({"show", dir_.file("missing"), "--yes"}), dir_.file("missing"), "no such file");
  EXPECT_EQ(read_file(project()), "");
  // Nor does a refused binary leave one in the store.
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir_.file("store"), ec))
    EXPECT_NE(e.path().extension(), ".tdb") << e.path();
  EXPECT_FALSE(file_exists(dir_.file("d.json")));
}

TEST_F(binary_commands, exports_refuse_a_project_file_made_from_another_copy) {
  ASSERT_EQ(tessarin({"analyze", binary()}).exit_status, 0);
  const std::string made = read_file(project());
  const std::string original = read_file(binary());
  // Longer, or one bit of one byte changed: every byte is checked.
  std::string flipped = original;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  for (const std::string &changed : {original + "changed", flipped}) {
    write_file(binary(), changed);
    expect_refused(tessarin({"export", binary(), "--format", "csv"}), project(), "made from an older copy");
    expect_refused(tessarin({"dump", binary(), "-o", dir_.file("d.json")}), project(), "made from an older copy");
    EXPECT_EQ(read_file(project()), made);
    EXPECT_FALSE(file_exists(dir_.file("d.json")));
  }
  write_file(binary(), original);
  EXPECT_EQ(tessarin({"export", binary(), "--format", "csv"}).exit_status, 0);
}

// The tables and version number of the previous version's project file.
void write_version_1_project(const std::string &path) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = std::string("PRAGMA application_id = 1416852078;") + version_1_schema_sql +
                    "INSERT INTO meta VALUES ('schema_version', 1);";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(binary_commands, a_project_file_of_the_previous_version_is_rebuilt_from_its_binary) {
  write_version_1_project(project());
  // Alone, or for a command that does not analyse, it is refused by name.
  expect_refused(tessarin({"run", project(), "--yes"}), project(), "older Tessarin");
  expect_refused(tessarin({"export", binary(), "--format", "csv"}), project(), "older Tessarin");

  process_result first = tessarin({binary(), "--yes"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find(project() + ": written by an older Tessarin; analysing the binary again\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("Comments generated: 6\n"), std::string::npos) << first.err;
  process_result second = tessarin({binary(), "--yes"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err.find("older Tessarin"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("nothing to do"), std::string::npos) << second.err;
}

// A project file holds one view of the strings: asked for the other, the
// binary is analysed again (its comments written anew); asked for the same,
// it is reused.
TEST_F(binary_commands, the_project_file_keeps_the_strings_it_was_made_with) {
  const struct {
    std::vector<std::string> strings;
    const char *generated;
  } runs[] = {
      {{"--strings", "c"}, "Comments generated: 6\n"}, {{"--strings", "c"}, "nothing to do"},
      {{}, "Comments generated: 6\n"},                 {{"--strings", "all"}, "nothing to do"},
      {{"--strings", "c"}, "Comments generated: 6\n"},
  };
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> args = {binary(), "--yes"};
    args.insert(args.end(), runs[i].strings.begin(), runs[i].strings.end());
    process_result r = tessarin(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(runs[i].generated), std::string::npos) << r.err;
  }
  expect_refused(tessarin({binary(), "--strings", "utf16"}), "--strings", "utf16");
}

TEST_F(binary_commands, a_project_file_that_is_not_ours_is_left_alone) {
  struct row {
    std::string name, contents;
  } rows[] = {
      {"garbage", std::string(4096, 'x')},
      {"another_sqlite", std::string("SQLite format 3\0", 16) + std::string(4080, '\0')},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    write_file(project(), r.contents);
    process_result res = tessarin({binary(), "--yes"});
    EXPECT_EQ(res.exit_status, 2) << res.err;
    EXPECT_EQ(split_lines(res.err).size(), 1u) << res.err;
    EXPECT_NE(res.err.find(project()), std::string::npos) << res.err;
    EXPECT_EQ(read_file(project()), r.contents);
  }
}

TEST_F(binary_commands, an_empty_project_file_counts_as_none_for_every_command) {
  struct row {
    std::vector<std::string> args;
    bool analyses;
  } rows[] = {
      {{"run", binary(), "--yes"}, true},
      {{"show", binary(), "--yes"}, true},
      {{"analyze", binary()}, true},
      {{"analyze", "--force", binary()}, true},
      {{"export", binary(), "--format", "csv"}, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    write_file(project(), "");
    process_result res = tessarin(r.args);
    if (r.analyses) {
      EXPECT_EQ(res.exit_status, 0) << res.err;
      EXPECT_EQ(read_file(project()).rfind(std::string("SQLite format 3\0", 16), 0), 0u);
    } else {
      expect_refused(res, binary(), "no database for it yet");
      EXPECT_EQ(read_file(project()), "");
    }
  }
}

TEST_F(binary_commands, a_project_file_that_cannot_be_read_is_not_replaced) {
  ASSERT_EQ(tessarin({"analyze", binary()}).exit_status, 0);
  const std::string made = read_file(project());
  ASSERT_EQ(::chmod(project().c_str(), 0), 0);
  struct row {
    std::vector<std::string> args;
    std::string says;
  } rows[] = {
      {{TESSARIN_EXE, "analyze", "--force", binary()}, "cannot read: Permission denied"},
      {{TESSARIN_EXE, "run", binary(), "--yes"}, "Permission denied"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[1]);
    expect_refused(run_process(r.args, "/dev/null", "", true), project(), r.says);
  }
  ASSERT_EQ(::chmod(project().c_str(), 0644), 0);
  EXPECT_EQ(read_file(project()), made);
}

// Zeros, as many as asked, without holding them.
struct zero_store final : segment_store {
  explicit zero_store(uint64_t n) : n_(n) {}
  uint64_t size() const override { return n_; }
  uint64_t zero_tail() const override { return 0; }
  void read(uint64_t, size_t n, uint8_t *out) const override { std::memset(out, 0, n); }
  uint64_t n_;
};

// A legal project file of a few hundred kilobytes whose one segment is
// 512 MiB of zeros: a gigabyte of text in its dump.
TEST_F(binary_commands, a_dump_is_written_as_it_is_made_whatever_its_size) {
  constexpr uint64_t segment_size = uint64_t{512} << 20;
  database_builder b;
  segment zeros;
  zeros.name = ".bss";
  zeros.start = 0x10000;
  zeros.store = std::make_shared<zero_store>(segment_size);
  b.add_segment(std::move(zeros));
  database db = build(b);
  std::string error;
  ASSERT_TRUE(storage::save_sqlite(db, dir_.file("zeros.tdb"), error)) << error;
  EXPECT_LT(std::filesystem::file_size(dir_.file("zeros.tdb")), uint64_t{4} << 20);

  // The whole document, counted as it comes out of a pipe: the same text
  // a string of it would be, in size and at its ends.
  auto counted = run_process({"/bin/sh", "-c", "\"$1\" dump \"$2\" -o - | { head -c 200; tail -c 80 >&2; } ",
                              "sh", TESSARIN_EXE, dir_.file("zeros.tdb")});
  ASSERT_EQ(counted.exit_status, 0) << counted.err;
  EXPECT_EQ(counted.out.rfind("{\"format\": ", 0), 0u) << counted.out;
  EXPECT_NE(counted.out.find("\"bytes\": \"000000"), std::string::npos) << counted.out;
  EXPECT_NE(counted.err.find("0000\"}\n ],\n \"items\": [],\n \"functions\": [],\n \"xrefs\": []\n}\n"), std::string::npos) << counted.err;

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can hold";
#else
  // In a child whose address space is bounded below the document's size
  // (and above the arenas and stacks its threads reserve).
  auto bounded = run_process({"/bin/sh", "-c", "ulimit -v 786432 && exec \"$1\" dump \"$2\" -o /dev/null", "sh",
                              TESSARIN_EXE, dir_.file("zeros.tdb")});
  EXPECT_EQ(bounded.exit_status, 0) << bounded.err;
  EXPECT_TRUE(bounded.err.empty()) << bounded.err;
#endif
}

}  // namespace
}  // namespace tessarin::testing
