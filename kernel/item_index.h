// Finding the item or function an address names in the open database.
// Inline: every item query of the plug-in's walk comes through here.
// Private to kernel/.
#pragma once

#include <algorithm>

#include "kernel/kernel_state.h"

namespace tessarin::kernel {

// Index of the item that holds ea (head or tail), or -1.
inline long item_index(state &s, ea_t ea) {
  const database &db = *s.db;
  const auto &heads = db.item_ea;
  const size_t n = heads.size();
  if (s.item_hint < n && heads.is(s.item_hint, ea)) return static_cast<long>(s.item_hint);
  auto &recent = s.recent_heads[(ea ^ (ea >> 12)) % s.recent_heads.size()];
  if (recent.ea == ea && recent.index < n && heads.is(recent.index, ea)) {
    s.item_hint = recent.index;
    return static_cast<long>(recent.index);
  }
  const size_t after = heads.upper_bound(ea);
  if (after == 0) return -1;
  const size_t i = after - 1;
  s.item_hint = i;
  const ea_t head = heads[i];
  if (head == ea && i < UINT32_MAX) recent = {ea, static_cast<uint32_t>(i)};
  // A shared tail lies inside its enclosing strings too; any of them will do
  // since they all end together.
  if (uint64_t{ea} < uint64_t{head} + db.item_size[i]) return static_cast<long>(i);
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
