/* Functions that each reference known strings. The line before each
   function says the comment the plug-in must write for it ("none": no
   comment); the analysis tests read these lines. Every string is passed to
   use(), which the compiler may neither inline nor see through, so each
   reference stays an instruction of the function that names it. */
#define NOINLINE __attribute__((noinline, noipa))

static const char *volatile sink;

/* expect: none */
NOINLINE void use(const char *s) { sink = s; }

/* expect: <"Alpha: opening the archive"> */
NOINLINE void one_string(void) { use("Alpha: opening the archive"); }

/* expect: <"second of two strings", "first of two strings"> */
NOINLINE void two_strings(void) {
  use("first of two strings");
  use("second of two strings");
}

/* A string that starts with one seen before counts for it: three
   distinct strings, so the compiler cannot reuse one address. */
/* expect: <"repeat me", "once only here"> */
NOINLINE void repeated(void) {
  use("repeat me");
  use("once only here");
  use("repeat me, and again");
}

/* expect: <"long enough text"> */
NOINLINE void short_ignored(void) {
  use("abc");
  use("long enough text");
}

/* expect: <"Tab here newline"> */
NOINLINE void control_characters(void) { use("Tab\there\nnewline\r"); }

/* The linker may keep "tail world" as the tail of the other string. */
/* expect: <"Hello, shared tail world"> */
NOINLINE void shared_head(void) { use("Hello, shared tail world"); }

/* expect: <"tail world"> */
NOINLINE void shared_tail(void) { use("tail world"); }

/* expect: <"string number 8", "string number 7", "string number 6", "string number 5", "string number 4", "string number 3", "string number 2", "string number 1"> */
NOINLINE void many_strings(void) {
  use("string number 1");
  use("string number 2");
  use("string number 3");
  use("string number 4");
  use("string number 5");
  use("string number 6");
  use("string number 7");
  use("string number 8");
  use("string number 9");
}

/* Longer than the plug-in's 63-byte buffer: the comment shows it cut. */
/* expect: <"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ> */
NOINLINE void long_string(void) {
  use("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ and then some more text");
}

/* expect: none */
NOINLINE int no_strings(int a, int b) {
  int r = 0;
  for (int i = 0; i < a; ++i) r += i * b + (r >> 3);
  return r;
}

/* A local function: a stripped build finds it only by the call to it. */
/* expect: <"from a static helper"> */
NOINLINE static void static_helper(void) { use("from a static helper"); }

/* expect: none */
int main(int argc, char **argv) {
  (void)argv;
  one_string();
  two_strings();
  repeated();
  short_ignored();
  control_characters();
  shared_head();
  shared_tail();
  many_strings();
  long_string();
  static_helper();
  return no_strings(argc, 3) & 1;
}
