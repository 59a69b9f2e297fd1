/*
 * Tabulates, for each address page, the position of the first head at or above its start, in one
 * pass over both.
 */
#include "kernel/item_index.h"

namespace tessarin::kernel {

void index_pages(state &s) {
  s.page_first.clear();
  const auto &heads = s.db->item_ea;
  if (heads.empty() || heads.size() > UINT32_MAX) return;
  // One entry past the last head's page, holding heads.size().
  size_t pages = (size_t{heads.back()} >> page_shift) + 2;
  s.page_first.resize(pages);
  size_t i = 0;
  for (size_t p = 0; p < pages; ++p) {
    uint64_t page_start = uint64_t{p} << page_shift;
    while (i < heads.size() && heads[i] < page_start) ++i;
    s.page_first[p] = static_cast<uint32_t>(i);
  }
}

}  // namespace tessarin::kernel
