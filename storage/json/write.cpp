/*
 * Turns a database into JSON text and hands it to a string, a callback or an atomically replaced
 * file. emit_json lays out the whole document; format_json and write_json differ only in whether
 * the sink has a callback, and save_json puts a file behind write_json. The text grows in the
 * sink's one string, which is emptied between elements and inside segment bytes once it is large
 * enough, so helpers only ever append to it. Fields kept in a json_source are looked up by each
 * element's key and written back at that element's end, and the kept top-level ones at the
 * document's end.
 */
#include <charconv>
#include <functional>
#include <map>
#include <new>
#include <tuple>

#include "model/item_cursor.h"
#include "storage/atomic_file.h"
#include "storage/json/fields.h"
#include "storage/json_db.h"
#include "storage/properties.h"

namespace tessarin::storage {
namespace {

using namespace json_format;

// The document as it is made, handed on in pieces: a segment's bytes are
// twice their size as text, and a whole document in one string held
// gigabytes for a project file of kilobytes.
struct json_sink {
  std::string text;
  const std::function<void(std::string_view)> *put = nullptr;  // null: all kept in text

  // The view passed to put is good only during the call, since text is cleared right after it. An
  // at_least of 0 hands on whatever is left.
  void spill(size_t at_least = size_t{1} << 20) {
    if (put && text.size() >= at_least) {
      (*put)(text);
      text.clear();
    }
  }
};

void append_number(std::string &out, uint64_t v) {
  char buf[24];
  // The largest uint64_t has 20 digits, so 24 bytes always suffice and the result needs no error
  // check. to_chars writes no terminator; r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_string(std::string &out, const std::string &s) {
  // With replace, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
  // throw and end the save.
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_optional_string(std::string &out, const optional_text &s) {
  if (s)
    append_string(out, *s);
  else
    out += "null";
}

// Compact, with a blank after each ":" and ",", so one element reads as one line.
void append_value(std::string &out, const json &v) {
  // Containers are walked by hand because a compact dump puts no blanks after its separators:
  // {"a":[1,2]} must come out as {"a": [1, 2]}. Only scalars reach dump.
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
  if (extra) {
    for (auto it = extra->begin(); it != extra->end(); ++it) {
      // The comma comes first, so the caller must already have written at least one field of the
      // element.
      out += ", ";
      append_string(out, it.key());
      out += ": ";
      append_value(out, it.value());
    }
  }
  out += '}';
}

template <typename Map, typename Key>
const json *lookup(const json_source *src, const Map &m, const Key &k) {
  // Callers still test src themselves, because naming a map such as src->item_extra as the
  // argument already goes through the pointer.
  if (!src) return nullptr;
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// Compares the whole flags value, not single bits. A value with any further bit set yields null,
// and the item is then written with its number under "flags", so no bit is lost. The three string
// kinds share one name; "encoding" tells the wide ones apart.
const char *kind_name(flags_t f) {
  if (f == flag_code) return "code";
  if (f == flag_data) return "data";
  if (f == flag_string || f == flag_utf16_string || f == flag_utf32_string) return "string";
  return nullptr;
}

void append_hex(std::string &out, const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  size_t at = out.size();
  // Grows once, then fills two digits a byte, high half first: 0x4f becomes "4f".
  out.resize(at + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[at++] = digits[bytes[i] >> 4];
    out[at++] = digits[bytes[i] & 15];
  }
}

// Works in chunks of 1 MiB, each making 2 MiB of text, which is over the spill threshold, so a
// full chunk leaves a sink with a callback at once. A piece may therefore end in the middle of the
// hex string. Bytes in a store are read through a buffer; others are taken straight from memory.
void append_hex(json_sink &sink, const segment &s) {
  constexpr uint64_t chunk = uint64_t{1} << 20;
  std::vector<uint8_t> buffer;
  for (uint64_t off = 0; off < s.size(); off += chunk) {
    size_t n = static_cast<size_t>(std::min(chunk, s.size() - off));
    if (s.store) {
      buffer.resize(n);
      s.read(off, n, buffer.data());
      append_hex(sink.text, buffer.data(), n);
    } else {
      append_hex(sink.text, s.data() + off, n);
    }
    sink.spill();
  }
}

void emit_json(const database &db, json_sink &sink) {
  // Null when the database has no foreign fields or they are of another type; then nothing extra
  // is written.
  const auto *src = dynamic_cast<const json_source *>(db.foreign.get());
  std::string &out = sink.text;
  // An estimate, made only when the whole text stays in memory; segment bytes are not counted in
  // it.
  if (!sink.put) out.reserve(256 + db.item_count() * 48 + db.function_count() * 96 + db.xref_count() * 48);
  // Keys listed in optional_present are written even when their value is the default one: an
  // address_bias of 0 appears only if it is listed.
  auto has = [&](const char *k) { return src && src->optional_present.count(k); };

  out += "{\"format\": \"";
  out += format_name;
  out += "\", \"version\": ";
  append_number(out, format_version);
  out += ",\n \"auto_analysis_done\": ";
  out += db.auto_analysis_done ? "true" : "false";
  if (db.screen_ea) {
    out += ",\n \"screen_ea\": ";
    append_number(out, *db.screen_ea);
  } else if (has("screen_ea")) {
    out += ",\n \"screen_ea\": null";
  }
  if (db.address_bias != 0 || has("address_bias")) {
    out += ",\n \"address_bias\": ";
    append_number(out, db.address_bias);
  }
  // An image base is visited among the properties, so it opens the object even when the free-form
  // map is empty.
  if (!db.properties.empty() || db.image_base || has("properties")) {
    out += ",\n \"properties\": {";
    bool first = true;
    for_each_property(db, [&](const std::string &k, const std::string &v) {
      if (!first) out += ", ";
      first = false;
      append_string(out, k);
      out += ": ";
      append_string(out, v);
    });
    out += '}';
  }

  // Starts with a comma, so a top-level field must come before it. An empty array stays on one
  // line as []; close_array needs the same count to match.
  auto open_array = [&](const char *key, size_t n) {
    out += ",\n \"";
    out += key;
    out += n ? "\": [\n  " : "\": [";
  };
  auto next = [&](size_t i) {
    // Spilling comes before the separator, so it happens once the previous element is complete.
    sink.spill();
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
    append_hex(sink, s);
    out += '"';
    // Segments may share a start, so the key adds an occurrence number: two at 0x1000 look up
    // (0x1000, 0) and (0x1000, 1). The count follows the order of db.segments.
    auto key = std::make_pair(s.start, seen_segment[s.start]++);
    close_element(out, src ? lookup(src, src->segment_extra, key) : nullptr);
  }
  close_array(db.segments.size());

  open_array("items", db.item_count());
  for (item_cursor item = items_from(db, 0); !item.at_end(); item.next()) {
    next(item.position());
    const ea_t ea = item.ea();
    const flags_t flags = item.flags();
    out += "{\"ea\": ";
    append_number(out, ea);
    out += ", \"size\": ";
    append_number(out, item.size());
    if (const char *k = kind_name(flags)) {
      out += ", \"kind\": \"";
      out += k;
      out += '"';
      if (flags == flag_utf16_string) out += ", \"encoding\": \"utf-16le\"";
      if (flags == flag_utf32_string) out += ", \"encoding\": \"utf-32le\"";
    } else {
      out += ", \"flags\": ";
      append_number(out, flags);
    }
    close_element(out, src ? lookup(src, src->item_extra, ea) : nullptr);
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
    // Occurrences are counted only when there are fields to find, which spares a map entry per
    // cross-reference. The third identical one looks up n = 2.
    if (src && !src->xref_extra.empty()) {
      auto kind = static_cast<uint8_t>(db.xref_type[i]);
      uint32_t n = seen_xref[{db.xref_from[i], db.xref_to[i], kind}]++;
      extra = lookup(src, src->xref_extra, std::make_tuple(db.xref_from[i], db.xref_to[i], kind, n));
    }
    close_element(out, extra);
  }
  close_array(db.xref_count());

  if (src && src->top.is_object()) {
    for (auto it = src->top.begin(); it != src->top.end(); ++it) {
      out += ",\n ";
      append_string(out, it.key());
      out += ": ";
      append_value(out, it.value());
    }
  }
  out += "\n}\n";
  sink.spill(0);
}

}  // namespace

std::string format_json(const database &db) {
  json_sink sink;
  emit_json(db, sink);
  // A member of a local is not moved implicitly; without std::move the whole text would be copied.
  return std::move(sink.text);
}

void write_json(const database &db, const std::function<void(std::string_view)> &put) {
  json_sink sink;
  // The sink keeps only a pointer to the caller's function, which is enough because the sink ends
  // with this call.
  sink.put = &put;
  emit_json(db, sink);
}

bool save_json(const database &db, const std::string &path, std::string &error,
               const file_identity *unchanged_since) {
  try {
    atomic_file file(path);
    if (unchanged_since) file.expect_unchanged(*unchanged_since);
    if (!file.open(error)) return false;
    // Written as it is made; a failure leaves the target as it was.
    struct write_failed {};
    try {
      write_json(db, [&](std::string_view piece) {
        // The callback returns nothing, so throwing is the way to stop emit_json midway. The local
        // type is caught just outside, keeping the message in error.
        if (!file.write(piece, error)) throw write_failed{};
      });
    } catch (const write_failed &) {
      return false;
    }
    // Reached only after every piece has been written.
    return file.commit(error);
  } catch (const std::bad_alloc &) {
    error = path + ": out of memory";
    return false;
  } catch (const std::runtime_error &e) {
    // Segment bytes its project file no longer gives back as saved.
    error = path + ": " + e.what();
    return false;
  }
}

}  // namespace tessarin::storage
