// Go's function table: the functions of a stripped Go build are those of
// the same program with its symbols, by start and by name; and every layout
// the table has had reads, while a table too big for its bytes is refused.
#include <cstring>

#include "analysis/go_table.h"
#include "tests/analysis/analysis_support.h"

namespace tessarin::testing {
namespace {

class go_binary : public ::testing::TestWithParam<std::string> {};

// Go's symbols mark assembly functions' calling convention; the table does not.
std::string without_abi(std::string name) {
  const std::string suffix = ".abi0";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

TEST_P(go_binary, the_stripped_build_finds_every_function_by_name) {
  std::string error;
  auto full = analysis::analyze_file(sample_path(GetParam()), error);
  ASSERT_TRUE(full) << error;
  auto stripped = analysis::analyze_file(sample_path(GetParam() + ".stripped"), error);
  ASSERT_TRUE(stripped) << error;
  expect_invariants(*stripped);
  std::map<ea_t, std::string> symbols;
  for (size_t f = 0; f < full->function_count(); ++f) symbols[full->areas[f].start_ea] = full->meta[f].name;
  ASSERT_GT(symbols.size(), 500u) << "the runtime alone has hundreds of functions";
  size_t same_name = 0;
  std::map<std::string, ea_t> by_name;
  for (size_t f = 0; f < stripped->function_count(); ++f) {
    const ea_t start = stripped->areas[f].start_ea;
    const std::string &name = stripped->meta[f].name;
    by_name[name] = start;
    ASSERT_TRUE(symbols.count(start)) << name << " starts where no symbol does";
    EXPECT_NE(name.rfind("sub_", 0), 0u) << "unnamed at " << std::hex << start;
    same_name += without_abi(symbols.at(start)) == name;
  }
  EXPECT_EQ(stripped->function_count(), symbols.size());
  // Generic instances' names abbreviate array lengths in the table: a few differ.
  EXPECT_GE(same_name * 100, symbols.size() * 99);
  for (const char *own : {"main.main", "main.first", "main.second", "main.(*counter).bump"}) {
    ASSERT_TRUE(by_name.count(own)) << own;
    EXPECT_EQ(symbols.at(by_name.at(own)), own);
  }
}

INSTANTIATE_TEST_SUITE_P(builds, go_binary,
                         ::testing::Values("go_linux-amd64", "go_windows-386"), [](const auto &info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

using bytes = std::vector<uint8_t>;

void put(bytes &b, size_t at, uint64_t v, size_t width) {
  if (b.size() < at + width) b.resize(at + width, 0);
  std::memcpy(b.data() + at, &v, width);
}

struct layout {
  const char *name;
  uint32_t magic;
  bool is_64bit;
};

constexpr uint64_t text = 0x401000;

// A table listing functions at text, text + 0x40 and text + 0x100, ending at
// text + 0x180, named "main.a", "main.b", "main.c", in the given layout.
bytes table_of(const layout &l) {
  const size_t ptr = l.is_64bit ? 8 : 4;
  const bool offsets = l.magic == 0xFFFFFFF0 || l.magic == 0xFFFFFFF1;
  const bool v12 = l.magic == 0xFFFFFFFB;
  const uint64_t starts[] = {text, text + 0x40, text + 0x100, text + 0x180};
  bytes b;
  put(b, 0, l.magic, 4);
  put(b, 6, 1, 1);
  put(b, 7, ptr, 1);
  put(b, 8, 3, ptr);  // the count
  // 1.2: the list follows the count, the names its records; later: the
  // header, the names, the list, its records.
  const size_t header = v12 ? 8 + ptr : 8 + (offsets ? 8 : 7) * ptr;
  const char name_bytes[] = "main.a\0main.b\0main.c";
  const size_t entry = offsets ? 8 : 2 * ptr;
  const size_t record = offsets ? 8 : ptr + 4;
  const size_t functab = v12 ? header : (header + sizeof name_bytes + 7) / 8 * 8;
  const size_t records = functab + 4 * entry;
  const size_t names = v12 ? records + 3 * record : header;
  b.resize(std::max(b.size(), names + sizeof name_bytes));
  std::memcpy(b.data() + names, name_bytes, sizeof name_bytes);
  if (!v12) {
    const size_t at = offsets ? 3 : 2;
    if (offsets) put(b, 8 + 2 * ptr, text, ptr);
    put(b, 8 + at * ptr, names, ptr);
    put(b, 8 + (at + 4) * ptr, functab, ptr);
  }
  // 1.2 counts records and names from the table's start, later ones from
  // the function list and the name table.
  const size_t record_base = v12 ? 0 : functab;
  const size_t name_base = v12 ? names : 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t pc = offsets ? starts[i] - text : starts[i];
    put(b, functab + i * entry, pc, offsets ? 4 : ptr);
    if (i == 3) continue;
    const size_t r = records + i * record;
    put(b, functab + i * entry + (offsets ? 4 : ptr), r - record_base, offsets ? 4 : ptr);
    put(b, r, pc, offsets ? 4 : ptr);
    put(b, r + (offsets ? 4 : ptr), name_base + i * 7, 4);
  }
  return b;
}

const layout layouts[] = {
    {"go1.2 64-bit", 0xFFFFFFFB, true},  {"go1.2 32-bit", 0xFFFFFFFB, false},
    {"go1.16 64-bit", 0xFFFFFFFA, true}, {"go1.16 32-bit", 0xFFFFFFFA, false},
    {"go1.18 64-bit", 0xFFFFFFF0, true}, {"go1.18 32-bit", 0xFFFFFFF0, false},
    {"go1.20 64-bit", 0xFFFFFFF1, true}, {"go1.20 32-bit", 0xFFFFFFF1, false},
};

TEST(go_table, every_layout_gives_each_start_size_and_name) {
  for (const layout &l : layouts) {
    SCOPED_TRACE(l.name);
    const bytes b = table_of(l);
    std::vector<function_seed> seeds;
    read_go_table(byte_view{b.data(), b.size()}, 0, l.is_64bit, seeds);
    ASSERT_EQ(seeds.size(), 3u);
    const uint64_t sizes[] = {0x40, 0xC0, 0x80};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seeds[i].address, text + (i == 0 ? 0 : i == 1 ? 0x40 : 0x100));
      EXPECT_EQ(seeds[i].size, sizes[i]);
      EXPECT_EQ(seeds[i].name, std::string("main.") + static_cast<char>('a' + i));
    }
    // Found by its header among other data.
    bytes data(37 + b.size(), 0xFF);
    std::memcpy(data.data() + 37, b.data(), b.size());
    EXPECT_EQ(find_go_table(byte_view{data.data(), data.size()}, 0, l.is_64bit), std::optional<uint64_t>(37));
    EXPECT_EQ(find_go_table(byte_view{b.data(), b.size()}, 0, !l.is_64bit), std::nullopt) << "other pointer size";
  }
}

TEST(go_table, a_table_that_does_not_fit_its_bytes_is_refused_in_one_line) {
  struct damage {
    const char *name;
    std::function<void(bytes &, size_t ptr)> apply;
    const char *error;
  };
  const damage cases[] = {
      {"a count past the end", [](bytes &b, size_t ptr) { put(b, 8, 1u << 30, ptr); }, "do not fit"},
      {"cut after the header", [](bytes &b, size_t ptr) { b.resize(8 + 2 * ptr); }, "corrupted"},
      {"cut inside the names", [](bytes &b, size_t) { b.resize(b.size() - 1); }, "corrupted"},
  };
  for (const layout &l : layouts) {
    for (const damage &d : cases) {
      SCOPED_TRACE(std::string(l.name) + ": " + d.name);
      bytes b = table_of(l);
      d.apply(b, l.is_64bit ? 8 : 4);
      std::vector<function_seed> seeds;
      try {
        read_go_table(byte_view{b.data(), b.size()}, 0, l.is_64bit, seeds);
        ADD_FAILURE() << "read";
      } catch (const bad_file_error &e) {
        EXPECT_NE(std::string(e.what()).find(d.error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
      }
      EXPECT_TRUE(seeds.empty());
      EXPECT_EQ(find_go_table(byte_view{b.data(), b.size()}, 0, l.is_64bit), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
