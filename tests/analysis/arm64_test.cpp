// ARM64 code as the walker sees it: what each instruction form decodes to,
// and the addresses built in registers (adrp, then add or a load's offset)
// that become data references, over hand-assembled code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "analysis/code.h"
#include "analysis/decoder.h"
#include "tests/analysis/analysis_support.h"
#include "tests/analysis/elf_edits.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

// Splits each word into four bytes, lowest first, as A64 code lies in memory: 0xD65F03C0 becomes
// C0 03 5F D6.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  return out;
}

// One row of the decoder table. The defaults mean "nothing here", so a row spells out its fields
// only as far as the last one that matters to it. One target serves up to three checks: the adr
// row's 0x1000 is compared both with the immediate of its register operation and with the value of
// its reference.
struct decoded_case {
  const char *text;
  uint32_t word;
  uint64_t ip;
  flow_kind flow;
  uint64_t target;  // flow target, or the address the instruction sets or refers to
  insn_shape shape = insn_shape::other;
  register_op op = register_op::none;
  // Compared only when op is not none.
  uint8_t op_register = no_register;
  operand_ref_kind ref_kind = operand_ref_kind::immediate;  // immediate: no reference
  // Compared only for based_memory; the adr and literal rows have no base register to check.
  uint8_t base = no_register;
  // Bytes the access covers: 1 for ldrb, 8 for an x register, 16 for both a q register and an ldp
  // of two x registers. It stays 0 for adr, which reads no memory.
  uint8_t width = 0;
  bool number = false;
};

