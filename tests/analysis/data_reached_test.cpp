// Functions that only data reaches (virtual methods, callback tables, the
// runtime's constructor lists, code linked in whole and never called): a
// stripped build must find every function its symbols name, and cut none
// of them into pieces.
#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "tests/analysis/analysis_support.h"
#include "tests/support/same_database.h"

namespace tessarin::testing {
namespace {

struct data_build {
  const char *file;      // the build with its symbols; the stripped one adds ".stripped"
  const char *compiler;  // what must be installed for it: "gcc", "clang", "msvc" (clang for the MSVC targets), "fpc"
};

bool available(std::string_view compiler) {
  if (compiler == "msvc") return TESSARIN_HAVE_MSVC_TARGETS;
  if (compiler == "fpc") return TESSARIN_HAVE_FPC;
  const std::string_view list = TESSARIN_DATA_COMPILERS;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (list.substr(at, comma - at) == compiler) return true;
    at = comma + 1;
  }
  return false;
}

class data_reached : public ::testing::TestWithParam<data_build> {};

TEST_P(data_reached, the_stripped_build_finds_every_named_function_whole) {
  const data_build &b = GetParam();
  if (!available(b.compiler)) GTEST_SKIP() << b.compiler << " is not installed (scripts/setup.sh installs it)";
  std::string error;
  const auto named = analysis::analyze_file(sample_path(b.file), error);
  ASSERT_TRUE(named) << error;
  const auto stripped = analysis::analyze_file(sample_path(std::string(b.file) + ".stripped"), error);
  ASSERT_TRUE(stripped) << error;
  expect_invariants(*stripped);
  std::set<ea_t> named_starts, stripped_starts;
  for (size_t f = 0; f < named->function_count(); ++f) named_starts.insert(named->areas[f].start_ea);
  for (size_t f = 0; f < stripped->function_count(); ++f) stripped_starts.insert(stripped->areas[f].start_ea);
  size_t symbols = 0;
  for (size_t f = 0; f < named->function_count(); ++f) {
    const std::string &name = named->meta[f].name;
    if (name.rfind("sub_", 0) == 0) continue;
    ++symbols;
    const auto &a = named->areas[f];
    EXPECT_TRUE(stripped_starts.count(a.start_ea)) << name << " at " << std::hex << a.start_ea << " not found";
    // A start inside it that the named build does not have is a piece of it.
    for (auto it = stripped_starts.upper_bound(a.start_ea); it != stripped_starts.end() && *it < a.end_ea; ++it)
      EXPECT_TRUE(named_starts.count(*it)) << name << " cut at " << std::hex << *it;
  }
  EXPECT_GT(symbols, 10u) << "the build names too few functions to tell";
}

// The uncalled pass splits its gaps, candidates and entered-function scans
// into runs by the thread count and joins them in order: a stripped build
// with thousands of functions nothing calls comes out the same however many
// runs there were.
TEST_P(data_reached, the_stripped_build_is_the_same_on_any_number_of_threads) {
  const data_build &b = GetParam();
  if (!available(b.compiler)) GTEST_SKIP() << b.compiler << " is not installed (scripts/setup.sh installs it)";
  const std::string path = sample_path(std::string(b.file) + ".stripped");
  std::string error;
  analysis::analysis_options options;
  options.threads = 1;
  const auto one = analysis::analyze_file(path, error, {}, options);
  ASSERT_TRUE(one) << error;
  for (unsigned threads : {2u, 7u}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    const auto many = analysis::analyze_file(path, error, {}, options);
    ASSERT_TRUE(many) << error;
    expect_same_database(*one, *many);
  }
}

INSTANTIATE_TEST_SUITE_P(builds, data_reached,
                         ::testing::Values(data_build{"virtual_gcc_64_with_unwind", "gcc"},
                                           data_build{"virtual_gcc_64_without_unwind", "gcc"},
                                           data_build{"virtual_gcc_32_with_unwind", "gcc"},
                                           data_build{"virtual_gcc_32_without_unwind", "gcc"},
                                           data_build{"virtual_clang_64_with_unwind", "clang"},
                                           data_build{"virtual_clang_64_without_unwind", "clang"},
                                           data_build{"virtual_clang_32_with_unwind", "clang"},
                                           data_build{"virtual_clang_32_without_unwind", "clang"},
                                           data_build{"shapes_fpc", "fpc"}, data_build{"zoo_fpc", "fpc"},
                                           data_build{"gap_pie", "gcc"}, data_build{"gap_static", "gcc"}),
                         [](const ::testing::TestParamInfo<data_build> &info) { return std::string(info.param.file); });

// The switch's strings, every case's and the default's, in one function.
const char *const switch_strings[] = {
    "kind zero: nothing at all", "kind one: a single thing", "kind three: a few things", "kind four: a square",
    "kind five: a hand",         "kind six: half a dozen",   "kind seven: days of the week", "kind eight: an octet",
    "kind nine: lives of a cat", "kind ten: fingers",        "kind eleven: a team",      "kind thirteen: unlucky",
    "kind fourteen: a fortnight", "kind unknown: too many",
};

ea_t string_item_at(const database &db, const char *text) {
  const size_t n = std::strlen(text) + 1;
  for (size_t i = 0; i < db.item_count(); ++i) {
    if (!is_string_item(db.item_flags[i]) || db.item_size[i] != n) continue;
    const segment *s = db.segment_at(db.item_ea[i]);
    if (std::memcmp(s->data() + (db.item_ea[i] - s->start), text, n) == 0) return db.item_ea[i];
  }
  return 0;
}

TEST(data_reached_switch, a_switch_only_a_pointer_table_reaches_is_one_function) {
  if (!available("msvc")) GTEST_SKIP() << "clang, lld-link or llvm-dlltool is not installed (scripts/setup.sh)";
  for (const char *build : {"i686_O1", "i686_O2", "x86_64_O2"}) {
    SCOPED_TRACE(build);
    std::string error;
    const std::string file = std::string("table_switch_") + build + ".exe";
    const auto named = analysis::analyze_file(sample_path(file), error);
    ASSERT_TRUE(named) << error;
    const auto stripped = analysis::analyze_file(sample_path(file + ".stripped"), error);
    ASSERT_TRUE(stripped) << error;
    ea_t describe = 0;
    for (size_t f = 0; f < named->function_count(); ++f)
      if (named->meta[f].name == "describe" || named->meta[f].name == "_describe") describe = named->areas[f].start_ea;
    ASSERT_NE(describe, 0u);
    for (const char *text : switch_strings) {
      SCOPED_TRACE(text);
      const ea_t at = string_item_at(*stripped, text);
      ASSERT_NE(at, 0u) << "no string item";
      for (size_t x = 0; x < stripped->xref_count(); ++x) {
        if (stripped->xref_to[x] != at) continue;
        const ea_t from = stripped->xref_from[x];
        long holder = -1;
        for (size_t f = 0; f < stripped->function_count(); ++f)
          if (stripped->areas[f].start_ea <= from && from < stripped->areas[f].end_ea) holder = static_cast<long>(f);
        ASSERT_GE(holder, 0) << "referenced from outside every function";
        EXPECT_EQ(stripped->areas[static_cast<size_t>(holder)].start_ea, describe);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
