// The host operations of sdk/host.h over the open database.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "kernel/item_index.h"

struct areacb_t {
  int kind;  // nothing reads it; the kernel only checks that it is handed its own
};

using namespace tessarin;
using kernel::function_index;
using kernel::find_item;
using kernel::st;

namespace {

// Out of line: the walk's steps need no search. A walk that goes on from
// the next function's start finds its head a step or two ahead.
[[gnu::noinline]] void seek_head(kernel::state &s, ea_t ea) {
  const auto &heads = s.db->item_ea;
  size_t i = s.head_hint;
  if (i > heads.size() || (i > 0 && s.head_below > ea)) i = 0;
  for (int step = 0; step < 4 && i < heads.size() && heads[i] <= ea; ++step) ++i;
  if (i < heads.size() && heads[i] <= ea) i = heads.upper_bound(ea);
  s.head_hint = i;
  s.head_below = i > 0 ? heads[i - 1] : 0;
  s.head_at = i < heads.size() ? heads[i] : kernel::past_heads;
}

// The first position whose source is at or above from: where the last
// answer left off, a few steps on, or else found by a search.
size_t reference_position(const kernel::state &s, ea_t from) {
  const auto &src = s.db->xref_from;
  size_t i = s.xref_hint;
  if (i > src.size() || (i > 0 && src[i - 1] >= from)) i = 0;
  for (int step = 0; step < 8 && i < src.size() && src[i] < from; ++step) ++i;
  if (i < src.size() && src[i] < from)
    i = static_cast<size_t>(std::lower_bound(src.begin() + static_cast<std::ptrdiff_t>(i), src.end(), from) - src.begin());
  return i;
}

// The position of the first data reference at or after i, or where a look
// at 64 kinds found none: eight kinds a step, as a walk meets a code
// reference or two between data ones at random.
size_t next_data_reference(const std::vector<xref_kind> &type, size_t i) {
  static_assert(sizeof(xref_kind) == 1 && static_cast<int>(xref_kind::data) == 0);
  static_assert(std::endian::native == std::endian::little);
  const size_t n = type.size();
  int step = 0;
  for (; step < 8 && i + 8 <= n; ++step, i += 8) {
    uint64_t kinds;
    std::memcpy(&kinds, type.data() + i, sizeof kinds);
    const uint64_t zero = (kinds - 0x0101010101010101u) & ~kinds & 0x8080808080808080u;
    if (zero) return i + static_cast<size_t>(__builtin_ctzll(zero)) / 8;  // the lowest zero byte
  }
  if (step < 8)  // fewer than eight left
    while (i < n && type[i] == xref_kind::code) ++i;
  return i;
}

[[gnu::noinline]] int first_reference_from(kernel::state &s, xrefblk_t *xb, ea_t from, int flags) {
  const auto &src = s.db->xref_from;
  const auto &type = s.db->xref_type;
  size_t i = reference_position(s, from);
  size_t answer = src.size();
  bool data_here = false;
  for (; i < src.size() && src[i] == from; ++i) {
    const bool code = type[i] == xref_kind::code;
    data_here |= !code;
    if (answer == src.size() && !((flags & XREF_DATA) && code)) answer = i;
  }
  // The sources after from up to the next data reference have none: a
  // bounded look ahead, so a walk backwards costs no more than a search.
  const size_t after = i;
  i = next_data_reference(type, i);
  size_t group = i;
  if (i < src.size())
    while (group > after && src[group - 1] == src[i]) --group;
  s.quiet_from = uint64_t{from} + (data_here ? 1 : 0);
  s.quiet_to = i < src.size() ? src[i] : kernel::past_heads;
  s.xref_hint = i < src.size() ? group : src.size();
  if (answer == src.size()) return 0;
  const bool code = type[answer] == xref_kind::code;
  xb->from = from;
  xb->to = s.db->xref_to[answer];
  xb->iscode = code ? 1 : 0;
  xb->type = code ? 17 : 3;  // near call / read, as hosts of this kind number them
  xb->user = 0;
  xb->reserved = 0;
  return 1;
}

}  // namespace

extern "C" {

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
  // Runs take the functions in order and read each one's comments next: a
  // function's comments are fetched while the one before is walked.
  if (static_cast<size_t>(index) + 1 < s.db->meta.size()) {
    // Every line it spans: one of more than 64 bytes can straddle three.
    const char *next = reinterpret_cast<const char *>(&s.db->meta[static_cast<size_t>(index) + 1]);
    for (size_t at = 0; at < sizeof(function_meta); at += 64) __builtin_prefetch(next + at);
    __builtin_prefetch(next + sizeof(function_meta) - 1);
  }
  return &s.db->areas[static_cast<size_t>(index)];
}

