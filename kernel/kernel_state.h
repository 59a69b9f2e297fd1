// The one state every host operation reads: the open database, the user
// interface, the view, the counts. Private to kernel/.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "kernel/kernel.h"

#if defined(_WIN32)
#  define TESSARIN_KERNEL_LOCAL
#else
// Inside the shared kernel only: reached directly, not through the symbol table.
#  define TESSARIN_KERNEL_LOCAL __attribute__((visibility("hidden")))
#endif

namespace tessarin::kernel {

// What an item lookup finds: index -1 when no item holds the address.
struct item_at {
  long index = -1;
  ea_t head = 0;
  uint64_t end = 0;
  flags_t flags = 0;
};

// Above every head.
inline constexpr uint64_t past_heads = uint64_t{1} << 32;

struct state {
  database *db = nullptr;
  ui_sink *ui = nullptr;
  call_counts counts;
  ea_t screen_ea = BADADDR;
  ea_t opening_screen_ea = BADADDR;  // where the view stood when db was opened
  bool wait_box_up = false;
  size_t head_hint = 0;  // index after the last head next_head answered
  // The heads before and at head_hint, the latter 2^32 past the last: a
  // forward walk then reads one head per step.
  uint64_t head_below = 0, head_at = 0;
  // Sources in [quiet_from, quiet_to) have no data reference, and
  // xref_hint is the first reference from quiet_to: a forward walk asks
  // about most heads inside the span, and the next one's answer is there.
  size_t xref_hint = 0;
  uint64_t quiet_from = 1, quiet_to = 0;
  // The answer of the last item lookup, for the address it was asked for.
  struct last_lookup {
    bool valid = false;
    ea_t ea = 0;
    item_at at;
  } last_item;
  // The heads lookups found lately, by address: a function's string
  // references go to a few popular strings again and again. An entry counts
  // only while item_ea[index] is still its address.
  struct recent_head {
    ea_t ea = 0;
    uint32_t index = UINT32_MAX;
  };
  std::array<recent_head, 16384> recent_heads{};
  size_t segment_hint = 0;  // the segment the last byte read came from
  std::function<int64_t()> read_counter;
  int64_t frequency = 0;
};

// A plain global, not a function-local static: every host call reaches it,
// and a guarded initialisation would cost a check on each.
TESSARIN_KERNEL_LOCAL extern state the_state;

inline state &st() { return the_state; }

}  // namespace tessarin::kernel
