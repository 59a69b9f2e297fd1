/* The analysis seeds: a few functions that reference strings. */
#include <stdio.h>
#include <string.h>

/* A small program whose strings are reached both directly and through a pointer table, from
   functions that noinline keeps separate in the binary. */
static const char *names[] = {"alpha", "beta", "gamma"};

__attribute__((noinline)) static int greet(const char *who) {
  return printf("hello, %s\n", who);
}

__attribute__((noinline)) static size_t measure(int i) {
  return strlen(names[i % 3]) + strlen("constant text");
}

int main(int argc, char **argv) {
  (void)argv;
  greet("world");
  if (argc > 2) puts("many arguments");
  return (int)measure(argc);
}
