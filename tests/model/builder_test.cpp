/*
 * Feeds database_builder small lists of items and checks what comes out, either a built database
 * or the text of the first fault. One test passes each list through build_error twice, as listed
 * and in descending address order, so the builder must name the same fault by either way of
 * adding. The other fills two builders alike, gives one a run and the other the run's items
 * singly, and compares their errors and, where both build, their databases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/database.h"
#include "tests/support/same_database.h"

namespace {

using tessarin::database_builder;
using tessarin::flag_code;
using tessarin::flag_data;
using tessarin::flag_string;

struct item {
  ea_t ea;
  uint32_t size;
  flags_t flags;
};

// Gives "built" on success and the builder's message otherwise, so one expected column can hold
// either outcome.
std::string build_error(const std::vector<item> &items) {
  database_builder b;
  for (const item &i : items) b.add_item(i.ea, i.size, i.flags);
  std::string error;
  return b.build(error) ? "built" : error;
}

// Items added in order are checked as they come, those out of order once
// sorted: either way the first fault in address order is the one named.
TEST(database_builder, names_the_first_faulty_item_whatever_the_order_of_adding) {
  // A string may start inside another if both end together: 0x2000 + 8 and 0x2004 + 4 are both
  // 0x2008. With size 2 the inner one ends at 0x2006, which is an overlap.
  struct {
    const char *name;
    std::vector<item> items;
    std::string expected;
  } cases[] = {
      {"sound, with a shared string tail",
       {{0x1000, 4, flag_code}, {0x2000, 8, flag_string}, {0x2004, 4, flag_string}, {0x2008, 2, flag_code}},
       "built"},
      {"size 0", {{0x1000, 4, flag_code}, {0x1004, 0, flag_code}, {0x1008, 0, flag_code}},
       "item at 0x1004 has size 0"},
      {"past 4 GiB", {{0x1000, 4, flag_code}, {0xFFFFFFF0, 0x20, flag_code}},
       "item at 0xFFFFFFF0 runs past the 32-bit address space"},
      {"at BADADDR", {{0x1000, 4, flag_code}, {0xFFFFFFFF, 1, flag_code}},
       "item at 0xFFFFFFFF runs past the 32-bit address space"},
      {"two at one head", {{0x1000, 4, flag_code}, {0x1000, 4, flag_code}}, "two items start at 0x1000"},
      {"code overlapping", {{0x1000, 4, flag_code}, {0x1002, 4, flag_code}, {0x1003, 4, flag_code}},
       "items at 0x1000 and 0x1002 overlap"},
      {"a string inside a string, ending early", {{0x2000, 8, flag_string}, {0x2004, 2, flag_string}},
       "items at 0x2000 and 0x2004 overlap"},
      {"code in a string's tail", {{0x2000, 8, flag_string}, {0x2004, 4, flag_code}},
       "items at 0x2000 and 0x2004 overlap"},
      {"a fault after a sound run", {{0x1000, 4, flag_code}, {0x1004, 4, flag_code}, {0x1006, 2, flag_code}},
       "items at 0x1004 and 0x1006 overlap"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_error(c.items), c.expected);
    std::vector<item> reversed(c.items.rbegin(), c.items.rend());
    // The sort keeps the order of equal heads: reversed, those stay as added.
    std::stable_sort(reversed.begin(), reversed.end(), [](const item &a, const item &b) { return a.ea > b.ea; });
    // For 0x1000, 0x1002 and 0x1003 added backwards, the pair met first is 0x1002 and 0x1003, but
    // the message must still name 0x1000 and 0x1002.
    EXPECT_EQ(build_error(reversed), c.expected);
  }
}

// A run handed over at once is its items added one by one: the same
// columns, or the same first fault.
TEST(database_builder, a_run_builds_what_its_items_added_one_by_one_build) {
  std::vector<item> sixteen_flags;
  // Four bits of flags per item can name sixteen values. These use them up, so that the run of
  // flag_data in the last case brings one too many.
  for (uint32_t k = 0; k < 16; ++k) sixteen_flags.push_back({0x100 + k, 1, flag_code | k << 20});
  struct {
    const char *name;
    std::vector<item> before;
    ea_t start;
    // Each item of a run starts where the one before ends: sizes 1, 2, 3, 4, 5 from 0x1000 put
    // heads at 0x1000, 0x1001, 0x1003, 0x1006 and 0x100A.
    std::vector<uint8_t> sizes;
    flags_t flags;
  } cases[] = {
      {"alone, an odd count", {}, 0x1000, {1, 2, 3, 4, 5}, flag_code},
      {"after an item, an even count", {{0xF00, 0x100, flag_string}}, 0x1000, {4, 4, 2, 6}, flag_code},
      {"of one", {{0xF00, 4, flag_code}}, 0xF04, {7}, flag_code},
      {"with a size 0 inside", {}, 0x1000, {4, 0, 4}, flag_code},
      {"over its first item's predecessor", {{0x1000, 8, flag_code}}, 0x1004, {2, 2}, flag_code},
      {"running past 4 GiB", {}, 0xFFFFFFF0, {8, 4, 8}, flag_code},
      {"after items out of order", {{0x3000, 4, flag_code}, {0x2000, 4, flag_code}}, 0x2004, {4, 4}, flag_code},
      {"of flags a full table cannot name", sixteen_flags, 0x200, {1, 1, 1}, flag_data},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    database_builder one_by_one, at_once;
    for (const item &i : c.before) {
      one_by_one.add_item(i.ea, i.size, i.flags);
      at_once.add_item(i.ea, i.size, i.flags);
    }
    // Kept in 64 bits so that it does not wrap: sizes 8, 4, 8 from 0xFFFFFFF0 put the last head at
    // 0xFFFFFFFC and its end at 0x100000004.
    uint64_t end = c.start;
    for (uint8_t size : c.sizes) {
      one_by_one.add_item(static_cast<ea_t>(end), size, c.flags);
      end += size;
    }
    at_once.add_run(c.start, c.sizes.data(), c.sizes.size(), c.flags);
    std::string expected, error;
    auto a = one_by_one.build(expected), b = at_once.build(error);
    // Both must agree here, because below only a is tested before both are dereferenced.
    ASSERT_EQ(a.has_value(), b.has_value());
    EXPECT_EQ(error, expected);
    if (a) tessarin::testing::expect_same_database(*b, *a);
  }
}

}  // namespace
