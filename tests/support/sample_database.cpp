/*
 * Fills a database_builder with a fixed set of segments, items, xrefs and functions and turns it
 * into a database. sample_builder returns the builder unbuilt so that a caller can add to it,
 * while sample_database passes it straight to build, which throws when the builder gives no
 * database. Text that is not valid UTF-8 goes in only for any_bytes.
 */
#include "tests/support/sample_database.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessarin::testing {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

database build(database_builder &b) {
  std::string error;
  std::optional<database> db = b.build(error);
  if (!db) throw std::runtime_error("a test database does not build: " + error);
  // *db is an lvalue, so without the move the whole database would be copied.
  return std::move(*db);
}

database_builder sample_builder(sample_text text) {
  const bool any = text == sample_text::any_bytes;
  database_builder b;
  b.set_auto_analysis_done(false);
  b.set_screen_ea(0x401010);
  b.set_address_bias(0x100000000);
  b.set_property("source_sha256", std::string(64, 'a'));
  b.set_property("source_name", "sample.exe");
  b.set_image_base(0x140000000);
  // The explicit lengths keep the NUL, where a plain literal would end: 9 bytes with the lone
  // 0xFF, 10 with U+00FF in its two-byte UTF-8 form.
  b.set_property("odd", any ? std::string("nul\0and \xff", 9) : std::string("nul\0and \xc3\xbf", 10));

  std::vector<uint8_t> code(0x40);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(0x90 + i);
  b.add_segment({".text", 0x40001000, code, true});
  // The 18 bytes are two terminated strings, 13 for "Hello, world" and 5 for the format after it,
  // so the string item for the second starts at 0x40002000 + 13 = 0x4000200D.
  b.add_segment({".rdata", 0x40002000, bytes(std::string_view("Hello, world\0%s\\n\0", 18)), false});
  std::vector<uint8_t> data(0x3000, 0);
  data[0] = 7;
  b.add_segment({".data", 0x40003000, data, false});
  b.add_segment({"", 0x40008000, {}, false});

  // 0x40001010 goes in before 0x40001000, so items do not arrive in address order.
  b.add_item(0x40001010, 4, flag_code);
  b.add_item(0x40001000, 5, flag_code);
  b.add_item(0x40001005, 3, flag_code);
  b.add_item(0x40002000, 13, flag_string);
  b.add_item(0x40002007, 6, flag_string);  // "world": the shared tail
  b.add_item(0x4000200D, 5, flag_string);
  b.add_item(0x40003000, 4, flag_data);

  b.add_xref(0x40001005, 0x40001000, xref_kind::code);
  b.add_xref(0x40001000, 0x40002007, xref_kind::data);
  b.add_xref(0x40001000, 0x40002000, xref_kind::data);
  b.add_xref(0x40001010, 0x4000200D, xref_kind::data);

  b.add_function(0x40001010, 0x40001020, {"sub_40001010", "", ""});
  // std::nullopt means no comment at all, unlike the empty strings of the function above.
  b.add_function(0x40001000, 0x40001008, {"main", std::nullopt, "\"world\" \"Hello, world\""});
  b.add_function(0x40001030, 0x40001040,
                 {any ? "caf\xc3\xa9\xff" : "caf\xc3\xa9", std::string("nul\0inside", 10), std::nullopt});
  b.add_function(0x40001020, 0x40001030, {"plain", std::nullopt, std::nullopt});
  return b;
}

database sample_database(sample_text text) {
  database_builder b = sample_builder(text);
  return build(b);
}

database bare_database() {
  database_builder b;
  b.set_auto_analysis_done(true);
  b.set_screen_ea(std::nullopt);
  return build(b);
}

}  // namespace tessarin::testing