// The addresses run on from 0x1000 so that the relative forms can be checked by hand: bl at 0x1008
// with -8, cbz at 0x1020 with -0x20 and b at 0x1038 with -0x38 all land on 0x1000. An immediate
// with the wrong sign or scale would miss it. Note that blr is expected to flow on as next, while
// bl is a call with a target.
TEST(arm64_decoder, each_form_reads_as_the_walker_needs) {
  const decoded_case cases[] = {
      {"adrp x0, +0x3000", 0xF0000000, 0x1000, flow_kind::next, 0x4000, insn_shape::other, register_op::load_address, 0},
      {"add x0, x0, #0x10", 0x91004000, 0x1004, flow_kind::next, 0x10, insn_shape::other, register_op::add_address, 0},
      {"bl -8", 0x97FFFFFE, 0x1008, flow_kind::call, 0x1000},
      {"ldr x2, [x1, #32]", 0xF9401022, 0x1010, flow_kind::next, 32, insn_shape::other, register_op::none, no_register,
       operand_ref_kind::based_memory, 1, 8},
      {"ldrb w3, [x1, #48]", 0x3940C023, 0x1014, flow_kind::next, 48, insn_shape::other, register_op::none,
       no_register, operand_ref_kind::based_memory, 1, 1},
      {"adr x4, -0x18", 0x10FFFF44, 0x1018, flow_kind::next, 0x1000, insn_shape::lea, register_op::load_address, 4,
       operand_ref_kind::relative_memory},
      {"ldr x5, literal +0x24", 0x58000125, 0x101C, flow_kind::next, 0x1040, insn_shape::other, register_op::none,
       no_register, operand_ref_kind::relative_memory, no_register, 8},
      {"cbz x0, -0x20", 0xB4FFFF00, 0x1020, flow_kind::branch, 0x1000},
      {"tbnz w0, #3, -0x24", 0x371FFEE0, 0x1024, flow_kind::branch, 0x1000},
      {"b.eq -0x28", 0x54FFFEC0, 0x1028, flow_kind::branch, 0x1000},
      {"br x16", 0xD61F0200, 0x102C, flow_kind::stop, 0, insn_shape::jump_register},
      {"ret", 0xD65F03C0, 0x1030, flow_kind::stop, 0, insn_shape::ret},
      {"blr x8", 0xD63F0100, 0x1034, flow_kind::next, 0},
      {"b -0x38", 0x17FFFFF2, 0x1038, flow_kind::jump, 0x1000},
      {"brk #1", 0xD4200020, 0x103C, flow_kind::stop, 0},
      {"ldr d0, [x1, #8]", 0xFD400420, 0x1040, flow_kind::next, 8, insn_shape::other, register_op::none, no_register,
       operand_ref_kind::based_memory, 1, 8, true},
      {"ldp x6, x7, [x1, #64]", 0xA9441C26, 0x1044, flow_kind::next, 64, insn_shape::other, register_op::none,
       no_register, operand_ref_kind::based_memory, 1, 16},
      {"ldr q0, [x1, #80]", 0x3DC01420, 0x104C, flow_kind::next, 80, insn_shape::other, register_op::none,
       no_register, operand_ref_kind::based_memory, 1, 16},
  };
  auto dec = make_decoder(arch::arm64);
  for (const decoded_case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> bytes = words({c.word});
    // A fresh record for each row, so no field can carry over from the row before.
    instruction insn;
    // Fatal on failure, since the fields compared below mean nothing after a refused decode.
    ASSERT_TRUE(dec->decode(bytes.data(), bytes.size(), c.ip, insn));
    EXPECT_EQ(insn.length, 4);
    EXPECT_EQ(insn.flow, c.flow);
    EXPECT_EQ(insn.shape, c.shape);
    EXPECT_EQ(insn.op, c.op);
    // For load_address the immediate is the finished address (adrp at 0x1000 gives 0x4000); for
    // add_address it is just the amount to add (0x10).
    if (c.op != register_op::none) {
      EXPECT_EQ(insn.op_register, c.op_register);
      EXPECT_EQ(static_cast<uint64_t>(insn.op_immediate), c.target);
    }
    // The other flows have no target to compare; their rows use the field for an address or
    // offset, or leave it 0.
    if (c.flow == flow_kind::call || c.flow == flow_kind::jump || c.flow == flow_kind::branch) {
      EXPECT_EQ(insn.target, c.target);
    }
    // A row left at immediate expects no reference at all, so there is no refs[0] to look at.
    if (c.ref_kind == operand_ref_kind::immediate) {
      EXPECT_EQ(insn.ref_count, 0);
      continue;
    }
    ASSERT_EQ(insn.ref_count, 1);
    EXPECT_EQ(insn.refs[0].kind, c.ref_kind);
    EXPECT_EQ(insn.refs[0].value, c.target);
    EXPECT_EQ(insn.refs[0].width, c.width);
    EXPECT_EQ(insn.refs[0].number, c.number);
    if (c.ref_kind == operand_ref_kind::based_memory) {
      EXPECT_EQ(insn.refs[0].base, c.base);
    }
  }
}

// The first call is the control: the same ret is accepted whole and aligned, so each refusal after
// it comes from the one thing changed, be it the length, the address or the word itself.
TEST(arm64_decoder, refuses_what_is_no_whole_aligned_instruction) {
  auto dec = make_decoder(arch::arm64);
  const std::vector<uint8_t> ret = words({0xD65F03C0});
  const std::vector<uint8_t> zero = words({0});
  instruction insn;
  EXPECT_TRUE(dec->decode(ret.data(), 4, 0x1000, insn));
  EXPECT_FALSE(dec->decode(ret.data(), 3, 0x1000, insn)) << "cut short at a section's end";
  EXPECT_FALSE(dec->decode(ret.data(), 4, 0x1002, insn)) << "not on a word";
  EXPECT_FALSE(dec->decode(zero.data(), 4, 0x1000, insn)) << "zero fill";
}

// One function at code_at over the given words, data at data_at; what the
// walker emits for it.
struct walked {
  // Address and length of each instruction found.
  std::vector<std::pair<uint64_t, uint8_t>> heads;
  std::vector<std::pair<uint32_t, uint32_t>> refs;  // (from, to)
  // Target addresses: those read in a way that rules out text, and those whose address is taken
  // into a register.
  std::vector<uint32_t> not_strings, addressed;
  // What emit returned.
  uint64_t end = 0;
};

// The hand-assembled adrp words encode these two places: they reach three pages ahead, from 0x1000
// to 0x4000. Moving either constant means assembling the words again and changing the expected
// references.
constexpr uint64_t code_at = 0x1000, data_at = 0x4000;

