// ELF files as the loader sees them: without section headers, or with ones
// that cannot be believed, a file still shows its functions and comments,
// read through the program headers and the dynamic section.
#include <elf.h>

#include <map>
#include <sstream>

#include "analysis/image.h"
#include "analysis/packers.h"
#include "tests/analysis/analysis_support.h"
#include "tests/analysis/elf_edits.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

using namespace elf_edits;

bytes with_shoff_past_the_end(bytes b) {
  set_shoff(b, b.size() + 0x10000);
  return b;
}

bytes with_shnum_too_large(bytes b) {
  put<uint16_t>(b, shnum_at(b), 0xFFF0);
  return b;
}

// The string table of section names pointing past the table.
bytes with_shstrndx_bogus(bytes b) {
  put<uint16_t>(b, shnum_at(b) + 2, static_cast<uint16_t>(get<uint16_t>(b, shnum_at(b)) + 5));
  return b;
}

// .text's header moved to an address no segment loads.
bytes with_text_moved(bytes b) {
  const bool w = is64(b);
  const uint64_t shoff = w ? get<uint64_t>(b, 0x28) : get<uint32_t>(b, 0x20);
  const uint16_t shentsize = get<uint16_t>(b, w ? 0x3A : 0x2E), shnum = get<uint16_t>(b, shnum_at(b));
  for (uint16_t i = 1; i < shnum; ++i) {
    const size_t sh = static_cast<size_t>(shoff + uint64_t{i} * shentsize);
    const uint64_t flags = w ? get<uint64_t>(b, sh + 8) : get<uint32_t>(b, sh + 8);
    if (!(flags & SHF_EXECINSTR)) continue;
    if (w)
      put<uint64_t>(b, sh + 16, get<uint64_t>(b, sh + 16) + 0x7000000);
    else
      put<uint32_t>(b, sh + 12, get<uint32_t>(b, sh + 12) + 0x7000000);
  }
  return b;
}

// Where the program headers end, and the PT_LOAD that holds the entry point.
size_t program_headers_end(const bytes &b) {
  const bool w = is64(b);
  const uint64_t phoff = w ? get<uint64_t>(b, 0x20) : get<uint32_t>(b, 0x1C);
  return static_cast<size_t>(phoff + uint64_t{get<uint16_t>(b, w ? 0x36 : 0x2A)} * get<uint16_t>(b, w ? 0x38 : 0x2C));
}

// UPX's marks as its packed ELF files carry them: no section headers, and
// its l_info record ("UPX!" after a checksum) right after the program headers.
bytes upx_marked(bytes b) {
  b = without_section_headers(std::move(b));
  const size_t at = program_headers_end(b);
  static const uint8_t l_info[] = {0, 0, 0, 0, 'U', 'P', 'X', '!', 0x1C, 0x0A, 0x0E, 0x16};
  std::memcpy(b.data() + at, l_info, sizeof l_info);
  return b;
}

// A packer's stub writes the segment it runs in.
bytes entry_segment_written(bytes b) {
  b = without_section_headers(std::move(b));
  const bool w = is64(b);
  const uint64_t phoff = w ? get<uint64_t>(b, 0x20) : get<uint32_t>(b, 0x1C);
  const uint16_t phentsize = get<uint16_t>(b, w ? 0x36 : 0x2A), phnum = get<uint16_t>(b, w ? 0x38 : 0x2C);
  for (uint16_t i = 0; i < phnum; ++i) {
    const size_t ph = static_cast<size_t>(phoff + uint64_t{i} * phentsize), flags = ph + (w ? 4 : 24);
    if (get<uint32_t>(b, ph) == PT_LOAD && (get<uint32_t>(b, flags) & PF_X))
      put<uint32_t>(b, flags, get<uint32_t>(b, flags) | PF_W);
  }
  return b;
}

struct analysed {
  std::optional<database> db;
  std::vector<std::string> notes;
};

analysed analyse(const bytes &b, const std::string &name) {
  analysed out;
  analysis_options options;
  options.note = [&](const std::string &line) { out.notes.push_back(line); };
  std::string error;
  out.db = analyze_bytes(b, name, error, {}, options);
  EXPECT_TRUE(out.db) << name << ": " << error;
  if (out.db) {
    expect_invariants(*out.db);
    run_plugin(*out.db);
  }
  return out;
}

// Start -> comment, of every commented function.
std::map<ea_t, std::string> comments(const database &db) {
  std::map<ea_t, std::string> out;
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.meta[f].repeatable_comment) out[db.areas[f].start_ea] = *db.meta[f].repeatable_comment;
  return out;
}

std::map<ea_t, std::string> names(const database &db) {
  std::map<ea_t, std::string> out;
  for (size_t f = 0; f < db.function_count(); ++f)
    if (!db.meta[f].name.empty() && db.meta[f].name.rfind("sub_", 0) != 0) out[db.areas[f].start_ea] = db.meta[f].name;
  return out;
}

struct damage {
  const char *name;
  bytes (*apply)(bytes);
  const char *note;  // nullptr: none expected
  bool of_the_entry_point = false;  // a library, which has none, gets no note
};

