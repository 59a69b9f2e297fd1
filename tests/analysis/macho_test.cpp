// Mach-O programs, a dylib, object files and a universal file, for x86-64
// and arm64: each function of the source found, named by its symbol, its
// strings commented; the stub named after its import, from the indirect
// symbols, the bind opcodes, the chained fixups or an object's relocations;
// checked against llvm-objdump's reading.
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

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

std::optional<database> analyze_slice(const std::vector<uint8_t> &bytes, const std::string &slice, std::string &error) {
  analysis_options options;
  options.slice = slice;
  return analyze_bytes(bytes, "sample", error, {}, options);
}

// A Mach-O file's bytes with the few edits the fixtures make.
struct macho_bytes {
  std::vector<uint8_t> b;
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  uint64_t u64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  void set32(size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
  void set64(size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
  // Where the first load command of this kind is; 0: none.
  size_t command(uint32_t cmd) const {
    size_t at = 32;
    for (uint32_t i = 0; i < u32(16); at += u32(at + 4), ++i)
      if (u32(at) == cmd) return at;
    return 0;
  }
  struct place {
    uint64_t address = 0;
    uint32_t offset = 0;
    size_t segment = 0;  // the segment's index, for the loader's tables
    uint64_t segment_address = 0;
    uint32_t relocations = 0;  // an object file's: where they are
  };
  place section(const std::string &name) const {
    size_t at = 32, segment = 0;
    for (uint32_t i = 0; i < u32(16); at += u32(at + 4), ++i) {
      if (u32(at) != 0x19) continue;
      for (uint32_t k = 0; k < u32(at + 64); ++k) {
        const size_t h = at + 72 + k * 80;
        if (name == std::string(reinterpret_cast<const char *>(b.data() + h), strnlen(reinterpret_cast<const char *>(b.data() + h), 16)))
          return {u64(h + 32), u32(h + 48), segment, u64(at + 24), u32(h + 56)};
      }
      ++segment;
    }
    ADD_FAILURE() << "no section " << name;
    return {};
  }
  // Every indirect symbol made local: stubs are named by the loader's tables alone.
  void without_indirect_symbols() {
    const size_t dysymtab = command(0xB);
    for (uint32_t i = 0; i < u32(dysymtab + 60); ++i) set32(u32(dysymtab + 56) + i * 4, 0x80000000u);
  }
};

// A program's bind and rebase opcodes recast as chained fixups, as newer
// linkers write them: each slot holds its encoded target, and _puts's lazy
// pointer is a bind of its own. The x86-64 program's as
// DYLD_CHAINED_PTR_64_OFFSET, the arm64 one's as DYLD_CHAINED_PTR_ARM64E
// (8-byte strides). next_after_text: the last link's
// stride count (0 ends the chain).
macho_bytes chained_program(bool arm64 = false, uint16_t next_after_text = 0) {
  macho_bytes m{read_bytes(sample_path(arm64 ? "macho_program_arm64" : "macho_program"))};
  m.without_indirect_symbols();
  const uint64_t base = 0x100000000, stride = arm64 ? 8 : 4;
  const uint16_t format = arm64 ? 1 : 6, page_size = arm64 ? 0x4000 : 0x1000;
  const auto got = m.section("__got"), cfstring = m.section("__cfstring"), lazy = m.section("__la_symbol_ptr");
  // arm64's is an authenticated rebase (key IA, no diversity): an offset
  // from the base, as a signed pointer holds it.
  auto rebase = [&](uint64_t target, uint64_t next) { return (target - base) | next << 51 | uint64_t{arm64} << 63; };
  auto bind = [&](uint64_t ordinal, uint64_t next) { return ordinal | next << 51 | uint64_t{1} << (arm64 ? 62 : 63); };
  // __DATA_CONST: the GOT's binder, the CFString's class, its text.
  m.set64(got.offset, bind(0, (cfstring.address - got.address) / stride));
  m.set64(cfstring.offset, bind(1, 16 / stride));
  m.set64(cfstring.offset + 16, rebase(m.u64(cfstring.offset + 16), next_after_text));
  m.set64(lazy.offset, bind(2, 0));

  std::vector<uint8_t> blob(28, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); };
  auto push16 = [&](uint16_t v) { blob.insert(blob.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto push32 = [&](uint32_t v) { push16(uint16_t(v)), push16(uint16_t(v >> 16)); };
  auto push64 = [&](uint64_t v) { push32(uint32_t(v)), push32(uint32_t(v >> 32)); };
  const uint32_t segments = 5;
  put32(4, 32);  // starts
  blob.resize(32);
  push32(segments);
  const size_t infos = blob.size();
  for (uint32_t i = 0; i < segments; ++i) push32(0);
  auto segment_starts = [&](const macho_bytes::place &first) {
    while (blob.size() % 8) blob.push_back(0);
    put32(infos + first.segment * 4, static_cast<uint32_t>(blob.size() - 32));
    push32(24);
    push16(page_size);
    push16(format);
    push64(first.segment_address - base);
    push32(0);
    push16(1);
    push16(static_cast<uint16_t>(first.address - first.segment_address));
  };
  segment_starts(got);
  segment_starts(lazy);
  while (blob.size() % 4) blob.push_back(0);
  const char names[] = "\0dyld_stub_binder\0___CFConstantStringClassReference\0_puts";
  put32(8, static_cast<uint32_t>(blob.size()));  // imports
  put32(16, 3);
  put32(20, 1);  // DYLD_CHAINED_IMPORT
  for (uint32_t name : {1u, 18u, 52u}) push32(0xFE | name << 9);
  put32(12, static_cast<uint32_t>(blob.size()));  // symbols
  blob.insert(blob.end(), names, names + sizeof names);

  const size_t info = m.command(0x80000022);  // LC_DYLD_INFO_ONLY becomes LC_DYLD_CHAINED_FIXUPS
  EXPECT_NE(info, 0u);
  while (m.b.size() % 8) m.b.push_back(0);
  m.set32(info, 0x80000034);
  m.set32(info + 8, static_cast<uint32_t>(m.b.size()));
  m.set32(info + 12, static_cast<uint32_t>(blob.size()));
  m.b.insert(m.b.end(), blob.begin(), blob.end());
  return m;
}

TEST(macho, functions_strings_and_stubs_match_the_source) {
  macho_bytes unbound{read_bytes(sample_path("macho_program"))};
  unbound.without_indirect_symbols();
  macho_bytes unbound_arm64{read_bytes(sample_path("macho_program_arm64"))};
  unbound_arm64.without_indirect_symbols();
  struct sample {
    const char *name;
    std::vector<uint8_t> file;
    const char *slice;
    const char *machine;
  } samples[] = {
      {"x86-64 program", read_bytes(sample_path("macho_program")), "", "x86-64"},
      {"x86-64 dylib", read_bytes(sample_path("macho_library.dylib")), "", "x86-64"},
      {"arm64 program", read_bytes(sample_path("macho_program_arm64")), "", "arm64"},
      {"universal, x86_64", read_bytes(sample_path("macho_universal")), "x86_64", "x86-64"},
      {"universal, arm64", read_bytes(sample_path("macho_universal")), "arm64", "arm64"},
      {"thin, --arch its own", read_bytes(sample_path("macho_program")), "x86_64", "x86-64"},
      {"stubs named by the bind opcodes", unbound.b, "", "x86-64"},
      {"arm64 stubs named by the bind opcodes", unbound_arm64.b, "", "arm64"},
      {"chained fixups", chained_program().b, "", "x86-64"},
      {"arm64e chained fixups", chained_program(true).b, "", "arm64"},
      {"object file", read_bytes(sample_path("macho_object.o")), "", "x86-64"},
      {"arm64 object file", read_bytes(sample_path("macho_object_arm64.o")), "", "arm64"},
  };
  for (const sample &s : samples) {
    SCOPED_TRACE(s.name);
    std::string error;
    auto db = analyze_slice(s.file, s.slice, error);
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
    EXPECT_EQ(greeting, "<\"greeting: a constant string\">");
    comment_named(*db, "_puts", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(db->properties["source_format"], "Mach-O64");
    EXPECT_EQ(db->properties["machine"], s.machine);
    EXPECT_EQ(db->properties.contains("slice"), std::string(s.name).starts_with("universal"));
  }
}

// llvm-objdump's reading: each symbol a function of that name at its
// address, whose comment holds the strings its code takes (literal pools,
// CFString constants), and each call to a stub a call to a function named
// after the stub's import.
TEST(macho, functions_comments_and_stubs_match_llvm_objdump) {
  struct sample {
    const char *file, *arch;
  } samples[] = {{"macho_program", ""},
                 {"macho_library.dylib", ""},
                 {"macho_program_arm64", ""},
                 {"macho_universal", "arm64"},
                 {"macho_universal", "x86_64"}};
  for (const sample &s : samples) {
    SCOPED_TRACE(std::string(s.file) + " " + s.arch);
    std::vector<std::string> argv = {TESSARIN_LLVM_OBJDUMP, "--macho", "-d", sample_path(s.file)};
    if (*s.arch) argv.push_back(std::string("--arch=") + s.arch);
    const process_result dump = run_process(argv);
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    std::map<uint64_t, std::string> names, stubs;
    std::map<uint64_t, std::set<std::string>> strings;
    std::string pending;
    uint64_t current = 0;
    // Read by hand: libstdc++'s std::regex draws false warnings from g++ 12.
    auto quoted_after = [](const std::string &line, const std::string &mark) -> std::optional<std::string> {
      const size_t at = line.find(mark);
      if (at == std::string::npos) return std::nullopt;
      const size_t from = at + mark.size(), to = line.find('"', from);
      return line.substr(from, to - from);
    };
    for (const std::string &line : split_lines(dump.out)) {
      if (line.size() > 2 && line[0] == '_' && line.back() == ':' && line.find_first_of(" \t") == std::string::npos) {
        pending = line.substr(0, line.size() - 1);
        continue;
      }
      const size_t colon = line.find(':');
      const size_t digits = line.find_first_not_of(' ');
      if (colon == std::string::npos || digits >= colon ||
          line.find_first_not_of("0123456789abcdef", digits) != colon)
        continue;
      const uint64_t at = std::stoull(line.substr(digits, colon - digits), nullptr, 16);
      if (!pending.empty()) names[current = at] = pending, pending.clear();
      if (auto text = quoted_after(line, "literal pool for: \"")) strings[current].insert(*text);
      if (auto text = quoted_after(line, "cfstring ref: @\"")) strings[current].insert(*text);
      if (const size_t mark = line.find("symbol stub for: "); mark != std::string::npos) {
        const size_t target = line.rfind("0x", mark);
        const std::string import = line.substr(mark + 17);
        stubs[std::stoull(line.substr(target + 2), nullptr, 16)] = import.substr(0, import.find_first_of(" \t"));
      }
    }
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(stubs.size(), 1u);
    // Stripped of its symbols (a thin file), the functions come from
    // LC_FUNCTION_STARTS and the stubs' names from the bind opcodes.
    for (const bool stripped : {false, true}) {
      if (stripped && *s.arch) continue;
      SCOPED_TRACE(stripped ? "stripped" : "with its symbols");
      macho_bytes file{read_bytes(sample_path(s.file))};
      if (stripped) {
        file.set32(file.command(0x2) + 12, 0);
        file.without_indirect_symbols();
      }
      std::string error;
      auto db = analyze_slice(file.b, s.arch, error);
      ASSERT_TRUE(db) << error;
      run_plugin(*db);
      std::map<uint64_t, const function_meta *> functions;
      for (size_t i = 0; i < db->function_count(); ++i)
        functions[uint64_t{db->areas[i].start_ea} + db->address_bias] = &db->meta[i];
      for (const auto &[at, name] : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(functions.contains(at));
        if (!stripped) {
          EXPECT_EQ(functions[at]->name, name);
        }
        std::set<std::string> commented;
        const std::string comment = functions[at]->repeatable_comment.value_or("");
        for (size_t q = comment.find('"'); q != std::string::npos; q = comment.find('"', comment.find('"', q + 1) + 1))
          commented.insert(comment.substr(q + 1, comment.find('"', q + 1) - q - 1));
        EXPECT_EQ(commented, strings[at]);
      }
      for (const auto &[at, import] : stubs) {
        ASSERT_TRUE(functions.contains(at)) << import;
        EXPECT_EQ(functions[at]->name, import);
      }
    }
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
  // The universal file's slice table: big-endian, 20 bytes a slice after 8.
  const std::vector<uint8_t> fat = read_bytes(sample_path("macho_universal"));
  auto fat_with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = fat;
    value = __builtin_bswap32(value);
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  uint32_t first_offset;
  std::memcpy(&first_offset, fat.data() + 8 + 8, 4);
  first_offset = __builtin_bswap32(first_offset);
  // dyld's lazy bind opcodes: one whose count runs past the image, one whose
  // stream ends inside a symbol's name.
  macho_bytes program{good};
  const size_t info = program.command(0x80000022);
  const uint32_t lazy = program.u32(info + 32);
  macho_bytes endless = program, cut = program;
  const uint8_t many[] = {0x73, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  std::memcpy(endless.b.data() + lazy, many, sizeof many);
  const auto name = std::search(good.begin() + lazy, good.end(), std::begin("_puts"), std::end("_puts") - 1);
  cut.set32(info + 36, static_cast<uint32_t>(name - good.begin()) - lazy + 2);
  // An object file's first relocation of __text: past the section, or
  // naming a symbol the table does not hold.
  macho_bytes object{read_bytes(sample_path("macho_object.o"))}, far = object, nameless = object;
  const uint32_t relocation = object.section("__text").relocations;
  far.set32(relocation, 0x7FFFFFF0);
  nameless.set32(relocation + 4, object.u32(relocation + 4) | 0x08FFFFFF);
  struct bad {
    const char *name;
    std::vector<uint8_t> file;
    const char *slice;
    const char *error;
  } cases[] = {
      {"a relocation past its section", far.b, "", "a relocation of __text lies outside it"},
      {"a relocation of no symbol", nameless.b, "", "a relocation of __text names symbol 16777215 of"},
      {"commands past the file", with(20, 0x7FFFFFF0), "", "lies outside the file"},
      {"a command past the others", with(32 + 4, 0x7FFFFFF8), "", "runs past the others' end"},
      {"a command of no size", with(32 + 4, 0), "", "runs past the others' end"},
      {"a segment past the file", with(32 + first_size + 48, 0x7FFFFFF0), "", "outside the file"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 40), "", "outside the file"},
      {"slices that overlap", fat_with(8 + 20 + 8, first_offset), "arm64", "slices overlap"},
      {"a slice past the file", fat_with(8 + 20 + 12, 0x7FFFFFF0), "x86_64", "the arm64 slice lies outside the file"},
      {"a universal file without --arch", fat, "", "a universal file of x86_64, arm64: --arch NAME picks one"},
      {"a slice it does not hold", fat, "i386", "no i386 slice: the universal file holds x86_64, arm64"},
      {"a thin file of another architecture", good, "arm64", "no arm64 slice: the file holds x86_64 alone"},
      {"an ELF file of another architecture", read_bytes(sample_path("elf64_O2_pie")), "arm64",
       "no arm64 slice: the file holds x86_64 alone"},
      {"binds without end", endless.b, "", "bind more slots than the image holds"},
      {"a bind stream that ends in a name", cut.b, "", "a bound symbol's name lies outside the file"},
      {"a chain that leaves its page", chained_program(false, 0xFFF).b, "", "a chained fixup leaves its page"},
      {"an arm64e chain that leaves its page", chained_program(true, 0x7FF).b, "", "a chained fixup leaves its page"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(analyze_slice(c.file, c.slice, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tessarin::testing
