/*
 * Implements the parts of the item columns that allocate, free, search or change form; the short
 * paths for reading and appending are inline in the header. Memory is reserved up front, and
 * populate_room() can take its pages from another thread while the columns are being filled. Heads
 * depend on a directory of first positions per 64 KiB page, which must be extended before the head
 * itself is stored. Sizes fall back on a sorted side list, and flags move from four-bit codes to
 * whole values when the palette is full.
 */
#include "model/item_table.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <stdexcept>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace tessarin {
namespace {

// Large columns are filled once, front to back: huge pages spare them a
// fault every 4 KiB.
template <typename T>
void reserve_large(std::vector<T> &v, size_t n) {
  // The advice below needs an address range, so the storage has to exist first. It is best given
  // before the pages are touched, as the kernel can then back the first write with a huge page.
  v.reserve(n);
#if defined(__linux__)
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB, so the advice covers whole huge pages
  // inside the buffer and never its neighbours. A buffer from 0x300000 to 0x900000 gives 0x400000
  // to 0x800000, two huge pages; one too small to hold any gives end <= begin and is skipped. It
  // is only a hint, so the result is not looked at.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + huge - 1) & ~(huge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + v.capacity())) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

template <typename T>
size_t bytes_of(const std::vector<T> &v) {
  // Capacity and not size: reserved room counts as held even while it is unfilled.
  return v.capacity() * sizeof(T);
}

template <typename T>
void release(std::vector<T> &v) {
  // clear() would keep the capacity; swapping with an empty temporary hands the storage to it, and
  // it is freed at the end of the statement.
  std::vector<T>().swap(v);
}

template <typename T>
column_room room_of(const std::vector<T> &v) {
  // The room spans the whole capacity, so it is of use after reserve(). The pointer goes stale as
  // soon as the vector reallocates or is released.
  return {const_cast<T *>(v.data()), v.capacity() * sizeof(T)};
}

}  // namespace

void populate_room(const std::vector<column_room> &rooms, const std::atomic<size_t> *filled, size_t total,
                   const std::atomic<bool> *stop) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t slices = 32, lead = 2;
  constexpr uintptr_t page = 4096;
  for (size_t k = 0; k < slices; ++k) {
    if (filled) {
      // Slices 0 to 2 are taken at once and later ones wait for the filling. With a total of 3200,
      // slice 5 waits until 100 * (5 - 2) = 300 elements are written.
      const size_t wanted = k > lead ? total / slices * (k - lead) : 0;
      // Relaxed order is enough, as the count only sets the pace and no element is read on the
      // strength of it.
      while (filled->load(std::memory_order_relaxed) < wanted) {
        // Checked inside the wait as well: a filling thread that ends short of the total would
        // otherwise leave this loop sleeping for ever.
        if (stop && stop->load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (stop && stop->load(std::memory_order_relaxed)) return;
    for (const column_room &r : rooms) {
      const uintptr_t base = reinterpret_cast<uintptr_t>(r.data);
      const uintptr_t from = (base + r.bytes / slices * k) & ~(page - 1);
      // Both ends are rounded down to a page, so one slice ends exactly where the next begins. The
      // last slice runs to base + r.bytes and so picks up the remainder of the division by 32; a
      // partly covered page at the very end is left to the filling thread.
      const uintptr_t to = (k + 1 == slices ? base + r.bytes : base + r.bytes / slices * (k + 1)) & ~(page - 1);
      // Fails harmlessly (EINVAL) on a system without it: the filling
      // thread then takes its faults itself.
      if (to > from) ::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    }
  }
#else
  (void)rooms, (void)filled, (void)total, (void)stop;
#endif
}

column_room nibble_vector::room() const { return room_of(bytes_); }

// An odd count needs one more byte: five values take (5 + 1) / 2 = 3.
void nibble_vector::reserve(size_t n) { reserve_large(bytes_, (n + 1) / 2); }

void nibble_vector::clear() {
  release(bytes_);
  // Must go back to zero together with the bytes: push_back() decides by the count's parity
  // whether to start a byte or fill the upper half of the last one.
  count_ = 0;
}

// The last page in [from, last] whose first position is at most i.
size_t head_column::search_page(size_t i, size_t from, size_t last) const {
  // Needs first_[from] <= i, or the step back at the end would land before from. With first
  // positions {0, 10, 10, 25} and i = 12, the first entry above 12 is at index 3, so the answer is
  // page 2; page 1, which holds no heads, is passed over.
  const auto begin = first_.begin();
  return static_cast<size_t>(std::upper_bound(begin + static_cast<std::ptrdiff_t>(from),
                                              begin + static_cast<std::ptrdiff_t>(last) + 1, i) -
                             begin) -
         1;
}

// Extends the directory up to page, called by push_back() before the head is stored so that
// low_.size() is still that head's position. Pages skipped on the way get the same position and
// therefore read as empty: with base_ 0x40 and two entries, opening page 0x44 appends three equal
// entries, for 0x42, 0x43 and 0x44.
void head_column::open_page(uint32_t page) {
  if (first_.empty()) {
    base_ = page;
    first_.push_back(static_cast<uint32_t>(low_.size()));
    return;
  }
  // push_back() comes here only for a page other than the last one, so this catches a step back to
  // an earlier page. A lower head within the same page is not noticed; that order is the caller's
  // duty.
  if (page < base_ + first_.size()) throw std::logic_error("item heads added out of order");
  // Positions are stored in 32 bits in first_, so the count has to stay within them.
  if (low_.size() >= UINT32_MAX) throw std::length_error("more than 4 Gi items");
  while (base_ + first_.size() <= page) first_.push_back(static_cast<uint32_t>(low_.size()));
}

void head_column::reserve(size_t n) {
  reserve_large(low_, n);
  // The extra entry is for the last block, which may be only partly filled.
  block_page_.reserve(n / block + 1);
}

column_room head_column::room() const { return room_of(low_); }

void head_column::clear() {
  release(low_);
  release(first_);
  release(block_page_);
  // The next first head sets base_ anew, since open_page() does so whenever first_ is empty.
  base_ = 0;
}

size_t head_column::memory_bytes() const { return bytes_of(low_) + bytes_of(first_) + bytes_of(block_page_); }

uint32_t size_column::large(size_t i) const {
  // Valid only for a position whose byte in small_ is the aside mark: for such a position
  // push_back() has added an entry, so the search finds it and the result needs no check. The list
  // is sorted because entries are appended as positions grow.
  auto it = std::lower_bound(large_.begin(), large_.end(), i,
                             [](const std::pair<uint32_t, uint32_t> &e, size_t at) { return e.first < at; });
  return it->second;
}

void size_column::reserve(size_t n) { reserve_large(small_, n); }

column_room size_column::room() const { return room_of(small_); }

void size_column::clear() {
  release(small_);
  release(large_);
}

size_t size_column::memory_bytes() const { return bytes_of(small_) + bytes_of(large_); }

// The slower way in, taken when the value differs from the last one pushed or the column is
// already wide. It looks the value up among at most 16 palette entries, adds it if there is room,
// and otherwise turns the whole column to plain values; the 17th distinct value causes that, once,
// until clear().
void flags_column::push_other(flags_t flags) {
  if (wide_) {
    whole_.push_back(flags);
    return;
  }
  auto known = std::find(palette_.begin(), palette_.end(), flags);
  if (known == palette_.end() && palette_.size() < palette_size) {
    palette_.push_back(flags);
    known = palette_.end() - 1;
  }
  if (known != palette_.end()) {
    // Remembered so that a run of the same value takes the short path in push_back(), and so that
    // push_run() knows which code to repeat.
    last_code_ = static_cast<unsigned>(known - palette_.begin());
    code_.push_back(last_code_);
    return;
  }
  // A value four bits cannot name: every value whole from now on.
  std::vector<flags_t> whole;
  // Takes over the room reserved for the codes, so that an earlier reserve() for the full table
  // still holds and the rest of the filling need not reallocate.
  reserve_large(whole, std::max(code_.capacity(), code_.size() + 1));
  // Decoding needs both the codes and the palette, so they are released only after the whole
  // values are in place. Until then the column itself is unchanged, and a failed allocation leaves
  // it as it was.
  for (size_t i = 0; i < code_.size(); ++i) whole.push_back(palette_[code_[i]]);
  whole.push_back(flags);
  whole_ = std::move(whole);
  code_.clear();
  release(palette_);
  wide_ = true;
}

// The answer depends on the form the column has at this moment, as the change to whole values
// moves the data to another vector.
column_room flags_column::room() const { return wide_ ? room_of(whole_) : code_.room(); }

void flags_column::reserve(size_t n) {
  if (wide_)
    reserve_large(whole_, n);
  else
    code_.reserve(n);
}

void flags_column::clear() {
  code_.clear();
  release(palette_);
  release(whole_);
  // The column returns to four-bit codes and can collect a new palette, even if it had gone wide
  // before.
  wide_ = false;
  last_code_ = 0;
}

// The form not in use has released its storage and adds nothing, so the sum is right for both
// forms.
size_t flags_column::memory_bytes() const { return code_.memory_bytes() + bytes_of(palette_) + bytes_of(whole_); }

}  // namespace tessarin
