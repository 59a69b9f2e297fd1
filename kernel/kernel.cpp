// The kernel's own side: opening a database under it, the user interface,
// the counts and the counter.
#include "kernel/kernel.h"

#include "kernel/kernel_state.h"

namespace tessarin::kernel {

state the_state;

void open_database(database *db) {
  state &s = st();
  s.db = db;
  s.counts = {};
  s.wait_box_up = false;
  s.head_hint = 0;
  s.head_below = 0;
  s.head_at = db && !db->item_ea.empty() ? db->item_ea[0] : kernel::past_heads;
  s.xref_hint = 0;
  s.quiet_from = 1;
  s.quiet_to = 0;
  s.last_item = {};
  s.recent_heads.fill({});
  s.segment_hint = 0;
  s.screen_ea = BADADDR;
  if (db) {
    if (db->screen_ea)
      s.screen_ea = *db->screen_ea;
    else if (!db->areas.empty())
      s.screen_ea = db->areas.front().start_ea;
    else if (!db->segments.empty())
      s.screen_ea = db->segments.front().start;
  }
  s.opening_screen_ea = s.screen_ea;
}

void close_database() {
  state &s = st();
  // A view that ends where it started leaves the database as it was: one
  // that named no view does not gain one.
  if (s.db && s.screen_ea != BADADDR && s.screen_ea != s.opening_screen_ea) {
    s.db->screen_ea = s.screen_ea;
    ++s.db->changes;
  }
  s.db = nullptr;
}

void set_ui(ui_sink *ui) { st().ui = ui; }

const call_counts &counts() { return st().counts; }

void set_counter(std::function<int64_t()> read, int64_t frequency) {
  st().read_counter = std::move(read);
  st().frequency = frequency;
}

void reset_counter() {
  st().read_counter = nullptr;
  st().frequency = 0;
}

session::session(database &db, ui_sink *ui) {
  open_database(&db);
  set_ui(ui);
}

session::~session() {
  set_ui(nullptr);
  close_database();
}

}  // namespace tessarin::kernel
