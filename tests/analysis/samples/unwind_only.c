/* A function nothing calls and nothing points at: only its unwind entry
   (mingw's .eh_frame) says it is there. */
#include <stdio.h>

__attribute__((used, noinline)) void orphan(int n) {
  if (n > 2) puts("orphan text");
}

int main(void) {
  puts("main text");
  return 0;
}
