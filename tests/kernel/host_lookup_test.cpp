// The item, byte and reference queries answer from remembered lookups;
// whatever order they come in, and whichever database was open before, each
// answer must be the one a plain search over the open database gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <optional>
#include <random>
#include <string>

#include "model/database.h"
#include "kernel/kernel.h"
#include "sdk/host.h"

namespace tessarin::testing {
namespace {

struct answer {
  flags_t flags;
  ea_t end;
  std::string text;
  bool operator==(const answer &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const answer &a) {
    return os << std::hex << "flags 0x" << a.flags << ", end 0x" << a.end << ", \"" << a.text << '"';
  }
};

answer plain_search(const database &db, ea_t ea) {
  answer a{0, ea + 1, {}};
  auto after = std::upper_bound(db.item_ea.begin(), db.item_ea.end(), ea);
  if (after != db.item_ea.begin()) {
    size_t i = static_cast<size_t>(after - db.item_ea.begin()) - 1;
    if (uint64_t{ea} < uint64_t{db.item_ea[i]} + db.item_size[i]) {
      a.flags = db.item_ea[i] == ea ? db.item_flags[i] : flag_tail;
      a.end = db.item_ea[i] + db.item_size[i];
    }
  }
  for (const segment &s : db.segments)
    if (ea >= s.start && a.end > ea && uint64_t{a.end} <= s.end())
      a.text.assign(s.data() + (ea - s.start), s.data() + (a.end - s.start));
  return a;
}

answer asked(ea_t ea) {
  answer a{get_flags_ex(ea, 1), get_item_end(ea), {}};
  char buf[64] = {};
  if (get_ascii_contents(ea, a.end - ea, 0, buf, 63)) a.text.assign(buf, a.end - ea);
  return a;
}

// Strings in two segments, more of them than lookups are remembered; with a
// shift, the same addresses name other items at other indices.
database strings_db(ea_t shift) {
  database_builder b;
  segment low{".rdata", 0x1000, std::vector<uint8_t>(0x10000, 'a'), false};
  segment high{".data", 0x00501000, std::vector<uint8_t>(0x3000, 'b'), false};
  for (ea_t ea = 0x1000 + shift; ea + 12 <= 0x11000; ea += 12) b.add_item(ea, 12, flag_string);
  for (ea_t ea = 0x00501000; ea < 0x00503000; ea += 0x1000) b.add_item(ea + shift, 40, flag_string);
  b.add_item(0x00503800, 4, flag_data);
  b.add_segment(std::move(low));
  b.add_segment(std::move(high));
  std::string error;
  auto db = b.build(error);
  if (!db) throw std::runtime_error(error);
  return std::move(*db);
}

TEST(host_lookup, answers_match_a_plain_search_in_any_order_and_after_another_database) {
  std::mt19937 rng(7);
  for (ea_t shift : {ea_t{0}, ea_t{4}, ea_t{0}}) {
    database db = strings_db(shift);
    std::vector<ea_t> queries;
    for (size_t i = 0; i < db.item_count(); ++i) {
      ea_t ea = db.item_ea[i];
      // The head, a tail byte, the head again, the neighbour after it, and the
      // heads of the database before.
      for (ea_t q : {ea, ea + 3, ea, ea + db.item_size[i], ea - 4}) queries.push_back(q);
    }
    for (ea_t q : {ea_t{0}, ea_t{0xFFF}, ea_t{0x11000}, ea_t{0x00500FFF}, ea_t{0xFFFFFFFF}}) queries.push_back(q);
    std::vector<ea_t> shuffled = queries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    queries.insert(queries.end(), shuffled.begin(), shuffled.end());

    kernel::session session(db, nullptr);
    for (ea_t q : queries) ASSERT_EQ(asked(q), plain_search(db, q)) << std::hex << "at 0x" << q << ", shift " << shift;
  }
}


// The first reference from ea (data only when asked), as (to, iscode), or
// none: straight from the table.
std::optional<std::pair<ea_t, int>> plain_reference(const database &db, ea_t ea, int flags) {
  for (size_t i = 0; i < db.xref_count(); ++i)
    if (db.xref_from[i] == ea && !((flags & XREF_DATA) && db.xref_type[i] == xref_kind::code))
      return std::pair{db.xref_to[i], db.xref_type[i] == xref_kind::code ? 1 : 0};
  return std::nullopt;
}

std::optional<std::pair<ea_t, int>> asked_reference(ea_t ea, int flags) {
  xrefblk_t xb{};
  if (!xrefblk_t_first_from(&xb, ea, flags)) return std::nullopt;
  EXPECT_EQ(xb.from, ea);
  return std::pair{xb.to, int{xb.iscode}};
}

// Sources with data references, code references or both (in either order),
// and a stretch of code references longer than any look ahead.
database references_db(ea_t shift) {
  database_builder b;
  for (ea_t ea = 0x1000; ea < 0x3000; ea += 4) b.add_item(ea, 4, flag_code);
  b.add_segment({".text", 0x1000, std::vector<uint8_t>(0x2000, 0x90), true});
  std::mt19937 rng(11 + shift);
  for (ea_t ea = 0x1000 + shift; ea < 0x3000; ea += 4) {
    const unsigned kind = rng() % 8;
    const bool code_stretch = ea >= 0x2000 && ea < 0x2800;
    if (code_stretch || kind == 1 || kind == 3) b.add_xref(ea, 0x1000, xref_kind::code);
    if (!code_stretch && (kind == 2 || kind == 3 || kind == 4)) b.add_xref(ea, 0x5000 + ea, xref_kind::data);
    if (!code_stretch && kind == 4) b.add_xref(ea, 0x1004, xref_kind::code);
  }
  std::string error;
  auto db = b.build(error);
  if (!db) throw std::runtime_error(error);
  return std::move(*db);
}

TEST(host_lookup, references_match_a_plain_search_in_any_order_and_after_another_database) {
  std::mt19937 rng(5);
  for (ea_t shift : {ea_t{0}, ea_t{4}, ea_t{0}}) {
    database db = references_db(shift);
    std::vector<ea_t> queries;
    for (ea_t ea = 0xFF0; ea < 0x3010; ea += 2) queries.push_back(ea);  // forward, tails included
    for (ea_t ea = 0x3000; ea >= 0x1000; ea -= 4) queries.push_back(ea);
    std::vector<ea_t> shuffled = queries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    queries.insert(queries.end(), shuffled.begin(), shuffled.end());
    for (ea_t q : {ea_t{0}, ea_t{0xFFFFFFFF}, ea_t{0x1000}}) queries.push_back(q);

    kernel::session session(db, nullptr);
    for (size_t k = 0; k < queries.size(); ++k) {
      const ea_t q = queries[k];
      const int flags = k % 3 == 2 ? 0 : XREF_DATA;
      ASSERT_EQ(asked_reference(q, flags), plain_reference(db, q, flags))
          << std::hex << "from 0x" << q << ", flags " << flags << ", shift " << shift;
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
