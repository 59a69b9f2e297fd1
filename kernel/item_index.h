// Finding the item or function an address names in the open database.
// Inline: every item query of the plug-in's walk comes through here.
// Private to kernel/.
#pragma once

#include <algorithm>

#include "kernel/kernel_state.h"

namespace tessarin::kernel {

// The item that holds ea (head or tail). The plug-in asks about the same
// target several times in a row (its flags, its end, its text): the last
// answer is kept.
inline const item_at &find_item(state &s, ea_t ea) {
  if (s.last_item.valid && s.last_item.ea == ea) return s.last_item.at;
  const database &db = *s.db;
  const auto &heads = db.item_ea;
  item_at at;
  auto &recent = s.recent_heads[(ea ^ (ea >> 12)) % s.recent_heads.size()];
  if (recent.ea == ea && recent.index < heads.size() && heads.is(recent.index, ea)) {
    at.index = static_cast<long>(recent.index);
    at.head = ea;
  } else if (const size_t after = heads.upper_bound(ea); after > 0) {
    const size_t i = after - 1;
    at.index = static_cast<long>(i);
    at.head = heads[i];
    if (at.head == ea && i < UINT32_MAX) recent = {ea, static_cast<uint32_t>(i)};
  }
  if (at.index >= 0) {
    const size_t i = static_cast<size_t>(at.index);
    at.end = uint64_t{at.head} + db.item_size[i];
    at.flags = db.item_flags[i];
    // A shared tail lies inside its enclosing strings too; any of them will
    // do since they all end together.
    if (uint64_t{ea} >= at.end) at = item_at{};
  }
  s.last_item = {true, ea, at};
  return s.last_item.at;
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
