// Object files and kernel modules: their relocations applied, so that every
// string a function's source names is in its comment, and calls to what the
// file does not define reach functions named after it.
#include <elf.h>

#include <vector>

#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

const function_meta *function_named(const database &db, const std::string &name) {
  for (const function_meta &m : db.meta)
    if (m.name == name) return &m;
  return nullptr;
}

std::string comment_of(const database &db, const std::string &name) {
  const function_meta *m = function_named(db, name);
  return m && m->repeatable_comment ? *m->repeatable_comment : std::string();
}

database analysed(const std::string &file) {
  std::string error;
  auto db = analyze_file(sample_path(file), error);
  EXPECT_TRUE(db) << file << ": " << error;
  if (!db) return {};
  expect_invariants(*db);
  run_plugin(*db);
  return std::move(*db);
}

TEST(object_files, each_function_comments_the_strings_of_its_source) {
  // The file, and what its C names are prefixed with.
  std::vector<std::pair<std::string, std::string>> files = {{"object_i686_msvc.obj", "_"},
                                                            {"object_x86_64_msvc.obj", ""}};
  for (const char *compiler : {"gcc", "clang"})
    for (const char *bits : {"64", "32"})
      for (const char *pic : {"pic", "nopic"})
        files.emplace_back(std::string("object_") + compiler + bits + "_" + pic + ".o", "");
  for (const auto &[file, c] : files) {
    SCOPED_TRACE(file);
    const database db = analysed(file);
    EXPECT_NE(comment_of(db, c + "read_config").find("config: reading %s"), std::string::npos);
    EXPECT_NE(comment_of(db, c + "pick_name").find("picking a name now"), std::string::npos);
    EXPECT_EQ(comment_of(db, c + "pick_name").find("config"), std::string::npos);
    // What the object calls and reads but does not define has a name.
    EXPECT_NE(function_named(db, c + "puts"), nullptr);
    EXPECT_NE(function_named(db, c + "counter"), nullptr);
    EXPECT_EQ(function_named(db, "_GLOBAL_OFFSET_TABLE_"), nullptr);
    // Sections laid out apart, as a linker would: nothing sits at zero.
    ASSERT_FALSE(db.segments.empty());
    EXPECT_GE(db.segments.front().start, 0x1000u);
  }
}

TEST(object_files, functions_without_symbols_from_their_table_and_unwind_entries) {
  // Without unwind entries, the table's relocations alone: each of its
  // three functions on its own (the one that only traps found at all), the
  // two that print each with its own string. With them, the function
  // nothing calls too.
  for (const char *bits : {"64", "32"})
    for (const bool unwind : {false, true}) {
      const std::string file = std::string(unwind ? "ops_unwind" : "ops_no_unwind") + bits + ".o";
      SCOPED_TRACE(file);
      const database db = analysed(file);
      size_t in_text = 0, opening = 0, closing = 0, orphan = 0;
      for (size_t i = 0; i < db.areas.size(); ++i) {
        const std::string comment = db.meta[i].repeatable_comment.value_or("");
        in_text += db.meta[i].name != "printf" && db.meta[i].name != "puts";
        opening += comment.find("ops: opening descriptor %d") != std::string::npos;
        closing += comment.find("ops: closing descriptor %d") != std::string::npos;
        orphan += comment.find("ops: nobody calls this %d") != std::string::npos;
        EXPECT_EQ(comment.find("\", \""), std::string::npos) << comment;  // one string each: none merged
      }
      EXPECT_EQ(in_text, unwind ? 5u : 4u);
      EXPECT_EQ(opening, 1u);
      EXPECT_EQ(closing, 1u);
      EXPECT_EQ(orphan, unwind ? 1u : 0u);
    }
}

TEST(kernel_module, log_levelled_strings_and_its_modinfo) {
  const database db = analysed("module_sample.ko");
  EXPECT_NE(comment_of(db, "module_start").find("sample: greeting %d times"), std::string::npos);
  EXPECT_NE(comment_of(db, "module_stop").find("sample: leaving now"), std::string::npos);
  EXPECT_NE(function_named(db, "_printk"), nullptr);
  const auto info = db.properties.find("module_info");
  ASSERT_NE(info, db.properties.end());
  for (const char *entry : {"license=GPL\n", "description=A greeting sample\n", "parm=greetings:how many greetings\n"})
    EXPECT_NE(info->second.find(entry), std::string::npos) << entry;
}

// The first relocation of .rela.text, for the bad-input cases to spoil.
size_t first_text_relocation(const std::vector<uint8_t> &b) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  Elf64_Shdr names;
  std::memcpy(&names, b.data() + eh.e_shoff + eh.e_shstrndx * sizeof(Elf64_Shdr), sizeof names);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, b.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type == SHT_RELA &&
        std::string(reinterpret_cast<const char *>(b.data() + names.sh_offset + sh.sh_name)) == ".rela.text")
      return sh.sh_offset;
  }
  ADD_FAILURE() << "no .rela.text";
  return 0;
}

