// The FDEs of a hand-built .eh_frame: the objects a linker puts one after
// another, each ending in a zero length, and entries that do not fit.
#include <cstring>
#include <functional>

#include "analysis/eh_frame.h"
#include "tests/analysis/analysis_support.h"

namespace tessarin::testing {
namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t frame_address = 0x10000;

void put32(bytes &b, uint32_t v) {
  const size_t at = b.size();
  b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}

// A CIE whose FDEs hold pc-relative 4-byte starts and 4-byte sizes.
void add_cie(bytes &b) {
  put32(b, 16);
  put32(b, 0);  // a CIE
  const uint8_t body[] = {1, 'z', 'R', 0, 1, 0x7C, 8, 1, 0x1B, 0, 0, 0};
  b.insert(b.end(), body, body + sizeof body);
}

// An FDE of the CIE at cie for [start, start + size).
void add_fde(bytes &b, size_t cie, uint64_t start, uint32_t size) {
  put32(b, 16);
  put32(b, static_cast<uint32_t>(b.size() - cie));
  put32(b, static_cast<uint32_t>(start - (frame_address + b.size())));
  put32(b, size);
  put32(b, 0);  // no augmentation data, no instructions
}

std::vector<std::pair<uint64_t, uint64_t>> starts_and_sizes(const bytes &b) {
  std::vector<function_seed> seeds;
  read_eh_frame(byte_view{b.data(), b.size()}, frame_address, false, seeds);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const function_seed &s : seeds) {
    EXPECT_EQ(s.rank, rank_unwind);
    out.emplace_back(s.address, s.size);
  }
  return out;
}

using found = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(eh_frame, every_object_s_entries_count_and_what_does_not_fit_is_passed_over) {
  struct frame_case {
    const char *name;
    std::function<void(bytes &)> build;
    found expected;
  };
  const frame_case cases[] = {
      {"one object, terminated",
       [](bytes &b) {
         add_cie(b);
         add_fde(b, 0, 0x401000, 0x20);
         add_fde(b, 0, 0x401020, 0x8);
         put32(b, 0);
       },
       {{0x401000, 0x20}, {0x401020, 0x8}}},
      {"a second object after the first one's zero length",
       [](bytes &b) {
         add_cie(b);
         add_fde(b, 0, 0x401000, 0x20);
         put32(b, 0);
         const size_t cie = b.size();
         add_cie(b);
         add_fde(b, cie, 0x401040, 0x5);
         put32(b, 0);
       },
       {{0x401000, 0x20}, {0x401040, 0x5}}},
      {"zero fill after the last entry",
       [](bytes &b) {
         add_cie(b);
         add_fde(b, 0, 0x401000, 0x20);
         b.resize(b.size() + 0x1FF, 0);
       },
       {{0x401000, 0x20}}},
      {"a length past the section's end",
       [](bytes &b) {
         add_cie(b);
         add_fde(b, 0, 0x401000, 0x20);
         put32(b, 0x1000);
         put32(b, 4);
       },
       {{0x401000, 0x20}}},
  };
  for (const frame_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes b;
    c.build(b);
    EXPECT_EQ(starts_and_sizes(b), c.expected);
  }
}

}  // namespace
}  // namespace tessarin::testing
