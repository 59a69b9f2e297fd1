#include "engine/compose.h"

#include <string.h>

namespace {

enum {
  small_room = 6,
  quoted_limit = 63,
};

// Stable insertion sort over the nodes themselves; entries are never copied.
void sort_by_count(entry_list *list) {
  if (list->size < 2) return;
  string_node *nodes[max_entries];
  int n = 0;
  for (string_node *p = list->head; p && n < max_entries; p = p->next) nodes[n++] = p;
  for (int i = 1; i < n; ++i) {
    string_node *key = nodes[i];
    int j = i - 1;
    while (j >= 0 && nodes[j]->entry.count < key->entry.count) {
      nodes[j + 1] = nodes[j];
      --j;
    }
    nodes[j + 1] = key;
  }
  for (int i = 0; i < n; ++i) {
    nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
    nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
  }
  list->head = nodes[0];
  list->tail = nodes[n - 1];
}

int room_left(size_t length) {
  return length >= comment_budget ? 0 : comment_budget - static_cast<int>(length);
}

}  // namespace

void compose_comment(entry_list *list, char *comment) {
  sort_by_count(list);
  memset(comment, 0, comment_buffer_size);
  comment[0] = '<';
  size_t length = 1;
  for (string_node *p = list->head; p; p = p->next) {
    const char *text = p->entry.text;
    const size_t text_length = strlen(text);
    int room = room_left(length);
    // With little room left the entry goes in cut, without asking whether it fits.
    if (room > small_room && room < static_cast<int>(text_length) + 2) break;

    // The text in quotes, cut at the quoted limit on purpose: a long text
    // loses its closing quote.
    size_t take = text_length + 2;
    if (take > quoted_limit) take = quoted_limit;
    if (take > static_cast<size_t>(room)) take = static_cast<size_t>(room);
    if (take > 0) {
      comment[length] = '"';
      const size_t text_taken = take - 1 < text_length ? take - 1 : text_length;
      memcpy(comment + length + 1, text, text_taken);
      if (take == text_length + 2) comment[length + take - 1] = '"';
    }
    length += take;

    if (!p->next) break;
    if (room_left(length) <= small_room) break;
    memcpy(comment + length, ", ", 2);
    length += 2;
  }
  comment[length] = '>';
}
