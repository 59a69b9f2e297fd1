// Every export format, read back as the tool it is for would read it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <cstring>
#include <sstream>

#include "exporters/export.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::exporters {
namespace {

using json = nlohmann::json;
using testing::read_file;

// Comments that have broken generated scripts somewhere, and the text the
// tool must receive (bytes that are not UTF-8 arrive as U+FFFD).
struct tricky {
  const char *name;
  std::string comment;
  // Differs from comment only in the "not utf-8" case, where each of the three stray bytes becomes
  // its own U+FFFD, written as \xef\xbf\xbd.
  std::string received;
};

// The order matters: export_database gives case i to function i, and the tests match results to
// cases by that index. The "nul" entry passes its length of 12 because construction from a plain
// literal would stop at the zero byte. Adding a case also changes the count of 13 that the
// IDAPython test expects in the printed text.
const std::vector<tricky> &tricky_comments() {
  static const std::vector<tricky> cases = {
      {"plain", "\"Hello, world\"", "\"Hello, world\""},
      {"quotes", "it's \"quoted\" and 'single'", "it's \"quoted\" and 'single'"},
      {"triple quotes", "\"\"\" ''' end", "\"\"\" ''' end"},
      {"backslashes", "C:\\dir\\file \\x41 \\u0041 \\N{BULLET} \\", "C:\\dir\\file \\x41 \\u0041 \\N{BULLET} \\"},
      {"line breaks", "one\ntwo\r\nthree", "one\ntwo\r\nthree"},
      {"percent and braces", "%s %d %% %(name)s {0} {}", "%s %d %% %(name)s {0} {}"},
      {"non-ascii", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"not utf-8", "bad \xff\xfe bytes \xc3", "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd"},
      {"r2 metacharacters", "; !rm -rf / | `ls` @ 0x0 > out ~grep $(id) #", "; !rm -rf / | `ls` @ 0x0 > out ~grep $(id) #"},
      {"python breakout", "\"), __import__('os').system('id'), (\"", "\"), __import__('os').system('id'), (\""},
      {"controls", "tab\there \x01\x1b[31m\x7f", "tab\there \x01\x1b[31m\x7f"},
      {"nul", std::string("before\0after", 12), std::string("before\0after", 12)},
      {"long", std::string(5000, 'x'), std::string(5000, 'x')},
  };
  return cases;
}

constexpr ea_t first_function = 0x40001000;
// Added to an address in the database, this gives the address in the binary: 0x40001000 becomes
// 0x140001000, which is 0x1000 above linked_base.
constexpr uint64_t bias = 0x100000000;
constexpr uint64_t linked_base = 0x140000000;

uint64_t own_start(size_t i) { return first_function + 0x10 * i + bias; }

// Function i carries tricky comment i; then one with only a regular
// comment, one with an empty repeatable comment, one with none.
database export_database() {
  database_builder b;
  b.set_address_bias(bias);
  b.set_image_base(0x140000000);
  // The newline would end a comment line in a generated script and leave the rest to be read as
  // code; the quotes and backticks try the same by other means.
  b.set_property("source_name", "evil\nimport os; os.system('id')\n`ls`\"\"\"");
  b.set_property("source_sha256", std::string(64, 'b'));
  b.add_segment({".text", first_function, std::vector<uint8_t>(0x1000, 0xC3), true});
  size_t next = 0;
  // Functions take slots of 0x10 bytes in the order of the calls and are 8 bytes long, which is
  // what own_start relies on. The four groups below must therefore keep their order, with the
  // tricky cases first.
  auto add = [&](function_meta meta) {
    ea_t start = static_cast<ea_t>(first_function + 0x10 * next++);
    b.add_function(start, start + 8, std::move(meta));
  };
  // The names also hold a quote, a newline and a backslash, so a format has to escape names as
  // carefully as comments.
  for (const tricky &c : tricky_comments()) add({std::string("f\"\n\\") + c.name, std::nullopt, c.comment});
  add({"regular", "only regular", std::nullopt});
  add({"empty", std::nullopt, ""});
  add({"none", std::nullopt, std::nullopt});
  std::string error;
  std::optional<database> db = b.build(error);
  // ASSERT_TRUE returns void and cannot be used in a function with a result, so a failed build is
  // recorded here and an empty database is handed on.
  EXPECT_TRUE(db) << error;
  return db ? std::move(*db) : database{};
}

std::string exported(const database &db, std::string_view name, export_options options = {}) {
  std::ostringstream out;
  const export_format *f = find_format(name);
  // An unknown name throws, which fails the test with a message instead of dereferencing null.
  if (!f) throw std::invalid_argument("no export format " + std::string(name));
  write_export(db, *f, out, options);
  return out.str();
}

std::string hex_bytes(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up index the table with 0 to 15; a
  // negative char would index before it. The byte 0xC3 gives "c3".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Strict decoder that returns nullopt for a length not divisible by four, a foreign character or
// misplaced padding. Four digits collect into 24 bits, which give three bytes less one per padding
// sign. "QQ==" has the digit 16 twice, so v is 0x410000 and the single byte is 'A'.
std::optional<std::string> base64_decode(std::string_view s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char ch = s[i + k];
      // Padding counts only in the last two places of the final group. Elsewhere '=' falls through
      // to the alphabet lookup and is refused.
      if (ch == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      size_t d = alphabet.find(ch);
      // The test of pad refuses a digit that follows a padding sign, as in "QQ=Q".
      if (d == std::string::npos || pad) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

class exports : public ::testing::Test {
 protected:
  // Runs a command line; returns its standard output, or nullopt on failure.
  std::optional<std::string> run(const std::string &command) {
    // The two files are reused, so the output of one run is gone once the next one starts; callers
    // get it as a string.
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    if (status != 0) {
      // ADD_FAILURE records the failure but lets the test continue, so callers still have to check
      // the result before using it.
      ADD_FAILURE() << command << "\n" << read_file(err);
      return std::nullopt;
    }
    return read_file(out);
  }

  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_.file(name);
    testing::write_file(path, text);
    return path;
  }

  // py_compile only parses and compiles the script. That proves its syntax, including the quoting
  // of comments, without running it or needing the modules of the host tool.
  void expect_compiles(const std::string &python, const std::string &script) {
    EXPECT_TRUE(run("'" + python + "' -m py_compile '" + script + "'"));
  }

  // The arguments are pasted into a shell command as they are, so callers quote paths themselves.
  // The harness must print nothing but JSON, since a parse error throws and fails the test.
  std::optional<json> harness(const std::string &args) {
    auto out = run(std::string("'") + TESSARIN_PYTHON3 + "' '" + TESSARIN_EXPORT_HARNESS + "' " + args);
    if (!out) return std::nullopt;
    return json::parse(*out);
  }

  // The scripts carry the tricky comments only: the regular-only, empty and
  // missing repeatable comments are left alone.
  size_t scripted() const { return tricky_comments().size(); }

  // GoogleTest constructs the fixture anew for each test, so files and database are not shared
  // between them.
  testing::scratch_dir dir_{"exports"};
  database db_ = export_database();
};

// The table is what the command, its help and the fuzz harness read: each
// format by its exact name, listings apart from scripts.
TEST(export_format, every_format_by_its_exact_name) {
  const struct {
    const char *name;
    bool listing;
  } expected[] = {{"json", true}, {"csv", true}, {"idapython", false}, {"ghidra", false}, {"r2", false}};
  ASSERT_EQ(export_formats().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const export_format *f = find_format(expected[i].name);
    ASSERT_NE(f, nullptr);
    // Comparing addresses checks two things at once: the table has this order, and the lookup
    // returns the entry in the table and not a copy.
    EXPECT_EQ(f, &export_formats()[i]);
    EXPECT_EQ(f->listing, expected[i].listing);
  }
  // Near misses of real names: wrong case, a mere part, a trailing blank and an extra letter.
  for (const char *bad : {"", "JSON", "ida", "r2 ", "jsonx"}) EXPECT_EQ(find_format(bad), nullptr) << bad;
  // The first argument limits the list to listings. The given word stands before the last name
  // only, and commas separate the others.
  EXPECT_EQ(format_names(false, " or "), "json, csv, idapython, ghidra or r2");
  EXPECT_EQ(format_names(true, " and "), "json and csv");
}

// The synopsis in the docs names every format of the table, in its order.
TEST(export_format, the_docs_list_every_format) {
  std::string names;
  for (const export_format &f : export_formats()) names += (names.empty() ? "" : "|") + std::string(f.name);
  for (const char *doc : {"README.md", "docs/host-program.md"}) {
    SCOPED_TRACE(doc);
    // The blank after the names is part of the search, so a synopsis that goes on with another
    // format after the last one does not match.
    EXPECT_NE(testing::read_file(testing::source_dir() + "/" + doc).find("--format " + names + " "), std::string::npos);
  }
}

TEST_F(exports, json_parses_back_with_the_binarys_addresses) {
  json doc = json::parse(exported(db_, "json"));
  const json &functions = doc.at("functions");
  const auto &cases = tricky_comments();
  // Commented functions: the tricky ones, the regular-only and the empty one.
  ASSERT_EQ(functions.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json &f = functions[i];
    EXPECT_EQ(f.at("start").get<uint64_t>(), own_start(i));
    EXPECT_EQ(f.at("end").get<uint64_t>(), own_start(i) + 8);
    EXPECT_EQ(f.at("name"), std::string("f\"\n\\") + cases[i].name);
    // A missing comment is null in JSON, while an empty one is an empty string, as the last two
    // functions show below. A reader can thus tell them apart, which CSV does not allow.
    EXPECT_TRUE(f.at("comment").is_null());
    EXPECT_EQ(f.at("repeatable_comment").get<std::string>(), cases[i].received);
  }
  EXPECT_EQ(functions[cases.size()].at("comment"), "only regular");
  EXPECT_TRUE(functions[cases.size()].at("repeatable_comment").is_null());
  EXPECT_EQ(functions[cases.size() + 1].at("repeatable_comment"), "");

  // The option adds the one function without any comment, which comes last because it was added
  // last.
  json all = json::parse(exported(db_, "json", {.all_functions = true}));
  EXPECT_EQ(all.at("functions").size(), cases.size() + 3);
  EXPECT_EQ(all.at("functions").back().at("name"), "none");

  // The binary it describes, even through a hostile name.
  EXPECT_EQ(doc.at("binary"), json({{"name", "evil\nimport os; os.system('id')\n`ls`\"\"\""},
                                    {"sha256", std::string(64, 'b')}}));
  // A database with no properties and no functions still gives the complete document with empty
  // values, so readers need no special case.
  EXPECT_EQ(json::parse(exported(database{}, "json")),
            json::parse("{\"binary\": {\"name\": \"\", \"sha256\": \"\"}, \"functions\": []}"));
}

TEST_F(exports, csv_reads_back_to_the_same_fields) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    std::string path = write("comments.csv", exported(db_, "csv", {.all_functions = all}));
    // The harness returns each cell as hex digits, because the raw bytes of the "not utf-8" case
    // could not travel in JSON. The expected cells go through hex_bytes for the same reason.
    std::optional<json> rows = harness("csv '" + path + "'");
    ASSERT_TRUE(rows);
    std::vector<std::vector<std::string>> expected = {
        {"start", "end", "name", "comment", "repeatable_comment", "binary", "sha256"}};
    char buf[32];
    for (size_t i = 0; i < db_.function_count(); ++i) {
      const function_meta &m = db_.meta[i];
      // Repeats the exporter's choice of rows: a comment that is present but empty still counts,
      // so the "empty" function is listed without the option.
      if (!all && !m.comment && !m.repeatable_comment) continue;
      std::vector<std::string> row;
      std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(db_.areas[i].start_ea + bias));
      row.push_back(buf);
      std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(db_.areas[i].end_ea + bias));
      row.push_back(buf);
      row.push_back(m.name);
      row.push_back(m.comment.value_or(""));
      // CSV carries the original bytes, so the comparison uses the stored comment and not its
      // received form. None of the tricky comments begins with a character that write_csv_field
      // guards against, so no apostrophe is expected.
      row.push_back(m.repeatable_comment.value_or(""));
      row.push_back("evil\nimport os; os.system('id')\n`ls`\"\"\"");
      row.push_back(std::string(64, 'b'));
      expected.push_back(row);
    }
    ASSERT_EQ(rows->size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
      // The width is asserted first, so the loop after it cannot index past a short row.
      ASSERT_EQ((*rows)[r].size(), 7u) << r;
      for (size_t c = 0; c < 7; ++c) EXPECT_EQ((*rows)[r][c], hex_bytes(expected[r][c])) << r << "," << c;
    }
  }
}

