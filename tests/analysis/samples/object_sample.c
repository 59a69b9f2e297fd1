/* Built with -c only: every string and call below reaches its target
   through a relocation. */
#include <stdio.h>

extern int counter;

int read_config(const char *path) {
  printf("config: reading %s\n", path);
  return counter;
}

int pick_name(int i) {
  puts("picking a name now");
  return i + counter;
}