// Runs one function through the walker. With size 0 the extent is unknown and the code is followed
// from its start; with a size the whole range is swept. The default data maps 0x4000 to 0x40FF,
// enough for each offset used by the tests here.
walked walk(std::vector<uint8_t> code, uint64_t size, std::vector<uint8_t> data = std::vector<uint8_t>(0x100, 'a')) {
  // The map is given bare pointers into code and data, so both vectors must stay alive and
  // unresized until the walk is over. What is returned holds its own copies.
  const address_map map({{code_at, code_at + code.size(), code.data(), true, code_at + code.size()},
                         {data_at, data_at + data.size(), data.data(), false, data_at + data.size()}});
  reference_rules rules{&map, address_bias{}, false};
  rules.pointer_size = 8;
  const flow_facts flow;
  const auto dec = make_decoder(arch::arm64);
  code_walker walker(*dec, rules, flow, arch::arm64);
  decoded_code out;
  walked w;
  w.end = walker.emit({code_at, size, code_at + code.size()}, out);
  out.for_each_head([&](uint64_t ea, uint8_t length) { w.heads.emplace_back(ea, length); });
  // ref_from and ref_to are parallel: entry i of both makes one reference.
  for (size_t i = 0; i < out.ref_from.size(); ++i) w.refs.emplace_back(out.ref_from[i], out.ref_to[i]);
  w.not_strings = out.not_strings;
  w.addressed = out.addressed;
  return w;
}

using ref = std::pair<uint32_t, uint32_t>;

TEST(arm64_walker, addresses_built_in_registers_are_references) {
  // adrp x0, data; add x0, x0, #0x10; adrp x1, data; ldr x2, [x1, #32];
  // ldrb w3, [x1, #48]; bl (the start): x0 and x1 are the callee's now;
  // ldr x9, [x1, #8]; ret
  const std::vector<uint8_t> code =
      words({0xF0000000, 0x91004000, 0xF0000001, 0xF9401022, 0x3940C023, 0x97FFFFFB, 0xF9400429, 0xD65F03C0});
  // Both ways of walking must give the same result for straight code.
  for (uint64_t size : {uint64_t{0}, uint64_t{code.size()}}) {
    SCOPED_TRACE(size ? "swept" : "followed");
    // adrp at 0x1000 reaches page 0x4000.
    const walked w = walk(code, size);
    EXPECT_EQ(w.end, code_at + code.size());
    EXPECT_EQ(w.heads.size(), 8u);
    // The page 0x4000 plus each offset: add at 0x1004 gives 0x4010, ldr at 0x100C gives 0x4020,
    // ldrb at 0x1010 gives 0x4030. The adrp alone makes no reference, as the page is only half an
    // address. The ldr at 0x1018 would give 0x4008 if x1 were still believed after the call, so
    // its absence is part of the check.
    EXPECT_EQ(w.refs, (std::vector<ref>{{0x1004, 0x4010}, {0x100C, 0x4020}, {0x1010, 0x4030}}));
    EXPECT_EQ(w.addressed, std::vector<uint32_t>{0x4010}) << "add takes the address";
    EXPECT_EQ(w.not_strings, std::vector<uint32_t>{0x4030}) << "a byte read holds no text";
  }
}

TEST(arm64_walker, a_register_written_since_holds_no_address) {
  // adrp x1, data; mov x1, x0; ldr x2, [x1, #32]; ret;
  // adrp x1, data; str x0, [sp, #-16]!; ldr x2, [x1, #32]; ret
  const std::vector<uint8_t> code =
      words({0xF0000001, 0xAA0003E1, 0xF9401022, 0xD65F03C0, 0xF0000001, 0xF81F0FE0, 0xF9401022, 0xD65F03C0});
  // Swept, because the second half lies behind the first ret and no branch leads there.
  const walked w = walk(code, code.size());
  // In the first half mov overwrites x1, so the ldr at 0x1008 refers to nothing. In the second,
  // str writes back to sp but only reads x0, so x1 keeps 0x4000 and the ldr at 0x1018 refers to
  // 0x4020.
  EXPECT_EQ(w.refs, (std::vector<ref>{{0x1018, 0x4020}})) << "only where x1 still holds the page";
}

