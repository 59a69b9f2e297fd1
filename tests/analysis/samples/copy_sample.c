// Strings copied onto the stack by two overlapping wide loads (clang -O2):
// the second load reads inside the first string.
#include <stdio.h>
#include <string.h>

__attribute__((noinline)) void use(const char *s) { puts(s); }

__attribute__((noinline)) void sing(void) {
  char buf[64];
  memcpy(buf, "tweet, sang the little bird", 28);
  use(buf);
}

__attribute__((noinline)) void bird(void) { use("the little bird"); }

int main(void) {
  sing();
  bird();
  return 0;
}
