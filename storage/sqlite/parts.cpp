/*
 * Finds an array's part rows and reads their blobs through SQLite's incremental blob handles,
 * hashing bytes as they arrive. list_parts settles every length and size first, and the buffers
 * are later sized from its result. part_reader works in a fixed order, open, read, finish, which
 * fetch and verify wrap for whole parts. stored_segment serves byte ranges by calling fetch on
 * demand and keeps unpacked parts in a cache guarded by its mutex.
 */
#include "storage/sqlite/parts.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__linux__)
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "storage/sqlite/checksums.h"
#include "storage/sqlite/packing.h"
#include "storage/sqlite/schema.h"

namespace tessarin::storage::sqlite {

namespace {

// What stored_segment keeps of its parts unpacked, at most (and one more):
// a small file cannot have a reader hold the gigabytes its parts could
// unpack to.
constexpr uint64_t max_kept_bytes = uint64_t{256} << 20;

std::string part_name(const std::string &name, size_t index) { return name + " part " + std::to_string(index); }

// Gives [p, p + n) its pages at once, where the system can.
void populate(uint8_t *p, size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so only pages wholly inside the buffer are asked for.
  // With 4096-byte pages, 0x3000 bytes at 0x1010 give 0x2000 to 0x4000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  // The result is ignored: if the call fails, the pages are simply taken on first write.
  if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

std::vector<stored_part> list_parts(sqlite3 *db, const std::string &name, size_t width, uint64_t &budget,
                                    bool may_be_packed) {
  statement q(db,
              "SELECT part, typeof(data), length(data), rowid, typeof(digest), digest, size FROM array_part "
              "WHERE name = ?1 ORDER BY part");
  q.bind(1, std::string_view(name));
  std::vector<stored_part> parts;
  while (q.step()) {
    // Rows come in part order, so each number must equal the count so far: 0, 1, 3 fails at 3,
    // where 2 is due. A name with no rows gives an empty list, not an error.
    if (q.integer(0, "array part") != static_cast<int64_t>(parts.size())) corrupt(name + " has a missing part");
    if (q.text(1, "array part type") != "blob") corrupt(name + " is not a blob");
    int64_t length = q.integer(2, "array part length");
    // The sign is tested before the cast to unsigned. At width 4, a length of 12 passes, while 10
    // and 0 are refused.
    if (length <= 0 || static_cast<uint64_t>(length) % width != 0) {
      corrupt(name + ": blob length " + std::to_string(length) + " is not a multiple of " + std::to_string(width));
    }
    // Compared before subtracting, or the unsigned budget would wrap. It is charged the blob's
    // length, not what it unpacks to.
    if (static_cast<uint64_t>(length) > budget) corrupt(name + ": more bytes than the file holds");
    budget -= static_cast<uint64_t>(length);
    // A packed part says what it unpacks to; one stored as it is, nothing.
    int64_t size = length;
    if (q.type(6) != SQLITE_NULL) {
      if (!may_be_packed) corrupt(name + " is packed");
      size = q.integer(6, "array part size");
      // A save packs parts of segment_part_size at most: a larger claim
      // would have a load unpack more than a part of the file's own.
      if (size <= length || static_cast<uint64_t>(size) > segment_part_size) {
        corrupt(name + ": a packed part of " + std::to_string(size) + " bytes in " + std::to_string(length));
      }
    }
    stored_part p{q.integer(3, "rowid"), static_cast<uint64_t>(length), static_cast<uint64_t>(size), {}};
    // The digest's length must be checked before the memcpy, which copies a fixed number of bytes.
    if (q.text(4, "array part digest type") != "blob" ||
        static_cast<size_t>(sqlite3_column_bytes(q.get(), 5)) != p.digest.size()) {
      corrupt(name + " has no checksum");
    }
    std::memcpy(p.digest.data(), sqlite3_column_blob(q.get(), 5), p.digest.size());
    parts.push_back(p);
  }
  return parts;
}

void part_reader::open(const std::string &name, size_t index, const stored_part &part) {
  begin_part(md_, name, static_cast<int64_t>(index));
  // The first call opens the handle; later ones move it to another row, so one reader can serve
  // many parts.
  int rc = blob_ ? sqlite3_blob_reopen(blob_, part.rowid)
                 : sqlite3_blob_open(db_, "main", "array_part", "data", part.rowid, 0, &blob_);
  if (rc != SQLITE_OK) raise(db_, rc);
  if (static_cast<uint64_t>(sqlite3_blob_bytes(blob_)) != part.length) corrupt(name + " changed length");
}

// The digest takes bytes in the order they are read, so calls must cover the blob from front to
// back without gaps or repeats.
void part_reader::read(char *out, uint64_t n, uint64_t offset) {
  while (n > 0) {
    int take = static_cast<int>(std::min<uint64_t>(n, std::numeric_limits<int>::max()));
    int rc = sqlite3_blob_read(blob_, out, take, static_cast<int>(offset));
    if (rc != SQLITE_OK) raise(db_, rc);
    md_.update(out, static_cast<size_t>(take));
    out += take;
    offset += static_cast<uint64_t>(take);
    n -= static_cast<uint64_t>(take);
  }
}

void part_reader::finish(const std::string &name, size_t index, const stored_part &part) {
  if (md_.finish() != part.digest) damaged(name + " part " + std::to_string(index));
}

// For a part stored as it is, bytes land in out before the digest is compared, so when this throws
// the caller must discard what out holds.
void part_reader::fetch(const std::string &name, size_t index, const stored_part &part, uint8_t *out,
                        std::vector<char> &packed) {
  open(name, index, part);
  if (!part.packed()) {
    read(reinterpret_cast<char *>(out), part.length, 0);
    finish(name, index, part);
    return;
  }
  // The buffer only grows and may be longer than this part, hence part.length rather than
  // packed.size() below.
  if (packed.size() < part.length) packed.resize(static_cast<size_t>(part.length));
  read(packed.data(), part.length, 0);
  // The digest covers the blob as stored, so it is checked before zstd sees the bytes.
  finish(name, index, part);
  if (!unpack(packed.data(), static_cast<size_t>(part.length), out, static_cast<size_t>(part.size))) {
    corrupt(part_name(name, index) + " does not unpack to its " + std::to_string(part.size) + " bytes");
  }
}

void part_reader::verify(const std::string &name, size_t index, const stored_part &part, part_buffers &buffers) {
  if (part.packed()) {
    if (buffers.unpacked.size() < part.size) buffers.unpacked.resize(static_cast<size_t>(part.size));
    fetch(name, index, part, buffers.unpacked.data(), buffers.packed);
    return;
  }
  // A part stored as it is needs only hashing, so a small buffer will do: 600 KiB is read as 256,
  // 256 and 88.
  constexpr uint64_t chunk = uint64_t{256} << 10;
  std::vector<char> &buffer = buffers.packed;
  if (buffer.size() < std::min(chunk, part.length)) buffer.resize(static_cast<size_t>(std::min(chunk, part.length)));
  open(name, index, part);
  for (uint64_t offset = 0; offset < part.length; offset += chunk) {
    read(buffer.data(), std::min(chunk, part.length - offset), offset);
  }
  finish(name, index, part);
}

stored_segment::stored_segment(std::shared_ptr<connection> file, std::string name, std::vector<stored_part> parts,
                               uint64_t size)
    : file_(std::move(file)), name_(std::move(name)), parts_(std::move(parts)), size_(size),
      fetched_(parts_.size()), last_used_(parts_.size()) {
  for (const stored_part &p : parts_) {
    // Each start is the total before its part is added: sizes 100 and 50 give starts 0 and 100,
    // and stored_ ends at 150.
    starts_.push_back(stored_);
    stored_ += p.size;
  }
}

void stored_segment::read(uint64_t offset, size_t n, uint8_t *out) const {
  std::lock_guard<std::mutex> hold(lock_);
  uint64_t end = offset + n;
  // The part holding offset: the last one starting at or before it.
  size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  // With starts 0 and 100, offset 120 finds index 2 and steps back to 1. Without parts i stays 0
  // and the loop is skipped.
  i = i > 0 ? i - 1 : 0;
  for (; offset < end && offset < stored_ && i < parts_.size(); ++i) {
    uint64_t from = offset - starts_[i];
    // Stops at the nearer of the request's end and the part's end: 40 bytes at 80 over parts of
    // 100 and 50 take 20 from each.
    uint64_t take = std::min(end, starts_[i] + parts_[i].size) - offset;
    if (!fetched_[i] && take == parts_[i].size) {
      // A whole part (a save copying the segment): read, not kept, nor
      // its blob's buffer, which every segment would otherwise hold on to.
      std::vector<char> packed;
      part_reader(file_->get()).fetch(name_, i, parts_[i], out, packed);
    } else {
      if (!fetched_[i]) {
        // Kept only once checked; not zeroed first, as the fetch writes
        // every byte, and its pages taken in one go rather than one fault
        // at a time.
        const size_t size = static_cast<size_t>(parts_[i].size);
        std::unique_ptr<uint8_t[]> part(new uint8_t[size]);
        populate(part.get(), size);
        part_reader(file_->get()).fetch(name_, i, parts_[i], part.get(), packed_);
        // Reached only if fetch did not throw; after a failure the slot stays null and the next
        // read tries again.
        fetched_[i] = std::move(part);
        kept_ += parts_[i].size;
        // Part i has not had its last_used_ updated yet and would look the oldest, so it is passed
        // as the one to keep.
        let_go_least_used(i);
      }
      last_used_[i] = ++reads_;
      std::memcpy(out, fetched_[i].get() + from, static_cast<size_t>(take));
    }
    out += take;
    offset += take;
  }
  // The zero fill.
  if (offset < end) std::memset(out, 0, static_cast<size_t>(end - offset));
}

void stored_segment::let_go_least_used(size_t keep) const {
  while (kept_ > max_kept_bytes) {
    // parts_.size() stands for no candidate found yet.
    size_t oldest = parts_.size();
    for (size_t k = 0; k < parts_.size(); ++k) {
      if (k != keep && fetched_[k] && (oldest == parts_.size() || last_used_[k] < last_used_[oldest]))
        oldest = k;
    }
    // Only the part being read is left, so it stays even if it exceeds the bound by itself.
    if (oldest == parts_.size()) return;
    kept_ -= parts_[oldest].size;
    fetched_[oldest].reset();
  }
}

}  // namespace tessarin::storage::sqlite
