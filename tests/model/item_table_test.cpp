// The item table keeps heads by page, sizes in a byte, flags in four bits: every
// shape that leaves those bytes (long items, many flag values, full pages,
// pages far apart, the top of the address space, items added out of order)
// must read back as the items added, and answer the host's queries as a
// plain search over them does; a cursor walks them as `[i]` reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/database.h"
#include "model/item_cursor.h"
#include "kernel/kernel.h"
#include "sdk/host.h"

namespace tessarin::testing {
namespace {

struct item {
  ea_t ea;
  uint32_t size;
  flags_t flags;
};

// The items come from a function, so a case's list is made when a test asks for it and not while
// the program starts.
struct table_case {
  const char *name;
  std::function<std::vector<item>()> items;  // in the order they are added
};

// n items alike, step apart. With step equal to size they touch, with a larger step they leave
// gaps. The address is narrowed to ea_t, so the last one has to stay below 4 GiB.
std::vector<item> every(ea_t first, ea_t step, size_t n, uint32_t size, flags_t flags) {
  std::vector<item> out;
  for (size_t k = 0; k < n; ++k) out.push_back({static_cast<ea_t>(first + k * step), size, flags});
  return out;
}

const table_case cases[] = {
    {"sizes of a byte and beyond",
     [] {
       std::vector<item> v;
       ea_t ea = 0x1000;
       // Each item starts where the last one ends. The sizes 254, 255 and 256 lie around the
       // largest value a byte holds, and small sizes follow the long ones to show that these do
       // not disturb their neighbours.
       for (uint32_t size : {1u, 14u, 15u, 16u, 2u, 254u, 255u, 256u, 1u, 70000u, 15u, 3u, 0x01000000u, 2u}) {
         v.push_back({ea, size, flag_data});
         ea += size;
       }
       return v;
     }},
    {"more distinct flag values than a byte names",
     [] {
       std::vector<item> v;
       // The first 300 values, k * 3, are all different; the other 300 items go back to seven of
       // them, 0 to 18.
       for (uint32_t k = 0; k < 600; ++k) v.push_back({0x2000 + 4 * k, 4, k < 300 ? k * 3 : (k % 7) * 3});
       return v;
     }},
    {"a page full of heads, and its neighbours",
     [] {
       // A page is 64 KiB. Two heads end page 2, page 3 has a head at each of its 65,536
       // addresses, and one more head opens page 4.
       std::vector<item> v = every(0x2FFFE, 1, 2, 1, flag_code);
       for (item i : every(0x30000, 1, 0x10000, 1, flag_code)) v.push_back(i);
       v.push_back({0x40000, 2, flag_string});
       return v;
     }},
    {"heads on pages far apart, blocks over many pages",
     [] {
       // A step of 0x30000 puts one head on every third page, with two pages left empty between.
       // The step of 0x100 then gives 256 heads to a page, so 2000 of them spread over eight
       // pages.
       std::vector<item> v = every(0x00010000, 0x00030000, 1000, 8, flag_string);
       for (item i : every(0x40000000, 0x100, 2000, 8, flag_code)) v.push_back(i);
       return v;
     }},
    {"the top of the address space",
     [] {
       // The last item ends at 0xFFFFFFF0 + 15 = 0xFFFFFFFF, the highest end the builder takes.
       std::vector<item> v = every(0x10, 4, 3, 4, flag_code);
       for (item i : every(0xFFFFFF00, 0x10, 15, 0x10, flag_data)) v.push_back(i);
       v.push_back({0xFFFFFFF0, 15, flag_string});
       return v;
     }},
    {"items over a page boundary, and one over many pages",
     [] {
       // The first item covers 0x1FFF0 to 0x2000F, so page 2 begins with tail bytes whose head is
       // on page 1. The third reaches from 0x2FFFF through 0x5FFFF, which leaves pages 3, 4 and 5
       // without a head.
       return std::vector<item>{{0x1FFF0, 0x20, flag_string},
                                {0x20010, 0x10, flag_utf16_string},
                                {0x2FFFF, 0x30001, flag_data},
                                {0x60000, 1, flag_code}};
     }},
    {"added out of order, with shared string tails",
     [] {
       std::vector<item> v;
       // Addresses fall by 0x40 an item, so the builder has to sort them. Item 0 is a string from
       // 0x900000 to 0x900020, and the string added last, at 0x900010, ends there too.
       for (ea_t k = 0; k < 3000; ++k) v.push_back({0x00900000 - 0x40 * k, 0x20, k % 5 ? flag_code : flag_string});
       v.push_back({0x00900010, 0x10, flag_string});
       return v;
     }},
};

// The host's answers at ea from a plain search over the items.
struct answer {
  flags_t flags;
  ea_t end;
  bool operator==(const answer &) const = default;
};

// The last item that starts at or before ea decides, so inside a shared string tail the inner
// string answers. An address in no item has flags 0 and ends at ea + 1, which wraps to 0 for
// 0xFFFFFFFF. The items must be in address order.
answer plain(const std::vector<item> &sorted, ea_t ea) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), ea, [](ea_t a, const item &i) { return a < i.ea; });
  if (after != sorted.begin()) {
    const item &i = *(after - 1);
    // The sum is taken in 64 bits so that an end cannot wrap. flag_utf16 is masked because the
    // host's flags must not show it, though item_flags keeps it.
    if (uint64_t{ea} < uint64_t{i.ea} + i.size) return {i.ea == ea ? i.flags & ~flag_utf16 : flag_tail, i.ea + i.size};
  }
  return {0, ea + 1};
}