// Each case must also come to an end: the branch to itself would keep a walker that does not
// remember where it has been going round for good.
TEST(arm64_walker, bad_code_ends_the_path_without_a_fault) {
  struct bad {
    const char *what;
    std::vector<uint8_t> code;
    // Instructions expected when the code is followed from its start.
    size_t heads;
  };
  std::vector<uint8_t> cut = words({0x91004000, 0x91004000});
  // Six bytes are one whole instruction and half of the next.
  cut.resize(6);  // the second instruction cut short by the section's end
  const bad cases[] = {
      {"an instruction cut short", cut, 1},
      // b.eq into data (0x4000), then zero fill.
      {"a branch into data", words({0x54018000, 0x00000000, 0xD65F03C0}), 1},
      {"a branch to itself", words({0x14000000, 0xD65F03C0}), 1},
      {"nothing that decodes", words({0, 0, 0}), 0},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t size : {uint64_t{0}, uint64_t{c.code.size()}}) {
      const walked w = walk(c.code, size);
      // The exact count holds for following only. A sweep may go on to words that no path reaches,
      // such as the ret after the branch to itself, so it is held just to alignment and bounds.
      if (size == 0) {
        EXPECT_EQ(w.heads.size(), c.heads);
      }
      for (const auto &[ea, length] : w.heads) {
        EXPECT_EQ(ea % 4, 0u);
        // For the cut code the limit is 0x1006, so an instruction claimed at 0x1004 would end at
        // 0x1008 and fail.
        EXPECT_LE(ea + length, code_at + c.code.size());
      }
    }
  }
}

// The functions holding a reference to the string item of text (none when
// there is no such item).
std::vector<long> holders_of(const database &db, const char *text) {
  // The terminator counts: "near one text" is 13 characters, so only an item of 14 bytes can
  // match. A longer string that merely begins with the text is passed over.
  const size_t n = std::strlen(text) + 1;
  // Zero means not found yet and keeps the loop going, so the first match wins.
  ea_t at = 0;
  for (size_t i = 0; i < db.item_count() && at == 0; ++i) {
    if (!is_string_item(db.item_flags[i]) || db.item_size[i] != n) continue;
    const segment *s = db.segment_at(db.item_ea[i]);
    if (std::memcmp(s->data() + (db.item_ea[i] - s->start), text, n) == 0) at = db.item_ea[i];
  }
  std::vector<long> out;
  for (size_t x = 0; x < db.xref_count(); ++x) {
    if (db.xref_to[x] != at) continue;
    // If the lookup gives a negative index, the areas are searched for one that contains the
    // address, its end excluded. When that fails too, the negative index goes into the result,
    // where the callers' ASSERT_GE reports a reference from outside every function.
    long f = db.function_index_at(db.xref_from[x]);
    for (size_t k = 0; f < 0 && k < db.function_count(); ++k)
      if (db.areas[k].start_ea <= db.xref_from[x] && db.xref_from[x] < db.areas[k].end_ea) f = static_cast<long>(k);
    out.push_back(f);
  }
  // Sorting comes first because unique drops only neighbours that are equal: holders 3, 5, 3
  // become 3, 5. Several references from one function thus count as one holder.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct switch_build {
  const char *file;
  const char *named;  // the build with symbols, whose starts this one must find; may be null
};

