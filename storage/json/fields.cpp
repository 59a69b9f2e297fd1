/*
 * Looks up fields in a parsed JSON object and checks their type and range before handing them on.
 * A bad value throws bad_file_error with its place in the file, so callers need no error checks of
 * their own. The pointers and references returned here point into the caller's parsed tree and
 * last only as long as it does.
 */
#include "storage/json/fields.h"

#include "common/error.h"

namespace tessarin::storage::json_format {

std::string shown(const json &v) {
  // The replace handler keeps dump from throwing on invalid UTF-8 while a message is being built.
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

const json *find(const json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json &require(const json &obj, const char *key, const where &at) {
  const json *v = find(obj, key);
  if (!v) {
    if (at.array)
      throw bad_file_error(at.field(nullptr) + ": missing \"" + key + "\"");
    throw bad_file_error(std::string("missing \"") + key + "\"");
  }
  return *v;
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both are
// tried. With a max of 0xFFFFFFFF, 4294967296 and -1 both fall through to the range message, while
// 1.0 is a float and gets the "must be an integer" one.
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

uint32_t get_u32(const json &obj, const char *key, const where &at) {
  return static_cast<uint32_t>(as_unsigned(require(obj, key, at), 0xFFFFFFFFu, "0 to 0xFFFFFFFF", key, at));
}

bool get_bool(const json &v, const char *key, const where &at) {
  if (!v.is_boolean()) at.fail(key, "must be true or false, not " + shown(v));
  return v.get<bool>();
}

// Absent and null both give nullopt; an empty text stays a value, so "" and no text remain
// distinct.
std::optional<std::string> get_optional_string(const json &obj, const char *key, const where &at) {
  const json *v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) at.fail(key, "must be a text or null, not " + shown(*v));
  return v->get<std::string>();
}

const json *optional_array(const json &root, const char *key) {
  const json *v = find(root, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw bad_file_error(std::string("\"") + key + "\" must be an array, not " + shown(*v));
  return v;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> decode_hex(const json &v, const where &at) {
  if (!v.is_string()) at.fail("bytes", "must be a text of hex digits, not " + shown(v));
  const std::string &s = v.get_ref<const std::string &>();
  if (s.size() % 2 != 0)
    at.fail("bytes", "odd number of hex digits (" + std::to_string(s.size()) + ")");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // "4A" gives hi 4 and lo 10, so 4 << 4 | 10 = 0x4A. In "4G" the position reported is 1,
    // counted from 0.
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0)
      at.fail("bytes", "not a hex digit at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

json extras(const json &obj, std::initializer_list<const char *> known) {
  json out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool is_known = false;
    for (const char *k : known)
      if (it.key() == k) is_known = true;
    if (!is_known) {
      // The object is created at the first unknown field, so null keeps meaning that there were
      // none.
      if (out.is_null()) out = json::object();
      out[it.key()] = it.value();
    }
  }
  return out;
}

const json &element(const json &v, const where &at) {
  if (!v.is_object()) throw bad_file_error(at.field(nullptr) + ": must be an object, not " + shown(v));
  return v;
}

}  // namespace tessarin::storage::json_format
