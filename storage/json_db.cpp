/*
 * Loads a database from JSON text and writes one back, carrying along the fields it does not know
 * so that a load and a save keep them. load_json reads the file and hands its text to parse_json,
 * which checks the nesting, parses, and has read_database fill a database_builder and a
 * json_source side by side. Problems found on the way are thrown and turned into a one-line error
 * in parse_json. save_json goes the other way through format_json, which looks up the kept fields
 * by address. Loading and saving number elements with equal addresses in the same way, and the two
 * must stay in step.
 */
#include "storage/json_db.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "storage/atomic_file.h"
#include "common/text.h"

namespace tessarin::storage {

using json = nlohmann::ordered_json;

// Fields of the file this host does not know, by the element they came with.
// Elements of a kind are told apart by their address; equal addresses (empty
// segments, repeated cross-references) by their order, which the database
// keeps.
class json_source {
 public:
  // Starts as an object, but read_database assigns the result of extras, which is null when there
  // are no unknown fields. The writer therefore tests is_object before walking it.
  json top = json::object();
  std::set<std::string> optional_present;  // optional top-level fields the file had
  // The second part of the key counts the segments with the same start, from 0: two segments at
  // 4096 have the keys (4096, 0) and (4096, 1).
  std::map<std::pair<ea_t, uint32_t>, json> segment_extra;
  // Keyed by address alone, so there is one set of extra fields per address.
  std::map<ea_t, json> item_extra;
  std::map<ea_t, json> function_extra;
  // The key is from, to, kind and the number among cross-references equal in those three.
  std::map<std::tuple<ea_t, ea_t, uint8_t, uint32_t>, json> xref_extra;
};

namespace {

constexpr const char *format_name = "tessarin-db";
constexpr int64_t format_version = 1;
constexpr int max_depth = 100;  // ours needs 3; deeper is an attack on the stack

// Not derived from std::exception, so only the handler for this type in parse_json catches it.
// That handler puts the file name in front.
struct format_error {
  std::string what;
};

// Carries no text; the handler builds the message from max_depth.
struct too_deep {};

// Keeps error messages short: a text over 40 bytes is cut to 37 plus "...", which is 40 again.
std::string shown(const json &v) {
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// Where in the file a value sits, formatted only when something is wrong.
struct where {
  const char *array = nullptr;  // null for the top level
  size_t index = 0;

  // With array "items", index 3 and key "size" this gives "items[3].size"; with a null key,
  // "items[3]"; at the top level, just the key.
  std::string field(const char *key) const {
    std::string out;
    if (array) out = std::string(array) + "[" + std::to_string(index) + "]";
    if (key) {
      if (!out.empty()) out += ".";
      out += key;
    }
    return out;
  }
  // Being noreturn, it lets callers such as as_unsigned end in a call to it without a return
  // value.
  [[noreturn]] void fail(const char *key, const std::string &what) const {
    throw format_error{field(key) + ": " + what};
  }
};

// The result points into obj, so it must not be used after the parsed root is released. A field
// holding null is found like any other; callers that treat null as missing test for it themselves.
const json *find(const json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Only a missing field fails here. A null value is returned, and the caller's own type check turns
// it down.
const json &require(const json &obj, const char *key, const where &at) {
  const json *v = find(obj, key);
  if (!v) {
    if (at.array)
      throw format_error{at.field(nullptr) + ": missing \"" + key + "\""};
    throw format_error{std::string("missing \"") + key + "\""};
  }
  return *v;
}

// Tests the unsigned form first, because values above INT64_MAX fit only there; the signed branch
// handles negative numbers. With a max of 0xFFFFFFFF, -5 and 4294967296 both reach the range
// message at the end, while 1.5 or a text gets "must be an integer". An integer too big for 64
// bits is parsed as floating point and gets that message too.
uint64_t as_unsigned(const json &v, uint64_t max, const char *range, const char *key,
                     const where &at) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  } else {
    at.fail(key, std::string("must be an integer from ") + range + ", not " + shown(v));
  }
  at.fail(key, shown(v) + " is out of range (an integer from " + range + ")");
}

// The limit passed to as_unsigned makes the cast lossless.
uint32_t get_u32(const json &obj, const char *key, const where &at) {
  return static_cast<uint32_t>(as_unsigned(require(obj, key, at), 0xFFFFFFFFu, "0 to 0xFFFFFFFF", key, at));
}

bool get_bool(const json &v, const char *key, const where &at) {
  if (!v.is_boolean()) at.fail(key, "must be true or false, not " + shown(v));
  return v.get<bool>();
}

// Missing and null both give nullopt, while "" stays an empty text. The difference matters for
// comments; for names the callers fold nullopt into "".
std::optional<std::string> get_optional_string(const json &obj, const char *key, const where &at) {
  const json *v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) at.fail(key, "must be a text or null, not " + shown(*v));
  return v->get<std::string>();
}

// Missing and null both mean no elements and return null, so each caller tests the pointer before
// its loop. Any other value that is not an array is an error.
const json *optional_array(const json &root, const char *key) {
  const json *v = find(root, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw format_error{std::string("\"") + key + "\" must be an array, not " + shown(*v)};
  return v;
}

// Takes both cases, although append_hex writes lower case only. Gives -1 for anything else, which
// decode_hex relies on.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty text is valid and gives a segment without bytes.
std::vector<uint8_t> decode_hex(const json &v, const where &at) {
  if (!v.is_string()) at.fail("bytes", "must be a text of hex digits, not " + shown(v));
  const std::string &s = v.get_ref<const std::string &>();
  // Must come before the loop, which reads the digits in pairs and counts on the second one being
  // there.
  if (s.size() % 2 != 0)
    at.fail("bytes", "odd number of hex digits (" + std::to_string(s.size()) + ")");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    // Names the first bad digit of the pair: for "3g" the high digit is fine and the low one is
    // not, so the position is 1.
    if (hi < 0 || lo < 0)
      at.fail("bytes", "not a hex digit at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    // "3f" gives 3 << 4 | 15, which is 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The fields not in `known`, or null when there are none.
json extras(const json &obj, std::initializer_list<const char *> known) {
  json out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool is_known = false;
    for (const char *k : known)
      if (it.key() == k) is_known = true;
    if (!is_known) {
      // Made an object only at the first unknown field, so null still tells the caller that there
      // was none. ordered_json keeps insertion order, so the fields are written back in the order
      // of the file.
      if (out.is_null()) out = json::object();
      out[it.key()] = it.value();
    }
  }
  return out;
}

// Returns its argument, so the reference lives as long as the parsed root.
const json &element(const json &v, const where &at) {
  if (!v.is_object()) throw format_error{at.field(nullptr) + ": must be an object, not " + shown(v)};
  return v;
}

// Stops at the first problem by throwing, which leaves b and src partly filled; parse_json then
// drops both. The format is checked before the version, so a JSON file of another kind is called
// not a database rather than a wrong version.
void read_database(const json &root, database_builder &b, json_source &src) {
  if (!root.is_object()) throw format_error{"not a tessarin database (the top level is not an object)"};
  where top;
  const json *fmt = find(root, "format");
  if (!fmt) throw format_error{"not a tessarin database (no \"format\": \"tessarin-db\")"};
  if (!fmt->is_string() || fmt->get_ref<const std::string &>() != format_name)
    throw format_error{"not a tessarin database (\"format\" is " + shown(*fmt) + ", expected \"" +
                       format_name + "\")"};
  const json &ver = require(root, "version", top);
  if (!ver.is_number_integer())
    top.fail("version", "must be an integer, not " + shown(ver));
  if (ver.get<int64_t>() != format_version)
    throw format_error{"version " + shown(ver) + " is not supported (this host reads version 1)"};

  // For the optional header fields null is treated as missing: the setter is not called and the
  // builder keeps what it had.
  if (const json *v = find(root, "auto_analysis_done"); v && !v->is_null())
    b.set_auto_analysis_done(get_bool(*v, "auto_analysis_done", top));
  if (const json *v = find(root, "screen_ea"); v && !v->is_null())
    b.set_screen_ea(static_cast<ea_t>(as_unsigned(*v, 0xFFFFFFFFu, "0 to 0xFFFFFFFF", "screen_ea", top)));
  // The bias may use all 64 bits, while the addresses in this format are limited to 32.
  if (const json *v = find(root, "address_bias"); v && !v->is_null())
    b.set_address_bias(as_unsigned(*v, UINT64_MAX, "0 to 2^64-1", "address_bias", top));
  if (const json *v = find(root, "properties"); v && !v->is_null()) {
    if (!v->is_object()) top.fail("properties", "must be an object of texts, not " + shown(*v));
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string())
        throw format_error{"properties." + it.key() + ": must be a text, not " + shown(it.value())};
      b.set_property(it.key(), it.value().get<std::string>());
    }
  }
  // Presence counts even when the value is null: a "screen_ea" of null sets nothing in the
  // builder, yet format_json writes it back as null.
  for (const char *k : {"auto_analysis_done", "screen_ea", "address_bias", "properties"})
    if (find(root, k)) src.optional_present.insert(k);

  const json *segments = optional_array(root, "segments");
  const json *items = optional_array(root, "items");
  const json *functions = optional_array(root, "functions");
  const json *xrefs = optional_array(root, "xrefs");
  // The counts come from the parsed arrays; a missing array counts as 0.
  b.reserve(items ? items->size() : 0, functions ? functions->size() : 0, xrefs ? xrefs->size() : 0);

  if (segments) {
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
      // Counts every segment, with or without extra fields, because format_json does so too. If
      // two segments start at 4096 and only the second has an unknown field, that field is kept
      // under (4096, 1). This has to come before s is moved into the builder.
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
      // Accepting both would leave open which one decides the flags.
      if (kind && raw) at.fail(nullptr, "has both \"kind\" and \"flags\"; give one");
      if (kind) {
        // A kind that is not a text becomes an empty string, matches no name and ends in the error
        // below, which shows the original value.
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
        // Raw flags are taken as they are, for values that kind_name has no name for.
        flags = static_cast<flags_t>(as_unsigned(*raw, 0xFFFFFFFFu, "0 to 0xFFFFFFFF", "flags", at));
      } else {
        at.fail(nullptr, "missing \"kind\" (or raw \"flags\")");
      }
      // "kind" and "flags" are both listed, whichever the item used, so that neither is kept as
      // unknown and written a second time.
      json extra = extras(o, {"ea", "size", "kind", "flags"});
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
      meta.name = get_optional_string(o, "name", at).value_or("");
      meta.comment = get_optional_string(o, "comment", at);
      meta.repeatable_comment = get_optional_string(o, "repeatable_comment", at);
      json extra = extras(o, {"start", "end", "name", "comment", "repeatable_comment"});
      // Uses the start address only, as format_json does when it looks the fields up.
      if (!extra.is_null()) src.function_extra[start] = std::move(extra);
      b.add_function(start, end, std::move(meta));
    }
  }

