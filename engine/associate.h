// One function at a time: collect the strings its heads reference and store
// them as its repeatable comment.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/string_entry.h"
#include "plugin/host.h"

// Comments written in this run; zero from the freshly loaded image.
extern int32_t comments_generated;

// Where list nodes come from; malloc unless a test wants it to fail.
extern void *(*string_node_allocator)(size_t size);

void associate_function_strings(func_t *pfn);

// Non-printable bytes become blanks, then blanks at both ends go; returns
// the length left.
size_t clean_string(char *s);
