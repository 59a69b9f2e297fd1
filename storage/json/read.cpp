/*
 * Reads a JSON project file into a database, refusing anything it cannot take in faithfully. The
 * text is screened for NUL bytes and excessive nesting before the parser sees it, and the parse
 * itself rejects repeated keys. The resulting tree is walked once: known fields go to a
 * database_builder, unknown ones to a json_source, which is attached to the database after the
 * build succeeds. Faults inside travel as exceptions and are turned into a one-line error with an
 * empty result at the outer functions.
 */
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/input_file.h"
#include "common/text.h"
#include "storage/json/fields.h"
#include "storage/json_db.h"
#include "storage/properties.h"

namespace tessarin::storage {
namespace {

using namespace json_format;

constexpr int max_depth = 100;  // ours needs 3; deeper is an attack on the stack

// Fills b and src side by side and throws at the first bad value, so after an exception both may
// be half filled and must be dropped. The format and version are checked before any other field,
// so a foreign file is reported as such and not by some odd field in it.
void read_database(const json &root, database_builder &b, json_source &src) {
  if (!root.is_object()) throw bad_file_error("not a tessarin database (the top level is not an object)");
  where top;
  const json *fmt = find(root, "format");
  if (!fmt) throw bad_file_error("not a tessarin database (no \"format\": \"tessarin-db\")");
  if (!fmt->is_string() || fmt->get_ref<const std::string &>() != format_name)
    throw bad_file_error("not a tessarin database (\"format\" is " + shown(*fmt) + ", expected \"" +
                       format_name + "\")");
  const json &ver = require(root, "version", top);
  if (!ver.is_number_integer())
    top.fail("version", "must be an integer, not " + shown(ver));
  if (ver.get<int64_t>() != format_version)
    throw bad_file_error("version " + shown(ver) + " is not supported (this host reads version 1)");

  // Here and for the next three fields, null counts as absent and the builder keeps its own
  // default.
  if (const json *v = find(root, "auto_analysis_done"); v && !v->is_null())
    b.set_auto_analysis_done(get_bool(*v, "auto_analysis_done", top));
  if (const json *v = find(root, "screen_ea"); v && !v->is_null())
    b.set_screen_ea(static_cast<ea_t>(as_unsigned(*v, 0xFFFFFFFFu, "0 to 0xFFFFFFFF", "screen_ea", top)));
  if (const json *v = find(root, "address_bias"); v && !v->is_null())
    b.set_address_bias(as_unsigned(*v, UINT64_MAX, "0 to 2^64-1", "address_bias", top));
  if (const json *v = find(root, "properties"); v && !v->is_null()) {
    if (!v->is_object()) top.fail("properties", "must be an object of texts, not " + shown(*v));
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string())
        throw bad_file_error("properties." + it.key() + ": must be a text, not " + shown(it.value()));
      read_property(b, it.key(), it.value().get<std::string>());
    }
  }
  // Tests only what find returns, without the is_null check used above, so this records which
  // fields the file had and not which were set.
  for (const char *k : {"auto_analysis_done", "screen_ea", "address_bias", "properties"})
    if (find(root, k)) src.optional_present.insert(k);

  const json *segments = optional_array(root, "segments");
  const json *items = optional_array(root, "items");
  const json *functions = optional_array(root, "functions");
  const json *xrefs = optional_array(root, "xrefs");
  // Sizes the builder from the array lengths before any element is read; an absent array counts as
  // 0.
  b.reserve(items ? items->size() : 0, functions ? functions->size() : 0, xrefs ? xrefs->size() : 0);

  if (segments) {
    // Counts the segments already met at each start address, to tell apart those that share one.
    // Of two segments at 0x1000, the first one's extras go under {0x1000, 0} and the second one's
    // under {0x1000, 1}.
    std::map<ea_t, uint32_t> seen;
    for (size_t i = 0; i < segments->size(); ++i) {
      where at{"segments", i};
      const json &o = element((*segments)[i], at);
      segment s;
      s.name = get_optional_string(o, "name", at).value_or("");
      s.start = get_u32(o, "start", at);
      if (const json *e = find(o, "executable"); e && !e->is_null()) s.executable = get_bool(*e, "executable", at);
      s.bytes = decode_hex(require(o, "bytes", at), at);
      json extra = extras(o, {"name", "start", "executable", "bytes"});
      if (!extra.is_null()) src.segment_extra[{s.start, seen[s.start]}] = std::move(extra);
      // Counted even when the segment had no extras, or the numbers would no longer match the
      // segments' order. It must also come before s is moved away.
      ++seen[s.start];
      b.add_segment(std::move(s));
    }
  }

