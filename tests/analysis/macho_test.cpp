// Mach-O programs, a dylib, an object file and a universal file: each
// function of the source found, named by its symbol, its strings commented;
// the stub named after its import.
#include <vector>

#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

std::string comment_named(const database &db, const std::string &name, bool &found) {
  for (const function_meta &m : db.meta)
    if (m.name == name) {
      found = true;
      return m.repeatable_comment ? *m.repeatable_comment : std::string();
    }
  found = false;
  return {};
}

TEST(macho, functions_strings_and_stubs_match_the_source) {
  struct sample {
    const char *file;
    bool linked;  // an object file calls, and names its CFString's text, through relocations
  } samples[] = {{"macho_program", true}, {"macho_library.dylib", true}, {"macho_universal", true},
                 {"macho_object.o", false}};
  for (const sample &s : samples) {
    SCOPED_TRACE(s.file);
    std::string error;
    auto db = analyze_file(sample_path(s.file), error);
    ASSERT_TRUE(db) << error;
    expect_invariants(*db);
    run_plugin(*db);
    bool found;
    const std::string helper = comment_named(*db, "_helper", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(helper, "<\"helper: called with a number\">");
    const std::string start = comment_named(*db, "_start", found);
    EXPECT_TRUE(found);
    EXPECT_NE(start.find("start: the program begins"), std::string::npos) << start;
    const std::string greeting = comment_named(*db, "_greeting", found);
    EXPECT_TRUE(found);
    if (s.linked) {
      EXPECT_EQ(greeting, "<\"greeting: a constant string\">");
    }
    comment_named(*db, "_puts", found);
    EXPECT_EQ(found, s.linked);
    EXPECT_EQ(db->properties["source_format"], "Mach-O64");
  }
}

TEST(macho, bad_ones_give_one_line) {
  const std::vector<uint8_t> good = read_bytes(sample_path("macho_program"));
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  // The first load command follows the 32-byte header.
  const uint32_t first_size = [&] {
    uint32_t v;
    std::memcpy(&v, good.data() + 32 + 4, 4);
    return v;
  }();
  struct bad {
    const char *name;
    std::vector<uint8_t> file;
    const char *error;
  } cases[] = {
      {"commands past the file", with(20, 0x7FFFFFF0), "lies outside the file"},
      {"a command past the others", with(32 + 4, 0x7FFFFFF8), "runs past the others' end"},
      {"a command of no size", with(32 + 4, 0), "runs past the others' end"},
      {"a segment past the file", with(32 + first_size + 48, 0x7FFFFFF0), "outside the file"},
      {"arm64 only", read_bytes(sample_path("macho_program_arm64")), "unsupported architecture"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 40), "outside the file"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(analyze_bytes(c.file, c.name, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tessarin::testing
