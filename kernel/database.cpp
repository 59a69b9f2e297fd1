/*
 * Gathers segments, items, functions and cross-references in whatever order they are reported,
 * then sorts and checks them into a finished database. Items and cross-references are held as
 * parallel arrays, as are functions and their metadata, so a reordering must treat every array of
 * a group alike. The address lookups are binary searches that rely on the order and the absence of
 * overlaps that build() establishes.
 */
#include "kernel/database.h"

#include <algorithm>
#include <numeric>

#if defined(__linux__)
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "common/hex.h"

namespace tessarin {
namespace {

// One past the last 32-bit address, held in 64 bits so that an end can equal it.
constexpr uint64_t address_space = uint64_t{1} << 32;


// Large arrays are filled once, front to back: huge pages spare them a
// fault every 4 KiB.
template <typename T>
void reserve_large(std::vector<T> &v, size_t n) {
  v.reserve(n);
#if defined(__linux__)
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  // Rounded inward to whole 2 MiB pages: a buffer from 0x250000 to 0x700000 is advised from
  // 0x400000 to 0x600000. A small one leaves begin at or above end and is skipped.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + huge - 1) & ~(huge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + v.capacity())) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// perm[new position] is the old index. Each index must occur once, since the elements are moved
// out.
template <typename T>
void apply_permutation(std::vector<T> &v, const std::vector<uint32_t> &perm) {
  std::vector<T> out;
  out.reserve(v.size());
  for (uint32_t i : perm) out.push_back(std::move(v[i]));
  v = std::move(out);
}

}  // namespace

// Gives back the memory pages behind part of a borrowed view; a later read brings them in again
// from the mapping. Only pages wholly inside the range go, so neighbouring bytes stay resident:
// with 4 KiB pages and an aligned view, bytes 100 to 9000 release just 4096 to 8192.
void segment::let_go(uint64_t offset, uint64_t n) const {
#if defined(__linux__)
  if (!view || offset >= view_size) return;
  // The test above ensures offset is below view_size, so this subtraction cannot wrap.
  n = std::min(n, view_size - offset);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(view + offset) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(view + offset + n) & ~(page - 1);
  // The lender's mapping is read-only, so nothing written is lost.
  if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
#else
  (void)offset;
  (void)n;
#endif
}

const segment *database::segment_at(ea_t ea) const {
  // Finds the first segment starting above ea; the one before it is the only candidate, and ea may
  // still lie in the gap after its end.
  auto it = std::upper_bound(segments.begin(), segments.end(), ea,
                             [](ea_t a, const segment &s) { return a < s.start; });
  if (it == segments.begin()) return nullptr;
  --it;
  return ea < it->end() ? &*it : nullptr;
}

// Matches exact starts only: an address inside a function gives -1.
long database::function_index_at(ea_t start) const {
  auto it = std::lower_bound(areas.begin(), areas.end(), start,
                             [](const func_t &f, ea_t a) { return f.start_ea < a; });
  if (it == areas.end() || it->start_ea != start) return -1;
  return static_cast<long>(it - areas.begin());
}

// The index returned is the order of adding, which build() may change; its order argument maps
// between the two.
size_t database_builder::add_function(ea_t start, ea_t end, function_meta meta) {
  db_.areas.push_back(func_t{start, end});
  db_.meta.push_back(std::move(meta));
  return db_.areas.size() - 1;
}

void database_builder::reserve(size_t items, size_t functions, size_t xrefs) {
  reserve_large(db_.item_ea, items);
  reserve_large(db_.item_size, items);
  reserve_large(db_.item_flags, items);
  db_.areas.reserve(functions);
  db_.meta.reserve(functions);
  db_.xref_from.reserve(xrefs);
  db_.xref_to.reserve(xrefs);
  db_.xref_type.reserve(xrefs);
}

// Call once: success moves the database out of the builder. On failure error is set, order is left
// untouched, and some arrays may already be sorted.
std::optional<database> database_builder::build(std::string &error, std::vector<size_t> *order) {
  database &db = db_;

  // Segments.
  std::stable_sort(db.segments.begin(), db.segments.end(),
                   [](const segment &a, const segment &b) { return a.start < b.start; });
  for (size_t i = 0; i < db.segments.size(); ++i) {
    const segment &s = db.segments[i];
    // Ending exactly at 2^32 is allowed, so a segment may reach the last address.
    if (s.end() > address_space) {
      error = "segment " + s.name + " at " + hex(s.start) + " runs past the 32-bit address space";
      return std::nullopt;
    }
    if (i > 0 && s.start < db.segments[i - 1].end()) {
      error = "segments " + db.segments[i - 1].name + " and " + s.name + " overlap at " +
              hex(s.start);
      return std::nullopt;
    }
  }

  // Items.
  if (!std::is_sorted(db.item_ea.begin(), db.item_ea.end())) {
    std::vector<uint32_t> perm(db.item_ea.size());
    std::iota(perm.begin(), perm.end(), 0u);
    // The comparison reads item_ea, so the permutation must be complete before that array is
    // itself rearranged.
    std::stable_sort(perm.begin(), perm.end(),
                     [&](uint32_t a, uint32_t b) { return db.item_ea[a] < db.item_ea[b]; });
    apply_permutation(db.item_ea, perm);
    apply_permutation(db.item_size, perm);
    apply_permutation(db.item_flags, perm);
  }
  for (size_t i = 0; i < db.item_ea.size(); ++i) {
    ea_t ea = db.item_ea[i];
    uint64_t end = uint64_t{ea} + db.item_size[i];
    if (db.item_size[i] == 0) {
      error = "item at " + hex(ea) + " has size 0";
      return std::nullopt;
    }
    // BADADDR is refused as an item address because next_head returns it to mean that there is no
    // further head.
    if (ea == BADADDR || end > address_space) {
      error = "item at " + hex(ea) + " runs past the 32-bit address space";
      return std::nullopt;
    }
    if (i == 0) continue;
    ea_t prev = db.item_ea[i - 1];
    uint64_t prev_end = uint64_t{prev} + db.item_size[i - 1];
    // Tested before overlap, or two strings with the same start and end would pass as a shared
    // tail.
    if (ea == prev) {
      error = "two items start at " + hex(ea);
      return std::nullopt;
    }
    if (ea < prev_end) {
      // A string may begin inside the previous one if both end together: 6 bytes at 0x1000 and 3
      // at 0x1003 both end at 0x1006.
      bool shared_tail =
          is_string_item(db.item_flags[i]) && is_string_item(db.item_flags[i - 1]) && end == prev_end;
      if (!shared_tail) {
        error = "items at " + hex(prev) + " and " + hex(ea) + " overlap";
        return std::nullopt;
      }
    }
  }

  // Functions.
  std::vector<size_t> perm(db.areas.size());
  std::iota(perm.begin(), perm.end(), size_t{0});
  for (size_t i = 0; i < db.areas.size(); ++i) {
    // An end equal to the start passes, so an empty function is accepted.
    if (db.areas[i].end_ea < db.areas[i].start_ea) {
      error = "function at " + hex(db.areas[i].start_ea) + " ends below its start (" +
              hex(db.areas[i].end_ea) + ")";
      return std::nullopt;
    }
  }
  bool sorted = std::is_sorted(db.areas.begin(), db.areas.end(), [](const func_t &a, const func_t &b) {
    return a.start_ea < b.start_ea;
  });
  if (!sorted) {
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
      return db.areas[a].start_ea < db.areas[b].start_ea;
    });
    std::vector<func_t> areas;
    std::vector<function_meta> meta;
    areas.reserve(perm.size());
    meta.reserve(perm.size());
    for (size_t i : perm) {
      // Areas and metadata move together, as the same index must name the same function in both.
      areas.push_back(db.areas[i]);
      meta.push_back(std::move(db.meta[i]));
    }
    db.areas = std::move(areas);
    db.meta = std::move(meta);
  }
  for (size_t i = 1; i < db.areas.size(); ++i) {
    const func_t &a = db.areas[i - 1];
    const func_t &b = db.areas[i];
    if (b.start_ea == a.start_ea) {
      error = "two functions start at " + hex(b.start_ea);
      return std::nullopt;
    }
    // After sorting, comparing neighbours is enough. A function may start exactly where the one
    // before ends.
    if (b.start_ea < a.end_ea) {
      error = "functions at " + hex(a.start_ea) + " and " + hex(b.start_ea) + " overlap";
      return std::nullopt;
    }
  }

  // Cross-references: by source, each source's references in reported order.
  if (!std::is_sorted(db.xref_from.begin(), db.xref_from.end())) {
    std::vector<uint32_t> xperm(db.xref_from.size());
    std::iota(xperm.begin(), xperm.end(), 0u);
    // Stability matters here: first_reference_from() answers with the first matching reference of
    // a source.
    std::stable_sort(xperm.begin(), xperm.end(),
                     [&](uint32_t a, uint32_t b) { return db.xref_from[a] < db.xref_from[b]; });
    apply_permutation(db.xref_from, xperm);
    apply_permutation(db.xref_to, xperm);
    apply_permutation(db.xref_type, xperm);
  }

  // order[final index] is the index add_function() returned: functions added at 0x2000 and then
  // 0x1000 give {1, 0}.
  if (order) *order = std::move(perm);
  return std::move(db_);
}

}  // namespace tessarin
