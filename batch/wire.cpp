/*
 * Turns a corpus row into a flat byte string and back. encode_row and decode_row go through the
 * fields in the same order, with no tags or version between them, so a change to one needs the
 * same change in the other. Decoding runs on a cursor whose failure flag stays set, which lets
 * several reads share one check.
 */
#include "batch/wire.h"

#include <cstring>

namespace tessarin::batch {
namespace {

// Low byte first whatever the host's order: 258 becomes 02 01 and six zero bytes.
void put(std::string &out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

void put(std::string &out, std::string_view s) {
  put(out, uint64_t{s.size()});
  out.append(s);
}

// An advancing cursor; any read past the end fails the whole decode.
struct cursor {
  std::string_view rest;
  bool ok = true;

  // On failure it returns 0 and consumes nothing; the caller must look at ok before trusting a
  // value.
  uint64_t number() {
    if (rest.size() < 8) return fail(), 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(rest[i])} << (8 * i);
    rest.remove_prefix(8);
    return v;
  }
  std::string text() {
    uint64_t n = number();
    // The length is compared with what is left, not added to a position, so a huge value cannot
    // overflow.
    if (!ok || n > rest.size()) return fail(), std::string();
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
  void fail() { ok = false; }
};

}  // namespace

std::string encode_row(const corpus::binary_row &row) {
  std::string out;
  put(out, row.sha256);
  put(out, row.format);
  put(out, row.architecture);
  put(out, row.image_base);
  put(out, row.source_name);
  put(out, row.address_bias);
  put(out, uint64_t{row.functions.size()});
  for (const corpus::function_row &f : row.functions) {
    put(out, f.address);
    put(out, f.size);
    put(out, f.name);
    // The flag keeps a missing comment distinct from an empty one.
    put(out, uint64_t{f.comment.has_value()});
    if (f.comment) put(out, *f.comment);
    put(out, uint64_t{f.strings.size()});
    for (const std::string &s : f.strings) put(out, s);
  }
  return out;
}

std::optional<corpus::binary_row> decode_row(std::string_view bytes) {
  cursor c{bytes};
  corpus::binary_row row;
  row.sha256 = c.text();
  row.format = c.text();
  row.architecture = c.text();
  row.image_base = c.text();
  row.source_name = c.text();
  row.address_bias = c.number();
  uint64_t n = c.number();
  // Every function takes at least 40 bytes: a count beyond that is a lie.
  if (!c.ok || n > c.rest.size() / 40) return std::nullopt;
  // The 40 bytes are five 8-byte numbers: address, size, name length, comment flag and string
  // count. With 80 bytes left, at most 2 functions are allocated.
  row.functions.resize(n);
  for (corpus::function_row &f : row.functions) {
    f.address = c.number();
    f.size = c.number();
    f.name = c.text();
    if (c.number() != 0) f.comment = c.text();
    // Each string takes at least its 8-byte length.
    uint64_t strings = c.number();
    if (!c.ok || strings > c.rest.size() / 8) return std::nullopt;
    f.strings.reserve(strings);
    for (uint64_t i = 0; i < strings && c.ok; ++i) f.strings.push_back(c.text());
    if (!c.ok) return std::nullopt;
  }
  // Leftover bytes fail as well as missing ones.
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  return row;
}

}  // namespace tessarin::batch
