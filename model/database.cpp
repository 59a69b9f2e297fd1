#include "model/database.h"

#include <algorithm>
#include <numeric>

#if defined(__linux__)
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include "common/hex.h"

namespace tessarin {
namespace {

constexpr uint64_t address_space = uint64_t{1} << 32;


template <typename T>
void apply_permutation(std::vector<T> &v, const std::vector<uint32_t> &perm) {
  std::vector<T> out;
  out.reserve(v.size());
  for (uint32_t i : perm) out.push_back(std::move(v[i]));
  v = std::move(out);
}

}  // namespace

void segment::let_go(uint64_t offset, uint64_t n) const {
#if defined(__linux__)
  if (!view || offset >= view_size) return;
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
  auto it = std::upper_bound(segments.begin(), segments.end(), ea,
                             [](ea_t a, const segment &s) { return a < s.start; });
  if (it == segments.begin()) return nullptr;
  --it;
  return ea < it->end() ? &*it : nullptr;
}

long database::function_index_at(ea_t start) const {
  auto it = std::lower_bound(areas.begin(), areas.end(), start,
                             [](const func_t &f, ea_t a) { return f.start_ea < a; });
  if (it == areas.end() || it->start_ea != start) return -1;
  return static_cast<long>(it - areas.begin());
}

size_t database_builder::add_function(ea_t start, ea_t end, function_meta meta) {
  db_.areas.push_back(func_t{start, end});
  db_.meta.push_back(std::move(meta));
  return db_.areas.size() - 1;
}

void database_builder::add_unsorted(ea_t ea, uint32_t size, flags_t flags) {
  if (unsorted_.empty()) {
    const size_t n = db_.item_ea.size();
    unsorted_.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) unsorted_.push_back({db_.item_ea[i], db_.item_size[i], db_.item_flags[i]});
    db_.item_ea.clear();
    db_.item_size.clear();
    db_.item_flags.clear();
  }
  unsorted_.push_back({ea, size, flags});
}

void database_builder::reserve(size_t items, size_t functions, size_t xrefs) {
  db_.item_ea.reserve(items);
  db_.item_size.reserve(items);
  db_.item_flags.reserve(items);
  db_.areas.reserve(functions);
  db_.meta.reserve(functions);
  db_.xref_from.reserve(xrefs);
  db_.xref_to.reserve(xrefs);
  db_.xref_type.reserve(xrefs);
}

std::optional<database> database_builder::build(std::string &error, std::vector<size_t> *order) {
  database &db = db_;

  // Segments.
  std::stable_sort(db.segments.begin(), db.segments.end(),
                   [](const segment &a, const segment &b) { return a.start < b.start; });
  for (size_t i = 0; i < db.segments.size(); ++i) {
    const segment &s = db.segments[i];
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
  const bool unsorted = !unsorted_.empty();
  if (unsorted) {
    std::stable_sort(unsorted_.begin(), unsorted_.end(),
                     [](const staged_item &a, const staged_item &b) { return a.ea < b.ea; });
    db.item_ea.reserve(unsorted_.size());
    db.item_size.reserve(unsorted_.size());
    db.item_flags.reserve(unsorted_.size());
    for (const staged_item &item : unsorted_) {
      db.item_ea.push_back(item.ea);
      db.item_size.push_back(item.size);
      db.item_flags.push_back(item.flags);
    }
    std::vector<staged_item>().swap(unsorted_);
  }
  ea_t prev = 0;
  uint64_t prev_end = 0;
  for (size_t i = 0; (unsorted || items_fault_) && i < db.item_ea.size(); ++i) {
    const ea_t ea = db.item_ea[i];
    const uint32_t size = db.item_size[i];
    const uint64_t end = uint64_t{ea} + size;
    if (size == 0) {
      error = "item at " + hex(ea) + " has size 0";
      return std::nullopt;
    }
    if (ea == BADADDR || end > address_space) {
      error = "item at " + hex(ea) + " runs past the 32-bit address space";
      return std::nullopt;
    }
    if (i > 0 && ea == prev) {
      error = "two items start at " + hex(ea);
      return std::nullopt;
    }
    if (i > 0 && ea < prev_end) {
      bool shared_tail =
          is_string_item(db.item_flags[i]) && is_string_item(db.item_flags[i - 1]) && end == prev_end;
      if (!shared_tail) {
        error = "items at " + hex(prev) + " and " + hex(ea) + " overlap";
        return std::nullopt;
      }
    }
    prev = ea;
    prev_end = end;
  }

  // Functions.
  std::vector<size_t> perm(db.areas.size());
  std::iota(perm.begin(), perm.end(), size_t{0});
  for (size_t i = 0; i < db.areas.size(); ++i) {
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
    if (b.start_ea < a.end_ea) {
      error = "functions at " + hex(a.start_ea) + " and " + hex(b.start_ea) + " overlap";
      return std::nullopt;
    }
  }

  // Cross-references: by source, each source's references in reported order.
  if (!std::is_sorted(db.xref_from.begin(), db.xref_from.end())) {
    std::vector<uint32_t> xperm(db.xref_from.size());
    std::iota(xperm.begin(), xperm.end(), 0u);
    std::stable_sort(xperm.begin(), xperm.end(),
                     [&](uint32_t a, uint32_t b) { return db.xref_from[a] < db.xref_from[b]; });
    apply_permutation(db.xref_from, xperm);
    apply_permutation(db.xref_to, xperm);
    apply_permutation(db.xref_type, xperm);
  }

  if (order) *order = std::move(perm);
  return std::move(db_);
}

}  // namespace tessarin
