// A function's whole strings: the ones the plug-in would pick, uncut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/function_strings.h"
#include "tests/support/test_db.h"

namespace tessarin::testing {
namespace {

using strings = std::vector<std::string>;

TEST(function_strings, are_what_the_first_data_reference_of_each_head_names_whole_and_once) {
  const std::string long_text(100, 'L');
  const std::string huge(function_string_limit + 500, 'H');
  test_db t;
  t.string(0x2000, long_text)
      .wide_string(0x2100, u"Wide \u2713 text")
      .item(0x2200, 4, flag_data)
      .string(0x2300, "behind a data item")
      .string(0x2400, "only by code")
      .string(0x2500, "outer text")  // 0x2506 is its tail "text", an item of its own
      .string_item(0x2506, 5)
      .string(0x3000, huge)
      .string(0x5000, "\xC3\xA9t\xC3\xA9 d\xE2\x80\x99\xC3\xA9t\xC3\xA9")
      // A three-byte character across the limit: cut before it, not inside.
      .string(0x6000, std::string(function_string_limit - 1, 'a') + "\xE2\x9C\x93 after")
      .wide32_string(0x7100, U"Wide32 \U0001F600 text");
  // f 0x1000: a long string, again, the wide one, a head whose first data
  // reference is no string (its second is not looked at), a code reference.
  t.function(0x1000, 6)
      .data_ref(0x1000, 0x2000)
      .data_ref(0x1004, 0x2000)
      .data_ref(0x1008, 0x2100)
      .data_ref(0x100C, 0x2200)
      .data_ref(0x100C, 0x2300)
      .code_ref(0x1010, 0x2400)
      .data_ref(0x1010, 0x2506);
  t.function(0x1100, 2);                                // nothing referenced
  t.function(0x1200, 2).data_ref(0x1200, 0x3000);       // longer than a string is kept
  t.function(0x1300, 2).data_ref(0x1300, 0x5000);       // UTF-8 as it is
  t.function(0x1400, 2).data_ref(0x1400, 0x1F000);      // into nothing
  t.function(0x1500, 2).data_ref(0x1500, 0x6000);
  t.function(0x1600, 2).data_ref(0x1600, 0x7100);
  const database db = t.build();

  const std::vector<strings> expected = {
      {long_text, "Wide \xE2\x9C\x93 text", "text"},
      {},
      {std::string(function_string_limit, 'H')},
      {"\xC3\xA9t\xC3\xA9 d\xE2\x80\x99\xC3\xA9t\xC3\xA9"},
      {},
      {std::string(function_string_limit - 1, 'a')},
      {"Wide32 \xF0\x9F\x98\x80 text"},
  };
  ASSERT_EQ(db.function_count(), expected.size());
  std::vector<strings> walked;
  for_each_function_strings(db, [&](size_t i, strings &s) {
    EXPECT_EQ(i, walked.size());
    walked.push_back(s);
  });
  EXPECT_EQ(walked, expected);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(function_strings(db, i), expected[i]) << i;
  EXPECT_TRUE(function_strings(db, expected.size()).empty());
}

}  // namespace
}  // namespace tessarin::testing
