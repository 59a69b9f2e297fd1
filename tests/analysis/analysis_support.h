// What the analysis tests share: the samples, the plug-in run, the invariants.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "analysis/analyze.h"
#include "kernel/kernel.h"
#include "plugin/run_driver.h"

namespace tessarin::testing {

// The analysis tests call the library under test by its plain names.
using namespace tessarin::analysis;

inline std::string sample_path(const std::string &name) { return std::string(TESSARIN_SAMPLE_DIR) + "/" + name; }

// Answers the plug-in's dialog yes and keeps its warnings.
class yes_sink : public kernel::unattended_ui {
 public:
  void warning(const std::string &text) override { warnings += text; }
  std::string warnings;
};

inline void run_plugin(database &db) {
  yes_sink sink;
  {
    kernel::session session(db, &sink);
    process_all_functions();
  }
  EXPECT_EQ(sink.warnings, "");
}

// Index of the item starting at ea, or -1.
inline long item_at(const database &db, ea_t ea) {
  auto it = std::lower_bound(db.item_ea.begin(), db.item_ea.end(), ea);
  return it != db.item_ea.end() && *it == ea ? static_cast<long>(it - db.item_ea.begin()) : -1;
}

// What holds for any database the analysis builds, whatever the input.
inline void expect_invariants(const database &db) {
  for (size_t i = 0; i < db.xref_count(); ++i) {
    ASSERT_NE(db.segment_at(db.xref_to[i]), nullptr) << "xref target " << std::hex << db.xref_to[i] << " unmapped";
    long head = item_at(db, db.xref_from[i]);
    ASSERT_GE(head, 0) << "xref source " << std::hex << db.xref_from[i] << " is no head";
    ASSERT_EQ(db.item_flags[static_cast<size_t>(head)], flag_code);
  }
  for (size_t i = 0; i < db.item_count(); ++i) {
    const segment *s = db.segment_at(db.item_ea[i]);
    ASSERT_NE(s, nullptr) << "item " << std::hex << db.item_ea[i] << " unmapped";
    ASSERT_LE(uint64_t{db.item_ea[i]} + db.item_size[i], s->end());
    ASSERT_EQ(s->executable, db.item_flags[i] == flag_code);
    if (is_string_item(db.item_flags[i])) {
      // Wide text ends in its zero; 8-bit text holds none before its end,
      // where a literal whose length the code gives has none at all.
      const uint8_t *p = s->data() + (db.item_ea[i] - s->start);
      if (db.item_flags[i] & flag_wide)
        ASSERT_EQ(p[db.item_size[i] - 1], 0) << "string at " << std::hex << db.item_ea[i] << " unterminated";
      else
        ASSERT_EQ(std::memchr(p, 0, db.item_size[i] - 1), nullptr) << "string at " << std::hex << db.item_ea[i]
                                                                   << " holds a zero";
    }
  }
  // Every head of a function lies inside it.
  for (size_t f = 0; f < db.function_count(); ++f) {
    ASSERT_LT(db.areas[f].start_ea, db.areas[f].end_ea);
    long first = item_at(db, db.areas[f].start_ea);
    ASSERT_GE(first, 0) << "function " << db.meta[f].name << " starts on no head";
  }
  EXPECT_TRUE(db.auto_analysis_done);
}

}  // namespace tessarin::testing