// An apostrophe is put before a text that starts with '=', '+', '-', '@', a tab or a carriage
// return, and the field is then quoted with inner quotes doubled. Only the first character
// matters, so "a=b-c" stays as it is. An empty text is written as a pair of quotes.
TEST(csv_field, a_cell_a_spreadsheet_would_run_as_a_formula_is_made_text) {
  struct {
    std::string text, written;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+cmd|' /C calc'!A0", "\"'+1+cmd|' /C calc'!A0\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1:A9)", "\"'@SUM(A1:A9)\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"a=b-c", "a=b-c"},
      {"'quoted", "'quoted"},
      {"", "\"\""},
  };
  for (const auto &c : cases) {
    std::ostringstream out;
    write_csv_field(out, c.text);
    EXPECT_EQ(out.str(), c.written) << c.text;
  }
}

TEST_F(exports, idapython_script_sets_the_exact_text_at_rebased_addresses) {
  std::string script = write("comments_ida.py", exported(db_, "idapython"));
  // The loop variable is unsigned because a signed char from 0x80 up would be negative and pass
  // the comparison. Everything beyond ASCII must therefore be escaped in the script.
  for (unsigned char ch : read_file(script)) ASSERT_LT(ch, 0x80) << "the script is ASCII";
  expect_compiles(TESSARIN_PYTHON3, script);

  // As linked, and in a database rebased elsewhere.
  for (uint64_t base : {linked_base, uint64_t{0x7ff600000000}}) {
    SCOPED_TRACE(base);
    std::optional<json> result = harness("idapython '" + script + "' " + std::to_string(base));
    ASSERT_TRUE(result);
    const json &calls = result->at("calls");
    const auto &cases = tricky_comments();
    // Each comment takes two calls, add_func and then set_func_cmt at the same address. The final
    // 1 selects the repeatable comment.
    ASSERT_EQ(calls.size(), 2 * scripted());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      uint64_t ea = own_start(i) - linked_base + base;
      EXPECT_EQ(calls[2 * i], json({"add_func", ea}));
      EXPECT_EQ(calls[2 * i + 1], json({"set_func_cmt", ea, cases[i].received, 1}));
    }
    // The 13 is the number of tricky comments, written out because the script prints it as text.
    EXPECT_NE(result->at("printed").get<std::string>().find("set 13 repeatable function comments"),
              std::string::npos);
  }
}

