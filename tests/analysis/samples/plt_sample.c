// Calls into the C library through the procedure linkage table: each import
// called here has a stub of its own, named for it; so has the function an
// IFUNC resolver picks, named for the resolver's address.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static int compare(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

static int twice(int n) { return 2 * n; }
static int (*pick_twice(void))(int) { return twice; }
int doubled(int n) __attribute__((ifunc("pick_twice")));

int main(int argc, char **argv) {
  const char *home = getenv("HOME");
  printf("home is %s\n", home ? home : "unknown");
  qsort(argv, (size_t)argc, sizeof *argv, compare);
  puts(argv[0]);
  return (int)strlen(argv[0]) & doubled(argc);
}