// The strings stand for the case bodies. If a case were not reached through its table, its string
// would have no holder, or one in another function; so each string must have exactly one holder,
// and all strings of a switch the same one.
TEST(switch_table, cases_reached_only_through_the_table_stay_in_their_function) {
  const struct {
    const char *function;
    std::vector<const char *> strings;
  } switches[] = {
      {"near_cases",
       {"near zero text", "near one text", "near two text", "near two again", "near three text", "near four text",
        "near five text", "near six text", "after the near switch"}},
      {"far_cases",
       {"far zero text", "far one text", "far two text", "far three text", "far four text", "after the far switch"}},
  };
  const switch_build builds[] = {
      {"switch_arm64.bare", "switch_arm64"}, {"switch_arm64", nullptr}, {"switch_elf64.bare", nullptr},
      {"switch_arm.bare", "switch_arm"},     {"switch_thumb.bare", "switch_thumb"},
      {"switch_arm64_halfword.bare", "switch_arm64_halfword"}};
  for (const switch_build &b : builds) {
    SCOPED_TRACE(b.file);
    std::string error;
    auto db = analyze_file(sample_path(b.file), error);
    ASSERT_TRUE(db) << error;
    expect_invariants(*db);
    std::optional<database> named;
    if (b.named) {
      named = analyze_file(sample_path(b.named), error);
      ASSERT_TRUE(named) << error;
    }
    // Owners of the switches already checked in this build.
    std::vector<long> owners;
    for (const auto &sw : switches) {
      SCOPED_TRACE(sw.function);
      // No string seen yet. Real owners are asserted to be 0 or more, so -2 cannot be mistaken for
      // one.
      long owner = -2;
      for (const char *text : sw.strings) {
        SCOPED_TRACE(text);
        const std::vector<long> by = holders_of(*db, text);
        // Fatal, because by[0] is read next.
        ASSERT_EQ(by.size(), 1u) << "referenced from " << by.size() << " functions";
        ASSERT_GE(by[0], 0) << "referenced from outside every function";
        if (owner == -2) owner = by[0];
        EXPECT_EQ(by[0], owner) << "one switch's strings split across functions";
      }
      EXPECT_EQ(std::count(owners.begin(), owners.end(), owner), 0) << "two switches in one function";
      owners.push_back(owner);
      if (named) {
        bool found = false;
        // The two databases may number their functions differently, so the owner is matched by
        // start address and not by index.
        for (size_t f = 0; f < named->function_count(); ++f)
          if (named->meta[f].name == sw.function) {
            found = true;
            EXPECT_EQ(db->areas[static_cast<size_t>(owner)].start_ea, named->areas[f].start_ea);
          }
        // Without this, a name absent from the symbol build would let the comparison above pass by
        // never running.
        EXPECT_TRUE(found);
      }
    }
  }
}

// The build with symbols supplies the wanted bounds by name; in the stripped one the function is
// recognised by the string it refers to. Both start and end must agree, so finding the start alone
// is not enough.
TEST(pe, arm64_functions_only_their_pdata_shows_are_found_stripped) {
  std::string error;
  auto named = analyze_file(sample_path("pdata_arm64.exe"), error);
  ASSERT_TRUE(named) << error;
  auto stripped = analyze_file(sample_path("pdata_arm64.exe.stripped"), error);
  ASSERT_TRUE(stripped) << error;
  EXPECT_EQ(stripped->properties["machine"], "arm64");
  // Packed unwind data, and an .xdata record.
  const struct {
    const char *function, *text;
  } orphans[] = {{"orphan", "orphan text"}, {"orphan_long", "long orphan text"}};
  for (const auto &o : orphans) {
    SCOPED_TRACE(o.function);
    // Stays -1 when the name is absent, which the assertion below turns into a failure before it
    // is used as an index.
    long at = -1;
    for (size_t f = 0; f < named->function_count(); ++f)
      if (named->meta[f].name == o.function) at = static_cast<long>(f);
    ASSERT_GE(at, 0);
    const func_t &want = named->areas[static_cast<size_t>(at)];
    const std::vector<long> by = holders_of(*stripped, o.text);
    ASSERT_EQ(by.size(), 1u);
    ASSERT_GE(by[0], 0) << "the string's reference lies in no function";
    EXPECT_EQ(stripped->areas[static_cast<size_t>(by[0])].start_ea, want.start_ea);
    EXPECT_EQ(stripped->areas[static_cast<size_t>(by[0])].end_ea, want.end_ea);
  }
}