TEST_F(exports, ghidra_script_sets_repeatable_comments_from_the_image_base) {
  std::string script = write("comments_ghidra.py", exported(db_, "ghidra"));
  for (unsigned char ch : read_file(script)) ASSERT_LT(ch, 0x80) << "Jython wants ASCII source";
  expect_compiles(TESSARIN_PYTHON3, script);
  // Jython runs Python 2 source, so the script has to compile under both versions. The second
  // check is made only where a Python 2 interpreter is configured.
  std::string python2 = TESSARIN_PYTHON2;
  if (!python2.empty()) expect_compiles(python2, script);

  struct {
    const char *variant;
    // The harness offers the script two forms of the Ghidra interface: in one the comment kind
    // arrives as the number 4, in the other as REPEATABLE. The variant starts with a blank because
    // it is appended directly to the base address.
    const char *kind;
  } versions[] = {{"", "4"}, {" comment-type", "REPEATABLE"}};
  for (const auto &v : versions) {
    SCOPED_TRACE(v.kind);
    uint64_t base = 0x10000000;  // wherever Ghidra put the image
    std::optional<json> result = harness("ghidra '" + script + "' " + std::to_string(base) + v.variant);
    ASSERT_TRUE(result);
    const json &calls = result->at("calls");
    const auto &cases = tricky_comments();
    ASSERT_EQ(calls.size(), scripted());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // The script adds offsets to the image base, so function 0 lands at 0x10000000 + 0x1000 =
      // 0x10001000. There is one call per comment here, not two as for IDA.
      EXPECT_EQ(calls[i], json({"setComment", own_start(i) - linked_base + base, v.kind, cases[i].received}));
    }
  }
}

