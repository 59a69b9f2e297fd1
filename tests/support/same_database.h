// Field-by-field equality of two databases, for round trips and
// determinism checks: a failure names the field that differs.
#pragma once

#include <gtest/gtest.h>

#include "model/database.h"

namespace tessarin::testing {

// A segment's bytes, wherever it keeps them.
inline std::vector<uint8_t> bytes_of(const segment &s) {
  // The buffer is sized from the segment, so an empty one gives an empty vector.
  std::vector<uint8_t> out(static_cast<size_t>(s.size()));
  s.read(0, out.size(), out.data());
  return out;
}

// EXPECT lines let the comparison go on, so one run can list several differing fields. A failed
// ASSERT returns from this function only, not from the calling test, which goes on unless it
// checks for the failure itself.
inline void expect_same_database(const database &a, const database &b) {
  EXPECT_EQ(a.auto_analysis_done, b.auto_analysis_done);
  EXPECT_EQ(a.screen_ea, b.screen_ea);
  EXPECT_EQ(a.address_bias, b.address_bias);
  EXPECT_EQ(a.image_base, b.image_base);
  EXPECT_EQ(a.properties, b.properties);
  // The loop indexes both lists by a's count, so unequal counts must stop here.
  ASSERT_EQ(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < a.segments.size(); ++i) {
    EXPECT_EQ(a.segments[i].name, b.segments[i].name);
    EXPECT_EQ(a.segments[i].start, b.segments[i].start);
    EXPECT_EQ(bytes_of(a.segments[i]), bytes_of(b.segments[i])) << a.segments[i].name;
    EXPECT_EQ(a.segments[i].executable, b.segments[i].executable);
  }
  // Whole lists are compared, so the same items in another order count as different.
  EXPECT_EQ(a.item_ea, b.item_ea);
  EXPECT_EQ(a.item_size, b.item_size);
  EXPECT_EQ(a.item_flags, b.item_flags);
  ASSERT_EQ(a.function_count(), b.function_count());
  for (size_t i = 0; i < a.function_count(); ++i) {
    EXPECT_EQ(a.areas[i].start_ea, b.areas[i].start_ea);
    EXPECT_EQ(a.areas[i].end_ea, b.areas[i].end_ea);
    EXPECT_EQ(a.meta[i].name, b.meta[i].name);
    EXPECT_EQ(a.meta[i].comment, b.meta[i].comment);
    EXPECT_EQ(a.meta[i].repeatable_comment, b.meta[i].repeatable_comment);
  }
  EXPECT_EQ(a.xref_from, b.xref_from);
  EXPECT_EQ(a.xref_to, b.xref_to);
  EXPECT_EQ(a.xref_type, b.xref_type);
}

}  // namespace tessarin::testing
