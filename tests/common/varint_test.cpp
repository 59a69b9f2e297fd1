// The varint codec the project file's arrays and the call-frame tables share.
#include <gtest/gtest.h>

#include <vector>

#include "common/varint.h"

namespace tessarin {
namespace {

std::vector<uint8_t> encoded(uint64_t v) {
  uint8_t code[varint_max_bytes];
  return std::vector<uint8_t>(code, code + encode_varint(v, code));
}

TEST(varint, encodes_low_group_first_and_decodes_back) {
  struct {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encoded(c.value), c.bytes);
    varint_result r = decode_varint(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.length, c.bytes.size());
  }
}

TEST(varint, never_reads_past_the_bytes_or_the_limit) {
  const std::vector<uint8_t> cut = {0x80, 0x80};
  EXPECT_EQ(decode_varint(cut).status, varint_status::truncated);
  EXPECT_EQ(decode_varint({}).status, varint_status::truncated);
  // Six bytes: too long for a limit of five, a 36-bit value without one.
  const std::vector<uint8_t> six = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(decode_varint(six, 5).status, varint_status::overlong);
  EXPECT_EQ(decode_varint(six).value, uint64_t{1} << 35);
  // The limit counts even when the bytes would end the varint later.
  EXPECT_EQ(decode_varint(std::span(six).first(5), 5).status, varint_status::overlong);
  const std::vector<uint8_t> eleven(11, 0x80);
  EXPECT_EQ(decode_varint(eleven, 99).status, varint_status::overlong);
  // Only the first varint is read.
  const std::vector<uint8_t> two = {0x05, 0x06};
  EXPECT_EQ(decode_varint(two).length, 1u);
}

TEST(varint, signed_values_extend_from_the_last_byte) {
  struct {
    std::vector<uint8_t> bytes;
    int64_t value;
  } cases[] = {
      {{0x02}, 2}, {{0x7E}, -2}, {{0xFF, 0x00}, 127}, {{0x80, 0x7F}, -128}, {{0x3F}, 63}, {{0x40}, -64},
  };
  for (const auto &c : cases) {
    varint_result r = decode_signed_varint(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int64_t>(r.value), c.value);
  }
  EXPECT_EQ(decode_signed_varint(std::vector<uint8_t>{0xC0}).status, varint_status::truncated);
}

}  // namespace
}  // namespace tessarin
