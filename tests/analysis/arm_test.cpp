// 32-bit ARM and Thumb-2 as the walker sees them: what each form decodes
// to, code that ends badly, and programs built here in either mode or both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <map>
#include <vector>

#include "analysis/code.h"
#include "analysis/decoder.h"
#include "tests/analysis/analysis_support.h"
#include "tests/analysis/elf_edits.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tessarin::testing {
namespace {

std::vector<uint8_t> le(std::initializer_list<uint32_t> units, unsigned width) {
  std::vector<uint8_t> out;
  for (uint32_t u : units)
    for (unsigned k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
  return out;
}

struct decoded_case {
  const char *text;
  bool thumb;
  std::vector<uint8_t> bytes;
  uint64_t ip;
  flow_kind flow;
  uint64_t target = 0;  // flow target, or the address the instruction reads or sets
  insn_shape shape = insn_shape::other;
  register_op op = register_op::none;
};

TEST(arm_decoder, each_form_reads_as_the_walker_needs) {
  const decoded_case cases[] = {
      {"b (ARM)", false, le({0xEA000002}, 4), 0x1000, flow_kind::jump, 0x1010},
      {"bhi (ARM)", false, le({0x8A000002}, 4), 0x1000, flow_kind::branch, 0x1010, insn_shape::above},
      {"bl (ARM)", false, le({0xEB000002}, 4), 0x1000, flow_kind::call, 0x1010},
      {"blx to Thumb (ARM)", false, le({0xFA000000}, 4), 0x1010, flow_kind::call, 0x1018},
      {"bx lr", false, le({0xE12FFF1E}, 4), 0x1000, flow_kind::stop, 0, insn_shape::ret},
      {"bxne lr falls through", false, le({0x112FFF1E}, 4), 0x1000, flow_kind::next},
      {"pop {r4, pc} (ARM)", false, le({0xE8BD8010}, 4), 0x1000, flow_kind::stop, 0, insn_shape::ret},
      {"mov pc, lr", false, le({0xE1A0F00E}, 4), 0x1000, flow_kind::stop, 0, insn_shape::ret},
      {"ldr r3, [pc, #8] (ARM: pc is +8)", false, le({0xE59F3008}, 4), 0x1008, flow_kind::next, 0x1018,
       insn_shape::other, register_op::load_literal},
      {"ldr r0, [pc, #-8]", false, le({0xE51F0008}, 4), 0x1000, flow_kind::next, 0x1000, insn_shape::other,
       register_op::load_literal},
      {"add r3, pc, r3", false, le({0xE08F3003}, 4), 0x100C, flow_kind::next, 0x1014, insn_shape::other,
       register_op::add_pc},
      {"add r1, pc, #4 (adr)", false, le({0xE28F1004}, 4), 0x1000, flow_kind::next, 0x100C, insn_shape::lea,
       register_op::load_address},
      {"movw r0, #0x1234", false, le({0xE3010234}, 4), 0x1000, flow_kind::next, 0x1234, insn_shape::other,
       register_op::set_constant},
      {"movt r0, #0x2", false, le({0xE3400002}, 4), 0x1000, flow_kind::next, 0x2, insn_shape::other,
       register_op::set_high},
      {"ldrls pc, [pc, r3, lsl #2]", false, le({0x979FF103}, 4), 0x1000, flow_kind::stop, 0x1008,
       insn_shape::jump_table},
      {"udf", false, le({0xE7F000F0}, 4), 0x1000, flow_kind::stop},
      {"b.n (Thumb)", true, le({0xE002}, 2), 0x1000, flow_kind::jump, 0x1008},
      {"beq.n", true, le({0xD002}, 2), 0x1000, flow_kind::branch, 0x1008},
      {"bl (Thumb)", true, le({0xF000, 0xF802}, 2), 0x1000, flow_kind::call, 0x1008},
      {"blx to ARM (Thumb: a word's address)", true, le({0xF000, 0xE802}, 2), 0x1006, flow_kind::call, 0x100C},
      {"cbz r0", true, le({0xB130}, 2), 0x1000, flow_kind::branch, 0x1010},
      {"bx lr (Thumb)", true, le({0x4770}, 2), 0x1000, flow_kind::stop, 0, insn_shape::ret},
      {"pop {r4, pc} (Thumb)", true, le({0xBD10}, 2), 0x1000, flow_kind::stop, 0, insn_shape::ret},
      {"ldr r3, [pc, #64] (Thumb: pc is the word after +4)", true, le({0x4B10}, 2), 0x100E, flow_kind::next, 0x1050,
       insn_shape::other, register_op::load_literal},
      {"add r3, pc (Thumb: pc is +4)", true, le({0x447B}, 2), 0x1010, flow_kind::next, 0x1014, insn_shape::other,
       register_op::add_pc},
      {"adr r0, #8 (Thumb)", true, le({0xA002}, 2), 0x1002, flow_kind::next, 0x100C, insn_shape::lea,
       register_op::load_address},
      {"tbb [pc, r0]", true, le({0xE8DF, 0xF000}, 2), 0x100A, flow_kind::stop, 0x100E, insn_shape::jump_table},
      // it eq; bxeq lr; movs r0, #1; the path also goes on past the block.
      {"it eq", true, le({0xBF08, 0x4770, 0x2001}, 2), 0x1000, flow_kind::branch, 0x1004},
  };
  code_modes arm_code, thumb_code;
  thumb_code.initial = code_modes::thumb;
  const auto arm = make_decoder(arch::arm, &arm_code);
  const auto thumb = make_decoder(arch::arm, &thumb_code);
  for (const decoded_case &c : cases) {
    SCOPED_TRACE(c.text);
    const decoder &dec = c.thumb ? *thumb : *arm;
    dec.enter(c.ip & ~uint64_t{0xFFF}, nullptr, 0);
    instruction insn;
    ASSERT_TRUE(dec.decode(c.bytes.data(), c.bytes.size(), c.ip, insn));
    EXPECT_EQ(insn.flow, c.flow);
    EXPECT_EQ(insn.shape, c.shape);
    EXPECT_EQ(insn.op, c.op);
    if (c.flow == flow_kind::call || c.flow == flow_kind::jump || c.flow == flow_kind::branch ||
        c.shape == insn_shape::jump_table) {
      EXPECT_EQ(insn.target, c.target);
    } else if (c.op == register_op::load_literal) {
      ASSERT_EQ(insn.ref_count, 1);
      EXPECT_EQ(insn.refs[0].value, c.target);
      EXPECT_EQ(static_cast<uint64_t>(insn.op_immediate), c.target);
    } else if (c.op != register_op::none) {
      EXPECT_EQ(static_cast<uint64_t>(insn.op_immediate), c.target);
    }
  }
  // What an IT block left for the next instructions is spent: a bx lr
  // decoded after it still returns.
  instruction insn;
  const std::vector<uint8_t> it = le({0xBF08}, 2), bx = le({0x4770}, 2);
  ASSERT_TRUE(thumb->decode(it.data(), 2, 0x1000, insn)) << "a block cut short by the bytes given";
  ASSERT_TRUE(thumb->decode(bx.data(), 2, 0x2000, insn));
  EXPECT_EQ(insn.flow, flow_kind::stop);
}

TEST(arm_decoder, refuses_what_is_no_whole_aligned_instruction) {
  code_modes arm_code, thumb_code, data;
  thumb_code.initial = code_modes::thumb;
  data.changes = {{0x1000, code_modes::data}};
  const auto arm = make_decoder(arch::arm, &arm_code), thumb = make_decoder(arch::arm, &thumb_code);
  const auto pool = make_decoder(arch::arm, &data);
  const std::vector<uint8_t> bx = le({0xE12FFF1E}, 4), bl = le({0xF000, 0xF802}, 2);
  instruction insn;
  EXPECT_FALSE(arm->decode(bx.data(), 3, 0x1000, insn)) << "cut short at a section's end";
  EXPECT_FALSE(arm->decode(bx.data(), 4, 0x1002, insn)) << "ARM code is on words";
  EXPECT_FALSE(thumb->decode(bl.data(), 2, 0x1000, insn)) << "the second half of a 32-bit Thumb instruction cut off";
  EXPECT_FALSE(thumb->decode(bl.data(), 4, 0x1001, insn)) << "an odd address";
  EXPECT_FALSE(pool->decode(bx.data(), 4, 0x1000, insn)) << "a mapping symbol says data";
}

// One function at code_at over the given bytes, data at data_at; what the
// walker emits for it.
struct walked {
  std::vector<std::pair<uint64_t, uint8_t>> heads;
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  uint64_t end = 0;
};
constexpr uint64_t code_at = 0x1000, data_at = 0x4000;

walked walk(std::vector<uint8_t> code, uint64_t size, bool thumb, bool addresses = true) {
  std::vector<uint8_t> data(0x100, 'a');
  const address_map map({{code_at, code_at + code.size(), code.data(), true, code_at + code.size()},
                         {data_at, data_at + data.size(), data.data(), false, data_at + data.size()}});
  reference_rules rules{&map, address_bias{}, addresses};
  code_modes modes;
  modes.initial = thumb ? code_modes::thumb : code_modes::arm;
  modes.starts = {{code_at, modes.initial}};
  rules.modes = &modes;
  const flow_facts flow;
  const auto dec = make_decoder(arch::arm, &modes);
  code_walker walker(*dec, rules, flow, arch::arm);
  decoded_code out;
  walked w;
  w.end = walker.emit({code_at, size, code_at + code.size()}, out);
  out.for_each_head([&](uint64_t ea, uint8_t length) { w.heads.emplace_back(ea, length); });
  for (size_t i = 0; i < out.ref_from.size(); ++i) w.refs.emplace_back(out.ref_from[i], out.ref_to[i]);
  return w;
}

using ref = std::pair<uint32_t, uint32_t>;

TEST(arm_walker, addresses_from_pools_and_register_pairs_are_references) {
  // ldr r0, [pc, #16] (an address); ldr r1, [pc, #16] (an offset); add r1, pc, r1;
  // movw r2, #0x4020; movt r2, #0; bx lr; pool: 0x4010, 0x4030 - (0x100C + 8)
  const std::vector<uint8_t> code =
      le({0xE59F0010, 0xE59F1010, 0xE08F1001, 0xE3042020, 0xE3402000, 0xE12FFF1E, 0x4010, 0x4030 - 0x1010}, 4);
  for (uint64_t size : {uint64_t{0}, uint64_t{code.size()}}) {
    SCOPED_TRACE(size ? "swept" : "followed");
    const walked w = walk(code, size, false);
    EXPECT_EQ(w.heads.size(), 6u) << "the pool is no code";
    EXPECT_EQ(w.end, code_at + code.size()) << "the function reaches past its pool";
    EXPECT_EQ(w.refs, (std::vector<ref>{{0x1000, 0x1018}, {0x1000, 0x4010}, {0x1004, 0x101C}, {0x1008, 0x4030},
                                        {0x1010, 0x4020}}));
  }
  // Position-independent code's pool words are offsets, not addresses.
  const walked pic = walk(code, code.size(), false, false);
  EXPECT_EQ(pic.refs, (std::vector<ref>{{0x1000, 0x1018}, {0x1004, 0x101C}, {0x1008, 0x4030}}));
}

TEST(arm_walker, a_thumb_switch_table_is_data_and_its_cases_code) {
  // cmp r0, #2; bhi end; tbb [pc, r0]; table 2, 3, 4, pad; three cases of
  // one movs each, then bx lr at the end.
  const std::vector<uint8_t> code = le({0x2802, 0xD805, 0xE8DF, 0xF000, 0x0302, 0x0004, 0x2001, 0x2002, 0x2003,
                                        0x4770},
                                       2);
  for (uint64_t size : {uint64_t{0}, uint64_t{code.size()}}) {
    SCOPED_TRACE(size ? "swept" : "followed");
    const walked w = walk(code, size, true);
    std::vector<uint64_t> at;
    for (const auto &[ea, length] : w.heads) at.push_back(ea);
    EXPECT_EQ(at, (std::vector<uint64_t>{0x1000, 0x1002, 0x1004, 0x100C, 0x100E, 0x1010, 0x1012}));
  }
}

TEST(arm_walker, bad_code_ends_the_path_without_a_fault) {
  struct bad {
    const char *what;
    std::vector<uint8_t> code;
    bool thumb;
  };
  std::vector<uint8_t> cut = le({0x2001, 0xF000}, 2);  // a 32-bit Thumb instruction cut by the section's end
  const bad cases[] = {
      {"an instruction cut short", cut, true},
      {"a branch into data", le({0x0A000BFE, 0xE12FFF1E}, 4), false},
      {"a pool word outside the image", le({0xE59F0000, 0xE12FFF1E, 0xFFFFFFF0}, 4), false},
      {"a literal load past the section", le({0xE59F0FF8, 0xE12FFF1E}, 4), false},
      {"a table whose entries leave the image", le({0xE79FF100, 0xE12FFF1E, 0x7FFFFFF0}, 4), false},
      {"nothing that decodes", le({0xFFFFFFFF, 0xFFFFFFFF}, 4), false},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t size : {uint64_t{0}, uint64_t{c.code.size()}}) {
      const walked w = walk(c.code, size, c.thumb);
      for (const auto &[ea, length] : w.heads) EXPECT_LE(ea + length, code_at + c.code.size());
    }
  }
}

// The mixed program's functions, named and stripped: each one's comment is
// the one its source line gives.
TEST(arm_program, arm_and_thumb_functions_of_one_program_each_get_their_comment) {
  std::map<std::string, std::optional<std::string>> expected;
  {
    const std::vector<uint8_t> bytes = read_bytes(TESSARIN_MIXED_SOURCE);
    const std::string source(bytes.begin(), bytes.end());
    std::optional<std::string> pending;
    size_t at = 0;
    for (size_t nl; (nl = source.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = source.substr(at, nl - at);
      if (line.rfind("/* expect: ", 0) == 0) {
        const std::string text = line.substr(11, line.size() - 14);
        pending = text == "none" ? std::nullopt : std::optional<std::string>(text);
        continue;
      }
      const size_t paren = line.find('(');
      if (line.rfind("NOINLINE", 0) != 0 || paren == std::string::npos) continue;
      const size_t begin = line.find_last_of(' ', paren - 1);
      expected[line.substr(begin + 1, paren - begin - 1)] = pending;
    }
  }
  ASSERT_EQ(expected.size(), 9u);
  std::string error;
  auto named = analyze_file(sample_path("mixed_arm"), error);
  ASSERT_TRUE(named) << error;
  auto bare = analyze_file(sample_path("mixed_arm.bare"), error);
  ASSERT_TRUE(bare) << error;
  EXPECT_EQ(named->properties["machine"], "arm");
  std::map<std::string, ea_t> starts;
  for (size_t f = 0; f < named->function_count(); ++f) starts[named->meta[f].name] = named->areas[f].start_ea;
  for (database *db : {&*named, &*bare}) {
    SCOPED_TRACE(db == &*named ? "named" : "stripped");
    expect_invariants(*db);
    run_plugin(*db);
    for (const auto &[name, comment] : expected) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(starts.count(name));
      const long f = db->function_index_at(starts[name]);
      ASSERT_GE(f, 0) << "no function";
      EXPECT_EQ(db->meta[static_cast<size_t>(f)].repeatable_comment, comment);
    }
  }
}

// Each stub of .plt is a function named for the import whose jump slot it
// goes through, as readelf names the slots.
TEST(arm_program, each_plt_stub_is_named_for_its_import) {
  for (const char *sample : {"thumb_O2_pie", "arm_O0_nopie", "thumb_O2.so"}) {
    SCOPED_TRACE(sample);
    const process_result r = run_process({TESSARIN_READELF, "-rW", sample_path(sample)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> want;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("R_ARM_JUMP_SLOT") == std::string::npos) continue;
      std::string name = line.substr(line.find_last_of(' ') + 1);
      want.push_back(name.substr(0, name.find('@')) + "@plt");
    }
    ASSERT_GE(want.size(), 2u);
    // Through the section headers, and without them (as sstrip leaves a
    // file), where the lazy slots point.
    std::string error;
    auto named = analyze_file(sample_path(sample), error);
    ASSERT_TRUE(named) << error;
    auto bare = analyze_bytes(elf_edits::without_section_headers(read_bytes(sample_path(sample))), sample, error);
    ASSERT_TRUE(bare) << error;
    for (const database *db : {&*named, &*bare}) {
      SCOPED_TRACE(db == &*named ? "sections" : "program headers");
      std::vector<std::string> stubs;
      for (size_t f = 0; f < db->function_count(); ++f) stubs.push_back(db->meta[f].name);
      for (const std::string &name : want) EXPECT_NE(std::find(stubs.begin(), stubs.end(), name), stubs.end()) << name;
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
