// The host kernel's own side: what a front end uses to open a database in the
// kernel, receive the plug-in's user-interface requests and drive the run.
// The plug-in never sees this header; it sees sdk/host.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/database.h"
#include "kernel/form.h"

namespace tessarin::kernel {

// What the host shows the user; the console front end and the tests implement it.
class ui_sink {
 public:
  virtual ~ui_sink() = default;
  virtual void message(const std::string &text) = 0;
  virtual void warning(const std::string &text) = 0;
  virtual void show_wait_box(const std::string &text) = 0;
  virtual void hide_wait_box() = 0;
  // Non-zero to go on, zero when cancelled.
  virtual bool ask_form(const form &f) = 0;
  virtual void view_moved(ea_t /*ea*/) {}
  // The host sees each function the plug-in fetches while the wait box is up.
  virtual void progress(int /*index*/, int /*total*/) {}
  // Polled through GetAsyncKeyState with the Pause/Break key.
  virtual bool break_key_down() { return false; }
};

// For runs nobody watches (benchmarks, batch tools): shows nothing and
// confirms every dialog.
class unattended_ui : public ui_sink {
 public:
  void message(const std::string &) override {}
  void warning(const std::string &) override {}
  void show_wait_box(const std::string &) override {}
  void hide_wait_box() override {}
  bool ask_form(const form &) override { return true; }
};

// How often each host operation was asked for since the database was opened.
struct call_counts {
  uint64_t callui = 0;
  uint64_t auto_is_ok = 0;
  uint64_t get_func_qty = 0;
  uint64_t getn_func = 0;
  uint64_t next_head = 0;
  uint64_t get_item_end = 0;
  uint64_t get_flags_ex = 0;
  uint64_t get_ascii_contents = 0;
  uint64_t xref_first_from = 0;
  uint64_t get_area_cmt = 0;
  uint64_t set_area_cmt = 0;
  uint64_t qstrncpy = 0;
  uint64_t qfree = 0;
  uint64_t key_polls = 0;

  uint64_t database_requests() const {
    return auto_is_ok + get_func_qty + getn_func + next_head + get_item_end + get_flags_ex +
           get_ascii_contents + xref_first_from + get_area_cmt + set_area_cmt;
  }
};

// Puts db (owned by the caller, kept alive while open) under the kernel,
// indexes its items (reopen after changing them), and
// resets the call counts. The view starts at db's screen address, else at the
// first function, else at the first segment.
void open_database(database *db);
// Takes the database from under the kernel. A view that moved is recorded as
// db's screen address; one back where it started leaves db as it was.
void close_database();

// Null to detach; the kernel then answers dialogs as cancelled and shows nothing.
void set_ui(ui_sink *ui);

const call_counts &counts();

// The kernel working on db for one scope, with ui (may be null) as its user
// interface: the plug-in runs inside it. Its end takes both away again, also
// when the scope is left by an exception.
class session {
 public:
  session(database &db, ui_sink *ui);
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;
};

// The high-resolution counter behind QueryPerformanceCounter/Frequency;
// defaults to a monotonic clock in nanoseconds.
void set_counter(std::function<int64_t()> read, int64_t frequency);
void reset_counter();

}  // namespace tessarin::kernel