  if (items) {
    for (size_t i = 0; i < items->size(); ++i) {
      where at{"items", i};
      const json &o = element((*items)[i], at);
      ea_t ea = get_u32(o, "ea", at);
      uint32_t size = get_u32(o, "size", at);
      const json *kind = find(o, "kind");
      const json *raw = find(o, "flags");
      flags_t flags = 0;
      // Two sources for the same flags could contradict each other, so neither is preferred.
      if (kind && raw) at.fail(nullptr, "has both \"kind\" and \"flags\"; give one");
      if (kind) {
        // A kind that is not a text becomes an empty one here and so ends in the same "unknown
        // item kind" error.
        std::string k = kind->is_string() ? kind->get<std::string>() : std::string();
        if (k == "code")
          flags = flag_code;
        else if (k == "data")
          flags = flag_data;
        else if (k == "string")
          flags = flag_string;
        else
          at.fail("kind", "unknown item kind " + shown(*kind) + " (code, data or string)");
      } else if (raw) {
        // The UTF-16 and UTF-32 marks are the host's own, given by "encoding" alone.
        flags = static_cast<flags_t>(as_unsigned(*raw, 0xFFFFFFFFu, "0 to 0xFFFFFFFF", "flags", at)) & ~flag_wide;
      } else {
        at.fail(nullptr, "missing \"kind\" (or raw \"flags\")");
      }
      // Only a string item's UTF-16 or UTF-32 mark is ours; any other
      // "encoding" is a field of another writer's, kept as it is.
      const json *encoding = find(o, "encoding");
      // True only when "kind" is "string"; an item with raw "flags" never qualifies, whatever its
      // bits.
      const bool string = encoding && kind && flags == flag_string;
      const bool utf16 = string && *encoding == "utf-16le", utf32 = string && *encoding == "utf-32le";
      if (utf16) flags = flag_utf16_string;
      if (utf32) flags = flag_utf32_string;
      // "encoding" counts as known only when it was turned into a flag. With "latin-1", or with
      // "utf-16le" on a code item, it stays among the extras.
      json extra = utf16 || utf32 ? extras(o, {"ea", "size", "kind", "flags", "encoding"})
                                  : extras(o, {"ea", "size", "kind", "flags"});
      if (!extra.is_null()) src.item_extra[ea] = std::move(extra);
      b.add_item(ea, size, flags);
    }
  }

  if (functions) {
    for (size_t i = 0; i < functions->size(); ++i) {
      where at{"functions", i};
      const json &o = element((*functions)[i], at);
      ea_t start = get_u32(o, "start", at);
      ea_t end = get_u32(o, "end", at);
      function_meta meta;
      // A missing name becomes an empty one, while the two comments stay optional, so an absent
      // comment remains distinct from an empty one.
      meta.name = get_optional_string(o, "name", at).value_or("");
      meta.comment = get_optional_string(o, "comment", at);
      meta.repeatable_comment = get_optional_string(o, "repeatable_comment", at);
      json extra = extras(o, {"start", "end", "name", "comment", "repeatable_comment"});
      if (!extra.is_null()) src.function_extra[start] = std::move(extra);
      b.add_function(start, end, std::move(meta));
    }
  }

  if (xrefs) {
    // Same numbering as for segments, but per source, target and kind: the third identical
    // cross-reference has number 2, and a code one between the same addresses starts at 0 again.
    std::map<std::tuple<ea_t, ea_t, uint8_t>, uint32_t> seen;
    for (size_t i = 0; i < xrefs->size(); ++i) {
      where at{"xrefs", i};
      const json &o = element((*xrefs)[i], at);
      ea_t from = get_u32(o, "from", at);
      ea_t to = get_u32(o, "to", at);
      const json &type = require(o, "type", at);
      xref_kind kind;
      // Comparing the JSON value itself is enough: a number or null equals neither text and falls
      // through to the error.
      if (type == "data")
        kind = xref_kind::data;
      else if (type == "code")
        kind = xref_kind::code;
      else
        at.fail("type", "unknown cross-reference type " + shown(type) + " (data or code)");
      auto key = std::make_tuple(from, to, static_cast<uint8_t>(kind));
      json extra = extras(o, {"from", "to", "type"});
      if (!extra.is_null())
        src.xref_extra[{from, to, static_cast<uint8_t>(kind), seen[key]}] = std::move(extra);
      ++seen[key];
      b.add_xref(from, to, kind);
    }
  }

  // Every top-level key handled above must be listed here, or it would also be kept as an unknown
  // field.
  src.top = extras(root, {"format", "version", "auto_analysis_done", "screen_ea", "address_bias",
                          "properties", "segments", "items", "functions", "xrefs"});
}