// Each stripped sample, its section headers damaged each way, keeps every
// comment and every name the intact file shows.
TEST(elf_loader_view, damaged_section_headers_keep_functions_and_comments) {
  const damage damages[] = {
      {"sstripped", without_section_headers, nullptr},
      {"bogus e_shoff", with_shoff_past_the_end, "the section header table lies outside the file: the program headers are used"},
      {"e_shnum too large", with_shnum_too_large, "the section header table lies outside the file: the program headers are used"},
      {"e_shstrndx bogus", with_shstrndx_bogus, "the section names' table is not a section: the program headers are used"},
      {"text moved", with_text_moved, "a section lies outside the loaded segments: the program headers are used"},
      {"UPX's marks", upx_marked, upx_note},
      {"entry segment written", entry_segment_written, written_entry_note, true},
  };
  for (const char *sample : {"elf64_O2_pie.stripped", "elf64_O0_nopie.stripped", "x86_elf32.so.stripped",
                             "x86_elf32_pie.stripped", "elf64_static.stripped",
                             "elf64_one_code_segment.stripped"}) {
    const bytes intact = read_bytes(sample_path(sample));
    const analysed reference = analyse(intact, sample);
    ASSERT_TRUE(reference.db);
    EXPECT_TRUE(reference.notes.empty());
    const std::map<ea_t, std::string> expected_comments = comments(*reference.db);
    ASSERT_FALSE(expected_comments.empty()) << sample;
    for (const damage &d : damages) {
      SCOPED_TRACE(std::string(sample) + ", " + d.name);
      const analysed damaged = analyse(d.apply(intact), sample);
      ASSERT_TRUE(damaged.db);
      const bool noted = d.note && !(d.of_the_entry_point && std::string(sample).find(".so") != std::string::npos);
      EXPECT_EQ(damaged.notes, noted ? std::vector<std::string>{d.note} : std::vector<std::string>{});
      EXPECT_EQ(comments(*damaged.db), expected_comments);
      const std::map<ea_t, std::string> damaged_names = names(*damaged.db);
      for (const auto &[start, name] : names(*reference.db)) {
        // A static program's IFUNC slots are listed by .rela.plt alone: no
        // dynamic section tells the loader of them.
        if (name.rfind("*ABS*", 0) == 0 && std::string(sample).find("static") != std::string::npos) continue;
        auto it = damaged_names.find(start);
        EXPECT_TRUE(it != damaged_names.end() && it->second == name) << name;
      }
    }
  }
}

// A shared object without section headers: its PLT stubs are named from
// DT_JMPREL, at the addresses objdump names them in the intact file.
TEST(elf_loader_view, plt_stubs_of_a_library_without_section_headers_are_named) {
  for (const char *sample : {"x86_elf32.so", "elf64_O2_pie"}) {
    SCOPED_TRACE(sample);
    const process_result dump = run_process({TESSARIN_OBJDUMP, "-d", "-w", sample_path(sample)});
    ASSERT_EQ(dump.exit_status, 0);
    std::map<ea_t, std::string> expected;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find(" <"), close = line.find("@plt>:");
      if (open != std::string::npos && close != std::string::npos && close > open)
        expected[static_cast<ea_t>(std::stoull(line.substr(0, open), nullptr, 16))] =
            line.substr(open + 2, close - open + 2);
    }
    ASSERT_FALSE(expected.empty());
    const analysed bare = analyse(without_section_headers(read_bytes(sample_path(sample))), sample);
    ASSERT_TRUE(bare.db);
    const std::map<ea_t, std::string> found = names(*bare.db);
    for (const auto &[start, name] : expected) {
      auto it = found.find(start);
      EXPECT_TRUE(it != found.end() && it->second == name) << name;
    }
  }
}

}  // namespace
}  // namespace tessarin::testing

namespace tessarin::testing {
namespace {

// The words the relocations mark as addresses are the same whether the
// relocation sections or the dynamic section give them.
TEST(elf_loader_view, pointer_slots_without_section_headers_are_the_relocation_sections_ones) {
  for (const char *sample : {"elf64_O2_pie.stripped", "x86_elf32.so.stripped", "x86_elf32_pie.stripped"}) {
    SCOPED_TRACE(sample);
    const bytes intact = read_bytes(sample_path(sample));
    const bytes bare = elf_edits::without_section_headers(intact);
    image with_sections, without;
    elf_format.load(byte_view{intact.data(), intact.size()}, with_sections);
    elf_format.load(byte_view{bare.data(), bare.size()}, without);
    ASSERT_TRUE(with_sections.pointers.known);
    EXPECT_TRUE(without.pointers.known);
    ASSERT_EQ(without.pointers.slots.size(), with_sections.pointers.slots.size());
    for (size_t i = 0; i < with_sections.pointers.slots.size(); ++i) {
      EXPECT_EQ(without.pointers.slots[i].at, with_sections.pointers.slots[i].at);
      EXPECT_EQ(without.pointers.slots[i].target, with_sections.pointers.slots[i].target) << std::hex
                                                                                          << without.pointers.slots[i].at;
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
