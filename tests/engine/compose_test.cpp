/*
 * Checks the text compose_comment builds from a list of counted strings: its order, its quoting,
 * and where it cuts or stops as the space runs out. The helper compose() builds a list in
 * discovery order, runs the composer on a dirtied buffer and returns the text. The composer also
 * re-sorts the list it is given, so the last test holds on to the list and inspects its links.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/compose.h"

namespace {

struct entry_spec {
  std::string text;
  int32_t count;
};

// Builds the list as discovery leaves it: each entry goes in at the front.
class list_holder {
 public:
  explicit list_holder(const std::vector<entry_spec> &discovered) {
    for (const auto &e : discovered) {
      auto *n = new string_node{};
      // The node starts zeroed and at most 63 characters are copied, so the text stays terminated
      // even when the source is longer.
      std::strncpy(n->entry.text, e.text.c_str(), 63);
      n->entry.count = e.count;
      n->next = list.head;
      if (list.head) list.head->prev = n;
      else list.tail = n;
      list.head = n;
      ++list.size;
    }
  }
  // Walks from the current head, so it frees every node only if sorting has left them all linked.
  ~list_holder() {
    for (string_node *p = list.head; p;) {
      string_node *next = p->next;
      delete p;
      p = next;
    }
  }
  entry_list list{nullptr, nullptr, 0};
};

std::string compose(const std::vector<entry_spec> &discovered) {
  list_holder h(discovered);
  char comment[comment_buffer_size];
  // Filled with a non-zero byte so that the zeros checked below can only come from
  // compose_comment.
  std::memset(comment, 'x', sizeof comment);
  compose_comment(&h.list, comment);
  // The tail of the buffer stays zero whatever was composed.
  for (size_t i = std::strlen(comment); i < sizeof comment; ++i) EXPECT_EQ(comment[i], 0) << i;
  return comment;
}

std::string text_of(size_t n, char c) { return std::string(n, c); }
std::string q(const std::string &s) { return "\"" + s + "\""; }

TEST(compose_comment, orders_by_count_newest_first_among_equals) {
  struct row {
    std::vector<entry_spec> discovered;
    std::string expected;
  } rows[] = {
      {{{"Loading", 1}}, "<\"Loading\">"},
      {{{"alpha", 1}, {"beta", 1}, {"gamma", 1}}, "<\"gamma\", \"beta\", \"alpha\">"},
      {{{"alpha", 3}, {"beta", 1}, {"gamma", 3}}, "<\"gamma\", \"alpha\", \"beta\">"},
      {{{"alpha", 1}, {"beta", 7}, {"gamma", 2}}, "<\"beta\", \"gamma\", \"alpha\">"},
  };
  for (const auto &r : rows) EXPECT_EQ(compose(r.discovered), r.expected);
  EXPECT_EQ(compose({{"Loading", 1}}).size(), 11u);
}

// Quotes and separators inside a text are not escaped, so the comment cannot be split back into
// its entries reliably.
TEST(compose_comment, texts_go_in_verbatim) {
  EXPECT_EQ(compose({{"say \"hi\", <x> 100%", 1}}), "<\"say \"hi\", <x> 100%\">");
}

TEST(compose_comment, eight_short_entries_all_fit) {
  std::vector<entry_spec> d;
  for (char c = 'a'; c < 'a' + 8; ++c) d.push_back({text_of(4, c), 1});
  std::string c = compose(d);
  // Eight quoted texts of 6, seven separators of 2 and the two brackets: 48 + 14 + 2 = 64.
  EXPECT_EQ(c.size(), 64u);
  EXPECT_EQ(c.substr(0, 9), "<\"hhhh\", ");
  EXPECT_EQ(c.substr(c.size() - 7), "\"aaaa\">");
}

// The limit is 63 characters with quotes included. 61 letters fit whole, 62 lose the closing
// quote, and 63 lose their last letter too; the brackets then make 65.
TEST(compose_comment, long_texts_lose_their_closing_quote_to_the_quoted_limit) {
  const std::string t61 = text_of(61, 'a'), t62 = text_of(62, 'b'), t63 = text_of(63, 'c');
  EXPECT_EQ(compose({{t61, 1}}), std::string("<") + q(t61) + ">");
  EXPECT_EQ(compose({{t62, 1}}), "<\"" + t62 + ">");
  EXPECT_EQ(compose({{t63, 1}}), "<\"" + t63.substr(0, 62) + ">");
  EXPECT_EQ(compose({{t62, 1}}).size(), 65u);
  EXPECT_EQ(compose({{t63, 1}}).size(), 65u);
  // The separator follows straight after the last character kept.
  EXPECT_EQ(compose({{"tail", 1}, {t62, 1}}), "<\"" + t62 + ", " + q("tail") + ">");
}

// The comment may reach 256 characters with its closing bracket. After head3's 196, a text of 58
// needs 60 more and the bracket, 257 in all, while one of 57 ends at exactly 256.
TEST(compose_comment, budget_edges) {
  const std::string a = text_of(62, 'a'), b = text_of(63, 'b'), c = text_of(62, 'c');
  const std::string head3 = "<\"" + c + ", \"" + b.substr(0, 62) + ", \"" + a + ", ";
  ASSERT_EQ(head3.size(), 196u);
  // Discovery order is reversed in the comment; counts put the three first.
  auto three_then = [&](std::vector<entry_spec> more) {
    // The extra entries are discovered first but have lower counts, so they sort behind the three;
    // the one with count 2 comes fourth and "tiny" fifth.
    std::vector<entry_spec> d = more;
    d.insert(d.end(), {{a, 9}, {b, 9}, {c, 9}});
    return d;
  };

  // A fourth of 58 fails the fit test: the separator stays, no fifth is tried.
  std::string fails = compose(three_then({{"tiny", 1}, {text_of(58, 'd'), 2}}));
  EXPECT_EQ(fails, head3 + ">");
  EXPECT_EQ(fails.size(), 197u);

  // A fourth of 57 fills the budget exactly; the fifth goes without a separator.
  const std::string d57 = text_of(57, 'd');
  std::string exact = compose(three_then({{"tiny", 1}, {d57, 2}}));
  EXPECT_EQ(exact, head3 + q(d57) + ">");
  EXPECT_EQ(exact.size(), 256u);

  // Four of 58 leave room 6: the fifth is cut without a fit test.
  std::vector<entry_spec> four;
  // Each takes 58 + 2 quotes + 2 for the separator, so with the opening bracket 249 are used and 6
  // remain before the closing one. "stop" in quotes is exactly 6; "configured" keeps its opening
  // quote and five letters.
  for (char ch = 'e'; ch < 'e' + 4; ++ch) four.push_back({text_of(58, ch), 5});
  auto with_fifth = [&](const std::string &fifth) {
    std::vector<entry_spec> d{{fifth, 1}};
    d.insert(d.end(), four.begin(), four.end());
    return compose(d);
  };
  std::string cut = with_fifth("configured");
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut.substr(cut.size() - 9), ", \"confi>");
  std::string whole = with_fifth("stop");
  EXPECT_EQ(whole.size(), 256u);
  EXPECT_EQ(whole.substr(whole.size() - 9), ", \"stop\">");

  // A 59 and three 58 leave room 5.
  std::vector<entry_spec> d{{"configured", 1}, {text_of(58, 'x'), 5}, {text_of(58, 'y'), 5},
                            {text_of(58, 'z'), 5}, {text_of(59, 'w'), 6}};
  std::string five = compose(d);
  EXPECT_EQ(five.size(), 256u);
  EXPECT_EQ(five.substr(five.size() - 8), ", \"conf>");
}

// Sorting must mend both next and prev as well as head and tail. Reading the list from each end
// shows a link left over from discovery order.
TEST(compose_comment, relinks_the_list_in_sorted_order_both_ways) {
  list_holder h({{"one1", 1}, {"two2", 3}, {"three", 2}});
  char comment[comment_buffer_size];
  compose_comment(&h.list, comment);
  std::vector<std::string> forward, backward;
  for (string_node *p = h.list.head; p; p = p->next) forward.push_back(p->entry.text);
  for (string_node *p = h.list.tail; p; p = p->prev) backward.push_back(p->entry.text);
  EXPECT_EQ(forward, (std::vector<std::string>{"two2", "three", "one1"}));
  EXPECT_EQ(backward, (std::vector<std::string>{"one1", "three", "two2"}));
}

}  // namespace
