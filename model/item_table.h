// The item table's three columns, each read like a vector of its values
// (`[i]`, size(), iteration, the standard searches) but kept in three and a
// half bytes an item instead of twelve: the table of a large binary is the
// largest thing the analysis and a run hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "sdk/host.h"

namespace tessarin {

class item_cursor;

// A random-access iterator over a column's values, by position.
template <typename Column, typename Value>
class column_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  column_iterator() = default;
  column_iterator(const Column *column, size_t i) : column_(column), i_(i) {}

  Value operator*() const { return (*column_)[i_]; }
  Value operator[](difference_type n) const { return (*column_)[static_cast<size_t>(static_cast<difference_type>(i_) + n)]; }
  column_iterator &operator++() { ++i_; return *this; }
  column_iterator &operator--() { --i_; return *this; }
  column_iterator operator++(int) { auto old = *this; ++i_; return old; }
  column_iterator operator--(int) { auto old = *this; --i_; return old; }
  column_iterator &operator+=(difference_type n) { i_ = static_cast<size_t>(static_cast<difference_type>(i_) + n); return *this; }
  column_iterator &operator-=(difference_type n) { return *this += -n; }
  friend column_iterator operator+(column_iterator a, difference_type n) { return a += n; }
  friend column_iterator operator+(difference_type n, column_iterator a) { return a += n; }
  friend column_iterator operator-(column_iterator a, difference_type n) { return a -= n; }
  friend difference_type operator-(const column_iterator &a, const column_iterator &b) {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const column_iterator &a, const column_iterator &b) { return a.i_ == b.i_; }
  friend auto operator<=>(const column_iterator &a, const column_iterator &b) { return a.i_ <=> b.i_; }

 private:
  const Column *column_ = nullptr;
  size_t i_ = 0;
};

// What every column shares: its values by position, compared as values.
template <typename Column, typename Value>
struct column_reads {
  using value_type = Value;
  using const_iterator = column_iterator<Column, Value>;
  using iterator = const_iterator;

  const_iterator begin() const { return {self(), 0}; }
  const_iterator end() const { return {self(), self()->size()}; }
  bool empty() const { return self()->size() == 0; }
  Value front() const { return (*self())[0]; }
  Value back() const { return (*self())[self()->size() - 1]; }

