/* ARM and Thumb functions in one program, calling each other (bl, blx):
   each must be decoded in its own mode, with or without symbols. The line
   before each function says the comment the plug-in must write for it. */
#define NOINLINE __attribute__((noinline, noipa))
#define ARM __attribute__((target("arm")))
#define THUMB __attribute__((target("thumb")))

static const char *volatile sink;

/* expect: none */
NOINLINE void use(const char *s) { sink = s; }

/* expect: <"from ARM code"> */
NOINLINE ARM void in_arm(void) { use("from ARM code"); }

/* expect: <"from Thumb code"> */
NOINLINE THUMB void in_thumb(void) { use("from Thumb code"); }

/* expect: <"Thumb calls ARM"> */
NOINLINE THUMB void thumb_calls_arm(void) {
  use("Thumb calls ARM");
  in_arm();
}

/* expect: <"ARM calls Thumb"> */
NOINLINE ARM void arm_calls_thumb(void) {
  use("ARM calls Thumb");
  in_thumb();
}

/* expect: <"second ARM string", "ARM again"> */
NOINLINE ARM void arm_two(int k) {
  use("ARM again");
  if (k) use("second ARM string");
}

/* expect: <"second Thumb string", "Thumb again"> */
NOINLINE THUMB void thumb_two(int k) {
  use("Thumb again");
  if (k > 1) use("second Thumb string");
}

/* expect: <"reached through the table, ARM"> */
NOINLINE static ARM void table_arm(void) { use("reached through the table, ARM"); }

/* expect: <"reached through the table, Thumb"> */
NOINLINE static THUMB void table_thumb(void) { use("reached through the table, Thumb"); }

/* Function pointers, a Thumb one with its bit 0 set. */
void (*const table[])(void) = {table_arm, table_thumb};

int main(int argc, char **argv) {
  (void)argv;
  table[argc & 1]();
  thumb_calls_arm();
  arm_calls_thumb();
  arm_two(argc);
  thumb_two(argc);
  return 0;
}
