// The JSON format's internals: what a load keeps of the fields this host
// does not know, and the checked readers of a parsed file's values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "model/database.h"

namespace tessarin::storage {

using json = nlohmann::ordered_json;

// Fields of the file this host does not know, by the element they came with.
// Elements of a kind are told apart by their address; equal addresses (empty
// segments, repeated cross-references) by their order, which the database
// keeps.
class json_source : public foreign_fields {
 public:
  json top = json::object();
  std::set<std::string> optional_present;  // optional top-level fields the file had
  std::map<std::pair<ea_t, uint32_t>, json> segment_extra;
  std::map<ea_t, json> item_extra;
  std::map<ea_t, json> function_extra;
  std::map<std::tuple<ea_t, ea_t, uint8_t, uint32_t>, json> xref_extra;
};

namespace json_format {

inline constexpr const char *format_name = "tessarin-db";
inline constexpr int64_t format_version = 1;

// A value as a message quotes it: compact, cut at 40 characters.
std::string shown(const json &v);

// Where in the file a value sits, formatted only when something is wrong.
struct where {
  const char *array = nullptr;  // null for the top level
  size_t index = 0;

  std::string field(const char *key) const {
    std::string out;
    if (array) out = std::string(array) + "[" + std::to_string(index) + "]";
    if (key) {
      if (!out.empty()) out += ".";
      out += key;
    }
    return out;
  }
  [[noreturn]] void fail(const char *key, const std::string &what) const {
    throw bad_file_error(field(key) + ": " + what);
  }
};

const json *find(const json &obj, const char *key);
const json &require(const json &obj, const char *key, const where &at);
uint64_t as_unsigned(const json &v, uint64_t max, const char *range, const char *key, const where &at);
uint32_t get_u32(const json &obj, const char *key, const where &at);
bool get_bool(const json &v, const char *key, const where &at);
std::optional<std::string> get_optional_string(const json &obj, const char *key, const where &at);
// Null when the field is absent or null.
const json *optional_array(const json &root, const char *key);
std::vector<uint8_t> decode_hex(const json &v, const where &at);
// The fields not in `known`, or null when there are none.
json extras(const json &obj, std::initializer_list<const char *> known);
const json &element(const json &v, const where &at);

}  // namespace json_format
}  // namespace tessarin::storage