// A helper takes the columns' pages while the items go in, paced by the
// filling or not: it must never change a byte, before or behind the filling.
TEST(item_table, columns_filled_while_their_pages_are_taken_read_back_as_added) {
  // Heads are 4 apart and sizes run from 1 to 4, so no item reaches the next head.
  constexpr size_t n = size_t{3} << 20;
  auto flags_at = [](size_t k) { return k % 7 == 0 ? flag_string : flag_code; };
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "ahead");
    database_builder b;
    b.reserve(n, 0, 0);
    std::atomic<size_t> filled{0};
    std::atomic<bool> stop{false};
    // The rooms are fetched on this thread as the lambda is made, after reserve and before the
    // first add_item, so the helper never calls into the builder while it is being filled.
    std::thread helper([&, rooms = b.item_room()] { populate_room(rooms, paced ? &filled : nullptr, n, &stop); });
    for (size_t k = 0; k < n; ++k) {
      b.add_item(static_cast<ea_t>(k * 4), 1 + k % 4, flags_at(k));
      // A relaxed store makes no item visible to the helper, so the count can set its pace but
      // gives no leave to read what was filled.
      if (k % 4096 == 0) filled.store(k, std::memory_order_relaxed);
    }
    // The loop's last store was n - 4096; this one reports the filling complete. stop stays false,
    // so the helper must end by itself, and it is joined before build so that it no longer touches
    // the columns.
    filled.store(n);
    helper.join();
    std::string error;
    auto db = b.build(error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(db->item_count(), n);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(db->item_ea[k], k * 4) << k;
      ASSERT_EQ(db->item_size[k], 1 + k % 4) << k;
      ASSERT_EQ(db->item_flags[k], flags_at(k)) << k;
    }
  }
}

