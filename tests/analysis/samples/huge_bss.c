/* A program with a gigabyte of zero-initialised storage: valid, and no
 * reason to refuse the file or to hold a gigabyte in memory. */
#include <stdio.h>

static char buffer[1u << 30];

int main(int argc, char **argv) {
  (void)argv;
  buffer[argc] = 1;
  puts("huge buffer program");
  return buffer[3];
}