  if (xrefs) {
    std::map<std::tuple<ea_t, ea_t, uint8_t>, uint32_t> seen;
    for (size_t i = 0; i < xrefs->size(); ++i) {
      where at{"xrefs", i};
      const json &o = element((*xrefs)[i], at);
      ea_t from = get_u32(o, "from", at);
      ea_t to = get_u32(o, "to", at);
      const json &type = require(o, "type", at);
      xref_kind kind;
      // Comparing the JSON value with a text is false for any other type, so a number or null
      // falls through to the error. Since fail does not return, kind is set whenever the code goes
      // on.
      if (type == "data")
        kind = xref_kind::data;
      else if (type == "code")
        kind = xref_kind::code;
      else
        at.fail("type", "unknown cross-reference type " + shown(type) + " (data or code)");
      // Equal cross-references may repeat, so the order number completes the key: the second code
      // reference from 16 to 32 is stored with number 1.
      auto key = std::make_tuple(from, to, static_cast<uint8_t>(kind));
      json extra = extras(o, {"from", "to", "type"});
      if (!extra.is_null())
        src.xref_extra[{from, to, static_cast<uint8_t>(kind), seen[key]}] = std::move(extra);
      ++seen[key];
      b.add_xref(from, to, kind);
    }
  }

  // Each field format_json writes at the top level must be listed here, or it would be kept as
  // unknown and appear twice after a save. The same holds for the lists given to extras for the
  // elements.
  src.top = extras(root, {"format", "version", "auto_analysis_done", "screen_ea", "address_bias",
                          "properties", "segments", "items", "functions", "xrefs"});
}

