/*
 * Moves the image base between its typed field and its text form among a file's properties.
 * Reading keeps text that is no number as a free-form property; writing merges the field, as hex,
 * into the key-ordered properties.
 */
#include "storage/properties.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/hex.h"

namespace tessarin::storage {
namespace {

const std::string image_base_key = "image_base";

std::optional<uint64_t> parse_number(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed: "12z", an empty text and a value past 64 bits give nullopt,
  // as does a bare "0x", which is read as decimal and stops at the x.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

void read_property(database_builder &b, const std::string &key, const std::string &value) {
  if (key == image_base_key) {
    if (std::optional<uint64_t> base = parse_number(value)) {
      b.set_image_base(base);
      return;
    }
  }
  b.set_property(key, value);
}

void for_each_property(const database &db,
                       const std::function<void(const std::string &key, const std::string &value)> &visit) {
  bool base_done = !db.image_base;
  auto visit_base = [&] {
    visit(image_base_key, hex(*db.image_base));
    base_done = true;
  };
  for (const auto &[key, value] : db.properties) {
    if (!base_done && key >= image_base_key) visit_base();
    // The typed base replaces a free-form entry of the same key, so the key is visited once.
    if (db.image_base && key == image_base_key) continue;
    visit(key, value);
  }
  if (!base_done) visit_base();
}

}  // namespace tessarin::storage
