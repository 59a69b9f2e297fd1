// The host's database: what the kernel answers the plug-in from, what storage
// keeps and what analysis builds. Large tables are parallel arrays so a head
// costs a few bytes, not a node.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_table.h"
#include "sdk/host.h"

namespace tessarin {

// Item flags as the host reports them.
inline constexpr flags_t flag_code = ITEM_CODE;
inline constexpr flags_t flag_data = ITEM_DATA;
inline constexpr flags_t flag_string = ITEM_DATA | DATA_TYPE_STRING;
inline constexpr flags_t flag_tail = ITEM_TAIL;
// The host's own marks on a string item, never shown to the plug-in: its
// text is UTF-16LE or UTF-32LE, which a string read hands over as UTF-8.
inline constexpr flags_t flag_utf16 = 0x00010000u;
inline constexpr flags_t flag_utf16_string = flag_string | flag_utf16;
inline constexpr flags_t flag_utf32 = 0x00020000u;
inline constexpr flags_t flag_utf32_string = flag_string | flag_utf32;
inline constexpr flags_t flag_wide = flag_utf16 | flag_utf32;

// A segment's bytes kept outside the database (in its project file) and read
// on demand, so a database that is only queried holds none of them.
struct segment_store {
  virtual ~segment_store() = default;
  virtual uint64_t size() const = 0;
  // The bytes at the end known to be zero without reading them.
  virtual uint64_t zero_tail() const = 0;
  // Copies [offset, offset + n), which lies within size(); throws when the
  // store cannot give them back as they were.
  virtual void read(uint64_t offset, size_t n, uint8_t *out) const = 0;
};

struct segment {
  std::string name;
  ea_t start = 0;
  // Empty when `store` or `view` holds the bytes.
  std::vector<uint8_t> bytes;
  bool executable = false;
  std::shared_ptr<const segment_store> store = nullptr;
  // Bytes lent by a mapping of the analysed file, which `lender` keeps
  // alive for as long as any copy of the segment refers to it.
  const uint8_t *view = nullptr;
  uint64_t view_size = 0;
  std::shared_ptr<const void> lender = nullptr;