TEST_F(exports, r2_commands_carry_the_text_only_in_base64) {
  std::string text = exported(db_, "r2");
  std::istringstream lines(text);
  std::string line;
  // Parsed by hand: std::regex recurses per character and overflows the
  // stack on long lines under the sanitizers.
  auto parse = [](const std::string &l, std::string &b64, std::string &hex) {
    // CC+: appended to the tool's own comment, never replacing it.
    const std::string head = "CC+ base64:", mid = " @ 0x";
    // rfind with position 0 looks only at the start of the line, so this is a prefix test.
    if (l.rfind(head, 0) != 0) return false;
    size_t at = l.find(mid, head.size());
    if (at == std::string::npos) return false;
    b64 = l.substr(head.size(), at - head.size());
    hex = l.substr(at + mid.size());
    size_t pad = b64.find('=');
    // Checks that the characters in [from, to) belong to the set. strchr would also match a zero
    // byte, but the loop below has refused lines with control characters before parse sees them.
    auto in = [](const std::string &s, size_t from, size_t to, const char *set) {
      for (size_t i = from; i < to; ++i)
        if (!std::strchr(set, s[i])) return false;
      return true;
    };
    const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t end = pad == std::string::npos ? b64.size() : pad;
    // Digits run up to the first '=', and nothing but '=' may follow. How many are allowed is left
    // to base64_decode. The address must be present and in capitals.
    return in(b64, 0, end, digits) && in(b64, end, b64.size(), "=") && !hex.empty() &&
           in(hex, 0, hex.size(), "0123456789ABCDEF");
  };
  size_t comments = 0, header = 0;
  const auto &cases = tricky_comments();
  while (std::getline(lines, line)) {
    // A raw newline from a comment would start a command of its own, and other bytes could act on
    // the terminal, so each line has to be printable ASCII.
    for (unsigned char ch : line) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << line;
    if (line.rfind("# ", 0) == 0) {
      ++header;
      // r2 runs text in backticks as a command, and the source name contains a pair of them, so
      // they must not show up in the header.
      EXPECT_EQ(line.find('`'), std::string::npos) << line;
      continue;
    }
    if (line.rfind("e asm.", 0) == 0) continue;  // the processor
    std::string b64, hex;
    ASSERT_TRUE(parse(line, b64, hex)) << line;
    ASSERT_LT(comments, cases.size());
    // Base64 carries the bytes untouched, so even the "not utf-8" case is compared with the
    // original comment and not with its received form.
    EXPECT_EQ(base64_decode(b64), cases[comments].comment) << cases[comments].name;
    // Unlike the Python scripts, these commands name the binary's own address and do not add a
    // base at run time.
    EXPECT_EQ(std::stoull(hex, nullptr, 16), own_start(comments));
    ++comments;
  }
  // The fixed number also shows that the newlines in the source name have not produced further
  // header lines.
  EXPECT_EQ(header, 4u);
  EXPECT_EQ(comments, scripted());
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);
}

