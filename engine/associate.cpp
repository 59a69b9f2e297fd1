/*
 * Walks a function's heads, cleans the strings they refer to, merges them into a short list and
 * stores the text composed from that list as the function's repeatable comment.
 * associate_function_strings drives this: may_comment decides first whether the function may be
 * touched, then clean_string and merge_string handle one string at a time. The list lives for one
 * call, and its nodes are released whether or not memory runs out.
 */
#include "engine/associate.h"

#include <stdlib.h>
#include <string.h>

#include "engine/compose.h"

int32_t comments_generated;
// release hands the nodes to free(), so a replacement must return memory that free() accepts, or
// null to report failure.
void *(*string_node_allocator)(size_t size) = malloc;

namespace {

const char vc_prefix[] = "Microsoft VisualC ";
const size_t vc_prefix_length = sizeof vc_prefix - 1;  // 18, the blank included
const size_t min_string_length = 4;

enum merge_result { merged_counted, merged_added, merge_no_memory };

// A generated comment, or one the compiler's runtime left, may be replaced;
// anything else was written by a person.
bool may_comment(func_t *pfn) {
  char *cmt = areacb_t_get_area_cmt(&funcs, pfn, 1);
  if (!cmt) cmt = areacb_t_get_area_cmt(&funcs, pfn, 0);
  if (!cmt) return true;
  bool ours = strncmp(cmt, vc_prefix, vc_prefix_length) == 0;
  qfree(cmt);
  return ours;
}

// Whether s begins with the whole of text; one pass, as most texts differ
// from s at their first character.
bool begins_with(const char *s, const char *text) {
  while (*text && *s == *text) ++s, ++text;
  return *text == '\0';
}

merge_result merge_string(entry_list *list, const char *s) {
  for (string_node *p = list->head; p; p = p->next) {
    // A stored "Error" also counts "Error: disk", but a stored "Error: disk" does not match
    // "Error", which gets its own node. The order of the references therefore shapes the list.
    if (begins_with(s, p->entry.text)) {
      ++p->entry.count;
      return merged_counted;
    }
  }
  string_node *node = static_cast<string_node *>(string_node_allocator(sizeof(string_node)));
  if (!node) return merge_no_memory;
  qstrncpy(node->entry.text, s, string_read_length);
  node->entry.text[string_read_length] = '\0';
  node->entry.count = 1;
  node->prev = nullptr;
  node->next = list->head;
  if (list->head)
    list->head->prev = node;
  else
    list->tail = node;
  list->head = node;
  ++list->size;
  return merged_added;
}

void release(entry_list *list) {
  string_node *p = list->head;
  while (p) {
    string_node *next = p->next;
    free(p);
    p = next;
  }
  list->head = list->tail = nullptr;
  list->size = 0;
}

void report_no_memory(ea_t start) {
  static const char text[] = "\n*** Not enough memory for function at 0x%X, left unchanged ***\n";
  host_msg(text, start);
}

}  // namespace

size_t clean_string(char *s) {
  const size_t n = strlen(s);
  // Sixteen characters at a time, without a branch on any: text and blanks
  // mix unpredictably.
  typedef unsigned char chunk __attribute__((vector_size(16)));
  const chunk blank = chunk{} + ' ';
  auto clean_chunk = [&](size_t at) {
    chunk c;
    memcpy(&c, s + at, sizeof c);
    // One unsigned comparison checks both ends of 0x20..0x7E: 0x1F wraps to 0xFF and fails, 0x7E
    // gives 0x5E and passes, 0x7F gives 0x5F and fails. Bytes that pass become all ones in the
    // mask.
    const chunk printable = reinterpret_cast<chunk>(c - 0x20 < 0x5F);
    c = (c & printable) | (blank & ~printable);
    memcpy(s + at, &c, sizeof c);
  };
  size_t i = 0;
  for (; i + sizeof(chunk) <= n; i += sizeof(chunk)) clean_chunk(i);
  // The rest as the chunk that ends the string, over characters already
  // cleaned (cleaning leaves those as they are).
  if (i < n && n >= sizeof(chunk)) {
    // With n = 20 the loop cleaned 0..15 and this covers 4..19.
    clean_chunk(n - sizeof(chunk));
    i = n;
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<unsigned char>(c - 0x20) < 0x5F ? static_cast<char>(c) : ' ';
  }
  size_t end = n;
  while (end > 0 && s[end - 1] == ' ') --end;
  // The end was trimmed first, so an all-blank string has end 0 here and comes out with length 0.
  size_t first = 0;
  while (first < end && s[first] == ' ') ++first;
  const size_t length = end - first;
  if (first) memmove(s, s + first, length);
  s[length] = '\0';
  return length;
}

void associate_function_strings(func_t *pfn) {
  const ea_t start = pfn->start_ea;
  const ea_t end = pfn->end_ea;
  if (static_cast<ea_t>(end - start) < 8) return;
  if (!may_comment(pfn)) return;

  entry_list list = {nullptr, nullptr, 0};
  bool view_moved = false;
  bool out_of_memory = false;
  char buf[string_read_length + 1];

  if (start != BADADDR) {
    ea_t head = start;
    while (head < end) {
      xrefblk_t xb;
      // Only the first data reference of a head is followed.
      if (xrefblk_t_first_from(&xb, head, XREF_DATA)) {
        ea_t target = xb.to;
        if (is_string_item(get_flags_ex(target, 1))) {
          if (!view_moved) {
            view_moved = true;
            callui(ui_jumpto, start, 0);
          }
          // A read that yields nothing must not leave an earlier string behind.
          buf[0] = '\0';
          buf[string_read_length] = '\0';
          get_ascii_contents(target, get_item_end(target) - target, 0, buf, string_read_length);
          if (buf[0]) {
            // Measured after cleaning: "  ab " has 2 characters left and is dropped.
            if (clean_string(buf) >= min_string_length) {
              merge_result r = merge_string(&list, buf);
              if (r == merge_no_memory) {
                out_of_memory = true;
                break;
              }
              // Only a new node can fill the list. The walk stops at the eighth text, so later
              // references are not counted, even to texts already held.
              if (r == merged_added && list.size == max_entries) break;
            }
          }
        }
      }
      head = next_head(head, end);
      if (head == BADADDR) break;
    }
  }

  if (out_of_memory) {
    release(&list);
    report_no_memory(start);
    return;
  }
  if (list.size > 0) {
    char comment[comment_buffer_size];
    compose_comment(&list, comment);
    // Both kinds are emptied first, so a replaced comment of either kind does not stay beside the
    // new one.
    areacb_t_set_area_cmt(&funcs, pfn, "", 1);
    areacb_t_set_area_cmt(&funcs, pfn, "", 0);
    areacb_t_set_area_cmt(&funcs, pfn, comment, 1);
    ++comments_generated;
  }
  release(&list);
}