  uint64_t size() const { return store ? store->size() : view ? view_size : bytes.size(); }
  uint64_t end() const { return uint64_t{start} + size(); }
  // The bytes in memory, size() of them; null when `store` holds them.
  const uint8_t *data() const { return store ? nullptr : view ? view : bytes.data(); }
  // [offset, offset + n) will not be read again soon: a view's pages leave
  // the process (the page cache keeps them). No effect on owned bytes.
  void let_go(uint64_t offset, uint64_t n) const;
  // Copies [offset, offset + n), which lies within size().
  void read(uint64_t offset, size_t n, uint8_t *out) const {
    if (store) {
      store->read(offset, n, out);
    } else if (n > 0) {
      std::memcpy(out, data() + offset, n);
    }
  }
};

enum class xref_kind : uint8_t { data, code };

// A text that may be absent, read and written as std::optional<std::string>
// is, in the space of one pointer: most functions have no comment, and a
// large binary has hundreds of thousands of functions.
class optional_text {
 public:
  optional_text() = default;
  optional_text(std::nullopt_t) {}
  optional_text(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  optional_text(const char *text) : optional_text(std::string(text)) {}
  optional_text(std::optional<std::string> text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }
  optional_text(const optional_text &o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  optional_text(optional_text &&) noexcept = default;
  optional_text &operator=(const optional_text &o) {
    if (this != &o) text_ = o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr;
    return *this;
  }
  optional_text &operator=(optional_text &&) noexcept = default;

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Only when has_value().
  const std::string &operator*() const { return *text_; }
  std::string &operator*() { return *text_; }
  const std::string *operator->() const { return text_.get(); }
  std::string *operator->() { return text_.get(); }
  std::string value_or(std::string otherwise) const { return text_ ? *text_ : otherwise; }
  void reset() { text_.reset(); }
  std::string &emplace(std::string_view text) {
    text_ = std::make_unique<std::string>(text);
    return *text_;
  }

  operator std::optional<std::string>() const {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const optional_text &a, const optional_text &b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  friend bool operator==(const optional_text &a, const std::optional<std::string> &b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  friend bool operator==(const optional_text &a, std::string_view b) { return a && *a == b; }
  friend bool operator==(const optional_text &a, const char *b) { return a && *a == b; }
  friend bool operator==(const optional_text &a, std::nullopt_t) { return !a; }

 private:
  std::unique_ptr<std::string> text_;
};

struct function_meta {
  std::string name;
  optional_text comment;
  optional_text repeatable_comment;
};

// Fields a loader read that the model has no place for (a newer writer's),
// for the same format's save to write back; opaque to everything else.
struct foreign_fields {
  virtual ~foreign_fields() = default;
};

struct database {
  bool auto_analysis_done = true;
  std::optional<ea_t> screen_ea;

  // Sorted by start, disjoint.
  std::vector<segment> segments;

  // Items sorted by head. Overlap is allowed only for a string item that
  // shares the tail of the string item enclosing it. Only the builder adds.
  head_column item_ea;
  size_column item_size;
  flags_column item_flags;

  // Functions sorted by start, disjoint; meta[i] belongs to areas[i].
  std::vector<func_t> areas;
  std::vector<function_meta> meta;

  // Sorted by source, keeping the order in which each source's references
  // were reported.
  std::vector<ea_t> xref_from;
  std::vector<ea_t> xref_to;
  std::vector<xref_kind> xref_type;

  // Added to a host address to give the binary's own address; non-zero only
  // for an image rebased below 4 GiB.
  uint64_t address_bias = 0;

  // The address the binary is linked at, as the binary knows it; none when
  // its producer did not record one.
  std::optional<uint64_t> image_base;

  // Free-form facts about where the database came from (format, sha256, ...).
  std::map<std::string, std::string> properties;

  // Shared, not copied: a copy of the database writes them back too.
  std::shared_ptr<const foreign_fields> foreign;

  // Bumped by every host operation that changes what is saved: a run that
  // leaves it as it was need not be saved.
  uint64_t changes = 0;

  size_t item_count() const { return item_ea.size(); }
  size_t function_count() const { return areas.size(); }
  size_t xref_count() const { return xref_from.size(); }

  // The segment holding ea, or null.
  const segment *segment_at(ea_t ea) const;
  // Index of the function whose start is ea, or -1.
  long function_index_at(ea_t start) const;
};

// Collects a database in any order and checks it once; every producer
// (JSON and SQLite loaders, binary analysis, generators) goes through it.
// Items, functions and cross-references are kept apart: each kind may be
// added on a thread of its own while the others are.
class database_builder {
 public:
  void set_auto_analysis_done(bool done) { db_.auto_analysis_done = done; }
  void set_screen_ea(std::optional<ea_t> ea) { db_.screen_ea = ea; }
  void set_address_bias(uint64_t bias) { db_.address_bias = bias; }
  void set_image_base(std::optional<uint64_t> base) { db_.image_base = base; }
  void set_property(const std::string &key, const std::string &value) {
    db_.properties[key] = value;
  }

  void add_segment(segment seg) { db_.segments.push_back(std::move(seg)); }
  // Inline: loads and the analysis add millions of items, in order.
  void add_item(ea_t ea, uint32_t size, flags_t flags) {
    if (ea < last_head_ || !unsorted_.empty()) return add_unsorted(ea, size, flags);
    // Checked as they come, which costs less than reading the columns back
    // in build(); build() looks for the first fault only when there is one.
    const uint64_t end = uint64_t{ea} + size;
    if (size == 0 || ea == BADADDR || end > uint64_t{1} << 32 ||
        (!db_.item_ea.empty() && (ea == last_head_ || (ea < last_end_ && !shared_tail(flags, end)))))
      items_fault_ = true;
    last_head_ = ea;
    last_end_ = end;
    last_flags_ = flags;
    db_.item_ea.push_back(ea);
    db_.item_size.push_back(size);
    db_.item_flags.push_back(flags);
  }
  // Items one after another from ea, each where the one before it ends,
  // all of the same flags: as add_item of each in turn, at a fraction of
  // the cost (code is mostly such runs). The caller keeps every head below
  // 4 GiB.
  void add_run(ea_t ea, const uint8_t *sizes, size_t n, flags_t flags) {
    if (n == 0) return;
    add_item(ea, sizes[0], flags);
    uint64_t end = uint64_t{ea} + sizes[0];
    if (!unsorted_.empty()) {
      for (size_t k = 1; k < n; end += sizes[k++]) add_item(static_cast<ea_t>(end), sizes[k], flags);
      return;
    }
    // Each head is the end before it: never below the last head, nor on it
    // unless a size was 0, which is a fault already.
    bool fault = false;
    for (size_t k = 1; k < n; ++k) {
      const ea_t at = static_cast<ea_t>(end);
      const uint32_t size = sizes[k];
      end += size;
      fault |= size == 0 || at == BADADDR || end > uint64_t{1} << 32;
      db_.item_ea.push_back(at);
      db_.item_size.push_back(size);
      last_head_ = at;
    }
    db_.item_flags.push_run(flags, n - 1);
    items_fault_ |= fault;
    last_end_ = end;
  }
  // Returns the function's position in the order of addition.
  size_t add_function(ea_t start, ea_t end, function_meta meta);
  void add_xref(ea_t from, ea_t to, xref_kind kind) {
    db_.xref_from.push_back(from);
    db_.xref_to.push_back(to);
    db_.xref_type.push_back(kind);
  }

  void reserve(size_t items, size_t functions, size_t xrefs);
  // The item columns' reserved room, for populate_room on a helper thread
  // while the items are added.
  std::vector<column_room> item_room() const {
    return {db_.item_ea.room(), db_.item_size.room(), db_.item_flags.room()};
  }

  // Sorts and checks. On failure returns nullopt and sets error to one line
  // saying what is wrong. `order`, when given, receives for each function of
  // the result the position in which it was added.
  std::optional<database> build(std::string &error, std::vector<size_t> *order = nullptr);

 private:
  struct staged_item {
    ea_t ea;
    uint32_t size;
    flags_t flags;
  };
  void add_unsorted(ea_t ea, uint32_t size, flags_t flags);
  // A string item that ends where the one before it ends, inside it.
  bool shared_tail(flags_t flags, uint64_t end) const {
    return is_string_item(flags) && is_string_item(last_flags_) && end == last_end_;
  }

  database db_;
  ea_t last_head_ = 0;
  uint64_t last_end_ = 0;
  flags_t last_flags_ = 0;
  bool items_fault_ = false;  // of the items added in order
  // Every item, once one came out of order: sorted by build().
  std::vector<staged_item> unsorted_;
};

}  // namespace tessarin
