// A function whose unlikely path gcc moves into a part of its own,
// parse_mark.cold, far from the rest of it.
#include <stdexcept>
#include <string>

__attribute__((noinline)) int parse_mark(int n, const char *name) {
  int total = 0;
  for (int i = 0; i < n; ++i) {
    if (__builtin_expect(name[i] == '!', 0)) throw std::runtime_error(std::string("bad mark in the name ") + name);
    total += name[i] * i;
  }
  return total;
}

int main(int argc, char **argv) { return parse_mark(argc * 3, argv[0]); }