TEST(item_table, reads_back_what_was_added_and_answers_as_a_plain_search) {
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<item> added = c.items();
    database_builder b;
    // Half the count is reserved, so filling also goes past the reserved room.
    b.reserve(added.size() / 2, 0, 0);
    for (const item &i : added) b.add_item(i.ea, i.size, i.flags);
    std::string error;
    auto db = b.build(error);
    ASSERT_TRUE(db) << error;

    std::vector<item> sorted = added;
    std::stable_sort(sorted.begin(), sorted.end(), [](const item &a, const item &b) { return a.ea < b.ea; });
    std::vector<ea_t> heads;
    for (const item &i : sorted) heads.push_back(i.ea);
    ASSERT_EQ(db->item_count(), sorted.size());
    EXPECT_TRUE(db->item_ea == heads);
    for (size_t k = 0; k < sorted.size(); ++k) {
      ASSERT_EQ(db->item_ea[k], sorted[k].ea) << k;
      ASSERT_EQ(db->item_size[k], sorted[k].size) << k;
      ASSERT_EQ(db->item_flags[k], sorted[k].flags) << k;
    }

    // A cursor started anywhere (each page's edges, beside long sizes and
    // flag changes, the end) walks on as `[i]` reads.
    std::vector<size_t> starts = {0, sorted.size()};
    for (size_t k = 1; k < sorted.size(); ++k) {
      const item &a = sorted[k - 1], &b = sorted[k];
      // a is the item just before b. Starting at k - 1, k and k + 1 sets a cursor before, on and
      // after the place where page, size or flags change.
      if (a.ea >> 16 != b.ea >> 16 || a.size >= 255 || b.size >= 255 || a.flags != b.flags || k % 997 == 0)
        for (size_t s : {k - 1, k, k + 1}) starts.push_back(std::min(s, sorted.size()));
    }
    for (size_t s : starts) {
      item_cursor cur = items_from(*db, s);
      // At most 300 items are followed from each start, to bound the time for the full page's
      // case. From the end the loop does not run, and just the making of the cursor is tried.
      for (size_t k = s; k < std::min(sorted.size(), s + 300); ++k, cur.next()) {
        ASSERT_EQ(cur.position(), k);
        ASSERT_FALSE(cur.at_end());
        ASSERT_EQ(cur.ea(), sorted[k].ea) << "from " << s << " at " << k;
        ASSERT_EQ(cur.size(), sorted[k].size) << "from " << s << " at " << k;
        ASSERT_EQ(cur.flags(), sorted[k].flags) << "from " << s << " at " << k;
      }
    }
    {
      // This walk trusts at_end alone to stop it: the bound check inside catches running on, the
      // count after it stopping early.
      size_t k = 0;
      for (item_cursor cur = items_from(*db, 0); !cur.at_end(); cur.next(), ++k) {
        ASSERT_LT(k, sorted.size());
        ASSERT_EQ(cur.ea(), sorted[k].ea) << k;
        ASSERT_EQ(cur.size(), sorted[k].size) << k;
        ASSERT_EQ(cur.flags(), sorted[k].flags) << k;
      }
      EXPECT_EQ(k, sorted.size());
    }

    std::vector<ea_t> probes = {0, 1, 0xFFFF, 0x10000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (const item &i : sorted) {
      // Around each item: its head, both neighbours, its last byte, the first byte after it, and
      // the edge between its page and the next. Sums may wrap, so for the topmost page the next
      // one starts at 0.
      for (ea_t q : {i.ea, i.ea - 1, i.ea + 1, static_cast<ea_t>(i.ea + i.size - 1), static_cast<ea_t>(i.ea + i.size),
                     (i.ea & 0xFFFF0000u) + 0xFFFFu, (i.ea & 0xFFFF0000u) + 0x10000u})
        probes.push_back(q);
    }
    kernel::session session(*db, nullptr);
    for (ea_t q : probes) {
      // The number of heads at or below q, which is also the index of the first head above it.
      const size_t model = static_cast<size_t>(std::upper_bound(heads.begin(), heads.end(), q) - heads.begin());
      ASSERT_EQ(db->item_ea.upper_bound(q), model) << std::hex << "at 0x" << q;
      // When q lies below all heads, model is 0 and model - 1 wraps to the largest size_t, which
      // the bound check then skips.
      for (size_t k : {model, model - 1}) {
        if (k < heads.size()) {
          ASSERT_EQ(db->item_ea.is(k, q), heads[k] == q) << std::hex << "at 0x" << q;
        }
      }
      const answer got{get_flags_ex(q, 1), get_item_end(q)};
      ASSERT_EQ(got, plain(sorted, q)) << std::hex << "at 0x" << q;
      const ea_t next = next_head(q, BADADDR);
      ASSERT_EQ(next, model < heads.size() ? heads[model] : BADADDR) << std::hex << "at 0x" << q;
    }
    // A forward walk from address 0 meets every head once, in order.
    std::vector<ea_t> walked;
    // next_head looks strictly above its argument, so a head at 0 would be missed; no case has
    // one. BADADDR can mean the end because the builder refuses an item there.
    for (ea_t ea = next_head(0, BADADDR); ea != BADADDR; ea = next_head(ea, BADADDR)) walked.push_back(ea);
    std::vector<ea_t> distinct = heads;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(walked, distinct);
  }
}

}  // namespace
}  // namespace tessarin::testing