  friend bool operator==(const Column &a, const Column &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  friend bool operator==(const Column &a, const std::vector<Value> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  const Column *self() const { return static_cast<const Column *>(this); }
};

// The storage a column has reserved, filled or not: where a helper can
// take its pages ahead of the thread that fills it (populate_room).
struct column_room {
  void *data = nullptr;
  size_t bytes = 0;
};
// Takes the pages of each room, nothing written, a slice of each in turn so
// that all stay ahead of a filling thread; the columns may be filled
// meanwhile. Where the system cannot, nothing is done. Given `filled` (how
// many of `total` elements the filling thread has written so far), a slice
// is taken no sooner than the filling comes within two slices of it, so
// that the pages come no earlier than they are wanted; `stop` ends it.
void populate_room(const std::vector<column_room> &rooms, const std::atomic<size_t> *filled = nullptr,
                   size_t total = 0, const std::atomic<bool> *stop = nullptr);

// Four-bit values, two to a byte.
class nibble_vector {
 public:
  friend class item_cursor;  // model/item_cursor.h: walks the columns in order
  size_t size() const { return count_; }
  size_t capacity() const { return bytes_.capacity() * 2; }
  unsigned operator[](size_t i) const { return bytes_[i / 2] >> (i % 2 * 4) & 0xF; }
  void push_back(unsigned v) {
    if (count_ % 2 == 0)
      bytes_.push_back(static_cast<uint8_t>(v));
    else
      bytes_.back() = static_cast<uint8_t>(bytes_.back() | v << 4);
    ++count_;
  }
  // n copies of v.
  void push_run(unsigned v, size_t n) {
    if (n > 0 && count_ % 2 == 1) {
      bytes_.back() = static_cast<uint8_t>(bytes_.back() | v << 4);
      ++count_;
      --n;
    }
    bytes_.insert(bytes_.end(), n / 2, static_cast<uint8_t>(v | v << 4));
    count_ += n / 2 * 2;
    if (n % 2) push_back(v);
  }
  void reserve(size_t n);
  void clear();
  size_t memory_bytes() const { return bytes_.capacity(); }
  column_room room() const;

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Item heads, non-decreasing: each the low 16 bits of its address, beside
// the first position of every 64 KiB page.
class head_column : public column_reads<head_column, ea_t> {
 public:
  friend class item_cursor;  // model/item_cursor.h: walks the columns in order
  static constexpr unsigned page_bits = 16;

  size_t size() const { return low_.size(); }

  ea_t operator[](size_t i) const { return ea_t{page_of(i)} << page_bits | low_[i]; }

  // Whether the head at i is ea: no search for the page.
  bool is(size_t i, ea_t ea) const {
    if (low_[i] != static_cast<uint16_t>(ea)) return false;
    const uint32_t page = ea >> page_bits;
    if (page < base_ || page - base_ >= first_.size()) return false;
    const size_t k = page - base_;
    return first_[k] <= i && i < page_end(k);
  }

  // The first position whose head is above ea, as std::upper_bound.
  size_t upper_bound(ea_t ea) const {
    const uint32_t page = ea >> page_bits;
    if (low_.empty() || page < base_) return 0;
    const size_t k = page - base_;
    if (k >= first_.size()) return low_.size();
    const auto lo = low_.begin() + first_[k], hi = low_.begin() + static_cast<std::ptrdiff_t>(page_end(k));
    return static_cast<size_t>(std::upper_bound(lo, hi, static_cast<uint16_t>(ea)) - low_.begin());
  }

  // Appends a head no lower than the last one (the caller checks).
  void push_back(ea_t ea) {
    const uint32_t page = ea >> page_bits;
    const bool new_page = first_.empty() || page != base_ + first_.size() - 1;
    if (new_page) open_page(page);
    if (low_.size() % block == 0)
      block_page_.push_back(static_cast<uint32_t>(first_.size() - 1));
    else if (new_page)
      block_page_.back() |= spans_pages;
    low_.push_back(static_cast<uint16_t>(ea));
  }

  void reserve(size_t n);
  void clear();
  size_t memory_bytes() const;
  column_room room() const;

 private:
  static constexpr size_t block = 256;
  static constexpr uint32_t page_mask = 0xFFFF, spans_pages = 0x10000;

  size_t page_end(size_t k) const { return k + 1 < first_.size() ? first_[k + 1] : low_.size(); }

  // The page (absolute) holding position i: the page of its block's first
  // head, or for a block over several pages one found among them.
  uint32_t page_of(size_t i) const {
    const size_t b = i / block;
    const uint32_t entry = block_page_[b];
    size_t k = entry & page_mask;
    if (entry & spans_pages) {
      const size_t last = b + 1 < block_page_.size() ? block_page_[b + 1] & page_mask : first_.size() - 1;
      k = search_page(i, k, last);
    }
    return base_ + static_cast<uint32_t>(k);
  }
  size_t search_page(size_t i, size_t from, size_t last) const;
  void open_page(uint32_t page);

  std::vector<uint16_t> low_;
  // first_[k]: the first position whose head lies in page base_ + k or later.
  std::vector<uint32_t> first_;
  uint32_t base_ = 0;
  // The page (relative to base_) of every block's first head, and whether
  // the block's heads lie in more than that page.
  std::vector<uint32_t> block_page_;
};

// Item sizes: a byte each, the few of 255 bytes or more kept aside. (Four
// bits would hold an instruction's length but not a string's, and a search
// aside for every string slows the plug-in's walk.)
class size_column : public column_reads<size_column, uint32_t> {
 public:
  friend class item_cursor;  // model/item_cursor.h: walks the columns in order
  size_t size() const { return small_.size(); }

  uint32_t operator[](size_t i) const {
    const uint8_t s = small_[i];
    return s != aside ? s : large(i);
  }

  void push_back(uint32_t size) {
    if (size < aside) {
      small_.push_back(static_cast<uint8_t>(size));
    } else {
      large_.emplace_back(static_cast<uint32_t>(small_.size()), size);
      small_.push_back(aside);
    }
  }

  void reserve(size_t n);
  void clear();
  size_t memory_bytes() const;
  column_room room() const;

 private:
  static constexpr uint8_t aside = 0xFF;
  uint32_t large(size_t i) const;

  std::vector<uint8_t> small_;
  // (position, size), by position.
  std::vector<std::pair<uint32_t, uint32_t>> large_;
};

// Item flags: four bits each naming one of the distinct values; a table
// with more distinct values than that keeps them whole.
class flags_column : public column_reads<flags_column, flags_t> {
 public:
  friend class item_cursor;  // model/item_cursor.h: walks the columns in order
  size_t size() const { return wide_ ? whole_.size() : code_.size(); }

  flags_t operator[](size_t i) const { return wide_ ? whole_[i] : palette_[code_[i]]; }

  void push_back(flags_t flags) {
    if (!wide_ && !palette_.empty() && palette_[last_code_] == flags) {
      code_.push_back(last_code_);
    } else {
      push_other(flags);
    }
  }

  // n copies of flags.
  void push_run(flags_t flags, size_t n) {
    if (n == 0) return;
    push_back(flags);
    if (wide_)
      whole_.insert(whole_.end(), n - 1, flags);
    else
      code_.push_run(last_code_, n - 1);
  }

  void reserve(size_t n);
  void clear();
  size_t memory_bytes() const;
  column_room room() const;

 private:
  static constexpr size_t palette_size = 16;
  void push_other(flags_t flags);

  bool wide_ = false;
  unsigned last_code_ = 0;
  nibble_vector code_;
  std::vector<flags_t> palette_;
  std::vector<flags_t> whole_;  // every value, once wide_
};

}  // namespace tessarin
