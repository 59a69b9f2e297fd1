// One collected string and the list that holds a function's strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct string_entry {
  char text[64];  // 4 to 63 characters, 0x20..0x7E, no blank at either end; text[63] is zero
  int32_t count;  // references matched to it; 1 when made
};

struct string_node {
  string_node *prev;
  string_node *next;
  string_entry entry;
};

// Doubly linked, newest first; never more than max_entries.
struct entry_list {
  string_node *head;
  string_node *tail;
  int size;
};

enum { max_entries = 8 };