// Checked on the text before parsing: the parser's own depth hook costs
// more than the parse, and deep values would recurse when written back.
bool within_depth(const std::string &text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets
      // inside texts are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Raised before the comparison: 100 open levels pass and the 101st is refused.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      // May drop below zero on a stray closing bracket; the parser stops at that bracket, so the
      // count after it does not matter.
      --depth;
    }
  }
  return true;
}

// The parser's message without its internal prefix.
std::string parse_error_text(const json::exception &e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  size_t p = what.find("] ");
  if (p != std::string::npos && what.rfind("[json.exception.", 0) == 0) what = what.substr(p + 2);
  // 197 bytes and three dots keep the result at 200.
  if (what.size() > 200) what = what.substr(0, 197) + "...";
  return what;
}

bool read_file(const std::string &path, std::string &text, std::string &error) {
  input_file in;
  std::string why;
  switch (in.open(path, why)) {
    case input_file::failure::cannot_open:
      error = "cannot open: " + why;
      return false;
    case input_file::failure::not_regular:
      error = "cannot read: " + why;
      return false;
    case input_file::failure::none:
      break;
  }
  // The size the open saw: a file that grows meanwhile is read no further.
  if (in.size() > text.max_size()) throw std::bad_alloc();
  // May throw bad_alloc for a huge file; load_json catches it.
  text.resize(static_cast<size_t>(in.size()));
  const ssize_t got = in.read_fully(text.data(), text.size(), 0);
  if (got < 0) {
    error = "cannot read: " + std::string(std::strerror(errno));
    return false;
  }
  // A file that shrank after the open gives fewer bytes than asked; without this cut the text
  // would end in NULs.
  text.resize(static_cast<size_t>(got));
  return true;
}

// JSON leaves duplicate keys to the reader; this one refuses them rather
// than keep one of the values unseen.
json parse_refusing_duplicates(const std::string &text) {
  // A stack with one key set per object still open; the last belongs to the innermost. So
  // {"a":{"a":1}} passes, while {"a":1,"a":2} is refused at the second "a".
  std::vector<std::unordered_set<std::string>> open_objects;
  return json::parse(text, [&](int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false when the key is already in the set. The exception leaves through
        // json::parse and is caught in parse_json.
        if (!open_objects.back().insert(parsed.get_ref<const std::string &>()).second)
          throw bad_file_error("the key " + shown(parsed) + " appears twice in one object");
        break;
      default:
        break;
    }
    // Returning true keeps the value in the tree; false would discard it.
    return true;
  });
}

}  // namespace

// The name serves only to begin error messages. The order of steps matters: both text checks must
// precede the parse, and the extras are attached only to a database that was built. The catch
// clauses run from specific to general, because json::exception is the base of the two before it.
std::optional<database> parse_json(const std::string &text, const std::string &name, std::string &error) {
  try {
    // The parser would stop at a NUL and drop the rest unseen.
    if (size_t nul = text.find('\0'); nul != std::string::npos)
      throw bad_file_error("not JSON: a NUL byte at offset " + std::to_string(nul));
    if (!within_depth(text)) throw bad_file_error("nested deeper than " + std::to_string(max_depth) + " levels");
    json root = parse_refusing_duplicates(text);
    auto src = std::make_shared<json_source>();
    database_builder b;
    read_database(root, b, *src);
    root = json();  // the text is no longer needed; the build may need the memory
    std::string why;
    auto db = b.build(why);
    if (!db) {
      error = one_line(name + ": " + why);
      return std::nullopt;
    }
    db->foreign = std::move(src);
    return db;
  } catch (const bad_file_error &e) {
    error = one_line(name + ": " + e.what());
  } catch (const json::parse_error &e) {
    error = one_line(name + ": not JSON: " + parse_error_text(e));
  } catch (const json::out_of_range &e) {
    // A number the parser cannot hold.
    error = one_line(name + ": not JSON: " + parse_error_text(e));
  } catch (const json::exception &e) {
    // What is left of the library's errors, such as a value of the wrong type, is not a syntax
    // fault, so the message does not say "not JSON".
    error = one_line(name + ": cannot read: " + parse_error_text(e));
  } catch (const std::bad_alloc &) {
    error = one_line(name + ": out of memory");
  }
  return std::nullopt;
}

std::optional<database> load_json(const std::string &path, std::string &error) {
  std::string text;
  std::string why;
  // Covers only the reading, where sizing the text can run out of memory; parse_json catches its
  // own exceptions.
  try {
    if (!read_file(path, text, why)) {
      error = one_line(path + ": " + why);
      return std::nullopt;
    }
  } catch (const std::bad_alloc &) {
    error = one_line(path + ": out of memory");
    return std::nullopt;
  }
  return parse_json(text, path, error);
}

}  // namespace tessarin::storage
