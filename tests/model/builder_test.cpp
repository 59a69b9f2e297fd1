#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/database.h"

namespace {

using tessarin::database_builder;
using tessarin::flag_code;
using tessarin::flag_string;

struct item {
  ea_t ea;
  uint32_t size;
  flags_t flags;
};

std::string build_error(const std::vector<item> &items) {
  database_builder b;
  for (const item &i : items) b.add_item(i.ea, i.size, i.flags);
  std::string error;
  return b.build(error) ? "built" : error;
}

// Items added in order are checked as they come, those out of order once
// sorted: either way the first fault in address order is the one named.
TEST(database_builder, names_the_first_faulty_item_whatever_the_order_of_adding) {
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
    EXPECT_EQ(build_error(reversed), c.expected);
  }
}

}  // namespace