// The r2 commands first set the processor the database was made for.
TEST(export_base, r2_sets_the_processor_it_was_made_for) {
  const struct {
    const char *machine, *settings;
  } cases[] = {{"x86", "e asm.arch=x86\ne asm.bits=32\n"},   {"x86-64", "e asm.arch=x86\ne asm.bits=64\n"},
               {"arm64", "e asm.arch=arm\ne asm.bits=64\n"}, {"arm", "e asm.arch=arm\ne asm.bits=32\n"},
               {"thumb", "e asm.arch=arm\ne asm.bits=16\n"}, {"", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.machine);
    database_builder b;
    b.add_segment({".text", 0x401000, std::vector<uint8_t>(16, 0xC3), true});
    // The last case leaves the property unset, and the output must then contain no asm setting at
    // all.
    if (*c.machine) b.set_property("machine", c.machine);
    std::string error;
    const std::optional<database> db = b.build(error);
    ASSERT_TRUE(db) << error;
    const std::string text = exported(*db, "r2");
    // Finds the start of the line after the one that mentions the default base. The settings must
    // begin exactly there, so that they take effect before the first comment command.
    const size_t header_end = text.find("\n", text.find("default base.")) + 1;
    EXPECT_EQ(text.substr(header_end, std::strlen(c.settings)), c.settings);
    EXPECT_EQ(text.find("e asm."), *c.settings ? header_end : std::string::npos);
  }
}

