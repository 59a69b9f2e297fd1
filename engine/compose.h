// Turns a function's collected strings into its one-line comment.
#pragma once

#include "engine/string_entry.h"

enum {
  comment_buffer_size = 320,
  comment_budget = 255,  // characters before the closing '>'
};

// Orders the list by descending count (stable, so among equals the newer
// first) and writes "<\"a\", \"b\">" into comment, a buffer of
// comment_buffer_size bytes. The list must hold at least one entry.
void compose_comment(entry_list *list, char *comment);
