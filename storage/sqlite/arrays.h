// How the large arrays are encoded: fixed-width little-endian words (the
// flag table), and items and cross-references as varint deltas, about a
// byte an instruction. Encoding writes a part at a time and decoding reads
// a batch at a time, so neither holds a whole encoded array.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/varint.h"
#include "model/database.h"

namespace tessarin::storage::sqlite {

inline uint32_t load_le32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Five bytes at most: 35 bits hold a 32-bit field and a tag of up to three bits.
inline constexpr size_t stored_varint_bytes = 5;

// Stores part `index` of an array.
using part_writer = std::function<void(size_t index, const char *data, size_t size)>;

// Varints written out a part at a time.
class varint_sink {
 public:
  varint_sink(part_writer write, size_t part_size) : write_(std::move(write)), part_size_(part_size) {}
  void put(uint64_t v) {
    uint8_t code[varint_max_bytes];
    pending_.append(reinterpret_cast<const char *>(code), encode_varint(v, code));
    if (pending_.size() >= part_size_) flush_part();
  }
  // Bytes already encoded, as if put varint by varint.
  void append(const char *data, size_t size);
  void finish();

 private:
  void flush_part();

  part_writer write_;
  size_t part_size_;
  std::string pending_;
  size_t index_ = 0;
};

// Reads the next n bytes of an array into out.
using byte_reader = std::function<void(char *out, size_t n)>;

// The varints of an array of `size` bytes, a batch at a time; every read is
// checked against the array's end. `name` stands for the array in messages.
class varint_source {
 public:
  varint_source(std::string name, uint64_t size, byte_reader read);

  uint64_t size() const { return size_; }
  bool at_end() const { return held_.empty() && left_ == 0; }
  const std::string &name() const { return name_; }

  uint64_t next() {
    // Near the batch's end a varint may run on into the next batch.
    if (held_.rest().size < stored_varint_bytes) refill();
    const byte_view rest = held_.rest();
    // Most tokens of code take a byte.
    if (rest.size != 0 && rest.data[0] < 0x80) return held_.u8("a varint");
    varint_result r = decode_varint(rest.span(), stored_varint_bytes);
    if (!r) bad_varint(r.status);
    held_.skip(r.length, "a varint");
    return r.value;
  }

  // The next varint, which must fit 32 bits; `what` names it in messages.
  uint32_t word(const char *what);

  // Takes up to n varints of a byte whose bits in `mask` are clear (mask
  // holds 0x80) from the batch held, handing each to use; returns how many.
  template <typename Use>
  uint64_t take_bytes(uint64_t n, uint8_t mask, Use &&use) {
    if (held_.rest().size < stored_varint_bytes) refill();
    const byte_view run = held_.rest().sub(0, std::min<uint64_t>(n, held_.rest().size), "a run of varints");
    uint64_t taken = 0;
    while (taken < run.size && (run.data[taken] & mask) == 0) use(run.data[taken++]);
    held_.skip(taken, "a run of varints");
    return taken;
  }

 private:
  void refill();
  [[noreturn]] void bad_varint(varint_status status) const;

  std::string name_;
  uint64_t size_;
  byte_reader read_;
  uint64_t left_;
  std::unique_ptr<uint8_t[]> buffer_;
  byte_cursor held_{byte_view{}};  // the batch's bytes not yet read
};

// Encodes d's items into out; returns the table of flag values the items
// index, for the caller to store. Encodes pieces of the items on up to
// `threads` threads at once; the bytes are the same for any number.
std::vector<flags_t> write_items(const database &d, varint_sink &out, unsigned threads = 1);
void write_xrefs(const database &d, varint_sink &out);

// Decode `count` entries into b; the array must hold them and nothing else.
void read_items(database_builder &b, varint_source &in, uint64_t count, const std::vector<flags_t> &values);
void read_xrefs(database_builder &b, varint_source &in, uint64_t count);

}  // namespace tessarin::storage::sqlite
