// An array's stored parts as a load finds them: listed and sized before any
// byte is read, each read checked against its digest before it is used.
// Segment bytes stay in the file, packed, behind a segment_store and come
// back a part at a time, when something asks for them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "model/database.h"
#include "storage/sqlite/handles.h"

namespace tessarin::storage::sqlite {

struct stored_part {
  int64_t rowid;
  uint64_t length;  // of the blob
  uint64_t size;    // of the bytes it stands for: more than length when packed
  sha256::digest digest;  // of the blob

  bool packed() const { return size > length; }
};

// The parts of array `name`, in order, each a whole number of `width`-byte
// elements; their blobs are taken from `budget` (what the file can still
// hold) before the caller allocates for them. Parts may be packed only
// where `may_be_packed`.
std::vector<stored_part> list_parts(sqlite3 *db, const std::string &name, size_t width, uint64_t &budget,
                                    bool may_be_packed = false);

// Buffers a thread reuses from part to part, so that checking many parts
// does not map and clear fresh pages for each (and unmap them after).
struct part_buffers {
  std::vector<char> packed;
  std::vector<uint8_t> unpacked;
};

// Reads parts through one blob handle, checking each against its digest.
class part_reader {
 public:
  explicit part_reader(sqlite3 *db) : db_(db) {}
  ~part_reader() { sqlite3_blob_close(blob_); }
  part_reader(const part_reader &) = delete;
  part_reader &operator=(const part_reader &) = delete;

  // Positions on part `index` of `name` and starts its digest.
  void open(const std::string &name, size_t index, const stored_part &part);
  // Reads n bytes at offset of the open part's blob into out, adding them
  // to the digest.
  void read(char *out, uint64_t n, uint64_t offset);
  // After every byte of the blob was read: throws when its digest differs.
  void finish(const std::string &name, size_t index, const stored_part &part);

  // The whole part, unpacked, into out (part.size bytes), checked.
  // `packed` holds the blob of a packed part on the way.
  void fetch(const std::string &name, size_t index, const stored_part &part, uint8_t *out,
             std::vector<char> &packed);
  // Reads and checks the part (and that it unpacks) into `buffers`.
  void verify(const std::string &name, size_t index, const stored_part &part, part_buffers &buffers);

 private:
  sqlite3 *db_;
  sqlite3_blob *blob_ = nullptr;
  sha256 md_;
};

// A segment's bytes left in the project file: `size` bytes of which the
// parts hold the first, zeros the rest. Parts are read, checked, unpacked
// and kept on first use, the least used let go past a bound; the
// connection stays open for as long as a store needs it.
class stored_segment final : public segment_store {
 public:
  stored_segment(std::shared_ptr<connection> file, std::string name, std::vector<stored_part> parts, uint64_t size);

  uint64_t size() const override { return size_; }
  uint64_t zero_tail() const override { return size_ - stored_; }
  void read(uint64_t offset, size_t n, uint8_t *out) const override;

 private:
  std::shared_ptr<connection> file_;
  std::string name_;
  std::vector<stored_part> parts_;
  std::vector<uint64_t> starts_;  // each part's offset in the segment
  uint64_t stored_ = 0, size_;
  mutable std::mutex lock_;
  mutable std::vector<char> packed_;  // reused from one kept part to the next
  mutable std::vector<std::unique_ptr<uint8_t[]>> fetched_;
  mutable std::vector<uint64_t> last_used_;  // by the count of reads below
  mutable uint64_t reads_ = 0, kept_ = 0;

  // Past the bound, lets go of the parts read longest ago but `keep`.
  void let_go_least_used(size_t keep) const;
};

}  // namespace tessarin::storage::sqlite
