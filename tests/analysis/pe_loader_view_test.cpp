// PE files in the shapes the Windows loader accepts, written byte by byte
// (samples/tiny_pe_writer.cpp): each is analysed, its entry point a
// function with the comment its code earns, and a packer's shape says so.
#include <algorithm>

#include "analysis/image.h"
#include "analysis/packers.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

constexpr const char *greeting = "<\"hello from a tiny file\">";

struct tiny_case {
  const char *file;
  ea_t entry;
  const char *comment;  // nullptr: none (the text is in the code's own segment)
  const char *note;     // nullptr: none
};

TEST(pe_loader_view, every_shape_the_loader_accepts_is_analysed) {
  const tiny_case cases[] = {
      {"plain.exe", 0x401000, greeting, nullptr},
      {"optional_header_small.exe", 0x401000, greeting, nullptr},
      {"optional_header_small.pe64", 0x401000, greeting, nullptr},
      {"optional_header_short.exe", 0x401000, greeting, nullptr},
      {"no_sections.exe", 0x400180, nullptr, nullptr},
      {"imports_in_headers.exe", 0x400180, nullptr, loader_imports_note},
      {"overlapping_headers.exe", 0x4000C0, nullptr, nullptr},
      {"section_past_the_end.exe", 0x401000, greeting, nullptr},
      {"section_far_past_the_end.exe", 0x401000, greeting, nullptr},
      {"sections_96.exe", 0x401000, greeting, nullptr},
      {"shared_import_tables.exe", 0x401000, greeting, nullptr},
      {"upx_marked.exe", 0x402000, greeting, upx_note},
      {"entry_written.exe", 0x401000, greeting, written_entry_note},
      {"loader_imports.exe", 0x401000, greeting, loader_imports_note},
  };
  for (const tiny_case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> notes;
    analysis_options options;
    options.note = [&](const std::string &line) { notes.push_back(line); };
    std::string error;
    std::optional<database> db = analyze_bytes(read_bytes(std::string(TESSARIN_TINY_PE_DIR) + "/" + c.file), c.file,
                                               error, {}, options);
    ASSERT_TRUE(db) << error;
    expect_invariants(*db);
    run_plugin(*db);
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    const long f = db->function_index_at(c.entry);
    ASSERT_GE(f, 0) << "no function at the entry point";
    EXPECT_EQ(db->meta[static_cast<size_t>(f)].repeatable_comment,
              c.comment ? std::optional<std::string>(c.comment) : std::nullopt);
  }
}

// Descriptors sharing one lookup table, each with its own address table:
// every descriptor's ExitProcess slot is known never to return.
TEST(pe_loader_view, a_shared_lookup_table_gives_each_descriptor_its_slots) {
  const std::vector<uint8_t> bytes = read_bytes(std::string(TESSARIN_TINY_PE_DIR) + "/shared_import_tables.exe");
  image img;
  pe_format.load(byte_view{bytes.data(), bytes.size()}, img);
  // The writer's layout: 64 address tables of five entries after the lookup
  // table, ExitProcess third.
  const uint64_t idata = 0x403000, lookup = idata + 0x20 * 64 + 0x20, iats = lookup + 5 * 4;
  std::vector<uint64_t> expected;
  for (uint64_t d = 0; d < 64; ++d) expected.push_back(iats + d * 5 * 4 + 2 * 4);
  std::vector<uint64_t> slots = img.no_return_slots;
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, expected);
}

// A PE cut short anywhere past its headers reads the rest as the loader's
// zero fill: a sound database, never a refusal.
TEST(pe_loader_view, a_truncated_file_reads_zero_filled) {
  for (const char *sample : {"pe32_O2.exe", "pe64_O2.exe"}) {
    SCOPED_TRACE(sample);
    std::vector<uint8_t> b = read_bytes(sample_path(sample));
    b.resize(b.size() / 2);
    std::string error;
    std::optional<database> db = analyze_bytes(b, sample, error);
    ASSERT_TRUE(db) << error;
    expect_invariants(*db);
    run_plugin(*db);
  }
}

}  // namespace
}  // namespace tessarin::testing
