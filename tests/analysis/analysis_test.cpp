// Every sample build, analysed and run through the real plug-in: each sample
// function gets exactly the comment its source line promises.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "common/file_digest.h"
#include "common/text.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"
#include "tests/support/same_database.h"
#include "tests/support/scratch_dir.h"

namespace tessarin::testing {
namespace {

// Function name -> the comment the source promises (nullopt: none).
std::map<std::string, std::optional<std::string>> expectations(const char *source = TESSARIN_SAMPLE_SOURCE) {
  // Walks the source line by line: an expect line is held in pending until the next line that
  // looks like a definition takes it. A line without a parenthesis, or one that starts a comment,
  // is passed over without losing what is held, and a definition with nothing held is ignored.
  std::istringstream in(read_file(source));
  std::map<std::string, std::optional<std::string>> out;
  std::string line;
  // Two levels: the outer says whether an expect line awaits its definition, the inner whether it
  // promises a comment. The text none gives a held but empty inner value, so the function still
  // enters the map and must end up without a comment.
  std::optional<std::optional<std::string>> pending;
  const std::string open = "/* expect: ", close = " */";
  while (std::getline(in, line)) {
    if (line.rfind(open, 0) == 0 && line.size() >= open.size() + close.size() &&
        line.compare(line.size() - close.size(), close.size(), close) == 0) {
      std::string text = line.substr(open.size(), line.size() - open.size() - close.size());
      pending = text == "none" ? std::nullopt : std::optional<std::string>(text);
      continue;
    }
    // The definition that follows: the name is the word before the first '('.
    size_t paren = line.find('(');
    if (!pending || paren == std::string::npos || line.rfind("/*", 0) == 0) continue;
    // For "int main(void)" the parenthesis is at 8 and the last blank before it at 3, so the four
    // characters from 4 are taken: main. Searching for '*' too keeps the star of a pointer return
    // type out of the name.
    size_t begin = line.find_last_of(" *", paren - 1);
    out[line.substr(begin + 1, paren - begin - 1)] = *pending;
    pending.reset();
  }
  return out;
}

// One sample build and what its analysis must report: format and machine are compared with the
// properties source_format and machine. The stripped run appends ".stripped" to file.
struct variant {
  const char *file;
  const char *format;
  const char *machine;
  uint64_t image_base;  // the toolchain's default: where the image is linked
};

void PrintTo(const variant &v, std::ostream *os) { *os << v.file; }

// Each entry is run as built and stripped, so these 18 make 36 tests.
const variant variants[] = {
    {"elf64_O0_nopie", "ELF64", "x86-64", 0x400000}, {"elf64_O2_nopie", "ELF64", "x86-64", 0x400000},
    {"elf64_O0_pie", "ELF64", "x86-64", 0x0},        {"elf64_O2_pie", "ELF64", "x86-64", 0x0},
    {"pe32_O0.exe", "PE32", "x86", 0x400000},        {"pe32_O2.exe", "PE32", "x86", 0x400000},
    {"pe64_O0.exe", "PE32+", "x86-64", 0x140000000}, {"pe64_O2.exe", "PE32+", "x86-64", 0x140000000},
    {"arm64_O0_pie", "ELF64", "arm64", 0x0},         {"arm64_O2_pie", "ELF64", "arm64", 0x0},
    {"arm64_O2_nopie", "ELF64", "arm64", 0x200000}, {"arm64_pe64.exe", "PE32+", "arm64", 0x140000000},
    {"arm_O2_pie", "ELF32", "arm", 0x0},              {"arm_O0_nopie", "ELF32", "arm", 0x10000},
    {"thumb_O2_pie", "ELF32", "arm", 0x0},            {"thumb_O2_nopie", "ELF32", "arm", 0x10000},
    {"thumb_O2.so", "ELF32", "arm", 0x0},             {"arm_pe32.exe", "PE32", "thumb", 0x400000},
};

std::string hex(uint64_t v) {
  // Upper case, no 0x and no padding, as the sub_ names are compared with it; 64 bits take at most
  // 16 digits, so the buffer has room.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Where each function of the unstripped twin starts, by name.
std::map<std::string, ea_t> starts_by_name(const database &db) {
  std::map<std::string, ea_t> out;
  for (size_t i = 0; i < db.function_count(); ++i) out[db.meta[i].name] = db.areas[i].start_ea;
  return out;
}

// The plug-in's reading of the string an xref points at: printable ASCII,
// at most 63 bytes (a UTF-16 string's as UTF-8), blanks trimmed.
std::string referenced_text(const database &db, ea_t target) {
  long i = item_at(db, target);
  if (i < 0 || !is_string_item(db.item_flags[static_cast<size_t>(i)])) return {};
  const segment *s = db.segment_at(target);
  const uint8_t *bytes = s->data() + (target - s->start);
  const size_t size = db.item_size[static_cast<size_t>(i)];
  std::string text;
  if (db.item_flags[static_cast<size_t>(i)] & flag_utf16) {
    char buf[63];
    text.assign(buf, utf16le_to_utf8(bytes, size, buf, sizeof buf));
  } else {
    text.assign(reinterpret_cast<const char *>(bytes), std::min<size_t>(size - 1, 63));
  }
  // Replaced before the trimming, so control characters at either end go too: a tab, Hi and a
  // newline end up as Hi. Each byte of a character outside ASCII turns into a blank of its own.
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Each quoted entry of a comment names a string some head of the function references.
void expect_comment_backed_by_references(const database &db, size_t f) {
  const std::string &comment = *db.meta[f].repeatable_comment;
  ASSERT_GE(comment.size(), 2u);
  std::vector<std::string> referenced;
  // Relies on xref_from being sorted: the binary search lands on the first reference at or after
  // the function's start, and the loop stops at the first one at or past its end.
  size_t x = static_cast<size_t>(std::lower_bound(db.xref_from.begin(), db.xref_from.end(), db.areas[f].start_ea) -
                                 db.xref_from.begin());
  // Only the first reference of each head counts: those with the same source are adjacent, and one
  // whose predecessor has the same xref_from is passed over.
  for (; x < db.xref_count() && db.xref_from[x] < db.areas[f].end_ea; ++x)
    if (x == 0 || db.xref_from[x - 1] != db.xref_from[x]) referenced.push_back(referenced_text(db, db.xref_to[x]));
  // Take out every whole quoted string the function references; what is
  // left may only be separators and one entry cut short at the end.
  std::sort(referenced.begin(), referenced.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  std::string rest = comment.substr(1, comment.size() - 2);
  // Longest first matters because a string may itself hold quotes: with the texts say "no" now and
  // no, taking "no" out first would cut a hole in the longer entry.
  for (const std::string &r : referenced) {
    if (r.empty()) continue;
    // Ends because each erase removes at least two quotes and one character; an empty text is
    // skipped above, as it would match a bare pair of quotes.
    for (size_t at; (at = rest.find('"' + r + '"')) != std::string::npos;) rest.erase(at, r.size() + 2);
  }
  // With the strings Hello and Help, a rest of "Hello", "Hel is down to , "Hel by now: the quote
  // is at 2, only separators precede it, and the cut Hel must begin one of the referenced texts.
  // Without a quote, substr takes all of rest, which must then be separators only.
  const size_t quote = rest.find('"');
  ASSERT_EQ(rest.substr(0, quote).find_first_not_of(", "), std::string::npos)
      << db.meta[f].name << ": left over: " << rest;
  if (quote == std::string::npos) return;
  const std::string cut = rest.substr(quote + 1);
  bool found = std::any_of(referenced.begin(), referenced.end(),
                           [&](const std::string &r) { return r.compare(0, cut.size(), cut) == 0; });
  EXPECT_TRUE(found) << db.meta[f].name << ": \"" << cut << "\" is referenced by none of its heads";
}

class sample_test : public ::testing::TestWithParam<std::tuple<variant, bool>> {};

TEST_P(sample_test, every_function_gets_its_comment) {
  const auto [v, stripped] = GetParam();
  const std::string path = sample_path(std::string(v.file) + (stripped ? ".stripped" : ""));
  std::string error;
  auto db = analyze_file(path, error);
  ASSERT_TRUE(db) << error;

  EXPECT_EQ(db->properties["source_format"], v.format);
  EXPECT_EQ(db->properties["machine"], v.machine);
  EXPECT_EQ(db->properties["source_name"], path.substr(path.rfind('/') + 1));
  std::string hash_error;
  // A failed hash gives "?", which equals no digest, so the check fails rather than passes.
  EXPECT_EQ(db->properties["source_sha256"], sha256_file(path, hash_error).value_or("?"));
  const bool pe64 = std::string(v.format) == "PE32+";
  EXPECT_EQ(db->image_base, std::optional<uint64_t>(v.image_base));
  // address_bias is what is added to a stored address to get the full one. For PE32+ a start at
  // 0x1000 stands for 0x140001000 and gives the name sub_140001000; the other formats have bias 0,
  // even with an image base of 0x400000.
  EXPECT_EQ(db->address_bias, pe64 ? 0x140000000u : 0u);
  expect_invariants(*db);
  for (size_t i = 0; i < db->function_count(); ++i)
    if (db->meta[i].name.rfind("sub_", 0) == 0) {
      EXPECT_EQ(db->meta[i].name, "sub_" + hex(db->areas[i].start_ea + db->address_bias));
    }

  std::map<std::string, ea_t> starts;
  // Stripped builds have lost the names, so the addresses come from the unstripped build; this
  // works because stripping leaves the code where it was.
  if (stripped) {
    auto twin = analyze_file(sample_path(v.file), error);
    ASSERT_TRUE(twin) << error;
    starts = starts_by_name(*twin);
  } else {
    starts = starts_by_name(*db);
  }

  run_plugin(*db);
  // 32-bit Windows C names carry a leading underscore.
  const std::string prefix = std::string(v.format) == "PE32" && std::string(v.machine) == "x86" ? "_" : "";
  const auto expected = expectations();
  // Without a fixed count, expect lines that no longer parse would give an empty map and a loop
  // below that checks nothing. Adding a function with an expect line to the sample means raising
  // 13.
  ASSERT_EQ(expected.size(), 13u) << "the sample's expect lines did not parse";
  for (const auto &[name, comment] : expected) {
    SCOPED_TRACE(name);
    auto s = starts.find(prefix + name);
    ASSERT_NE(s, starts.end()) << "no function named " << prefix + name;
    long f = db->function_index_at(s->second);
    ASSERT_GE(f, 0) << "no function at " << std::hex << s->second;
    // Compared as optionals, so a function promised none must have no comment at all; an empty one
    // would fail.
    EXPECT_EQ(db->meta[static_cast<size_t>(f)].repeatable_comment, comment);
  }
  // Also covers functions the source promises nothing for: whatever comment they got must quote
  // strings they reference.
  for (size_t f = 0; f < db->function_count(); ++f)
    if (db->meta[f].repeatable_comment) expect_comment_backed_by_references(*db, f);
}

INSTANTIATE_TEST_SUITE_P(builds, sample_test, ::testing::Combine(::testing::ValuesIn(variants), ::testing::Bool()),
                         [](const auto &info) {
                           // googletest wants unique names of letters, digits and underscores, so
                           // dots are replaced and the suffix keeps the two runs of a build apart:
                           // pe32_O0.exe stripped becomes pe32_O0_exe_stripped.
                           std::string n = std::get<0>(info.param).file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n + (std::get<1>(info.param) ? "_stripped" : "");
                         });

// Names by start address, the function each name's comment lands on.
void expect_comments(database &db, const char *source, const std::string &prefix) {
  // Needs a database that has its names, as the starts come from that same one. A failed ASSERT
  // leaves this function only, not the calling test.
  const auto expected = expectations(source);
  ASSERT_GE(expected.size(), 8u) << "the sample's expect lines did not parse";
  const std::map<std::string, ea_t> starts = starts_by_name(db);
  run_plugin(db);
  for (const auto &[name, comment] : expected) {
    SCOPED_TRACE(name);
    auto s = starts.find(prefix + name);
    ASSERT_NE(s, starts.end()) << "no function named " << prefix + name;
    EXPECT_EQ(db.meta[static_cast<size_t>(db.function_index_at(s->second))].repeatable_comment, comment);
  }
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.meta[f].repeatable_comment) expect_comment_backed_by_references(db, f);
}

// A build of one of the other sample sources. The prefix is stated per entry, not worked out from
// format and machine as in sample_test.
struct text_variant {
  const char *file;
  const char *source;
  const char *prefix;  // of C names
};

void PrintTo(const text_variant &v, std::ostream *os) { *os << v.file; }

const text_variant text_variants[] = {
    {"wide_pe32.exe", TESSARIN_WIDE_SOURCE, "_"}, {"wide_pe64.exe", TESSARIN_WIDE_SOURCE, ""},
    {"x86_pe32.exe", TESSARIN_X86_SOURCE, "_"},   {"x86_elf32.so", TESSARIN_X86_SOURCE, ""},
    {"x86_elf32_pie", TESSARIN_X86_SOURCE, ""},   {"x86_elf32_pic_nopie", TESSARIN_X86_SOURCE, ""},
    {"letters_pe32.exe", TESSARIN_LETTERS_SOURCE, "_"}, {"letters_pe32_fixed.exe", TESSARIN_LETTERS_SOURCE, "_"},
    {"letters_low_pe32.exe", TESSARIN_LETTERS_SOURCE, "_"}, {"letters_low_pe32_fixed.exe", TESSARIN_LETTERS_SOURCE, "_"},
    {"letters_elf32", TESSARIN_LETTERS_SOURCE, ""},
};

class text_sample_test : public ::testing::TestWithParam<text_variant> {};

TEST_P(text_sample_test, every_function_gets_its_comment) {
  const text_variant v = GetParam();
  std::string error;
  auto db = analyze_file(sample_path(v.file), error);
  ASSERT_TRUE(db) << error;
  expect_invariants(*db);
  expect_comments(*db, v.source, v.prefix);
}

INSTANTIATE_TEST_SUITE_P(builds, text_sample_test, ::testing::ValuesIn(text_variants), [](const auto &info) {
  std::string n = info.param.file;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
});

// The data a function's heads refer to, and whether any of it is a string item.
struct referenced_data {
  size_t references = 0;
  bool any_string = false;
};

referenced_data data_referenced_by(const database &db, const std::string &function) {
  referenced_data out;
  for (size_t f = 0; f < db.function_count(); ++f) {
    if (db.meta[f].name != function) continue;
    for (size_t x = 0; x < db.xref_count(); ++x) {
      if (db.xref_from[x] < db.areas[f].start_ea || db.xref_from[x] >= db.areas[f].end_ea) continue;
      const segment *s = db.segment_at(db.xref_to[x]);
      // A target in an executable segment is taken for code, and one outside the segments has
      // nothing to look at; neither counts as data.
      if (!s || s->executable) continue;
      ++out.references;
      long i = item_at(db, db.xref_to[x]);
      out.any_string |= i >= 0 && is_string_item(db.item_flags[static_cast<size_t>(i)]);
    }
  }
  return out;
}

// Data that is no text stays data, though its functions refer to it: a
// byte or word table read through a register plus its address, pointers,
// a structure of pointers and numbers, floating-point constants, a variable
// stored to as a number and read a byte at a time, the import table a call
// goes through.
TEST(analyze_file, data_that_is_no_text_is_no_string) {
  const struct {
    const char *file;
    std::vector<const char *> functions;
  } cases[] = {
      {"x86_pe32.exe", {"byte_at", "code_at", "name_at", "coded_name", "weight", "reset_state", "state_first"}},
      {"x86_elf32.so", {"byte_at", "code_at", "name_at", "coded_name", "weight", "reset_state", "state_first"}},
      {"x86_elf32_pie", {"byte_at", "code_at", "name_at", "coded_name", "weight", "reset_state", "state_first"}},
      {"x86_elf32_pic_nopie", {"byte_at", "code_at", "name_at", "coded_name", "weight", "reset_state", "state_first"}},
      {"wide_pe32.exe", {"nap"}},
      {"wide_pe64.exe", {"nap"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    auto db = analyze_file(sample_path(c.file), error);
    ASSERT_TRUE(db) << error;
    const std::string prefix = std::string(c.file).find("_pe32") != std::string::npos ? "_" : "";
    for (const char *function : c.functions) {
      SCOPED_TRACE(function);
      const referenced_data data = data_referenced_by(*db, prefix + function);
      // Guards the next check: a misspelt or missing function gives no references and any_string
      // false, which would pass on its own.
      EXPECT_GE(data.references, 1u);
      EXPECT_FALSE(data.any_string);
    }
  }
}

// The 8-bit view: UTF-16 text is no string, UTF-8 still is, and the
// database says which view it is.
TEST(analyze_file, without_utf16_strings_only_8_bit_text_is_found) {
  for (const char *file : {"wide_pe32.exe", "wide_pe64.exe"}) {
    SCOPED_TRACE(file);
    std::string error;
    analysis_options options;
    options.utf16_strings = false;
    auto db = analyze_file(sample_path(file), error, {}, options);
    ASSERT_TRUE(db) << error;
    EXPECT_FALSE(finds_utf16_strings(*db));
    for (flags_t f : db->item_flags) EXPECT_NE(f, flag_utf16_string);
    const std::string prefix = std::string(file) == "wide_pe32.exe" ? "_" : "";
    run_plugin(*db);
    for (size_t f = 0; f < db->function_count(); ++f) {
      // The run of blanks inside the text must survive, as only its ends are trimmed.
      if (db->meta[f].name == prefix + "utf8_message") {
        EXPECT_EQ(db->meta[f].repeatable_comment, "<\"No bookmark found for URI    %s\">");
      } else if (db->meta[f].name == prefix + "message_box" || db->meta[f].name == prefix + "two_wide") {
        EXPECT_EQ(db->meta[f].repeatable_comment, std::nullopt) << db->meta[f].name;
      }
    }
    // The default options look for UTF-16 text, so the same file must now report the other view.
    auto both = analyze_file(sample_path(file), error);
    ASSERT_TRUE(both) << error;
    EXPECT_TRUE(finds_utf16_strings(*both));
  }
}

TEST(analyze_file, same_database_whatever_the_thread_count) {
  for (const char *file : {"elf64_O2_pie.stripped", "pe32_O2.exe.stripped", "pe64_O2.exe"}) {
    SCOPED_TRACE(file);
    std::string error;
    analysis_options threads;
    // One thread against seven: how the work is divided must not show in the result.
    threads.threads = 1;
    auto one = analyze_file(sample_path(file), error, {}, threads);
    ASSERT_TRUE(one) << error;
    threads.threads = 7;
    auto many = analyze_file(sample_path(file), error, {}, threads);
    ASSERT_TRUE(many) << error;
    expect_same_database(*one, *many);
  }
}

// The file's segments refer to its mapping, the memory's own a copy; a copy of
// the database keeps the mapping alive after the original is gone.
TEST(analyze_file, same_database_from_the_bytes_in_memory) {
  for (const char *file : {"elf64_O0_pie", "pe32_O2.exe", "pe64_O0.exe.stripped"}) {
    SCOPED_TRACE(file);
    std::string error;
    auto from_file = analyze_file(sample_path(file), error);
    ASSERT_TRUE(from_file) << error;
    // Copied before reset drops the original, so the comparison at the end reads the segment bytes
    // through the copy alone.
    const database copied = *from_file;
    from_file.reset();
    const std::string content = tessarin::testing::read_file(sample_path(file));
    // Given the bare file name, which is what analyze_file records as source_name for the same
    // sample.
    auto in_memory = analyze_bytes({reinterpret_cast<const uint8_t *>(content.data()), content.size()}, file, error);
    ASSERT_TRUE(in_memory) << error;
    tessarin::testing::expect_same_database(copied, *in_memory);
  }
}

TEST(analyze_file, progress_rises_to_the_total) {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  std::string error;
  auto db = analyze_file(sample_path("pe64_O0.exe"), error, [&](uint64_t done, uint64_t total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(db) << error;
  ASSERT_FALSE(calls.empty());
  // The last call must report done equal to total, and the total above 0 keeps 0 of 0 from
  // passing.
  EXPECT_EQ(calls.back().first, calls.back().second);
  EXPECT_GT(calls.back().second, 0u);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls[i].second, calls[0].second);
  }
}

// The one deliberate shared tail: where the linker merged "tail world" into
// the longer string, both are string items and both read whole.
TEST(analyze_file, a_merged_string_tail_is_a_string_of_its_own) {
  std::string error;
  auto db = analyze_file(sample_path("elf64_O2_pie"), error);
  ASSERT_TRUE(db) << error;
  const std::string whole = "Hello, shared tail world";
  bool shared = false;
  for (size_t i = 0; i + 1 < db->item_count(); ++i) {
    if (!is_string_item(db->item_flags[i]) || db->item_size[i] != whole.size() + 1) continue;
    const segment *s = db->segment_at(db->item_ea[i]);
    if (std::memcmp(s->data() + (db->item_ea[i] - s->start), whole.c_str(), whole.size() + 1) != 0) continue;
    // The longer text has 24 characters and "tail world" 10, so the tail starts at offset 14,
    // inside the longer item. Items are sorted by address, which makes it the next one here; its
    // 10 characters and the zero give the size 11.
    if (db->item_ea[i + 1] == db->item_ea[i] + whole.size() - 10) {
      shared = true;
      EXPECT_TRUE(is_string_item(db->item_flags[i + 1]));
      EXPECT_EQ(db->item_size[i + 1], 11u);
    }
  }
  // Merging string tails is the linker's choice, so a build without it is skipped, not failed.
  if (!shared) GTEST_SKIP() << "the linker kept the two strings apart";
}

TEST(analyze_file, a_huge_zero_filled_section_is_mapped_only_in_part) {
  std::string error;
  auto db = analyze_file(sample_path("huge_bss"), error);
  ASSERT_TRUE(db) << error;
  uint64_t mapped = 0;
  for (const segment &s : db->segments) mapped += s.size();
  // 128 MiB over all segments, twice the 64 MiB of max_zero_fill in schema.h, which leaves room
  // for the bytes the file itself holds.
  EXPECT_LT(mapped, uint64_t{128} << 20);
  // Zero fill alone reads as zeros, its first page and its last.
  const segment *bss = nullptr;
  for (const segment &s : db->segments)
    if (s.name == ".bss") bss = &s;
  ASSERT_NE(bss, nullptr);
  // Two pages at least, so that the first and the last 4096 bytes do not overlap.
  ASSERT_GE(bss->size(), 8192u);
  std::vector<uint8_t> got(4096, 0xFF);
  for (uint64_t at : {uint64_t{0}, bss->size() - got.size()}) {
    bss->read(at, got.size(), got.data());
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 4096) << "at " << at;
  }
  run_plugin(*db);
  long main_index = -1;
  for (size_t i = 0; i < db->function_count(); ++i)
    if (db->meta[i].name == "main") main_index = static_cast<long>(i);
  ASSERT_GE(main_index, 0);
  EXPECT_EQ(db->meta[static_cast<size_t>(main_index)].repeatable_comment, "<\"huge buffer program\">");
}

}  // namespace
}  // namespace tessarin::testing
