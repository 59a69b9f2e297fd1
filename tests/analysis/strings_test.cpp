// Which referenced bytes are text, over small images whose every byte the
// case spells: wide text of several scripts beside the data that reads like
// it (short 8-bit strings, offsets, small numbers, pointers, import tables),
// and text whose words only happen to read as addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/strings.h"

namespace tessarin::analysis {
namespace {

// Its addresses' bytes read as letters.
constexpr uint32_t base = 0x61610000;

// Spells the text as little-endian UTF-16, low byte first, so U+0424 becomes 24 04.
std::vector<uint8_t> wide(const std::u16string &text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  // The two-byte terminator counts in the expected sizes: "Hello, world" is 12 * 2 + 2 = 26 bytes.
  out.insert(out.end(), {0, 0});
  return out;
}

std::vector<uint8_t> wide32(const std::u32string &text) {
  std::vector<uint8_t> out;
  for (char32_t c : text)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(c >> (8 * k)));
  out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

// Adds no terminator, so a case must spell its own zeros. Text with zeros inside needs
// std::string's explicit length, or it would end at the first one.
std::vector<uint8_t> narrow(const std::string &text) { return {text.begin(), text.end()}; }

// Lays each value out as four bytes, lowest first, whatever the host's byte order.
std::vector<uint8_t> words(const std::vector<uint32_t> &values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return out;
}

// Takes the left side by value, so appending leaves the caller's vector as it was.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct found {
  uint32_t offset;  // from the data's start
  uint32_t size;
  bool utf16;
  bool utf32 = false;
  bool operator==(const found &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const found &f) {
    return os << "{+" << f.offset << ", " << f.size << (f.utf16 ? ", utf16}" : f.utf32 ? ", utf32}" : "}");
  }
};

struct strings_case {
  const char *what;
  std::vector<uint8_t> data;      // at base, 4-aligned
  std::vector<uint32_t> targets;  // offsets into data
  std::vector<found> expected;
  std::vector<uint32_t> wide_only = {};       // offsets only read 16 bits at a time
  std::pair<uint32_t, uint32_t> table = {0, 0};  // offsets of an import table
  // Offsets of the functions and referenced items the image holds.
  std::vector<uint32_t> known = {};
  // Offsets of the words relocations mark; relocated: the image has such tables.
  bool relocated = false;
  std::vector<uint32_t> slots = {};
  uint32_t at = base;  // where the data is loaded
  uint32_t room = 0x5000;  // bytes of the image after the data
};

TEST(find_strings, wide_text_and_what_only_reads_like_it) {
  const std::vector<uint8_t> cyrillic = wide(u"\u0424\u0430\u0439\u043b \u043d\u0435 \u0441\u043e\u0445\u0440\u0430\u043d\u0435\u043d");
  const std::vector<uint8_t> chinese = wide(u"\u6587\u4ef6\u672a\u4fdd\u5b58");
  const std::vector<uint8_t> modes = narrow(std::string("wb\0wbx\0ab\0r+b\0w+b\0\0\0", 21));
  // A jump table's offsets back into code; 16-bit numbers, then an 8-bit string.
  const std::vector<uint8_t> offsets = words({0xFFF2E584, 0xFFF2E53A, 0xFFF2E53A, 0xFFF2E584, 0});
  const std::vector<uint8_t> numbers =
      words(std::vector<uint32_t>(8, 0x8C6D9A7B)) + narrow(std::string("true\0\0\0\0", 8));
  const strings_case cases[] = {
      {"English", wide(u"Hello, world"), {0}, {{0, 26, true}}},
      {"Cyrillic", cyrillic, {0}, {{0, static_cast<uint32_t>(cyrillic.size()), true}}},
      {"Chinese", chinese, {0}, {{0, 12, true}}},
      {"a wide string and its tail", wide(u"Hello, world"), {0, 14}, {{0, 26, true}, {14, 12, true}}},
      {"a tail at an odd byte is none", wide(u"Hello, world"), {0, 15}, {{0, 26, true}}},
      {"UTF-8", narrow("No bookmark for \xe2\x80\x9c%s\xe2\x80\x9d") + narrow(std::string(4, '\0')), {0},
       {{0, 25, false}}},
      {"malformed UTF-8", narrow("Broken \xc3\x28 sequence") + narrow(std::string(4, '\0')), {0}, {}},
      {"short 8-bit strings read two bytes at a time", modes, {0, 10}, {}},
      {"small numbers", narrow(std::string("\x02\x02\x02\x03\x05\x05\x07\x07\x0b\x0b\x0b\x0b\r\r\0\0", 16)), {0}, {}},
      {"offsets into code", offsets, {0}, {}},
      {"a table of one number", words(std::vector<uint32_t>(8, 0x27102710)) + words({0}), {0}, {}},
      {"offsets a jump table holds", words({0xFFEAC7C0, 0xFFEAC87A, 0xFFEAC87A, 0xFFEAC7C0, 0xFFEAC8F0, 0}), {0}, {}},
      {"a repeated ASCII character", wide(u"----------"), {0}, {{0, 22, true}}},
      {"16-bit numbers before an 8-bit string", numbers, {0, 32}, {{32, 5, false}}},
      {"a structure of pointers and numbers",
       words({base + 0x4141, 0x21212121, base + 0x4242, 0x22222222, base + 0x4343, 0x23232323, 0}), {0}, {}, {}, {},
       {0x4141, 0x4242, 0x4343}},
      {"the same words pointing at nothing known are text",
       words({base + 0x4141, 0x21212121, base + 0x4242, 0x22222222, base + 0x4343, 0x23232323, 0}), {0},
       {{0, 25, false}}},
      {"the same structure, its pointers marked by relocations",
       words({base + 0x4141, 0x21212121, base + 0x4242, 0x22222222, base + 0x4343, 0x23232323, 0}), {0}, {}, {}, {},
       {}, true, {0, 8, 16}},
      {"text whose words point at known starts, the relocations marking none", narrow(std::string("AAaaBBaa locked\0", 16)),
       {0}, {{0, 16, false}}, {}, {}, {0x4141, 0x4242}, true, {}},
      {"upper-case wide text whose words land in a large image", wide(u"PROMPT"), {0}, {{0, 14, true}}, {}, {},
       {}, false, {}, 0x400000, 0x180000},
      {"the same, the image relocated", wide(u"COPYCMD"), {0}, {{0, 16, true}}, {}, {}, {}, true, {}, 0x400000,
       0x180000},
      {"an import table's offsets", words({0x000A70F4, 0x000A710C, 0x000A7124, 0x000A7148, 0}), {0}, {}, {},
       {0, 20}},
      {"ASCII wide text read 16 bits at a time", wide(u"*.md"), {0}, {{0, 10, true}}, {0}},
      {"8-bit text read 16 bits at a time", narrow(std::string("thstndrd\0\0", 10)), {0}, {}, {0}},
  };
  for (const strings_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.data;
    bytes.resize(bytes.size() + c.room, 0);  // room for the pointers' targets
    const uint32_t at = c.at;
    const address_map map({{at, at + bytes.size(), bytes.data(), false, at + bytes.size()}});
    std::vector<uint32_t> targets, wide_only, known;
    for (uint32_t t : c.targets) targets.push_back(at + t);
    for (uint32_t t : c.wide_only) wide_only.push_back(at + t);
    for (uint32_t t : c.known) known.push_back(at + t);
    host_pointer_slots slots;
    slots.known = c.relocated;
    for (uint32_t t : c.slots) slots.at.push_back(at + t);
    slots.target.assign(slots.at.size(), host_pointer_slots::no_target);
    string_rules rules;
    if (c.table.second) rules.address_tables = {{at + c.table.first, at + c.table.second}};
    rules.pointers = &slots;
    rules.known_starts = known;
    std::vector<found> got;
    for (const string_item &s : find_strings(map, targets, rules, wide_only)) got.push_back({s.ea - at, s.size, s.utf16});
    EXPECT_EQ(got, c.expected);
  }
}

// Linux's wide text, runs of 8-bit text that read as more than they are, and
// literals whose length the code gives instead of a terminator.
TEST(find_strings, utf32_text_tables_and_literals_of_known_length) {
  const std::vector<uint8_t> cyrillic = wide32(U"\u0424\u0430\u0439\u043b \u043d\u0435");
  const std::vector<uint8_t> go_literals = narrow("Neptune is windyNetApiBufferFree\0\0\0\0");
  struct text_case {
    const char *what;
    std::vector<uint8_t> data;      // at base, 4-aligned
    std::vector<uint32_t> targets;  // offsets into data
    std::vector<found> expected;
    std::vector<uint32_t> wide_only = {};                     // offsets only read 16 bits at a time
    std::vector<std::pair<uint32_t, uint32_t>> lengths = {};  // (offset, length) the code gives
  };
  const text_case cases[] = {
      {"UTF-32 day name", wide32(U"Sunday"), {0}, {{0, 28, false, true}}},
      {"UTF-32 format", wide32(U"%m/%d/%y"), {0}, {{0, 36, false, true}}},
      {"UTF-32 Cyrillic", cyrillic, {0}, {{0, static_cast<uint32_t>(cyrillic.size()), false, true}}},
      {"UTF-32 and its tail", wide32(U"Monday"), {0, 12}, {{0, 28, false, true}, {12, 16, false, true}}},
      {"UTF-32 off its alignment", narrow("\0\0") + wide32(U"Sunday"), {2}, {}},
      {"UTF-32 read 16 bits at a time", wide32(U"Sunday"), {0}, {}, {0}},
      {"a table of 32-bit numbers", words({100, 200, 300, 400, 500, 0}), {0}, {}},
      {"a table of like 32-bit numbers", words({0x2710, 0x2710, 0x2710, 0x2710, 0}), {0}, {}},
      {"8-bit text, then wide text", narrow(std::string(".\0INF\0", 6)) + wide(u"INF"), {0, 2, 6}, {}},
      {"two digit tables before a short string", narrow("0123456789ABCDEF0123456789abcdef.\0\0\0"), {0, 16},
       {{0, 16, false}, {16, 16, false}}},
      {"a digit table ended by its zero", narrow("0123456789ABCDEF\0\0\0\0"), {0}, {{0, 17, false}}},
      {"a digit table before a name", narrow("0123456789abcdefto_outpunct\0\0\0\0"), {0}, {{0, 16, false}}},
      {"every digit and letter, then more", narrow("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\0\0"),
       {0}, {{0, 63, false}}},
      {"a set of characters that starts like a digit table", narrow("0123456789abcdefABCDEF\0\0"), {0},
       {{0, 23, false}}},
      {"literals side by side", go_literals, {0, 16}, {{0, 16, false}, {16, 16, false}}, {}, {{0, 16}, {16, 16}}},
      {"an 8-bit run up to a literal", go_literals, {0, 16}, {{0, 16, false}, {16, 16, false}}, {}, {{16, 16}}},
      {"a literal's tail", go_literals, {0, 11}, {{0, 16, false}, {11, 5, false}}, {}, {{0, 16}}},
      {"a length beyond the text", narrow(std::string("ab\x01\x02" "cdef\0", 9)), {0}, {}, {}, {{0, 8}}},
      {"a number beside a C string", narrow("/src/crypto/params.c\0\0\0\0/b.c\0"), {0}, {{0, 21, false}}, {},
       {{0, 92}}},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.data;
    bytes.resize(bytes.size() + 64, 0);
    const address_map map({{base, base + bytes.size(), bytes.data(), false, base + bytes.size()}});
    std::vector<uint32_t> targets, wide_only;
    for (uint32_t t : c.targets) targets.push_back(base + t);
    for (uint32_t t : c.wide_only) wide_only.push_back(base + t);
    string_rules rules;
    for (auto [offset, length] : c.lengths) rules.lengths.emplace_back(base + offset, length);
    std::vector<found> got;
    for (const string_item &s : find_strings(map, targets, rules, wide_only))
      got.push_back({s.ea - base, s.size, s.utf16, s.utf32});
    EXPECT_EQ(got, c.expected);
    // The 8-bit view finds no wide text.
    rules.wide = false;
    for (const string_item &s : find_strings(map, targets, rules, wide_only)) EXPECT_FALSE(s.utf16 || s.utf32);
  }
}

}  // namespace
}  // namespace tessarin::analysis
