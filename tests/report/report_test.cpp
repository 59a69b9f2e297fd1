// The HTML report of a database and of a corpus: one file with nothing to
// fetch, its data unable to close its script element, and, opened in
// headless Chromium, a filter that finds hostile text as text.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corpus/corpus.h"
#include "storage/sqlite_db.h"
#include "tests/support/files.h"
#include "tests/support/corpus_calls.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_db.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each tries to end the data's script element or to run as markup.
const std::vector<std::string> hostile = {
    "</script><script>window.__pwned='script'</script>",
    "<img src=x onerror=\"window.__pwned='img'\">",
    "<!-- <script> -->",
    "&lt;b&gt; &amp; ]]> \"quote' back\\slash",
    "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
    "fetch http://evil.example/x.js",
};

// Looks for one name in all of PATH before trying the next, so a chromium in the last directory
// wins over a chromium-browser in the first. An empty result means neither was found, and the
// browser test skips on it.
std::string find_chromium() {
  for (const char *name : {"chromium", "chromium-browser"}) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // With "/usr/bin:/bin", 13 characters long, at is 0, then 9 (past the colon at 8), then 14,
    // which ends the loop.
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(at, end - at) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
  }
  return "";
}

// A project file whose functions reference the hostile strings, one each,
// and one function with an ordinary string.
std::string hostile_project(const scratch_dir &dir) {
  test_db t;
  // Strings lie 0x200 apart and functions 0x100 apart: the six hostile texts take 0x4000 to 0x4A00
  // and 0x1000 to 0x1500, the ordinary pair 0x4C00 and 0x1600. The browser test counts on these
  // seven functions.
  ea_t at = 0x4000, code = 0x1000;
  for (const std::string &s : hostile) {
    t.string(at, s);
    t.function(code, 4).data_ref(code, at);
    at += 0x200;
    code += 0x100;
  }
  t.string(at, "an ordinary string");
  t.function(code, 4).data_ref(code, at);
  database db = t.build();
  // The metadata carries markup too, so that more than the strings puts the escaping to the test.
  db.properties["source_name"] = "<b>hostile</b>.exe";
  db.properties["source_format"] = "PE";
  db.properties["machine"] = "x86";
  db.properties["source_sha256"] = std::string(64, 'c');
  std::string error;
  const std::string path = dir.file("hostile.tdb");
  // EXPECT, since a failing ASSERT returns without a value and does not compile in a function that
  // returns a string.
  EXPECT_TRUE(storage::save_sqlite(db, path, error)) << error;
  return path;
}

// Holds the same seven texts, one function each, as hostile_project, so one table of expected
// matches serves both reports. A text added to one must be added to the other.
std::string hostile_corpus(const scratch_dir &dir) {
  corpus::binary_row row;
  row.sha256 = std::string(64, 'd');
  row.format = "ELF";
  row.architecture = "x86-64";
  row.source_name = "<script>name</script>";
  uint64_t address = 0x1000;
  for (const std::string &s : hostile) {
    // The cut at 63 counts bytes, and the longest hostile text has 49, so each stays whole here. A
    // longer one could be split inside a UTF-8 character.
    row.functions.push_back({address, "f_" + std::to_string(address), 16, "<\"" + s.substr(0, 63) + "\">", {s}});
    address += 0x10;
  }
  row.functions.push_back({address, "ordinary", 16, std::string("<\"an ordinary string\">"), {"an ordinary string"}});
  const std::string path = dir.file("c.db");
  must ok;
  auto out = open_writer(path);
  ok(out->add_binary(row, {dir.file("<svg onload=alert(1)>.so")}, ok.error));
  ok(out->close(ok.error));
  return path;
}

// The text checks read html, while the browser is given path and opens the file itself.
struct made_report {
  std::string label;
  std::string html;  // the file
  std::string path;
};

// GoogleTest builds a new fixture for each test, so each test makes both reports afresh in a dir_
// of its own.
class report_page : public ::testing::Test {
 protected:
  // The report of the project file, and the corpus's for a search over the hostile texts.
  std::vector<made_report> reports() {
    std::vector<made_report> out;
    auto db = run_process({TESSARIN_EXE, "report", hostile_project(dir_), "--yes", "-o", dir_.file("db.html")});
    EXPECT_EQ(db.exit_status, 0) << db.err;
    out.push_back({"database", read_file(dir_.file("db.html")), dir_.file("db.html")});
    auto c = run_process({TESSARIN_EXE, "report", "--from", hostile_corpus(dir_), "-o", dir_.file("corpus.html")});
    EXPECT_EQ(c.exit_status, 0) << c.err;
    out.push_back({"corpus", read_file(dir_.file("corpus.html")), dir_.file("corpus.html")});
    return out;
  }
  scratch_dir dir_{"report"};
};

