// The dynamic section as the loader reads it, checked against binutils'
// own reading of the same samples (readelf, objdump), which goes through
// the section headers.
#include <elf.h>

#include <map>
#include <set>
#include <sstream>

#include "analysis/elf_dynamic.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

std::string tool_output(const std::vector<std::string> &argv) {
  const process_result r = run_process(argv);
  EXPECT_EQ(r.exit_status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

struct binutils_view {
  std::vector<std::string> dynamic_names;  // by index, versions cut off
  size_t plt_relocations = 0;
  size_t relocations = 0;
  uint64_t init = 0, fini = 0;
  std::map<uint64_t, std::string> plt_stubs;  // objdump's NAME@plt
};

binutils_view read_with_binutils(const std::string &path) {
  binutils_view v;
  std::istringstream syms(tool_output({TESSARIN_READELF, "-W", "--dyn-syms", path}));
  for (std::string line; std::getline(syms, line);) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx) || num.empty() || num.back() != ':' ||
        num == "Num:")
      continue;
    in >> name;
    v.dynamic_names.push_back(name.substr(0, name.find('@')));
  }
  std::istringstream relocs(tool_output({TESSARIN_READELF, "-W", "-r", path}));
  size_t *counting = nullptr;
  for (std::string line; std::getline(relocs, line);) {
    if (line.rfind("Relocation section", 0) == 0) {
      counting = line.find(".plt'") != std::string::npos ? &v.plt_relocations : &v.relocations;
      continue;
    }
    if (counting && !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0]))) ++*counting;
  }
  std::istringstream dynamic(tool_output({TESSARIN_READELF, "-W", "-d", path}));
  for (std::string line; std::getline(dynamic, line);) {
    std::istringstream in(line);
    std::string tag, kind, value;
    if (!(in >> tag >> kind >> value)) continue;
    if (kind == "(INIT)") v.init = std::stoull(value, nullptr, 16);
    if (kind == "(FINI)") v.fini = std::stoull(value, nullptr, 16);
  }
  std::istringstream code(tool_output({TESSARIN_OBJDUMP, "-d", "-w", path}));
  for (std::string line; std::getline(code, line);) {
    const size_t open = line.find(" <"), close = line.find("@plt>:");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    v.plt_stubs[std::stoull(line.substr(0, open), nullptr, 16)] = line.substr(open + 2, close - open - 2);
  }
  return v;
}

TEST(elf_dynamic, reads_what_the_section_headers_show) {
  size_t stubs_seen = 0;
  for (const char *sample : {"elf64_O2_pie", "elf64_O0_nopie", "x86_elf32.so", "x86_elf32_pie"}) {
    SCOPED_TRACE(sample);
    const std::vector<uint8_t> bytes = read_bytes(sample_path(sample));
    const byte_view file{bytes.data(), bytes.size()};
    const elf_program program = read_program_headers(file);
    ASSERT_FALSE(program.loads.empty());
    ASSERT_NE(program.dynamic, 0u);
    const elf_address_space memory(file, program.loads);
    const elf_dynamic dynamic = read_elf_dynamic(memory, program.dynamic, program.dynamic_size, program.is_64bit, program.machine);
    const binutils_view expected = read_with_binutils(sample_path(sample));

    ASSERT_TRUE(dynamic.present);
    std::vector<std::string> names;
    for (const elf_symbol &s : dynamic.symbols) names.push_back(s.name);
    EXPECT_EQ(names, expected.dynamic_names);
    EXPECT_EQ(dynamic.plt_relocations.size(), expected.plt_relocations);
    EXPECT_EQ(dynamic.relocations.size(), expected.relocations);
    for (const elf_relocation &r : dynamic.plt_relocations) EXPECT_LT(r.symbol, dynamic.symbols.size());
    EXPECT_EQ(dynamic.init, expected.init);
    EXPECT_EQ(dynamic.fini, expected.fini);
    EXPECT_FALSE(dynamic.init_array.empty());
    // Relocated: frame_dummy and its like, in the code, PIE or not.
    for (uint64_t a : dynamic.init_array) {
      const elf_segment *seg = memory.segment_at(a);
      EXPECT_TRUE(seg && (seg->flags & PF_X)) << std::hex << a;
    }
    std::map<uint64_t, std::string> stubs;
    const analysis::arch machine = program.is_64bit ? analysis::arch::x86_64 : analysis::arch::x86;
    std::vector<function_seed> seeds;
    for (const plt_range &range : plt_search_ranges(memory, dynamic, program.is_64bit))
      plt_stub_seeds(range, import_slots(dynamic, program.is_64bit), machine, dynamic.pltgot, seeds);
    for (const function_seed &s : seeds) stubs[s.address] = s.name.substr(0, s.name.size() - 4);
    EXPECT_EQ(stubs, expected.plt_stubs);
    stubs_seen += stubs.size();
  }
  EXPECT_GT(stubs_seen, 0u);
}

// Tags pointing at nothing mapped, and counts larger than their tables:
// nothing is read past what the segments hold.
TEST(elf_dynamic, tags_pointing_outside_the_segments_read_nothing) {
  std::vector<uint8_t> bytes(0x200, 0);
  const uint64_t dyn[][2] = {{DT_SYMTAB, 0x9000}, {DT_STRTAB, 0x100}, {DT_HASH, 0x180}, {DT_RELA, 0x100},
                             {DT_RELASZ, 1u << 30}, {DT_JMPREL, 0x8000}, {DT_PLTRELSZ, 240},
                             {DT_INIT_ARRAY, 0x1F8}, {DT_INIT_ARRAYSZ, 800}, {DT_NULL, 0}};
  std::memcpy(bytes.data(), dyn, sizeof dyn);
  const uint32_t huge_hash[] = {1, 0xFFFFFFFF};
  std::memcpy(bytes.data() + 0x180, huge_hash, sizeof huge_hash);
  const byte_view file{bytes.data(), bytes.size()};
  const elf_address_space memory(file, {{0, 0x1000, 0, 0x200, PF_R | PF_W}});
  const elf_dynamic d = read_elf_dynamic(memory, 0, sizeof dyn, true, EM_X86_64);
  EXPECT_TRUE(d.present);
  EXPECT_TRUE(d.symbols.empty());
  EXPECT_EQ(d.relocations.size(), 0x100u / 24);  // what the file holds from 0x100
  EXPECT_TRUE(d.plt_relocations.empty());
  EXPECT_EQ(d.init_array.size(), 1u);
}

}  // namespace
}  // namespace tessarin::testing
