// The host operations of plugin/sdk/host.h over an opened database.
#include "kernel/kernel.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

struct areacb_t {
  int kind;  // nothing reads it; the kernel only checks that it is handed its own
};

namespace tessarin::kernel {
namespace {

struct state {
  database *db = nullptr;
  ui_sink *ui = nullptr;
  call_counts counts;
  ea_t screen_ea = BADADDR;
  bool wait_box_up = false;
  size_t head_hint = 0;  // index after the last head next_head answered
  size_t xref_hint = 0;  // index after the last source xrefblk_t_first_from answered
  size_t item_hint = 0;  // the last item a head lookup found
  // page_first[p]: the first item whose head lies in page p or later, so a
  // lookup searches one page's heads instead of the whole database.
  std::vector<uint32_t> page_first;
  std::function<int64_t()> read_counter;
  int64_t frequency = 0;
};

// A plain global, not a function-local static: every host call reaches it,
// and a guarded initialisation would cost a check on each.
state the_state;

inline state &st() { return the_state; }

#if !defined(_WIN32)
// Windows answers the counter itself.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
#endif

constexpr unsigned page_shift = 12;

void index_pages(state &s) {
  s.page_first.clear();
  const auto &heads = s.db->item_ea;
  if (heads.empty() || heads.size() > UINT32_MAX) return;
  size_t pages = (size_t{heads.back()} >> page_shift) + 2;
  s.page_first.resize(pages);
  size_t i = 0;
  for (size_t p = 0; p < pages; ++p) {
    uint64_t page_start = uint64_t{p} << page_shift;
    while (i < heads.size() && heads[i] < page_start) ++i;
    s.page_first[p] = static_cast<uint32_t>(i);
  }
}

// Index of the item that holds ea (head or tail), or -1.
long item_index(state &s, ea_t ea) {
  const database &db = *s.db;
  const auto &heads = db.item_ea;
  if (s.item_hint < heads.size() && heads[s.item_hint] == ea) return static_cast<long>(s.item_hint);
  auto lo = heads.begin(), hi = heads.end();
  size_t page = ea >> page_shift;
  if (page + 1 < s.page_first.size()) {
    lo = heads.begin() + s.page_first[page];
    hi = heads.begin() + s.page_first[page + 1];
  } else if (!s.page_first.empty()) {
    lo = heads.end();  // past the last head: only the last item can hold ea
  }
  auto it = std::upper_bound(lo, hi, ea);
  if (it == heads.begin()) return -1;
  size_t i = static_cast<size_t>(it - heads.begin()) - 1;
  s.item_hint = i;
  // A shared tail lies inside its enclosing strings too; any of them will do
  // since they all end together.
  if (uint64_t{ea} < uint64_t{db.item_ea[i]} + db.item_size[i]) return static_cast<long>(i);
  return -1;
}

long function_index(const database &db, const func_t *area) {
  if (!area) return -1;
  if (!db.areas.empty() && area >= db.areas.data() && area < db.areas.data() + db.areas.size())
    return static_cast<long>(area - db.areas.data());
  return db.function_index_at(area->start_ea);
}

std::string vformat(const char *fmt, va_list args) {
  if (!fmt) return {};
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

// A va_list arrives as it decays when passed: a char pointer on 32-bit
// Windows, a pointer to the register save area's tag on x86-64 System V.
using passed_va_list = std::decay_t<va_list>;

int HOST_CDECL dispatch(int request, ...) {
  state &s = st();
  ++s.counts.callui;
  va_list ap;
  va_start(ap, request);
  int result = 0;
  switch (request) {
    case ui_msg: {
      const char *fmt = va_arg(ap, const char *);
      passed_va_list passed = va_arg(ap, passed_va_list);
      va_list inner;
      va_copy(inner, passed);
      std::string text = vformat(fmt, inner);
      va_end(inner);
      if (s.ui) s.ui->message(text);
      result = static_cast<int>(text.size());
      break;
    }
    case ui_mbox: {
      int kind = va_arg(ap, int);
      if (kind == mbox_hide) {
        s.wait_box_up = false;
        if (s.ui) s.ui->hide_wait_box();
        result = 1;
        break;
      }
      const char *fmt = va_arg(ap, const char *);
      passed_va_list passed = va_arg(ap, passed_va_list);
      va_list inner;
      va_copy(inner, passed);
      std::string text = vformat(fmt, inner);
      va_end(inner);
      if (kind == mbox_wait) {
        s.wait_box_up = true;
        if (s.ui) s.ui->show_wait_box(text);
      } else if (s.ui) {
        s.ui->warning(text);
      }
      result = 1;
      break;
    }
    case ui_form: {
      const char *text = va_arg(ap, const char *);
      passed_va_list passed = va_arg(ap, passed_va_list);
      va_list inner;
      va_copy(inner, passed);
      form f = parse_form(text, inner);
      va_end(inner);
      result = s.ui && s.ui->ask_form(f) ? 1 : 0;
      break;
    }
    case ui_screenea: {
      ea_t *out = va_arg(ap, ea_t *);
      if (out) *out = s.screen_ea;
      result = 1;
      break;
    }
    case ui_jumpto: {
      ea_t ea = va_arg(ap, ea_t);
      s.screen_ea = ea;
      if (s.ui) s.ui->view_moved(ea);
      result = 1;
      break;
    }
    default:
      break;
  }
  va_end(ap);
  return result;
}

}  // namespace

void open_database(database *db) {
  state &s = st();
  s.db = db;
  s.counts = {};
  s.wait_box_up = false;
  s.head_hint = 0;
  s.xref_hint = 0;
  s.item_hint = 0;
  s.screen_ea = BADADDR;
  s.page_first.clear();
  if (!db) return;
  index_pages(s);
  if (db->screen_ea)
    s.screen_ea = *db->screen_ea;
  else if (!db->areas.empty())
    s.screen_ea = db->areas.front().start_ea;
  else if (!db->segments.empty())
    s.screen_ea = db->segments.front().start;
}

void close_database() {
  state &s = st();
  if (s.db && s.screen_ea != BADADDR) s.db->screen_ea = s.screen_ea;
  s.db = nullptr;
}

database *current_database() { return st().db; }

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

}  // namespace tessarin::kernel

using namespace tessarin;
using kernel::st;

extern "C" {

callui_t callui = &kernel::dispatch;
areacb_t funcs = {0};

int HOST_API autoIsOk(void) {
  auto &s = st();
  ++s.counts.auto_is_ok;
  return s.db && s.db->auto_analysis_done ? 1 : 0;
}

int HOST_API get_func_qty(void) {
  auto &s = st();
  ++s.counts.get_func_qty;
  if (!s.db) return 0;
  size_t n = s.db->areas.size();
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

func_t *HOST_API getn_func(int index) {
  auto &s = st();
  ++s.counts.getn_func;
  if (!s.db || index < 0 || static_cast<size_t>(index) >= s.db->areas.size()) return nullptr;
  if (s.wait_box_up && s.ui) s.ui->progress(index, static_cast<int>(s.db->areas.size()));
  return &s.db->areas[static_cast<size_t>(index)];
}

ea_t HOST_API next_head(ea_t ea, ea_t maxea) {
  auto &s = st();
  ++s.counts.next_head;
  if (!s.db) return BADADDR;
  const auto &heads = s.db->item_ea;
  size_t i = s.head_hint;
  // Walks go forward one head at a time; answer those without a search.
  bool hint_ok = i <= heads.size() && (i == 0 || heads[i - 1] <= ea) &&
                 (i == heads.size() || heads[i] > ea);
  if (!hint_ok) i = static_cast<size_t>(std::upper_bound(heads.begin(), heads.end(), ea) - heads.begin());
  if (i == heads.size() || heads[i] >= maxea) {
    s.head_hint = i;
    return BADADDR;
  }
  s.head_hint = i + 1;
  return heads[i];
}

ea_t HOST_API get_item_end(ea_t ea) {
  auto &s = st();
  ++s.counts.get_item_end;
  if (!s.db) return ea + 1;
  long i = kernel::item_index(s, ea);
  if (i < 0) return ea + 1;
  return s.db->item_ea[static_cast<size_t>(i)] + s.db->item_size[static_cast<size_t>(i)];
}

flags_t HOST_API get_flags_ex(ea_t ea, int /*how*/) {
  auto &s = st();
  ++s.counts.get_flags_ex;
  if (!s.db) return 0;
  long i = kernel::item_index(s, ea);
  if (i < 0) return 0;
  if (s.db->item_ea[static_cast<size_t>(i)] == ea) return s.db->item_flags[static_cast<size_t>(i)];
  return flag_tail;
}

int HOST_API get_ascii_contents(ea_t ea, size_t len, int32_t /*type*/, char *buf, size_t bufsize) {
  auto &s = st();
  ++s.counts.get_ascii_contents;
  if (!s.db || !buf || bufsize == 0) return 0;
  size_t n = std::min(len, bufsize);
  const segment *seg = s.db->segment_at(ea);
  if (!seg || uint64_t{ea} + n > seg->end()) return 0;
  if (n > 0) std::memcpy(buf, seg->bytes.data() + (ea - seg->start), n);
  if (n < bufsize) buf[n] = '\0';
  return 1;
}

int HOST_API xrefblk_t_first_from(xrefblk_t *xb, ea_t from, int flags) {
  auto &s = st();
  ++s.counts.xref_first_from;
  if (!s.db || !xb) return 0;
  const auto &src = s.db->xref_from;
  size_t i = s.xref_hint;
  // Most heads of a forward walk have no reference: answer those at once.
  if (i < src.size() && src[i] > from && (i == 0 || src[i - 1] < from)) return 0;
  bool hint_ok = i <= src.size() && (i == 0 || src[i - 1] < from) && (i == src.size() || src[i] >= from);
  if (!hint_ok) i = static_cast<size_t>(std::lower_bound(src.begin(), src.end(), from) - src.begin());
  size_t j = i;
  while (j < src.size() && src[j] == from) ++j;
  s.xref_hint = j;
  for (; i < j; ++i) {
    bool code = s.db->xref_type[i] == xref_kind::code;
    if ((flags & XREF_DATA) && code) continue;
    xb->from = from;
    xb->to = s.db->xref_to[i];
    xb->iscode = code ? 1 : 0;
    xb->type = code ? 17 : 3;  // near call / read, as hosts of this kind number them
    xb->user = 0;
    xb->reserved = 0;
    return 1;
  }
  return 0;
}

char *HOST_API areacb_t_get_area_cmt(areacb_t *cb, const func_t *area, int repeatable) {
  auto &s = st();
  ++s.counts.get_area_cmt;
  if (!s.db || cb != &funcs) return nullptr;
  long i = kernel::function_index(*s.db, area);
  if (i < 0) return nullptr;
  const auto &meta = s.db->meta[static_cast<size_t>(i)];
  const auto &c = repeatable ? meta.repeatable_comment : meta.comment;
  if (!c) return nullptr;
  char *out = static_cast<char *>(std::malloc(c->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, c->c_str(), c->size() + 1);
  return out;
}

int HOST_API areacb_t_set_area_cmt(areacb_t *cb, const func_t *area, const char *cmt, int repeatable) {
  auto &s = st();
  ++s.counts.set_area_cmt;
  if (!s.db || cb != &funcs) return 0;
  long i = kernel::function_index(*s.db, area);
  if (i < 0) return 0;
  auto &meta = s.db->meta[static_cast<size_t>(i)];
  auto &c = repeatable ? meta.repeatable_comment : meta.comment;
  if (!cmt || !*cmt)
    c.reset();
  else
    c = std::string(cmt);
  return 1;
}

char *HOST_API qstrncpy(char *dst, const char *src, size_t dstsize) {
  ++st().counts.qstrncpy;
  if (!dst || dstsize == 0) return dst;
  size_t n = 0;
  if (src) {
    const void *nul = std::memchr(src, 0, dstsize);
    n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - src) : dstsize;
    std::memcpy(dst, src, n);
  }
  if (n < dstsize) dst[n] = '\0';
  return dst;
}

void HOST_API qfree(void *ptr) {
  ++st().counts.qfree;
  std::free(ptr);
}

#if !defined(_WIN32)
// On Windows these are the system's own; elsewhere the kernel answers them.
short GetAsyncKeyState(int vkey) {
  auto &s = st();
  ++s.counts.key_polls;
  if (vkey == PAUSE_BREAK_KEY && s.ui && s.ui->break_key_down()) return static_cast<short>(0x8000);
  return 0;
}

int QueryPerformanceCounter(int64_t *count) {
  auto &s = st();
  if (!count) return 0;
  *count = s.read_counter ? s.read_counter() : kernel::monotonic_ns();
  return 1;
}

int QueryPerformanceFrequency(int64_t *frequency) {
  auto &s = st();
  if (!frequency) return 0;
  *frequency = s.read_counter ? s.frequency : 1000000000;
  return 1;
}
#endif

}  // extern "C"
