// The runs listed in tests/data/run/cases.json through the real program:
// the message window byte for byte, the comments written, and everything
// else written back as it was read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using json = nlohmann::ordered_json;

// Replays each case of a JSON manifest through the real program and compares the results with
// recorded files. load_cases turns the manifest into test parameters, and each run works on a
// scratch copy and writes to a separate output. Stdout is compared line by line, with the time
// figure left open, and the function comments are compared as text built by comments_of.
// expect_fields_kept then checks input against output for the data the plug-in must leave alone.
// With TESSARIN_REBASE set, the recorded files are rewritten instead of compared.
const std::string run_dir = source_dir() + "/tests/data/run/";

struct run_case {
  // Also the test's name, part of the scratch directory's name and the stem of the two recorded
  // files, so it must be unique and keep to letters, digits and underscores.
  std::string name;
  std::string database;
  std::vector<std::string> args;
  // Stays empty when the manifest has no such key, and the test then leaves stderr unchecked.
  std::string stderr_contains;
};

std::vector<run_case> load_cases() {
  std::vector<run_case> cases;
  json manifest = json::parse(read_file(run_dir + "cases.json"));
  for (const auto &c : manifest) {
    run_case rc;
    rc.name = c.at("name").get<std::string>();
    rc.database = c.at("database").get<std::string>();
    rc.args = c.at("args").get<std::vector<std::string>>();
    if (c.contains("stderr_contains")) rc.stderr_contains = c["stderr_contains"].get<std::string>();
    cases.push_back(rc);
  }
  return cases;
}

bool rebasing() {
  const char *v = std::getenv("TESSARIN_REBASE");
  // Unset, empty and "0" mean off. Any other value means on, even "no" or "false".
  return v && *v && std::string(v) != "0";
}

// Every function with its two comments, one per line.
std::string comments_of(const json &db) {
  std::string out = "[";
  bool first = true;
  for (const auto &f : db.at("functions")) {
    // An absent comment is recorded as null, so a missing key and an explicit null look alike,
    // while an empty string stays distinct.
    json row = {{"start", f.at("start")},
                {"name", f.value("name", "")},
                {"comment", f.value("comment", json())},
                {"repeatable_comment", f.value("repeatable_comment", json())}};
    out += first ? "\n " : ",\n ";
    out += row.dump();
    first = false;
  }
  out += "\n]\n";
  return out;
}

// The time figure varies from run to run; the shape of the line does not.
void expect_same_message_window(const std::string &expected, const std::string &actual) {
  // "        Total time: N.NN UNIT." with N.NN as "%.2f" prints it.
  auto time_line = [](const std::string &l) {
    const std::string head = "        Total time: ";
    if (l.rfind(head, 0) != 0) return false;
    std::string rest = l.substr(head.size());
    // Skips one leading minus sign. Indexing an empty std::string at 0 yields a null character, so
    // a line that ends right after the head is simply rejected below.
    size_t i = rest[0] == '-' ? 1 : 0, digits = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++digits;
    // For "1.25 seconds." the digit loop stops at i = 1 with one digit counted; the dot and two
    // digits fill positions 1 to 3, and the unit starts at 4. The length test comes first so that
    // the indexing after it stays in range.
    if (digits == 0 || i + 3 > rest.size() || rest[i] != '.' ||
        !std::isdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isdigit(static_cast<unsigned char>(rest[i + 2])))
      return false;
    std::string unit = rest.substr(i + 3);
    return unit == " seconds." || unit == " minutes." || unit == " hours.";
  };
  auto want = split_lines(expected);
  auto got = split_lines(actual);
  ASSERT_EQ(want.size(), got.size()) << "expected:\n" << expected << "\nactual:\n" << actual;
  for (size_t i = 0; i < want.size(); ++i) {
    // The expected line decides: where it is a time line, the actual one needs only the same
    // shape, and its figure and unit may differ.
    if (time_line(want[i])) {
      EXPECT_TRUE(time_line(got[i])) << "line " << i + 1 << ": " << got[i];
    } else {
      EXPECT_EQ(want[i], got[i]) << "line " << i + 1;
    }
  }
  // Lines alone would not tell a missing final line break.
  EXPECT_EQ(!expected.empty() && expected.back() == '\n', !actual.empty() && actual.back() == '\n');
}

// Returns the first match as a pointer into the array, valid only while that array lives
// unchanged, or null when no element has the key with that value.
const json *find_by(const json &array, const char *key, const json &value) {
  for (const auto &e : array)
    if (e.contains(key) && e[key] == value) return &e;
  return nullptr;
}

