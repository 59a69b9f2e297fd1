/*
 * Checks how associate_function_strings turns the strings a function references into its
 * repeatable comment. A test builds a small database with test_db, opens it through the fixture,
 * runs handle on a function by index, and then reads the resulting comments straight from the
 * database's meta. The fixture's recording_ui collects view jumps and messages, while
 * kernel::counts() tells which requests were made. comments_generated and string_node_allocator
 * live outside the fixture, so SetUp and TearDown put them back around each test. The clean_string
 * tests need no database and call the function directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/associate.h"
#include "tests/support/test_db.h"

namespace {

using tessarin::database;
using tessarin::flag_data;
using tessarin::testing::recording_ui;
using tessarin::testing::test_db;
namespace kernel = tessarin::kernel;

constexpr ea_t f0 = 0x1000;   // functions live here
constexpr ea_t strs = 0x8000; // strings from here on

class association : public ::testing::Test {
 protected:
  // The counter is global and keeps its value from the test before, so it has to start again at
  // zero for the absolute counts checked below.
  void SetUp() override {
    comments_generated = 0;
    kernel::set_ui(&ui);
  }
  // ui is a member and dies with the fixture, so the kernel must let go of it first. The allocator
  // goes back to malloc because the out-of-memory test replaces it, and the replacement would
  // otherwise serve later tests.
  void TearDown() override {
    kernel::set_ui(nullptr);
    kernel::close_database();
    string_node_allocator = std::malloc;
  }
  // Only a pointer is kept, so d must stay alive for as long as handle, repeatable or regular are
  // used.
  void open(database &d) {
    db = &d;
    kernel::open_database(db);
  }
  // The index follows the order in which functions were added to the database; at() throws on a
  // bad one instead of passing a stray pointer on.
  void handle(size_t i) { associate_function_strings(&db->areas.at(i)); }
  std::optional<std::string> repeatable(size_t i) { return db->meta.at(i).repeatable_comment; }
  std::optional<std::string> regular(size_t i) { return db->meta.at(i).comment; }

  recording_ui ui;
  database *db = nullptr;
};

// A function whose head i references the i-th string; strings placed 0x100 apart.
database function_referencing(const std::vector<std::string> &texts,
                              std::optional<std::string> rep = std::nullopt,
                              std::optional<std::string> reg = std::nullopt) {
  // The function gets one head more than there are texts, so the last head references nothing.
  test_db t;
  t.function(f0, static_cast<uint32_t>(texts.size()) + 1, 4, rep, reg);
  // A text that occurs twice is placed once and both heads refer to the same address. For {"a",
  // "a", "b"} the addresses are 0x8000, 0x8000 and 0x8100, since the offset grows with the number
  // of distinct texts and not with i.
  std::map<std::string, ea_t> placed;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto it = placed.find(texts[i]);
    if (it == placed.end()) {
      ea_t ea = strs + static_cast<ea_t>(placed.size()) * 0x100;
      it = placed.emplace(texts[i], ea).first;
      t.string(ea, texts[i]);
    }
    t.data_ref(f0 + static_cast<ea_t>(i) * 4, it->second);
  }
  return t.build();
}

TEST_F(association, functions_below_eight_bytes_cost_no_host_request) {
  // The two functions sit on either side of the limit: the first spans 7 bytes, the second exactly
  // 8. Only the second may reach the point where its comment is asked for.
  database d = test_db{}
                   .bare_function(f0, f0 + 7)
                   .bare_function(f0 + 0x10, f0 + 0x18)
                   .item(f0, 7, tessarin::flag_code)
                   .item(f0 + 0x10, 8, tessarin::flag_code)
                   .build();
  open(d);
  handle(0);
  EXPECT_EQ(kernel::counts().database_requests(), 0u);
  EXPECT_EQ(kernel::counts().callui, 0u);
  handle(1);
  EXPECT_GT(kernel::counts().get_area_cmt, 0u);
}

// A repeatable comment, when there is one, decides alone, and the regular comment is looked at
// only without it. That is why the pair (prefix, "my notes") is handled and ("my notes", prefix)
// is not. The deciding comment must begin with the prefix exactly, including case and the final
// space. An empty comment is still a comment and blocks the function, unlike a missing one.
TEST_F(association, comment_decides_eligibility) {
  const std::string vc = "Microsoft VisualC ";
  struct row {
    std::optional<std::string> rep, reg;
    bool handled;
  } rows[] = {
      {std::nullopt, std::nullopt, true},
      {vc, std::nullopt, true},
      {vc + "2005 runtime", std::nullopt, true},
      {"Microsoft VisualC", std::nullopt, false},
      {"", std::nullopt, false},
      {"Microsoft", std::nullopt, false},
      {"microsoft visualc ", std::nullopt, false},
      {"my notes", std::nullopt, false},
      {std::nullopt, vc + "x", true},
      {std::nullopt, "my notes", false},
      {std::nullopt, "", false},
      {vc, "my notes", true},
      {"my notes", vc, false},
  };
  for (const auto &r : rows) {
    database d = function_referencing({"Hello there"}, r.rep, r.reg);
    open(d);
    comments_generated = 0;
    handle(0);
    std::string label = "rep=" + r.rep.value_or("(none)") + " reg=" + r.reg.value_or("(none)");
    if (r.handled) {
      EXPECT_EQ(repeatable(0), "<\"Hello there\">") << label;
      // A handled function loses its regular comment, even in the row where that was "my notes".
      EXPECT_EQ(regular(0), std::nullopt) << label;
      EXPECT_EQ(comments_generated, 1) << label;
    } else {
      EXPECT_EQ(repeatable(0), r.rep) << label;
      EXPECT_EQ(regular(0), r.reg) << label;
      EXPECT_EQ(comments_generated, 0) << label;
    }
    // Every comment handed out is given back.
    EXPECT_EQ(kernel::counts().qfree, (r.rep ? 1u : 0u) + (!r.rep && r.reg ? 1u : 0u)) << label;
  }
}

// The function is eligible, yet its old regular comment must survive, because there is no new text
// to replace it. The jump count separates the cases: short strings still move the view, while a
// function without references does not.
TEST_F(association, nothing_collected_means_nothing_written) {
  struct row {
    std::vector<std::string> texts;
    size_t jumps;
  } rows[] = {
      {{}, 0},
      {{"abc", "xy"}, 1},
      {{" \tab\n", "\x01\x02zz\x7f"}, 1},  // blanks from cleaning don't count
  };
  for (const auto &r : rows) {
    database d = function_referencing(r.texts, std::nullopt, "Microsoft VisualC keep");
    open(d);
    // ui is shared by all rows of the test, so jumps from the row before would be counted again.
    ui.jumps.clear();
    handle(0);
    EXPECT_EQ(regular(0), "Microsoft VisualC keep");
    EXPECT_EQ(repeatable(0), std::nullopt);
    EXPECT_EQ(comments_generated, 0);
    EXPECT_EQ(ui.jumps.size(), r.jumps);
  }
}

// The minimum of four characters applies after cleaning. "  abc" with a tab and newline has 7 raw
// characters but only 3 left, so it is dropped, while "a b c" has 5 and stays. Blanks at the ends
// are trimmed; those inside are kept, even in runs.
TEST_F(association, cleaning_and_the_four_character_floor) {
  struct row {
    std::string raw;
    std::string comment;  // empty: nothing collected
  } rows[] = {
      {"abcd", "<\"abcd\">"},
      {"abc", ""},
      {"  abc\t\n", ""},
      {"a\tb\rc", "<\"a b c\">"},
      {"\x80\xff" "caf\xe9 ok  ", "<\"caf  ok\">"},
      {"in  side", "<\"in  side\">"},
  };
  for (const auto &r : rows) {
    database d = function_referencing({r.raw});
    open(d);
    handle(0);
    if (r.comment.empty())
      EXPECT_EQ(repeatable(0), std::nullopt) << r.raw;
    else
      EXPECT_EQ(repeatable(0), r.comment) << r.raw;
  }
}

TEST(clean_string, in_place) {
  struct row {
    const char *in, *out;
  } rows[] = {{"", ""}, {"   ", ""}, {"\x01\x02", ""}, {" a ", "a"}, {"a  b", "a  b"}, {"\x7f" "x\x1f", "x"}};
  for (const auto &r : rows) {
    char buf[64];
    std::strcpy(buf, r.in);
    clean_string(buf);
    EXPECT_STREQ(buf, r.out);
  }
}

TEST(clean_string, every_position_of_every_length_a_read_gives) {
  // Lengths across whole and partial runs of characters cleaned together,
  // one byte outside 0x20..0x7E at each position, blanks at both ends.
  for (size_t length = 1; length <= 63; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char odd : {'\x01', '\x7f', '\xc3'}) {
        std::string in(length, 'a');
        // Varying every seventh letter, between 'b' and 'u', makes a shifted or swapped character
        // show up, which a plain run of 'a' would hide.
        for (size_t k = 0; k < length; k += 7) in[k] = static_cast<char>('b' + k % 20);
        in[at] = odd;
        std::string expected = in;
        expected[at] = ' ';
        expected = "  " + expected + " ";
        std::string spaced = "  " + in + " ";
        // When the odd byte is the first or last one, its blank joins the outer blanks and is
        // trimmed too. With length 1 nothing is left, so the expected text is empty and the
        // returned size is 0.
        const size_t first = expected.find_first_not_of(' '), last = expected.find_last_not_of(' ');
        expected = first == std::string::npos ? "" : expected.substr(first, last - first + 1);
        // The longest input is 63 characters plus three added blanks and the terminator, 67 bytes
        // in all.
        char buf[80];
        std::strcpy(buf, spaced.c_str());
        ASSERT_EQ(clean_string(buf), expected.size()) << length << " " << at;
        ASSERT_EQ(std::string(buf), expected) << length << " " << at;
      }
    }
  }
}

// A new string is compared with the existing entries from the front, and the first entry that is a
// prefix of it takes the count. In the third row ABCDEF makes an entry, ABCD is put before it, and
// the second ABCDEF then counts for ABCD, giving 2 to 1. The output runs from the highest count
// down.
TEST_F(association, counting_and_prefix_merges) {
  struct row {
    std::vector<std::string> refs;
    std::string comment;
  } rows[] = {
      // Five references to one string outweigh four to a newer one.
      {{"first", "first", "first", "first", "first", "second", "second", "second", "second"},
       "<\"first\", \"second\">"},
      // An entry counts every string it begins.
      {{"ABCD", "ABCDEF"}, "<\"ABCD\">"},
      // A shorter string becomes an entry of its own in front, and takes later matches.
      {{"ABCDEF", "ABCD", "ABCDEF"}, "<\"ABCD\", \"ABCDEF\">"},
      {{"ABCDEFGH", "ABCD", "ABCDEFGHIJ", "ABCDEFGH"}, "<\"ABCD\", \"ABCDEFGH\">"},
  };
  for (const auto &r : rows) {
    database d = function_referencing(r.refs);
    open(d);
    handle(0);
    EXPECT_EQ(repeatable(0), r.comment);
  }
}

// Head 0 adds nothing, although "string one" is its second data reference: the search ends at the
// first data reference, whatever that points to. A code reference is passed over and does not end
// it.
TEST_F(association, only_the_first_data_reference_of_a_head_counts) {
  test_db t;
  t.function(f0, 3)
      .string(strs, "string one")
      .string(strs + 0x100, "string two")
      .item(strs + 0x200, 4, flag_data)
      // Head 0: first data reference is plain data; its second one is a string.
      .data_ref(f0, strs + 0x200)
      .data_ref(f0, strs)
      // Head 1: a code reference comes first, then a data reference to a string.
      .code_ref(f0 + 4, strs + 0x100)
      .data_ref(f0 + 4, strs + 0x100);
  database d = t.build();
  open(d);
  handle(0);
  EXPECT_EQ(repeatable(0), "<\"string two\">");
}

TEST_F(association, eighth_distinct_string_ends_the_scan) {
  // str1 occurs three times before the limit and so leads the list. The others have one reference
  // each, and equal counts come out newest first, hence str8 down to str2.
  std::vector<std::string> refs{"str1", "str1", "str2", "str3", "str1", "str4",
                                "str5", "str6", "str7", "str8", "str9", "str8"};
  database d = function_referencing(refs);
  open(d);
  handle(0);
  // The 8th distinct string is at head 9; heads 10 and 11 are never asked about.
  EXPECT_EQ(kernel::counts().xref_first_from, 10u);
  EXPECT_EQ(repeatable(0),
            "<\"str1\", \"str8\", \"str7\", \"str6\", \"str5\", \"str4\", \"str3\", \"str2\">");
}

// The jump goes to the start of the function, not to the head or the string. The first string
// item, "ab", is too short to be collected but still triggers it; the later one adds no second
// jump. The other function references plain data only and causes none.
TEST_F(association, view_moves_once_at_the_first_string_item) {
  test_db t;
  t.function(f0, 4)
      .function(f0 + 0x40, 3)
      .item(strs + 0x200, 4, flag_data)
      .string(strs, "ab")
      .string(strs + 0x100, "long enough")
      .data_ref(f0, strs + 0x200)
      .data_ref(f0 + 4, strs)
      .data_ref(f0 + 8, strs + 0x100)
      .data_ref(f0 + 0x40, strs + 0x200);
  database d = t.build();
  open(d);
  handle(0);
  handle(1);
  EXPECT_EQ(ui.jumps, std::vector<ea_t>{f0});
}

TEST_F(association, long_strings_arrive_cut_to_63_and_merge) {
  std::string a = std::string(63, 'q') + "AAAA";
  std::string b = std::string(63, 'q') + "BBBBBBB";
  database d = function_referencing({a, b, "short one", "short one"});
  open(d);
  handle(0);
  // Both long strings give the same 63 characters: one entry counted twice,
  // ahead of the newer "short one" also counted twice.
  EXPECT_EQ(repeatable(0), "<\"short one\", \"" + std::string(62, 'q') + ">");
}

// The unreadable item lies between two good ones. Were the text of the previous read still in use,
// "Hello world" would count twice and come first; with one count each, the newer "Zebra text"
// leads.
TEST_F(association, a_read_that_yields_nothing_leaves_no_stale_text) {
  test_db t;
  t.function(f0, 4)
      .string(strs, "Hello world")
      .string(strs + 0x100, "Zebra text")
      .data_ref(f0, strs)
      .data_ref(f0 + 4, 0x7F000000)  // a string item outside every segment
      .data_ref(f0 + 8, strs + 0x100);
  t.string_item(0x7F000000, 8);
  database d = t.build();
  open(d);
  handle(0);
  EXPECT_EQ(repeatable(0), "<\"Zebra text\", \"Hello world\">");
}

TEST_F(association, shared_tail_strings_read_whole) {
  test_db t;
  // The second item starts at the 'w', 7 bytes into the text, and covers "world" with its
  // terminator. Reading from the start must run on past that inner item.
  t.function(f0, 3).string(strs, "Hello, world").string_item(strs + 7, 6).data_ref(f0, strs + 7).data_ref(f0 + 4, strs);
  database d = t.build();
  open(d);
  handle(0);
  EXPECT_EQ(repeatable(0), "<\"Hello, world\", \"world\">");
}

// A UTF-16 item reaches the plug-in as UTF-8, at most its 63-byte read,
// whatever the item's size; every byte beyond ASCII is then a blank.
TEST_F(association, utf16_strings_read_as_utf8) {
  struct wide_case {
    const char *what;
    std::u16string text;
    ea_t referenced;  // units into the text
    std::string comment;
  };
  // The first 62 characters are digits and letters and the 63rd is a blank, which cleaning trims.
  // The opening quote and those 62 fill the entry, so the expected comment has no closing quote.
  const std::u16string long_text = u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ and more";
  // The blanks come from UTF-8 lengths. U+00E9 gives two and U+2019 three. The surrogate pair
  // becomes one four-byte character, which with the blanks on both sides makes six. A lone
  // surrogate is read as the three-byte U+FFFD and makes five.
  const wide_case cases[] = {
      {"ASCII", u"Hello, wide world", 0, "<\"Hello, wide world\">"},
      {"a shared tail", u"Hello, wide world", 7, "<\"wide world\">"},
      {"longer than the read", long_text, 0, "<\"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ>"},
      {"Latin and punctuation", u"Fichier enregistr\u00e9 \u00e0 l\u2019instant", 0,
       "<\"Fichier enregistr      l   instant\">"},
      {"a surrogate pair", u"smile \U0001F600 now", 0, "<\"smile      now\">"},
      {"a lone surrogate", u"lone \xD800 half", 0, "<\"lone     half\">"},
  };
  for (const wide_case &c : cases) {
    SCOPED_TRACE(c.what);
    test_db t;
    t.function(f0, 2).wide_string(strs, c.text).data_ref(f0, strs + 2 * c.referenced);
    // A reference into the middle needs a string item of its own there. For offset 7 of 17 units
    // the address is strs + 14, and the size is 2 * (17 - 7 + 1) = 22 bytes with the terminator.
    if (c.referenced) t.item(strs + 2 * c.referenced, static_cast<uint32_t>(2 * (c.text.size() - c.referenced + 1)),
                             tessarin::flag_utf16_string);
    database d = t.build();
    open(d);
    handle(0);
    EXPECT_EQ(repeatable(0), c.comment);
    // d ends with this iteration, so the database is closed while it still exists.
    kernel::close_database();
  }
}

// UTF-32 reaches the plug-in the same way, a code point no text holds as U+FFFD.
TEST_F(association, utf32_strings_read_as_utf8) {
  struct wide_case {
    const char *what;
    std::u32string text;
    std::string comment;
  };
  const std::u32string long_text = U"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ and more";
  // 0x110000 is one past the last Unicode code point, so it is added as a number because a literal
  // cannot spell it. Its U+FFFD takes three bytes, five blanks with the neighbours.
  const wide_case cases[] = {
      {"a day name", U"Sunday", "<\"Sunday\">"},
      {"longer than the read", long_text, "<\"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ>"},
      {"beyond the BMP", U"smile \U0001F600 now", "<\"smile      now\">"},
      {"no code point", std::u32string(U"big ") + char32_t{0x110000} + U" one", "<\"big     one\">"},
  };
  for (const wide_case &c : cases) {
    SCOPED_TRACE(c.what);
    test_db t;
    t.function(f0, 2).wide32_string(strs, c.text).data_ref(f0, strs);
    database d = t.build();
    open(d);
    handle(0);
    EXPECT_EQ(repeatable(0), c.comment);
    kernel::close_database();
  }
}

TEST_F(association, out_of_memory_writes_nothing_and_the_run_goes_on) {
  // The lambda captures nothing, so its counter has to be static, and it is set to zero by hand in
  // case the test runs more than once in a process.
  static int calls;
  calls = 0;
  // Only the second allocation fails. The first string already has its node by then, but a partial
  // list must not be written and the old comment stays. The next function makes the third call,
  // which succeeds.
  string_node_allocator = [](size_t n) -> void * { return ++calls == 2 ? nullptr : std::malloc(n); };
  test_db t;
  t.function(f0, 3, 4, std::nullopt, std::string("Microsoft VisualC old"))
      .function(f0 + 0x40, 2)
      .string(strs, "first string")
      .string(strs + 0x100, "second string")
      .data_ref(f0, strs)
      .data_ref(f0 + 4, strs + 0x100)
      .data_ref(f0 + 0x40, strs);
  database d = t.build();
  open(d);
  handle(0);
  EXPECT_EQ(regular(0), "Microsoft VisualC old");
  EXPECT_EQ(repeatable(0), std::nullopt);
  EXPECT_EQ(comments_generated, 0);
  EXPECT_NE(ui.messages.find("Not enough memory"), std::string::npos);
  handle(1);
  EXPECT_EQ(repeatable(1), "<\"first string\">");
  EXPECT_EQ(comments_generated, 1);
}

// The written comment does not begin with the prefix that makes a function eligible, so the second
// pass declines it and the counter stays at 1.
TEST_F(association, a_written_function_is_left_alone_next_time) {
  database d = function_referencing({"Hello there"}, std::string("Microsoft VisualC "), std::string("old"));
  open(d);
  handle(0);
  ASSERT_EQ(repeatable(0), "<\"Hello there\">");
  EXPECT_EQ(regular(0), std::nullopt);
  handle(0);
  EXPECT_EQ(comments_generated, 1);
}

}  // namespace
