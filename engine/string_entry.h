// One collected string and the list that holds a function's strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Characters read of a referenced string; every buffer for one holds a zero more.
enum { string_read_length = 63 };

struct string_entry {
  // 4 to 63 characters, 0x20..0x7E, no blank at either end; the last byte is zero
  char text[string_read_length + 1];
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