ea_t HOST_API next_head(ea_t ea, ea_t maxea) {
  auto &s = st();
  ++s.counts.next_head;
  if (!s.db) return BADADDR;
  // Walks go forward one head at a time; answer those without a search.
  if (!((s.head_hint == 0 || s.head_below <= ea) && ea < s.head_at)) seek_head(s, ea);
  if (s.head_at >= maxea) return BADADDR;  // past the last head too
  const ea_t head = static_cast<ea_t>(s.head_at);
  const size_t next = ++s.head_hint;
  const auto &heads = s.db->item_ea;
  s.head_below = head;
  s.head_at = next < heads.size() ? heads[next] : kernel::past_heads;
  return head;
}

ea_t HOST_API get_item_end(ea_t ea) {
  auto &s = st();
  ++s.counts.get_item_end;
  if (!s.db) return ea + 1;
  const kernel::item_at &item = find_item(s, ea);
  if (item.index < 0) return ea + 1;
  return static_cast<ea_t>(item.end);
}

flags_t HOST_API get_flags_ex(ea_t ea, int /*how*/) {
  auto &s = st();
  ++s.counts.get_flags_ex;
  if (!s.db) return 0;
  const kernel::item_at &item = find_item(s, ea);
  if (item.index < 0) return 0;
  return item.head == ea ? item.flags & ~flag_wide : flag_tail;
}

int HOST_API get_ascii_contents(ea_t ea, size_t len, int32_t /*type*/, char *buf, size_t bufsize) {
  auto &s = st();
  ++s.counts.get_ascii_contents;
  if (!s.db || !buf || bufsize == 0) return 0;
  const auto &segments = s.db->segments;
  const segment *seg = s.segment_hint < segments.size() ? &segments[s.segment_hint] : nullptr;
  if (!seg || ea < seg->start || ea >= seg->end()) {
    seg = s.db->segment_at(ea);
    if (seg) s.segment_hint = static_cast<size_t>(seg - segments.data());
  }
  if (!seg) return 0;
  try {
    if (const kernel::item_at &item = find_item(s, ea); item.index >= 0 && item.head == ea && (item.flags & flag_wide)) {
      // Each code unit gives at least one byte: the buffer's units (and a
      // surrogate's partner) are all the conversion can use.
      const uint64_t unit = item.flags & flag_utf32 ? 4 : 2;
      const uint64_t available = std::min<uint64_t>({len, seg->end() - ea, unit * (uint64_t{bufsize} + 1)});
      std::vector<uint8_t> units(static_cast<size_t>(available));
      seg->read(ea - seg->start, units.size(), units.data());
      const size_t n = unit == 4 ? utf32le_to_utf8(units.data(), units.size(), buf, bufsize)
                                 : utf16le_to_utf8(units.data(), units.size(), buf, bufsize);
      if (n < bufsize) buf[n] = '\0';
      return 1;
    }
    size_t n = std::min(len, bufsize);
    if (uint64_t{ea} + n > seg->end()) return 0;
    seg->read(ea - seg->start, n, reinterpret_cast<uint8_t *>(buf));
    if (n < bufsize) buf[n] = '\0';
  } catch (...) {
    return 0;  // bytes the project file no longer gives back as saved
  }
  return 1;
}

int HOST_API xrefblk_t_first_from(xrefblk_t *xb, ea_t from, int flags) {
  auto &s = st();
  ++s.counts.xref_first_from;
  if (!s.db || !xb) return 0;
  // Most heads of a forward walk have no data reference: answer those at once.
  if ((flags & XREF_DATA) && from >= s.quiet_from && from < s.quiet_to) return 0;
  return first_reference_from(s, xb, from, flags);
}

char *HOST_API areacb_t_get_area_cmt(areacb_t *cb, const func_t *area, int repeatable) {
  auto &s = st();
  ++s.counts.get_area_cmt;
  if (!s.db || cb != &funcs) return nullptr;
  long i = function_index(*s.db, area);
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
  long i = function_index(*s.db, area);
  if (i < 0) return 0;
  auto &meta = s.db->meta[static_cast<size_t>(i)];
  auto &c = repeatable ? meta.repeatable_comment : meta.comment;
  if (!cmt || !*cmt) {
    if (c) ++s.db->changes;
    c.reset();
  } else if (!c) {
    ++s.db->changes;
    c.emplace(cmt);
  } else if (*c != cmt) {
    ++s.db->changes;
    c->assign(cmt);  // in the room the comment it replaces had, when it fits
  }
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

}  // extern "C"
