/*
 * Turns an analysed database into the row a corpus keeps for one binary, and such a row back into
 * a database. On the way in, properties, areas and metadata are flattened and each address gets
 * the bias added; on the way out the bias is taken off and a builder decides whether the functions
 * make a valid database.
 */
#include <bit>
#include <new>

#include "corpus/corpus.h"

#include "common/hex.h"
#include "model/function_strings.h"
#include "storage/properties.h"

namespace tessarin::corpus {
namespace {

// An absent key reads as empty, and database_from_row leaves an empty format, machine or source
// name unset.
std::string property(const database &db, const char *key) {
  auto it = db.properties.find(key);
  return it == db.properties.end() ? std::string() : it->second;
}

}  // namespace

size_t binary_row::comment_count() const {
  size_t n = 0;
  // A comment that is present but empty is not counted.
  for (const function_row &f : functions) n += f.comment && !f.comment->empty();
  return n;
}

binary_row row_from_database(const database &db, uint64_t file_size) {
  binary_row row;
  row.sha256 = property(db, "source_sha256");
  row.format = property(db, "source_format");
  row.architecture = property(db, "machine");
  if (db.image_base) row.image_base = hex(*db.image_base);
  row.source_name = property(db, "source_name");
  row.size = file_size;
  row.address_bias = db.address_bias;
  row.functions.reserve(db.function_count());
  for (size_t i = 0; i < db.function_count(); ++i) {
    function_row f;
    // Widened first, so the sum is made in 64 bits: start 0x1000 with bias 0x140000000 gives
    // 0x140001000.
    f.address = uint64_t{db.areas[i].start_ea} + db.address_bias;
    f.size = db.areas[i].end_ea - db.areas[i].start_ea;
    f.name = db.meta[i].name;
    f.comment = db.meta[i].repeatable_comment;
    row.functions.push_back(std::move(f));
  }
  // Strings arrive by function index, so the rows must already stand in the database's order.
  for_each_function_strings(db, [&](size_t i, std::vector<std::string> &strings) {
    row.functions[i].strings = std::move(strings);
  });
  return row;
}

std::optional<database> database_from_row(const binary_row &row, std::string &error) {
  try {
    database_builder b;
    b.set_address_bias(row.address_bias);
    b.set_property("source_sha256", row.sha256);
    if (!row.format.empty()) b.set_property("source_format", row.format);
    if (!row.architecture.empty()) b.set_property("machine", row.architecture);
    if (!row.image_base.empty()) storage::read_property(b, "image_base", row.image_base);
    if (!row.source_name.empty()) b.set_property("source_name", row.source_name);
    for (const function_row &f : row.functions) {
      function_meta meta;
      meta.name = f.name;
      meta.repeatable_comment = f.comment;
      // Unsigned, so a bias that wrapped the address past zero is undone exactly.
      uint64_t start = f.address - row.address_bias;
      b.add_function(static_cast<ea_t>(start), static_cast<ea_t>(start + f.size), std::move(meta));
    }
    std::string why;
    auto db = b.build(why);
    // Cut to a SHA-256's 64 hex digits, so an overlong stored value cannot swell the message.
    if (!db) error = "corrupt corpus file (binary " + row.sha256.substr(0, 64) + ": " + why + ")";
    return db;
  } catch (const std::bad_alloc &) {
    error = "out of memory";
    return std::nullopt;
  }
}

}  // namespace tessarin::corpus