TEST_F(report_page, the_file_fetches_nothing_and_its_data_cannot_leave_its_script_element) {
  for (const made_report &r : reports()) {
    SCOPED_TRACE(r.label);
    const std::string &html = r.html;
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const size_t data_at = html.find(open);
    ASSERT_NE(data_at, std::string::npos);
    // A browser ends the element at the first closing tag, whatever the JSON around it says. A
    // hostile text written raw would therefore cut data short here and leave JSON that does not
    // parse.
    const size_t data_end = html.find("</script>", data_at);
    ASSERT_NE(data_end, std::string::npos);
    const std::string data = html.substr(data_at + open.size(), data_end - data_at - open.size());
    // The data: ASCII JSON without a character that markup could read.
    for (unsigned char c : data) {
      // c is unsigned because a signed char would hold bytes from 0x80 up as negative numbers,
      // which pass this check.
      ASSERT_LT(c, 0x80);
      ASSERT_TRUE(c != '<' && c != '>' && c != '&') << c;
    }
    json parsed = json::parse(data);
    // Escaping must lose nothing: once parsed, each hostile text has to be back byte for byte.
    std::vector<std::string> texts = parsed["strings"];
    for (const std::string &s : hostile) EXPECT_NE(std::find(texts.begin(), texts.end(), s), texts.end()) << s;
    // The rest: the page's own script, and nothing from elsewhere.
    const std::string page = html.substr(0, data_at) + html.substr(data_end);
    size_t scripts = 0;
    // The step past each hit keeps find from returning it again. The closing tag left over from
    // the data's element is not counted, as "</script" does not contain "<script".
    for (size_t at = 0; (at = page.find("<script", at)) != std::string::npos; ++at) ++scripts;
    EXPECT_EQ(scripts, 1u);
    // The data had to be cut out before this search, because the hostile texts themselves contain
    // "http:" and "src=".
    for (const char *external : {"http:", "https:", "src=", "href=", "@import", "url("})
      EXPECT_EQ(page.find(external), std::string::npos) << external;
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
  }
}

TEST_F(report_page, in_chromium_the_filter_finds_hostile_text_as_text) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the page is not opened";
  for (const made_report &r : reports()) {
    SCOPED_TRACE(r.label);
    // Matches are counted in functions: "window.__pwned" stands in the first two hostile texts,
    // and "ORDINARY STRING" finds its lower-case original only if the filter ignores case.
    const struct {
      std::string typed;
      size_t matches;
    } cases[] = {
        {"<img src=x", 1},  // typed as it stands in the data
        {"window.__pwned", 2},
        {"ORDINARY STRING", 1},
        {"nothing has this", 0},
    };
    // One run of the script takes all the filter texts and answers with a JSON array, one element
    // per text in the same order.
    std::vector<std::string> args = {PYTHON_EXE, BROWSE_SCRIPT, chromium, r.path, "functions"};
    for (const auto &c : cases) args.push_back(c.typed);
    auto run = run_process(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json all = json::parse(run.out);
    ASSERT_EQ(all.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
      const auto &c = cases[k];
      SCOPED_TRACE(c.typed);
      // On a const json, operator[] must not be given a missing key, so the script has to write
      // each field read below.
      const json &seen = all[k];
      EXPECT_EQ(seen["typed"], c.typed);
      EXPECT_EQ(seen["before"], hostile.size() + 1);
      EXPECT_EQ(seen["matches"], c.matches);
      ASSERT_EQ(seen["rows"].size(), c.matches);
      // Whatever the page shows, it shows as text, and nothing ran or loaded.
      EXPECT_TRUE(seen["pwned"].is_null()) << seen["pwned"];
      // The data's element and the page's own script make two; a hostile text turned into markup
      // would add to them.
      EXPECT_EQ(seen["scripts"], 2);
      EXPECT_EQ(seen["images"], 0);
      EXPECT_EQ(seen["handlers"], 0);
      EXPECT_TRUE(seen["refused"].empty()) << seen["refused"];
      EXPECT_TRUE(seen["requests"].empty()) << seen["requests"];
      // The text typed is only the start of hostile[1]; the row found must show all of it, so this
      // check depends on the order of the hostile list.
      if (c.typed == "<img src=x") {
        std::string cells;
        for (const auto &cell : seen["rows"][0]) cells += cell.get<std::string>() + "\n";
        EXPECT_NE(cells.find(hostile[1]), std::string::npos) << cells;
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