// At a fixed address the slot holds the string's address; in a PIE or a
// library, the relocation that fills it says (ARM64 and x86 alike).
TEST(arm64_walker, a_string_reached_through_its_got_slot_is_the_functions) {
  for (const char *sample : {"got_arm64", "got_arm64_pie", "got_arm64.so", "got_x64_lld_pie", "got_x64.so", "got_x86.so"}) {
    SCOPED_TRACE(sample);
    std::string error;
    auto db = analyze_file(sample_path(sample), error);
    ASSERT_TRUE(db) << error;
    expect_invariants(*db);
    run_plugin(*db);
    // An optional, like the comment it is compared with, so a function without a comment counts as
    // a mismatch.
    const std::optional<std::string> expected("<\"Hello through the GOT\">");
    // Found by name in the full sample, then used to find the same function by address once the
    // section headers are gone.
    std::optional<ea_t> greet;
    for (size_t f = 0; f < db->function_count(); ++f) {
      if (db->meta[f].name != "greet") continue;
      greet = db->areas[f].start_ea;
      EXPECT_EQ(db->meta[f].repeatable_comment, expected);
    }
    ASSERT_TRUE(greet);
    // Without section headers the GOT is where its relocations are (a
    // program at a fixed address has none for its own string).
    if (std::string(sample) == "got_arm64") continue;
    auto bare = analyze_bytes(elf_edits::without_section_headers(read_bytes(sample_path(sample))), sample, error);
    ASSERT_TRUE(bare) << error;
    run_plugin(*bare);
    // Makes the test fail if no function starts at that address, where the loop alone would check
    // nothing.
    bool seen = false;
    for (size_t f = 0; f < bare->function_count(); ++f)
      if (bare->areas[f].start_ea == *greet) {
        seen = true;
        EXPECT_EQ(bare->meta[f].repeatable_comment, expected);
      }
    EXPECT_TRUE(seen);
  }
}

