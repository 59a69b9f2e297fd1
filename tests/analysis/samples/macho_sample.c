/* A freestanding Mach-O program: its own entry point, one import. */
int puts(const char *text);

int helper(int x) {
  puts("helper: called with a number");
  return x * 3;
}

int start(void) {
  puts("start: the program begins");
  return helper(2);
}

/* A CFString constant, as CFSTR makes it without the framework's headers. */
const void *greeting(void) { return __builtin___CFStringMakeConstantString("greeting: a constant string"); }
