// Functions whose extent only their flow tells: each function of the flow
// sample must hold the references to exactly the strings its source gives
// it, whether symbols name it or nothing but the code points at it.
#include <algorithm>
#include <cstring>

#include "analysis/code.h"
#include "analysis/flow.h"
#include "tests/analysis/analysis_support.h"

namespace tessarin::testing {
namespace {

// A function of the sample and the strings that it alone may refer to.
struct owned_strings {
  const char *function;
  std::vector<const char *> strings;
};

// dispatch owns eleven strings, ten cases and the text after the switch, so it passes only if the
// code of all its cases was given to the one function.
const std::vector<owned_strings> flow_functions = {
    {"dispatch",
     {"case zero text", "case one text", "case two text", "case three text", "case four text", "case five text",
      "case six text", "case seven text", "case eight text", "case nine text", "after the switch"}},
    {"with_cold", {"joined again text"}},
    {"quits", {"quitting now text"}},
    {"patchable", {"patchable text"}},
    {"by_pointer_one", {"pointer one text"}},
    {"by_pointer_two", {"pointer two text"}},
    {"square_draw", {"square draw text"}},
    {"square_scale", {"square scale text"}},
    {"rare", {"rare event text"}},
};

// The start of the string item holding text, or 0.
ea_t string_at(const database &db, const char *text) {
  // The count includes the closing zero: "rare event text" has 15 characters and needs an item of
  // 16 bytes. An item that merely begins or ends with the text has another size and is skipped,
  // and the size test also keeps memcmp within the item.
  const size_t n = std::strlen(text) + 1;
  for (size_t i = 0; i < db.item_count(); ++i) {
    if (!is_string_item(db.item_flags[i]) || db.item_size[i] != n) continue;
    const segment *s = db.segment_at(db.item_ea[i]);
    if (std::memcmp(s->data() + (db.item_ea[i] - s->start), text, n) == 0) return db.item_ea[i];
  }
  // Callers take 0 as not found and assert against it before they use the address.
  return 0;
}

// The function whose extent holds ea, or -1.
long function_holding(const database &db, ea_t ea) {
  // Extents are half-open: an address equal to end_ea is outside the function.
  for (size_t f = 0; f < db.function_count(); ++f)
    if (db.areas[f].start_ea <= ea && ea < db.areas[f].end_ea) return static_cast<long>(f);
  return -1;
}

// Every function holding a reference to each string.
std::vector<long> referencing_functions(const database &db, ea_t string) {
  // A reference from outside all functions enters the list as -1. Sorting puts it first, so the
  // callers' check that by[0] is not negative catches it.
  std::vector<long> out;
  for (size_t x = 0; x < db.xref_count(); ++x)
    if (db.xref_to[x] == string) out.push_back(function_holding(db, db.xref_from[x]));
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring duplicates, so the sort has to come first. Several references
  // from one function then count as one.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One build of the sample and what it can be checked against. A null prefix skips the check of
// names, a null named skips the check of starts.
struct flow_build {
  const char *file;
  const char *prefix;  // of C names; nullptr: stripped, nothing named
  const char *named;   // the same build with its symbols, whose starts a stripped one must find
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// flow_build. Without it a failing parameter is printed as raw bytes.
void PrintTo(const flow_build &b, std::ostream *os) { *os << b.file; }

class flow_test : public ::testing::TestWithParam<flow_build> {};

// Finds each string's item, then the one function referring to it, and requires that a function's
// strings share that owner and that no two functions have the same one. Too short an extent shows
// as a reference from outside or a split, too long a one as a shared owner.
TEST_P(flow_test, each_function_holds_exactly_its_strings) {
  const flow_build b = GetParam();
  std::string error;
  auto db = analysis::analyze_file(sample_path(b.file), error);
  ASSERT_TRUE(db) << error;
  expect_invariants(*db);
  std::map<std::string, ea_t> named_starts;
  if (b.named) {
    auto named = analysis::analyze_file(sample_path(b.named), error);
    ASSERT_TRUE(named) << error;
    // Starts are kept by name for comparison with the stripped build, where the names are gone but
    // the addresses are the same.
    for (size_t f = 0; f < named->function_count(); ++f) named_starts[named->meta[f].name] = named->areas[f].start_ea;
  }
  // Owners of the functions already checked, as indexes into db's functions.
  std::vector<long> seen;
  for (const owned_strings &o : flow_functions) {
    SCOPED_TRACE(o.function);
    // Means no owner yet. It cannot be -1, which function_holding returns for an address outside
    // all functions.
    long owner = -2;
    for (const char *text : o.strings) {
      SCOPED_TRACE(text);
      const ea_t at = string_at(*db, text);
      // The ASSERTs here end the test for this build: without an item or a single owner, the lines
      // after them would have nothing valid to index.
      ASSERT_NE(at, 0u) << "no string item";
      const std::vector<long> by = referencing_functions(*db, at);
      ASSERT_EQ(by.size(), 1u) << "referenced from " << by.size() << " functions";
      ASSERT_GE(by[0], 0) << "referenced from outside every function";
      if (owner == -2) owner = by[0];
      EXPECT_EQ(by[0], owner) << "one function's strings split across two";
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), owner), 0) << "two functions' strings in one";
    seen.push_back(owner);
    if (b.prefix) {
      EXPECT_EQ(db->meta[static_cast<size_t>(owner)].name, std::string(b.prefix) + o.function);
    }
    if (b.named) {
      // The named build is a 32-bit PE, whose C symbols carry a leading underscore: quits is
      // looked up as _quits.
      const std::string name = std::string("_") + o.function;
      ASSERT_TRUE(named_starts.count(name)) << name;
      EXPECT_EQ(db->areas[static_cast<size_t>(owner)].start_ea, named_starts.at(name));
    }
  }
}

// The last build has neither a prefix nor a named twin, so for it only the ownership of the
// strings is checked.
INSTANTIATE_TEST_SUITE_P(builds, flow_test,
                         ::testing::Values(flow_build{"flow_pe32.exe", "_", nullptr},
                                           flow_build{"flow_pe32.exe.stripped", nullptr, "flow_pe32.exe"},
                                           flow_build{"flow_elf64.bare", nullptr, nullptr}),
                         [](const auto &info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so flow_pe32.exe.stripped becomes flow_pe32_exe_stripped. The
                           // names must also differ from one another.
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Maps names to start addresses. If two functions share a name, the later one's start is kept.
std::map<std::string, ea_t> functions_by_name(const database &db) {
  std::map<std::string, ea_t> out;
  for (size_t f = 0; f < db.function_count(); ++f) out[db.meta[f].name] = db.areas[f].start_ea;
  return out;
}

// Were the unwind entry taken as the start of a function of its own, the string's reference would
// fall into that function and the name below would not match.
TEST(elf, an_unwind_entry_inside_a_named_function_is_part_of_it) {
  std::string error;
  auto db = analysis::analyze_file(sample_path("late_frame_elf64"), error);
  ASSERT_TRUE(db) << error;
  const ea_t text = string_at(*db, "late frame text");
  ASSERT_NE(text, 0u);
  const std::vector<long> by = referencing_functions(*db, text);
  ASSERT_EQ(by.size(), 1u);
  ASSERT_GE(by[0], 0) << "the string's reference lies in no function";
  EXPECT_EQ(db->meta[static_cast<size_t>(by[0])].name, "late_frame");
}

// The build with symbols tells where the function starts, and the stripped one must have a
// function called ordinal_7 at the same address. The export names lack the underscore that the
// symbols carry.
TEST(pe, an_export_reached_only_by_ordinal_is_a_function) {
  std::string error;
  auto named = analysis::analyze_file(sample_path("ordinal.dll"), error);
  ASSERT_TRUE(named) << error;
  auto stripped = analysis::analyze_file(sample_path("ordinal.dll.stripped"), error);
  ASSERT_TRUE(stripped) << error;
  const auto symbols = functions_by_name(*named);
  const auto exports = functions_by_name(*stripped);
  ASSERT_TRUE(symbols.count("_hidden_export"));
  ASSERT_TRUE(exports.count("ordinal_7"));
  EXPECT_EQ(exports.at("ordinal_7"), symbols.at("_hidden_export"));
  EXPECT_EQ(exports.at("named_export"), symbols.at("_named_export"));
  EXPECT_EQ(symbols.count("ordinal_7"), 0u) << "a symbol's name wins over the ordinal";
}

TEST(pe, long_section_names_come_from_the_string_table) {
  // strip drops the symbols but keeps the string table the names are in.
  for (const char *file : {"ordinal.dll", "ordinal.dll.stripped"}) {
    SCOPED_TRACE(file);
    std::string error;
    auto db = analysis::analyze_file(sample_path(file), error);
    ASSERT_TRUE(db) << error;
    bool eh_frame = false;
    for (const segment &s : db->segments) {
      // A PE section header has room for eight characters. A longer name is stored as a slash and
      // an offset into the string table, so a leading slash here means the name was not looked up.
      EXPECT_NE(s.name.rfind('/', 0), 0u) << s.name;
      // At nine characters this name is too long for the header, so finding it shows that the
      // lookup worked.
      eh_frame |= s.name == ".eh_frame";
    }
    EXPECT_TRUE(eh_frame);
  }
}

// The string is looked up in the stripped program and the expected start in the one with symbols,
// which works because stripping moves no code.
TEST(pe, a_function_only_its_unwind_entry_shows_is_found_stripped) {
  std::string error;
  auto named = analysis::analyze_file(sample_path("unwind_only.exe"), error);
  ASSERT_TRUE(named) << error;
  auto stripped = analysis::analyze_file(sample_path("unwind_only.exe.stripped"), error);
  ASSERT_TRUE(stripped) << error;
  const auto symbols = functions_by_name(*named);
  ASSERT_TRUE(symbols.count("_orphan"));
  const ea_t text = string_at(*stripped, "orphan text");
  ASSERT_NE(text, 0u);
  const std::vector<long> by = referencing_functions(*stripped, text);
  ASSERT_EQ(by.size(), 1u);
  ASSERT_GE(by[0], 0) << "the string's reference lies in no function";
  EXPECT_EQ(stripped->areas[static_cast<size_t>(by[0])].start_ea, symbols.at("_orphan"));
}

TEST(pe, auto_import_fixup_labels_start_no_function) {
  std::string error;
  auto db = analysis::analyze_file(sample_path("ordinal_user.exe"), error);
  ASSERT_TRUE(db) << error;
  const auto names = functions_by_name(*db);
  ASSERT_TRUE(names.count("_main"));
  // rfind with position 0 matches at the very start only, so a name that has __fu further in is
  // allowed.
  for (const auto &[name, start] : names) EXPECT_NE(name.rfind("__fu", 0), 0u) << name;
  // main runs on past the instruction the label sits in.
  const long main_index = db->function_index_at(names.at("_main"));
  ASSERT_GE(main_index, 0);
  // A function that starts after main must start at or past main's end. One starting inside would
  // mean that a label had cut main in two.
  for (size_t f = 0; f < db->function_count(); ++f)
    if (db->areas[f].start_ea > names.at("_main")) {
      EXPECT_GE(db->areas[f].start_ea, db->areas[static_cast<size_t>(main_index)].end_ea);
    }
}

// A switch's dispatch assembled by hand: which bound check counts. The
// table's fifth entry lands in code but past the function, so only a
// bounded walk takes it (and the sixth after it).
struct dispatch_case {
  const char *name;
  bool is_64bit;
  std::vector<uint8_t> code;  // up to and including the indirect jump; T marks the table's address
  // True expects all six targets, false the four before the entry that leaves the function.
  bool bounded;
};

// The test's code buffer runs from 0x1000 to 0x2000, so 0x1F00 is still code although the function
// ends at 0x1800. The table lies outside both.
constexpr uint64_t code_at = 0x1000, function_end = 0x1800, table_at = 0x3000;

std::vector<uint8_t> assemble(std::vector<uint8_t> code, bool relative_to_rip) {
  // 0xEE 0xEE 0xEE 0xEE stands for the table's address.
  for (size_t i = 0; i + 4 <= code.size(); ++i) {
    if (code[i] != 0xEE || code[i + 1] != 0xEE || code[i + 2] != 0xEE || code[i + 3] != 0xEE) continue;
    // A rip-relative displacement counts from the end of its four bytes. With the marker at offset
    // 8, the next instruction is at 0x100C and the value is 0x3000 - 0x100C = 0x1FF4.
    const uint32_t v = relative_to_rip ? static_cast<uint32_t>(table_at - (code_at + i + 4)) : table_at;
    std::memcpy(code.data() + i, &v, 4);
  }
  return code;
}

TEST(switch_table, a_bound_counts_only_right_before_its_jump_on_the_index) {
  const std::vector<uint8_t> T = {0xEE, 0xEE, 0xEE, 0xEE};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> ja = {0x77, 0x00};
  const std::vector<uint8_t> jmp_eax_table = cat({{0xFF, 0x24, 0x85}, T});       // jmp [eax*4+T]
  const std::vector<uint8_t> jmp_r9_table = cat({{0x42, 0xFF, 0x24, 0xCD}, T});  // jmp [r9*8+T]
  // lea rdx, [rip+T]; movsxd rax, [rdx+rdi*4]; add rax, rdx; jmp rax
  const std::vector<uint8_t> pic_dispatch =
      cat({{0x48, 0x8D, 0x15}, T, {0x48, 0x63, 0x04, 0xBA, 0x48, 0x01, 0xD0, 0xFF, 0xE0}});
  const dispatch_case cases[] = {
      {"cmp eax; ja; jmp [eax*4]", false, cat({{0x83, 0xF8, 0x05}, ja, jmp_eax_table}), true},
      {"cmp ecx; ja; jmp [eax*4]", false, cat({{0x83, 0xF9, 0x05}, ja, jmp_eax_table}), false},
      {"cmp eax; mov edx, 1; ja", false, cat({{0x83, 0xF8, 0x05, 0xBA, 1, 0, 0, 0}, ja, jmp_eax_table}), false},
      {"cmp [ebp-8]; ja; mov eax, [ebp-8]", false,
       cat({{0x83, 0x7D, 0xF8, 0x05}, ja, {0x8B, 0x45, 0xF8}, jmp_eax_table}), true},
      {"cmp al, imm8 form", false, cat({{0x3C, 0x05}, ja, jmp_eax_table}), true},
      {"cmp r9d; ja; jmp [r9*8]", true, cat({{0x41, 0x83, 0xF9, 0x05}, ja, jmp_r9_table}), true},
      {"cmp ecx; ja; jmp [r9*8]", true, cat({{0x83, 0xF9, 0x05}, ja, jmp_r9_table}), false},
      {"cmp edi; ja; movsxd [rdx+rdi*4]", true, cat({{0x83, 0xFF, 0x05}, ja, pic_dispatch}), true},
      {"cmp esi; ja; movsxd [rdx+rdi*4]", true, cat({{0x83, 0xFE, 0x05}, ja, pic_dispatch}), false},
  };
  const uint64_t targets[] = {0x1100, 0x1110, 0x1120, 0x1130, 0x1F00, 0x1140};
  for (const dispatch_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool pic = c.is_64bit && c.code.back() == 0xE0;
    std::vector<uint8_t> code(0x1000, 0xCC);
    const std::vector<uint8_t> dispatch = assemble(c.code, pic);
    std::memcpy(code.data(), dispatch.data(), dispatch.size());
    std::vector<uint8_t> table(0x100, 0);
    const size_t entry = pic ? 4 : c.is_64bit ? 8 : 4;
    for (size_t i = 0; i < 6; ++i) {
      const uint64_t v = pic ? static_cast<uint64_t>(static_cast<int64_t>(targets[i]) - int64_t{table_at}) : targets[i];
      std::memcpy(table.data() + i * entry, &v, entry);
    }
    const address_map map({{code_at, code_at + code.size(), code.data(), true, code_at + code.size()},
                           {table_at, table_at + table.size(), table.data(), false, table_at + table.size()}});
    const reference_rules rules{&map, address_bias{}, true};
    const auto dec = make_x86_decoder(c.is_64bit);
    switch_tracker tracker;
    tracker.reset();
    instruction insn;
    uint64_t ea = code_at;
    for (;;) {
      ASSERT_TRUE(dec->decode(code.data() + (ea - code_at), 15, ea, insn));
      tracker.observe(insn);
      if (insn.flow == flow_kind::stop) break;
      ea += insn.length;
    }
    std::vector<uint64_t> out;
    tracker.cases(insn, ea, rules, c.is_64bit ? arch::x86_64 : arch::x86, code_at, function_end, out);
    const std::vector<uint64_t> expected(targets, targets + (c.bounded ? 6 : 4));
    EXPECT_EQ(out, expected);
  }
}

// A flow walk keeps only so many decoded heads and decodes the rest again
// when it lists them in address order: a walk far longer than that, whose
// heads it meets out of address order, must list what a straight sweep of
// the same bytes does.
TEST(flow_walk, a_walk_of_many_thousand_heads_lists_what_a_sweep_does) {
  constexpr uint64_t code_at = 0x1000, data_at = 0x100000;
  constexpr int per_block = 5000;
  std::vector<uint8_t> data(0x1000, 'x');
  // lea rax, [rip + to data]; mov eax, imm32
  auto block = [&](std::vector<uint8_t> &code) {
    for (int i = 0; i < per_block; ++i) {
      const uint64_t next = code_at + code.size() + 7;
      const auto disp = static_cast<int32_t>(data_at + static_cast<uint64_t>(i % 64) * 16 - next);
      code.insert(code.end(), {0x48, 0x8D, 0x05});
      code.insert(code.end(), reinterpret_cast<const uint8_t *>(&disp), reinterpret_cast<const uint8_t *>(&disp) + 4);
      code.insert(code.end(), {0xB8, 0x01, 0x02, 0x03, 0x04});
    }
  };
  auto jump = [](std::vector<uint8_t> &code, size_t to) {
    const auto rel = static_cast<int32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(code.size() + 5));
    code.push_back(0xE9);
    code.insert(code.end(), reinterpret_cast<const uint8_t *>(&rel), reinterpret_cast<const uint8_t *>(&rel) + 4);
  };
  // jmp second; first: block, ret; second: block, jmp first
  std::vector<uint8_t> code;
  code.resize(5);
  const size_t first = code.size();
  block(code);
  code.push_back(0xC3);
  const size_t second = code.size();
  block(code);
  jump(code, first);
  std::vector<uint8_t> head;
  jump(head, second);
  std::copy(head.begin(), head.end(), code.begin());

  const address_map map({{code_at, code_at + code.size(), code.data(), true, code_at + code.size()},
                         {data_at, data_at + data.size(), data.data(), false, data_at + data.size()}});
  const reference_rules rules{&map, address_bias{}, true};
  const flow_facts flow;
  const auto dec = make_x86_decoder(true);
  code_walker walker(*dec, rules, flow, arch::x86_64);
  decoded_code walked, swept;
  EXPECT_EQ(walker.emit({code_at, 0, code_at + code.size()}, walked), code_at + code.size());
  walker.emit({code_at, code.size(), code_at + code.size()}, swept);

  auto heads = [](const decoded_code &c) {
    std::vector<std::pair<uint64_t, uint8_t>> out;
    c.for_each_head([&](uint64_t ea, uint8_t length) { out.emplace_back(ea, length); });
    return out;
  };
  EXPECT_EQ(walked.head_count(), size_t{4} * per_block + 3);
  EXPECT_EQ(heads(walked), heads(swept));
  EXPECT_EQ(walked.ref_from, swept.ref_from);
  EXPECT_EQ(walked.ref_to, swept.ref_to);
  EXPECT_EQ(walked.ref_to.size(), size_t{2} * per_block);
  EXPECT_EQ(walked.addressed, swept.addressed);
}

}  // namespace
}  // namespace tessarin::testing