// The forms read from their bits against the library alone: the same record
// for every word of each form (random operands), and for every word of the
// sample programs; a register written may be one the library does not
// count (that only forgets an address), never the other way round.
TEST(arm64_decoder, the_bits_agree_with_the_library) {
  // The decoder in normal use against the one that relies on the library for everything.
  auto fast = make_decoder(arch::arm64);
  auto reference = make_reference_arm64_decoder();
  size_t checked = 0, differing = 0;
  auto check = [&](uint32_t word, uint64_t ip) {
    const std::vector<uint8_t> bytes = words({word});
    instruction a, b;
    const bool ok_a = fast->decode(bytes.data(), 4, ip, a);
    const bool ok_b = reference->decode(bytes.data(), 4, ip, b);
    ++checked;
    // Two refusals agree, and the fields are then not compared, as neither decoder has filled in a
    // valid record.
    bool same = ok_a == ok_b;
    if (same && ok_a) {
      // All fields must be equal but writes, where a may have more bits than b: with b 0101, a
      // 0111 passes and a 0001 fails, since a missed write would leave a stale address in a
      // register.
      same = a.length == b.length && a.flow == b.flow && a.shape == b.shape && a.shape_value == b.shape_value &&
             a.target == b.target && a.ref_count == b.ref_count && a.reg == b.reg && a.op == b.op &&
             a.op_register == b.op_register && a.op_source == b.op_source && a.op_immediate == b.op_immediate &&
             (a.writes & b.writes) == b.writes;
      // The counts were compared above, and a mismatch there stops this loop from starting, so k
      // is in range for both records.
      for (uint8_t k = 0; same && k < a.ref_count; ++k)
        same = a.refs[k].value == b.refs[k].value && a.refs[k].kind == b.refs[k].kind &&
               a.refs[k].base == b.refs[k].base && a.refs[k].width == b.refs[k].width &&
               a.refs[k].indirect_target == b.refs[k].indirect_target && a.refs[k].number == b.refs[k].number;
    }
    // The count goes up for each mismatch, but only the first ten are printed, so a broken form
    // does not flood the log.
    if (!same && ++differing <= 10) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08x", word);
      ADD_FAILURE() << "word " << buf << " (valid: bits " << ok_a << ", library " << ok_b << ")";
    }
  };
  // The mask marks the bits that make the form and value gives them; the rest are operands. With
  // 0xFFFFFC1F and 0xD65F0000 only bits 5 to 9 are free, and filling in 0x3C0 gives the plain ret,
  // 0xD65F03C0. Some rows narrow another: adding 0x3E0 to mask and value fixes the base register
  // at 31, which random operands would hit only once in 32 tries.
  const struct {
    uint32_t mask, value;
  } forms[] = {
      {0x7C000000, 0x14000000}, {0xFF000010, 0x54000000}, {0x7E000000, 0x34000000}, {0x7E000000, 0x36000000},
      {0xFFFFFC1F, 0xD65F0000}, {0xFFFFFC1F, 0xD61F0000}, {0xFFFFFC1F, 0xD63F0000}, {0x1F000000, 0x10000000},
      {0x1F800000, 0x11000000}, {0x1F800000, 0x12800000}, {0x3B000000, 0x39000000}, {0x1F000000, 0x0A000000},
      {0x3FE00800, 0x1A800000}, {0x3E000000, 0x28000000}, {0x3E0003E0, 0x280003E0}, {0x3B200C00, 0x38000000},
      {0x3B2007E0, 0x380007E0},
  };
  // A fixed seed, so a failure comes back with the same words on the next run.
  std::mt19937 random(7);
  for (const auto &f : forms)
    for (int i = 0; i < 20000; ++i) check((static_cast<uint32_t>(random()) & ~f.mask) | f.value, 0x400000 + 4 * (i % 4096));
  for (const char *sample : {"arm64_O2_pie", "arm64_O0_pie", "switch_arm64", "got_arm64", "arm64_pe64.exe"}) {
    const std::vector<uint8_t> file = read_bytes(sample_path(sample));
    // Goes over the whole file, headers and data included, so words that are no instructions are
    // compared too. A tail of fewer than four bytes is left out.
    for (size_t at = 0; at + 4 <= file.size(); at += 4) {
      uint32_t word;
      std::memcpy(&word, file.data() + at, 4);
      // Both parts are multiples of 4, so no word is refused merely for its address.
      check(word, 0x10000 + at);
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << checked;
}

// Each PLT stub is a function named for its import, as objdump names it.
TEST(arm64_plt, each_stub_is_named_for_its_import) {
  // Counted over all samples, for the check at the end.
  size_t stubs = 0;
  for (const char *sample : {"arm64_O2_pie", "arm64_O2_nopie", "got_arm64"}) {
    SCOPED_TRACE(sample);
    // -w keeps objdump from wrapping long lines, which the parsing below takes one at a time.
    const process_result r = run_process({TESSARIN_A64_OBJDUMP, "-d", "-w", sample_path(sample)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::map<uint64_t, std::string> want;
    std::istringstream code(r.out);
    for (std::string line; std::getline(code, line);) {
      // Picks the line that heads a stub: "0000000000001040 <puts@plt>:" gives address 0x1040 and
      // name "puts@plt". The colon matters, as a bl to the stub also shows <puts@plt> but without
      // one.
      const size_t open = line.find(" <"), close = line.find("@plt>:");
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      want[std::stoull(line.substr(0, open), nullptr, 16)] = line.substr(open + 2, close - open - 2) + "@plt";
    }
    std::string error;
    auto db = analyze_file(sample_path(sample), error);
    ASSERT_TRUE(db) << error;
    for (const auto &[own, name] : want) {
      SCOPED_TRACE(name);
      // objdump prints the file's own addresses; taking off the bias gives the address the
      // database uses.
      const long f = db->function_index_at(static_cast<ea_t>(own - db->address_bias));
      ASSERT_GE(f, 0) << "no function";
      EXPECT_EQ(db->meta[static_cast<size_t>(f)].name, name);
      ++stubs;
    }
  }
  // If objdump's layout changed and no line matched, the loops above would pass with nothing
  // checked; this makes that a failure.
  EXPECT_GE(stubs, 6u);
}

}  // namespace
}  // namespace tessarin::testing