TEST(object_files, spoilt_relocations_give_one_line) {
  struct spoil {
    const char *name;
    size_t field;  // within the relocation
    uint64_t value;
    const char *error;
  } cases[] = {
      {"offset past its section", 0, 0x7FFFFFF0, "lies outside .text"},
      {"symbol past the table", 8, uint64_t{0xFFFFFF} << 32 | R_X86_64_PC32, "names symbol 16777215"},
  };
  const std::vector<uint8_t> good = read_bytes(sample_path("object_gcc64_nopic.o"));
  const size_t at = first_text_relocation(good);
  for (const spoil &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at + c.field, &c.value, sizeof c.value);
    std::string error;
    EXPECT_FALSE(analyze_bytes(b, c.name, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// The first relocation of a COFF object's first section that has some.
size_t first_coff_relocation(const std::vector<uint8_t> &b) {
  uint16_t sections;
  std::memcpy(&sections, b.data() + 2, 2);
  for (size_t i = 0; i < sections; ++i) {
    uint32_t at;
    uint16_t count;
    std::memcpy(&at, b.data() + 20 + i * 40 + 24, 4);
    std::memcpy(&count, b.data() + 20 + i * 40 + 32, 2);
    if (count > 0) return at;
  }
  ADD_FAILURE() << "no relocations";
  return 0;
}

TEST(object_files, spoilt_coff_relocations_give_one_line) {
  const std::vector<uint8_t> good = read_bytes(sample_path("object_x86_64_msvc.obj"));
  const size_t at = first_coff_relocation(good);
  struct spoil {
    const char *name;
    size_t field;
    uint32_t value;
    const char *error;
  } cases[] = {
      {"offset past its section", 0, 0x7FFFFFF0, "lies outside"},
      {"symbol past the table", 4, 0xFFFFFF, "names symbol 16777215"},
  };
  for (const spoil &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at + c.field, &c.value, sizeof c.value);
    std::string error;
    EXPECT_FALSE(analyze_bytes(b, c.name, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(archives, each_member_s_functions_carry_its_name) {
  const database db = analysed("objects.a");
  for (const char *member : {"object_gcc64_nopic.o", "object_gcc64_pic.o", "object_clang64_pic.o"}) {
    SCOPED_TRACE(member);
    const std::string prefix = std::string(member) + ":";
    EXPECT_NE(comment_of(db, prefix + "read_config").find("config: reading %s"), std::string::npos);
    EXPECT_NE(comment_of(db, prefix + "pick_name").find("picking a name now"), std::string::npos);
    EXPECT_NE(function_named(db, prefix + "puts"), nullptr);
  }
}

TEST(archives, bad_ones_give_one_line) {
  const std::vector<uint8_t> good = read_bytes(sample_path("objects.a"));
  auto spoilt = [&](size_t at, const char *text) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, text, std::strlen(text));
    return b;
  };
  // The first member's header follows the magic and the symbol index.
  const size_t index_size = std::stoul(std::string(good.begin() + 8 + 48, good.begin() + 8 + 58));
  const size_t first = 8 + 60 + index_size + (index_size & 1);
  struct bad {
    const char *name;
    std::vector<uint8_t> file;
    const char *error;
  } cases[] = {
      {"member larger than the file", spoilt(first + 48, "9999999999"), "extends past the end of the file"},
      {"size not a number", spoilt(first + 48, "12x4      "), "not a number"},
      {"header damaged", spoilt(first + 58, "!!"), "header is damaged"},
      {"thin", spoilt(0, "!<thin>\n"), "a thin archive"},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + first + 30), "lies outside the file"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(analyze_bytes(c.file, c.name, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// A PE32+ whose CLR directory is set by hand, its header over the start of
// the first section with the given flags.
std::vector<uint8_t> with_clr_header(uint32_t flags) {
  std::vector<uint8_t> b = read_bytes(sample_path("pe64_O2.exe"));
  uint32_t pe, section_rva, section_raw;
  uint16_t optional_size;
  std::memcpy(&pe, b.data() + 0x3C, 4);
  std::memcpy(&optional_size, b.data() + pe + 20, 2);
  const size_t section = pe + 24 + optional_size;
  std::memcpy(&section_rva, b.data() + section + 12, 4);
  std::memcpy(&section_raw, b.data() + section + 20, 4);
  const uint32_t directory[2] = {section_rva, 72};
  std::memcpy(b.data() + pe + 24 + 112 + 14 * 8, directory, sizeof directory);
  std::memcpy(b.data() + section_raw + 16, &flags, 4);
  return b;
}

TEST(dotnet, an_assembly_says_its_code_is_cil) {
  const std::string line = "a .NET assembly: its code is CIL; only native code is analysed";
  std::string error;
  EXPECT_FALSE(analyze_bytes(with_clr_header(1), "cil_only.exe", error));  // CIL alone
  EXPECT_EQ(error, line);
  analysis_options options;
  std::vector<std::string> notes;
  options.note = [&](const std::string &note) { notes.push_back(note); };
  EXPECT_TRUE(analyze_bytes(with_clr_header(0), "mixed.exe", error, {}, options)) << error;
  EXPECT_EQ(notes, std::vector<std::string>{line});
}

}  // namespace
}  // namespace tessarin::testing