TEST(export_base, image_base_falls_back_to_the_lowest_segment) {
  database_builder b;
  b.add_segment({".text", 0x401000, std::vector<uint8_t>(16, 0xC3), true});
  b.add_function(0x401000, 0x401008, {"f", std::nullopt, "c"});
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  std::ostringstream out;
  // The Ghidra script suits this check because its entries hold the offset from the base, name and
  // comment, so the chosen base can be read from the text.
  write_export(*db, *find_format("ghidra"), out);
  // No image_base recorded: 0x401000 lies 0x1000 above the 64 KiB-aligned base.
  EXPECT_NE(out.str().find("(0x1000, b\"f\", b\"c\")"), std::string::npos) << out.str();
}

// Listings name functions as their source spells them, the symbol beside it
// in JSON; --no-demangle keeps the symbols; scripts keep them always, as the
// tools demangle for themselves.
TEST(export_names, listings_demangle_and_scripts_keep_the_symbols) {
  // One symbol for each mangling scheme: Itanium C++, Microsoft C++ and Rust v0. The function
  // named "plain" is in none of them and must pass through unchanged.
  const std::string itanium = "_ZN3foo3barEv", msvc = "?foo@@YAHH@Z", rust = "_RNvCs15kBYyAo9fc_7mycrate7example";
  database_builder b;
  b.add_segment({".text", 0x1000, std::vector<uint8_t>(0x100, 0xC3), true});
  b.add_function(0x1000, 0x1008, {itanium, std::nullopt, "one"});
  b.add_function(0x1010, 0x1018, {msvc, std::nullopt, "two"});
  b.add_function(0x1020, 0x1028, {rust, std::nullopt, "three"});
  b.add_function(0x1030, 0x1038, {"plain", std::nullopt, "four"});
  std::string error;
  std::optional<database> db = b.build(error);
  ASSERT_TRUE(db) << error;
  auto text = [&](std::string_view f, bool demangle) { return exported(*db, f, {.demangle = demangle}); };
  const json listed = json::parse(text("json", true)).at("functions");
  ASSERT_EQ(listed.size(), 4u);
  const std::pair<std::string, std::string> names[] = {
      {"foo::bar()", itanium}, {"int __cdecl foo(int)", msvc}, {"mycrate::example", rust}, {"plain", "plain"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i].second);
    EXPECT_EQ(listed[i].at("name"), names[i].first);
    // value() returns the given default when the key is absent, so this line also passes for
    // "plain". The next one settles whether the key is there, which it must be exactly when
    // demangling changed the name.
    EXPECT_EQ(listed[i].value("symbol", names[i].second), names[i].second);
    EXPECT_EQ(listed[i].contains("symbol"), names[i].first != names[i].second);
  }
  // CSV has no column for the symbol. The empty field between name and comment text is the missing
  // regular comment.
  EXPECT_NE(text("csv", true).find(",int __cdecl foo(int),,two,"), std::string::npos);
  const json raw = json::parse(text("json", false)).at("functions");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(raw[i].at("name"), names[i].second);
    EXPECT_FALSE(raw[i].contains("symbol"));
  }
  EXPECT_NE(text("csv", false).find("," + itanium + ",,one,"), std::string::npos);
  // Demangling is requested here, yet the scripts must ignore it. r2 is not in the list because
  // its comment commands hold only text and address, no name.
  for (const char *f : {"idapython", "ghidra"}) {
    const std::string script = text(f, true);
    EXPECT_NE(script.find(itanium), std::string::npos);
    EXPECT_EQ(script.find("foo::bar"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessarin::exporters