// What the plug-in may change: the function comments. Items written with
// "flags" may come back with the equivalent "kind".
void expect_fields_kept(const json &in, const json &out) {
  // Walks the input's fields only, so a top-level field that the output adds is not reported. The
  // four arrays are just checked for presence here and compared in detail below.
  for (auto it = in.begin(); it != in.end(); ++it) {
    const std::string &key = it.key();
    ASSERT_TRUE(out.contains(key)) << "top-level field " << key << " lost";
    if (key == "functions" || key == "items" || key == "segments" || key == "xrefs") continue;
    if (key == "screen_ea") continue;  // the view, which the plug-in restores
    EXPECT_EQ(it.value(), out[key]) << "top-level field " << key;
  }
  auto each = [&](const char *array, const char *id, auto &&compare) {
    if (!in.contains(array)) return;
    // Equal sizes plus a match for every input element catch both lost and added elements, as long
    // as the ids are unique.
    ASSERT_EQ(in[array].size(), out[array].size()) << array;
    for (const auto &e : in[array]) {
      const json *o = find_by(out[array], id, e[id]);
      ASSERT_NE(o, nullptr) << array << " element " << e.dump() << " lost";
      for (auto f = e.begin(); f != e.end(); ++f) compare(e, *o, f.key());
    }
  };
  auto same = [](const json &e, const json &o, const std::string &k) {
    ASSERT_TRUE(o.contains(k)) << "field " << k << " of " << e.dump() << " lost";
    EXPECT_EQ(e[k], o[k]) << "field " << k << " of " << e.dump();
  };
  each("segments", "start", same);
  each("items", "ea", [&](const json &e, const json &o, const std::string &k) {
    if (k == "flags" && !o.contains("flags")) {
      static const std::map<std::string, uint32_t> kinds = {
          {"code", 0x600}, {"data", 0x400}, {"string", 0x50000400}};
      // An item read with flags 0x400 may come back as kind "data". A kind outside the table makes
      // at() throw, which fails the test.
      EXPECT_EQ(e[k].get<uint32_t>(), kinds.at(o.at("kind").get<std::string>())) << e.dump();
      return;
    }
    same(e, o, k);
  });
  each("functions", "start", [&](const json &e, const json &o, const std::string &k) {
    // Both comments are skipped here because the recorded comments file already pins them.
    if (k != "comment" && k != "repeatable_comment") same(e, o, k);
  });
  // Cross-references of one source keep their order; sources may be regrouped.
  if (in.contains("xrefs")) {
    std::vector<json> sorted(in["xrefs"].begin(), in["xrefs"].end());
    // Sources 20, 10a, 10b become 10a, 10b, 20. The sort must be stable to keep 10a before 10b,
    // and the comparison by index expects the output in ascending order of source.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json &a, const json &b) { return a["from"] < b["from"]; });
    ASSERT_EQ(sorted.size(), out["xrefs"].size());
    for (size_t i = 0; i < sorted.size(); ++i)
      for (auto f = sorted[i].begin(); f != sorted[i].end(); ++f)
        EXPECT_EQ(f.value(), out["xrefs"][i][f.key()]) << "xrefs: " << sorted[i].dump();
  }
}

class run_cases : public ::testing::TestWithParam<run_case> {};

TEST_P(run_cases, gives_the_recorded_message_window_and_comments) {
  const run_case &c = GetParam();
  scratch_dir dir("run-" + c.name);
  const std::string input = dir.file("input.json");
  const std::string output = dir.file("output.json");
  const std::string original = read_file(source_dir() + "/" + c.database);
  write_file(input, original);

  std::vector<std::string> argv = {TESSARIN_EXE, "run", input};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.insert(argv.end(), {"-o", output});
  process_result r = run_process(argv);
  // Comes before the rebase branch, so a failed run never overwrites the recorded files.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_TRUE(file_exists(output));
  EXPECT_EQ(read_file(input), original) << "the input changed although -o was given";
  if (!c.stderr_contains.empty()) {
    EXPECT_NE(r.err.find(c.stderr_contains), std::string::npos) << r.err;
  }

  json in = json::parse(original);
  json out = json::parse(read_file(output));
  const std::string stdout_file = run_dir + c.name + ".stdout";
  const std::string comments_file = run_dir + c.name + ".comments.json";
  if (rebasing()) {
    write_file(stdout_file, r.out);
    write_file(comments_file, comments_of(out));
    // GTEST_SKIP returns from the test, so a rebased case is reported as skipped and not as
    // passed; the field comparison below is not made either.
    GTEST_SKIP() << "rebased " << c.name;
  }
  expect_same_message_window(read_file(stdout_file), r.out);
  EXPECT_EQ(read_file(comments_file), comments_of(out));
  expect_fields_kept(in, out);
}

INSTANTIATE_TEST_SUITE_P(recorded, run_cases, ::testing::ValuesIn(load_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace tessarin::testing
