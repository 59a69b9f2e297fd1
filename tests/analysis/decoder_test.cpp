// The decoder's own table against the decoding library alone: the same
// record for every byte sequence, valid or not, whole or cut short.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/decoder.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

using analysis::decoder;
using analysis::instruction;

std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", p[i]);
    out += buf;
  }
  return out;
}

// Counts the disagreements, and reports the first few.
struct comparison {
  const decoder &fast, &reference;
  bool is_64bit;
  size_t checked = 0, valid = 0, differing = 0;

  void check(const uint8_t *p, size_t available, uint64_t ip) {
    for (bool with_writes : {false, true}) check(p, available, ip, with_writes);
  }

  void check(const uint8_t *p, size_t available, uint64_t ip, bool with_writes) {
    instruction a, b;
    const bool ok_a = fast.decode(p, available, ip, a, with_writes);
    const bool ok_b = reference.decode(p, available, ip, b, with_writes);
    ++checked;
    valid += ok_b;
    bool same = ok_a == ok_b;
    if (same && ok_a) {
      same = a.length == b.length && a.flow == b.flow && a.shape == b.shape && a.shape_value == b.shape_value &&
             a.target == b.target && a.ref_count == b.ref_count && a.reg == b.reg && a.op == b.op &&
             a.op_register == b.op_register && a.op_source == b.op_source && a.op_immediate == b.op_immediate &&
             a.stack_change == b.stack_change && a.writes == b.writes;
      for (uint8_t k = 0; same && k < a.ref_count; ++k)
        same = a.refs[k].value == b.refs[k].value && a.refs[k].kind == b.refs[k].kind &&
               a.refs[k].base == b.refs[k].base && a.refs[k].width == b.refs[k].width &&
               a.refs[k].indirect_target == b.refs[k].indirect_target && a.refs[k].number == b.refs[k].number;
    }
    if (!same && ++differing <= 10)
      ADD_FAILURE() << (is_64bit ? "64" : "32") << "-bit, " << available << " bytes available: "
                    << hex_bytes(p, std::min<size_t>(available, 15)) << "(valid: table " << ok_a << ", library " << ok_b
                    << ", length " << int(a.length) << " against " << int(b.length) << (with_writes ? ", with writes" : "") << ")";
  }
};

TEST(x86_decoder, the_table_agrees_with_the_library_on_every_sequence) {
  for (bool is_64bit : {true, false}) {
    SCOPED_TRACE(is_64bit ? "64-bit" : "32-bit");
    auto fast = analysis::make_x86_decoder(is_64bit);
    auto reference = analysis::make_reference_x86_decoder(is_64bit);
    comparison c{*fast, *reference, is_64bit};
    std::mt19937_64 random(12);
    const uint64_t ip = is_64bit ? 0x7FFFFFFFFFF0ull : 0xFFFFFFF0ull;  // targets wrap

    // Every first two bytes after each lead-in, with a random tail; whole
    // and cut short at a random length.
    const std::vector<std::vector<uint8_t>> lead_ins = {
        {}, {0x40}, {0x41}, {0x48}, {0x4C}, {0x4F}, {0x0F}, {0x48, 0x0F}, {0x66}, {0xF3}, {0xF0}, {0xF3, 0x0F, 0x1E}, {0x40, 0x40}};
    for (const auto &lead : lead_ins) {
      for (unsigned first = 0; first < 256; ++first)
        for (unsigned second = 0; second < 256; ++second) {
          uint8_t seq[16];
          size_t n = 0;
          for (size_t i = 0; i < lead.size() && n < 4; ++i) seq[n++] = lead[i];  // bounded: g++ -O3 warns otherwise
          seq[n++] = static_cast<uint8_t>(first);
          seq[n++] = static_cast<uint8_t>(second);
          while (n < sizeof seq) seq[n++] = static_cast<uint8_t>(random());
          c.check(seq, 15, ip);
          c.check(seq, 1 + random() % 15, ip);
        }
    }
    // Real code and data: every offset of the sample programs.
    for (const char *file : {"elf64_O2_pie", "elf64_O0_nopie", "pe32_O2.exe", "pe64_O2.exe", "pe32_O0.exe"}) {
      const std::string bytes = read_file(sample_path(file));
      const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
      for (size_t at = 0; at < bytes.size(); ++at) c.check(p + at, std::min<size_t>(15, bytes.size() - at), 0x401000 + at);
    }
    EXPECT_EQ(c.differing, 0u) << "of " << c.checked;
    EXPECT_GT(c.valid, c.checked / 2);  // most sequences decode: the comparison is not of failures
  }
}

}  // namespace
}  // namespace tessarin::testing
