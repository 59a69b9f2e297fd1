/* Built -fPIC into a program at a fixed address (and the linker told not to
   relax GOT loads): code reaches the exported string through its GOT slot,
   which holds the string's address. */
const char greeting[] = "Hello through the GOT";
const char *volatile sink;

__attribute__((noinline)) void use(const char *s) { sink = s; }

/* expect: <"Hello through the GOT"> */
__attribute__((noinline)) void greet(void) { use(greeting); }

int main(void) {
  greet();
  return 0;
}
