// Finding the item or function an address names in the open database.
// Inline: every item query of the plug-in's walk comes through here.
// Private to kernel/.
#pragma once

#include <algorithm>

#include "kernel/kernel_state.h"

namespace tessarin::kernel {

constexpr unsigned page_shift = 12;

// Fills s.page_first for s.db's items.
TESSARIN_KERNEL_LOCAL void index_pages(state &s);

// Index of the item that holds ea (head or tail), or -1.
inline long item_index(state &s, ea_t ea) {
  const database &db = *s.db;
  const auto &heads = db.item_ea;
  if (s.item_hint < heads.size() && heads[s.item_hint] == ea) return static_cast<long>(s.item_hint);
  auto &recent = s.recent_heads[(ea ^ (ea >> 12)) % s.recent_heads.size()];
  if (recent.ea == ea && recent.index < heads.size() && heads[recent.index] == ea) {
    s.item_hint = recent.index;
    return static_cast<long>(recent.index);
  }
  auto lo = heads.begin(), hi = heads.end();
  size_t page = ea >> page_shift;
  if (page + 1 < s.page_first.size()) {
    lo = heads.begin() + s.page_first[page];
    hi = heads.begin() + s.page_first[page + 1];
  } else if (!s.page_first.empty()) {
    lo = heads.end();  // past the last head: only the last item can hold ea
  }
  auto it = std::upper_bound(lo, hi, ea);
  if (it == heads.begin()) return -1;
  size_t i = static_cast<size_t>(it - heads.begin()) - 1;
  s.item_hint = i;
  if (heads[i] == ea && i < UINT32_MAX) recent = {ea, static_cast<uint32_t>(i)};
  // A shared tail lies inside its enclosing strings too; any of them will do
  // since they all end together.
  if (uint64_t{ea} < uint64_t{db.item_ea[i]} + db.item_size[i]) return static_cast<long>(i);
  return -1;
}

// The index of the function area names: one of db's own, else the one
// starting where it starts; -1 for none.
inline long function_index(const database &db, const func_t *area) {
  if (!area) return -1;
  if (!db.areas.empty() && area >= db.areas.data() && area < db.areas.data() + db.areas.size())
    return static_cast<long>(area - db.areas.data());
  return db.function_index_at(area->start_ea);
}

}  // namespace tessarin::kernel