// Checked on the text before parsing: the parser's own depth hook costs
// more than the parse, and deep values would recurse when written back.
bool within_depth(const std::string &text) {
  // Counts brackets only and does not match their kinds; text with unbalanced or mixed brackets is
  // left for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string and
      // brackets inside texts are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count goes up before the test, so 100 open levels pass and the 101st fails.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string parse_error_text(const json::parse_error &e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  size_t p = what.find("] ");
  // Drops the library's prefix only if the text really begins with it; otherwise the message stays
  // whole.
  if (p != std::string::npos && what.rfind("[json.exception.", 0) == 0) what = what.substr(p + 2);
  if (what.size() > 200) what = what.substr(0, 197) + "...";
  return what;
}

// Opened in binary mode so that the bytes arrive unchanged. On failure error holds only the
// reason; load_json adds the path.
bool read_file(const std::string &path, std::string &text, std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open: " + std::string(std::strerror(errno));
    return false;
  }
  text.clear();
  char buf[1 << 16];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // A short read means either the end of the file or an error; ferror tells them apart after the
    // loop.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // Taken before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) {
    error = "cannot read: " + std::string(std::strerror(err));
    return false;
  }
  return true;
}

// --- writing ---

void append_number(std::string &out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Going through a json value gives the quotes and escapes. Invalid UTF-8 is replaced instead of
// throwing, which matters because save_json catches only bad_alloc.
void append_string(std::string &out, const std::string &s) {
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_optional_string(std::string &out, const std::optional<std::string> &s) {
  if (s)
    append_string(out, *s);
  else
    out += "null";
}

// Compact, with a blank after each ":" and ",", so one element reads as one line.
void append_value(std::string &out, const json &v) {
  // One call per nesting level. Values kept from a load are at most max_depth deep, since
  // parse_json checks that before parsing, and this bounds the recursion.
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_string(out, it.key());
      out += ": ";
      append_value(out, it.value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_value(out, v[i]);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Closes an element, after the fields a load kept for it.
void close_element(std::string &out, const json *extra) {
  // Null means nothing was kept and only the brace is added. Each field brings its own leading
  // comma, so the element must not be empty at this point.
  if (extra) {
    for (auto it = extra->begin(); it != extra->end(); ++it) {
      out += ", ";
      append_string(out, it.key());
      out += ": ";
      append_value(out, it.value());
    }
  }
  out += '}';
}

// The pointer leads into the map held by src and is valid only while that entry exists.
template <typename Map, typename Key>
const json *lookup(const json_source *src, const Map &m, const Key &k) {
  if (!src) return nullptr;
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// These are the names read_database accepts for "kind", so a named flag reads back as the same
// value. For null the caller writes the number under "flags", which loses nothing either.
const char *kind_name(flags_t f) {
  if (f == flag_code) return "code";
  if (f == flag_data) return "data";
  if (f == flag_string) return "string";
  return nullptr;
}

// Two digits per byte, so 3 bytes make the string 6 characters longer. The space is made once,
// then filled by index.
void append_hex(std::string &out, const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = digits[b >> 4];
    out[at++] = digits[b & 15];
  }
}

}  // namespace

// Gives the database together with the json_source to pass to format_json later. On nullopt, error
// holds one line that begins with name.
std::optional<json_database> parse_json(const std::string &text, const std::string &name,
                                        std::string &error) {
  try {
    // Has to run before json::parse, so that text nested too deep never becomes a value that
    // append_value would recurse through.
    if (!within_depth(text)) throw too_deep{};
    json root = json::parse(text);
    auto src = std::make_shared<json_source>();
    database_builder b;
    read_database(root, b, *src);
    root = json();  // the text is no longer needed; the build may need the memory
    std::string why;
    // The builder has the last word: well-formed fields may still be refused, with the reason in
    // why.
    auto db = b.build(why);
    if (!db) {
      error = one_line(name + ": " + why);
      return std::nullopt;
    }
    return json_database{std::move(*db), std::move(src)};
  } catch (const format_error &e) {
    error = one_line(name + ": " + e.what);
  } catch (const too_deep &) {
    error = one_line(name + ": nested deeper than " + std::to_string(max_depth) + " levels");
  } catch (const json::parse_error &e) {
    // This handler must stand before the one for json::exception, its base class, or syntax errors
    // would be reported as "cannot read".
    error = one_line(name + ": not JSON: " + parse_error_text(e));
  } catch (const json::exception &e) {
    error = one_line(name + ": cannot read: " + e.what());
  } catch (const std::bad_alloc &) {
    error = one_line(name + ": out of memory");
  }
  return std::nullopt;
}

std::optional<json_database> load_json(const std::string &path, std::string &error) {
  std::string text;
  std::string why;
  // Covers only reading the file; parse_json has its own handler for running out of memory.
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

// src may be null, for a database that did not come from JSON; then only the known fields are
// written.
std::string format_json(const database &db, const json_source *src) {
  std::string out;
  // A rough size to save reallocations. Segment bytes are not counted in, and the string grows as
  // needed.
  out.reserve(256 + db.item_count() * 48 + db.function_count() * 96 + db.xref_count() * 48);
  auto has = [&](const char *k) { return src && src->optional_present.count(k); };

  out += "{\"format\": \"";
  out += format_name;
  out += "\", \"version\": ";
  append_number(out, format_version);
  out += ",\n \"auto_analysis_done\": ";
  out += db.auto_analysis_done ? "true" : "false";
  // Three cases: a set address is written as a number, an unset one as null if the file had the
  // field, and otherwise the field is left out.
  if (db.screen_ea) {
    out += ",\n \"screen_ea\": ";
    append_number(out, *db.screen_ea);
  } else if (has("screen_ea")) {
    out += ",\n \"screen_ea\": null";
  }
  // A bias of 0 is written only if the loaded file had the field.
  if (db.address_bias != 0 || has("address_bias")) {
    out += ",\n \"address_bias\": ";
    append_number(out, db.address_bias);
  }
  if (!db.properties.empty() || has("properties")) {
    out += ",\n \"properties\": {";
    bool first = true;
    for (const auto &[k, v] : db.properties) {
      if (!first) out += ", ";
      first = false;
      append_string(out, k);
      out += ": ";
      append_string(out, v);
    }
    out += '}';
  }

  auto open_array = [&](const char *key, size_t n) {
    out += ",\n \"";
    out += key;
    out += n ? "\": [\n  " : "\": [";
  };
  // Puts the separator before every element but the first, so no comma is left at the end of an
  // array.
  auto next = [&](size_t i) {
    if (i) out += ",\n  ";
  };
  auto close_array = [&](size_t n) { out += n ? "\n ]" : "]"; };

  open_array("segments", db.segments.size());
  std::map<ea_t, uint32_t> seen_segment;
  for (size_t i = 0; i < db.segments.size(); ++i) {
    const segment &s = db.segments[i];
    next(i);
    out += "{\"name\": ";
    append_string(out, s.name);
    out += ", \"start\": ";
    append_number(out, s.start);
    out += ", \"executable\": ";
    out += s.executable ? "true" : "false";
    out += ", \"bytes\": \"";
    append_hex(out, s.bytes);
    out += '"';
    // The post-increment gives 0 for the first segment at this start and 1 for the next, the same
    // numbers read_database stored. It relies on the database keeping equal segments in file
    // order.
    auto key = std::make_pair(s.start, seen_segment[s.start]++);
    close_element(out, src ? lookup(src, src->segment_extra, key) : nullptr);
  }
  close_array(db.segments.size());

  open_array("items", db.item_count());
  for (size_t i = 0; i < db.item_count(); ++i) {
    next(i);
    out += "{\"ea\": ";
    append_number(out, db.item_ea[i]);
    out += ", \"size\": ";
    append_number(out, db.item_size[i]);
    if (const char *k = kind_name(db.item_flags[i])) {
      out += ", \"kind\": \"";
      out += k;
      out += '"';
    } else {
      out += ", \"flags\": ";
      append_number(out, db.item_flags[i]);
    }
    close_element(out, src ? lookup(src, src->item_extra, db.item_ea[i]) : nullptr);
  }
  close_array(db.item_count());

  open_array("functions", db.function_count());
  for (size_t i = 0; i < db.function_count(); ++i) {
    const func_t &f = db.areas[i];
    const function_meta &m = db.meta[i];
    next(i);
    out += "{\"start\": ";
    append_number(out, f.start_ea);
    out += ", \"end\": ";
    append_number(out, f.end_ea);
    out += ", \"name\": ";
    append_string(out, m.name);
    out += ", \"comment\": ";
    append_optional_string(out, m.comment);
    out += ", \"repeatable_comment\": ";
    append_optional_string(out, m.repeatable_comment);
    close_element(out, src ? lookup(src, src->function_extra, f.start_ea) : nullptr);
  }
  close_array(db.function_count());

  open_array("xrefs", db.xref_count());
  std::map<std::tuple<ea_t, ea_t, uint8_t>, uint32_t> seen_xref;
  for (size_t i = 0; i < db.xref_count(); ++i) {
    next(i);
    bool code = db.xref_type[i] == xref_kind::code;
    out += "{\"from\": ";
    append_number(out, db.xref_from[i]);
    out += ", \"to\": ";
    append_number(out, db.xref_to[i]);
    out += code ? ", \"type\": \"code\"" : ", \"type\": \"data\"";
    const json *extra = nullptr;
    if (src && !src->xref_extra.empty()) {
      auto kind = static_cast<uint8_t>(db.xref_type[i]);
      // Counted per from, to and kind, as in read_database. When xref_extra is empty there is
      // nothing to find, so neither the count nor the lookup is done.
      uint32_t n = seen_xref[{db.xref_from[i], db.xref_to[i], kind}]++;
      extra = lookup(src, src->xref_extra, std::make_tuple(db.xref_from[i], db.xref_to[i], kind, n));
    }
    close_element(out, extra);
  }
  close_array(db.xref_count());

  // Skipped when top is null, that is, when the load met no unknown top-level field. These fields
  // come last, wherever they stood in the file.
  if (src && src->top.is_object()) {
    for (auto it = src->top.begin(); it != src->top.end(); ++it) {
      out += ",\n ";
      append_string(out, it.key());
      out += ": ";
      append_value(out, it.value());
    }
  }
  out += "\n}\n";
  return out;
}

bool save_json(const database &db, const json_source *source, const std::string &path,
               std::string &error) {
  try {
    // The text is complete before the file is touched, so running out of memory while formatting
    // leaves the file at path as it was.
    std::string text = format_json(db, source);
    return write_file_atomically(path, text, error);
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
    return false;
  }
}

}  // namespace tessarin::storage
