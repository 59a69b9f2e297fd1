// Files that are not what they claim: each gives one clear line, never a
// crash, and a corrupted file that still reads gives a sound database.
#include <algorithm>
#include <random>
#include <vector>

#include "tests/analysis/analysis_support.h"
#include "tests/analysis/elf_edits.h"
#include "tests/support/files.h"

namespace tessarin::testing {
namespace {

using bytes = std::vector<uint8_t>;

// Writes v at byte offset at in host byte order. A write past the end first grows the buffer with
// zeros, and memcpy allows any alignment. T fixes how many bytes are written, so the calls name it
// instead of letting a literal become a four-byte int.
template <typename T>
void put(bytes &b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v, 0);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A bare ELF header for a machine we do not decode.
bytes elf_header(bool is_64, uint16_t machine) {
  // An ELF header takes 64 bytes in the 64-bit class and 52 in the 32-bit one. What is not set
  // below stays zero, so the header announces no program or section headers.
  bytes b(is_64 ? 64 : 52, 0);
  std::memcpy(b.data(), "\x7f" "ELF", 4);
  // Byte 4 is the class (2 for 64-bit), byte 5 the byte order (1 for little-endian), byte 6 the
  // version.
  b[4] = is_64 ? 2 : 1;
  b[5] = 1;
  b[6] = 1;
  put<uint16_t>(b, 16, 2);  // ET_EXEC
  put<uint16_t>(b, 18, machine);
  put<uint32_t>(b, 20, 1);
  // Three address-sized fields come before this one, each four bytes wider in the 64-bit class,
  // which moves it from 40 to 52.
  put<uint16_t>(b, is_64 ? 52 : 40, static_cast<uint16_t>(b.size()));  // e_ehsize
  return b;
}

// The minimum keeps resize from growing a sample shorter than size, which would pad it with zeros
// instead of cutting it.
bytes truncated(const std::string &sample, size_t size) {
  bytes b = read_bytes(sample_path(sample));
  b.resize(std::min(size, b.size()));
  return b;
}

bytes half(const std::string &sample) {
  bytes b = read_bytes(sample_path(sample));
  b.resize(b.size() / 2);
  return b;
}

bytes pe_with_machine(uint16_t machine, const char *sample = "pe64_O2.exe") {
  bytes b = read_bytes(sample_path(sample));
  uint32_t pe;
  std::memcpy(&pe, b.data() + 0x3C, 4);
  put<uint16_t>(b, pe + 4, machine);
  return b;
}

// The stripped Go program with its function table claiming more functions
// than the table's section holds.
bytes go_table_overflowing() {
  bytes b = read_bytes(sample_path("go_linux-amd64.stripped"));
  static const uint8_t header[] = {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 1, 8};
  // The count to overwrite starts eight bytes after the match. Without a match the program is
  // returned unchanged. The shifted one must be 64 bits wide, because shifting an int by 40 is
  // undefined.
  const auto at = std::search(b.begin(), b.end(), std::begin(header), std::end(header));
  if (at != b.end()) put<uint64_t>(b, static_cast<size_t>(at - b.begin()) + 8, uint64_t{1} << 40);
  return b;
}

struct bad_case {
  const char *name;
  // Called inside the test's loop, so a sample is read under the trace of its own case.
  std::function<bytes()> make;
  const char *error;  // a part of the expected line
};

// error is taken by reference because the same call expression fills it while making db. A failed
// ASSERT leaves just this helper, so the caller's loop goes on with the next case.
void expect_one_clear_line(const std::optional<database> &db, const std::string &error, const char *expected) {
  ASSERT_FALSE(db.has_value()) << "accepted";
  EXPECT_NE(error.find(expected), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(bad_input, each_gives_its_error) {
  const bad_case cases[] = {
      {"text", [] { return bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, "not an ELF or PE file"},
      {"empty", [] { return bytes{}; }, "empty file"},
      {"mz_only", [] { return bytes{'M', 'Z'}; }, "not an ELF or PE file"},
      {"arm_elf64", [] { return elf_header(true, 40); }, "unsupported architecture: ARM"},
      {"arm_elf32_header_only", [] { return elf_header(false, 40); }, "no section headers"},
      {"aarch64_elf64_header_only", [] { return elf_header(true, 183); }, "no section headers"},
      {"riscv_elf64", [] { return elf_header(true, 243); }, "unsupported architecture: RISC-V"},
      {"armnt_pe32_plus", [] { return pe_with_machine(0x1C4); }, "optional header does not match"},
      {"arm64_pe32", [] { return pe_with_machine(0xAA64, "pe32_O2.exe"); }, "optional header does not match"},
      {"elf_header_only", [] { return truncated("elf64_O2_pie", 16); }, "ELF"},
      {"elf_64_bytes", [] { return truncated("elf64_O2_pie", 64); }, "corrupted"},
      {"elf_half", [] { return half("elf64_O2_nopie"); }, "corrupted"},
      {"pe32_64_bytes", [] { return truncated("pe32_O2.exe", 64); }, "not an ELF or PE file"},
      {"pe64_1k", [] { return truncated("pe64_O2.exe", 1024); }, "truncated"},
      {"go_table_overflowing", go_table_overflowing, "corrupted Go function table"},
  };
  std::string error;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_one_clear_line(analyze_bytes(c.make(), c.name, error), error, c.error);
  }
  expect_one_clear_line(analyze_file(sample_path("does-not-exist"), error), error, "cannot open");
  expect_one_clear_line(analyze_file(TESSARIN_SAMPLE_DIR, error), error, "not a regular file");
}

// Flipped bytes, mostly in the headers the readers walk: an error line or a
// database that holds together, and a plug-in run over it.
TEST(bad_input, bit_flipped_copies_fail_cleanly_or_read_soundly) {
  std::mt19937 random(20240611);
  std::vector<std::pair<std::string, bytes>> inputs;
  for (const char *sample : {"elf64_O2_pie", "elf64_O0_nopie.stripped", "pe32_O2.exe", "pe64_O2.exe"})
    inputs.emplace_back(sample, read_bytes(sample_path(sample)));
  // What the loader reads alone: the program headers and the dynamic section.
  for (const char *sample : {"elf64_O2_pie", "x86_elf32.so"})
    inputs.emplace_back(std::string(sample) + " without section headers",
                        elf_edits::without_section_headers(read_bytes(sample_path(sample))));
  for (const auto &[sample, original] : inputs) {
    ASSERT_FALSE(original.empty());
    for (int copy = 0; copy < 12; ++copy) {
      SCOPED_TRACE(std::string(sample) + " copy " + std::to_string(copy));
      bytes b = original;
      std::uniform_int_distribution<size_t> head(0, std::min<size_t>(b.size(), 1024) - 1);
      std::uniform_int_distribution<size_t> anywhere(0, b.size() - 1);
      std::uniform_int_distribution<int> bit(0, 7);
      for (int k = 0; k < 3; ++k) b[head(random)] ^= static_cast<uint8_t>(1u << bit(random));
      for (int k = 0; k < 3; ++k) b[anywhere(random)] ^= static_cast<uint8_t>(1u << bit(random));
      std::string error;
      auto db = analyze_bytes(b, sample, error);
      if (!db) {
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        continue;
      }
      expect_invariants(*db);
      run_plugin(*db);
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
