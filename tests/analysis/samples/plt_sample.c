// Calls into the C library through the procedure linkage table: each import
// called here has a stub of its own, named for it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static int compare(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

int main(int argc, char **argv) {
  const char *home = getenv("HOME");
  printf("home is %s\n", home ? home : "unknown");
  qsort(argv, (size_t)argc, sizeof *argv, compare);
  puts(argv[0]);
  return (int)strlen(argv[0]) & 1;
}
