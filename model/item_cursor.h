// A forward walk over the item table's columns. `[i]` finds the page of a
// head and the size kept aside afresh for every item; a walk in order keeps
// both where the last item left them, so a pass over every item (the save,
// the exporters) costs a few loads an item.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/item_table.h"

namespace tessarin {

class item_cursor {
 public:
  // Positioned at item i, 0 <= i <= the table's size.
  item_cursor(const head_column &heads, const size_column &sizes, const flags_column &flags, size_t i)
      : low_(heads.low_.data()), first_(heads.first_.data()), pages_(heads.first_.size()), base_(heads.base_),
        small_(sizes.small_.data()), large_(sizes.large_.data()), palette_(flags.palette_.data()),
        codes_(flags.code_.bytes_.data()), whole_(flags.wide_ ? flags.whole_.data() : nullptr), i_(i),
        n_(heads.size()) {
    if (i_ < n_) {
      page_ = heads.page_of(i_) - base_;
    } else if (pages_ > 0) {
      page_ = pages_ - 1;
    }
    page_end_ = page_ + 1 < pages_ ? first_[page_ + 1] : n_;
    large_ += std::lower_bound(sizes.large_.begin(), sizes.large_.end(), i_,
                               [](const std::pair<uint32_t, uint32_t> &e, size_t at) { return e.first < at; }) -
              sizes.large_.begin();
  }

  // How many distinct flag values the column holds, when it knows (it keeps
  // a few named by codes): a pass looking for each value can stop once it
  // has met them all.
  static std::optional<size_t> distinct_flags(const flags_column &flags) {
    if (flags.wide_) return std::nullopt;
    return flags.palette_.size();
  }

  size_t position() const { return i_; }
  bool at_end() const { return i_ >= n_; }

  ea_t ea() const { return ea_t{base_ + static_cast<uint32_t>(page_)} << head_column::page_bits | low_[i_]; }
  uint32_t size() const {
    const uint8_t s = small_[i_];
    return s != size_column::aside ? s : large_->second;
  }
  flags_t flags() const { return whole_ ? whole_[i_] : palette_[codes_[i_ / 2] >> (i_ % 2 * 4) & 0xF]; }

  void next() {
    if (small_[i_] == size_column::aside) ++large_;
    // Pages without heads hold no position: step over them.
    if (++i_ >= page_end_) {
      while (page_ + 1 < pages_ && page_end_ <= i_) {
        ++page_;
        page_end_ = page_ + 1 < pages_ ? first_[page_ + 1] : n_;
      }
    }
  }

 private:
  const uint16_t *low_;
  const uint32_t *first_;
  size_t pages_;
  uint32_t base_;
  const uint8_t *small_;
  const std::pair<uint32_t, uint32_t> *large_;
  const flags_t *palette_;
  const uint8_t *codes_;
  const flags_t *whole_;
  size_t i_, n_;
  size_t page_ = 0, page_end_ = 0;
};

// A cursor over the database's items: d is anything with the item columns.
template <typename Database>
item_cursor items_from(const Database &d, size_t i) {
  return item_cursor(d.item_ea, d.item_size, d.item_flags, i);
}

}  // namespace tessarin
