/* Switches whose cases only their jump table reaches, once the binary is
   built without symbols or unwind tables: each function must hold exactly
   the strings of its cases. The cases call different functions so that the
   compiler keeps a jump table rather than a table of the strings; the nops
   put far_cases' cases too far apart for a table of bytes. */
#define NOINLINE __attribute__((noinline))

const char *volatile sink;
NOINLINE void use(const char *s) { sink = s; }
NOINLINE void use_at(const char *s, int k) { sink = s + k; }

NOINLINE void near_cases(int k) {
  switch (k) {
    case 0: use("near zero text"); break;
    case 1: use_at("near one text", 1); break;
    case 2: use("near two text"); use("near two again"); break;
    case 3: use_at("near three text", 3); break;
    case 4: use("near four text"); sink = 0; break;
    case 5: use_at("near five text", k); break;
    case 6: use("near six text"); break;
  }
  use("after the near switch");
}

#ifdef FAR_CALLS
/* Far apart in calls, whose size the compiler knows: a table of halfwords. */
#define FAR4(x) x; x; x; x
#define TEXT(n) #n
#define LINE_TEXT(n) TEXT(n)
#define FAR FAR4(FAR4(FAR4(use_at("filler of line " LINE_TEXT(__LINE__), k))))
#else
#ifndef FAR_NOPS
#define FAR_NOPS "300"
#endif
#define FAR __asm__ volatile(".rept " FAR_NOPS "\n nop\n .endr")
#endif

NOINLINE void far_cases(int k) {
  switch (k) {
    case 0: use("far zero text"); FAR; break;
    case 1: use_at("far one text", 1); FAR; break;
    case 2: use("far two text"); FAR; break;
    case 3: use_at("far three text", 3); FAR; break;
    case 4: use("far four text"); FAR; break;
  }
  use("after the far switch");
}

int main(int argc, char **argv) {
  (void)argv;
  near_cases(argc);
  far_cases(argc);
  return 0;
}
