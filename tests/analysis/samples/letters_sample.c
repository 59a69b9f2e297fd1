/* Text whose words read as addresses of its own image: built at an image
   base whose addresses read as letters ("Sure" is 0x65727553, inside an
   image at 0x65720000), and at the usual base with an image over 1.2 MiB,
   where upper-case UTF-16 text (L"PR" is 0x00520050) lands inside it. Built
   with and without relocations. The line before each function says the
   comment the plug-in must write for it, as in strings_sample.c. */
#define NOINLINE __attribute__((noinline, noipa))

static const void *volatile sink;
/* What makes the image large. */
char room[3 << 20];

/* expect: none */
NOINLINE void use(const void *s) { sink = s; }

static const char sure_text[] __attribute__((aligned(16))) = "Sure care";
static const char lore_text[] __attribute__((aligned(16))) = "Lore: core, more, here";

/* expect: <"Sure care"> */
NOINLINE void sure(void) { use(sure_text); }

/* expect: <"Lore: core, more, here"> */
NOINLINE void lore(void) { use(lore_text); }

/* expect: <"Already locked"> */
NOINLINE void locked(void) { use("Already locked"); }

/* expect: <"PROMPT"> */
NOINLINE void prompt(void) { use(u"PROMPT"); }

/* expect: <"COPYCMD"> */
NOINLINE void copycmd(void) { use(u"COPYCMD"); }

/* expect: <"DIRCMD"> */
NOINLINE void dircmd(void) { use(u"DIRCMD"); }

/* expect: <"ENABLEDELAYEDEXPANSION"> */
NOINLINE void delayed(void) { use(u"ENABLEDELAYEDEXPANSION"); }

/* A table of the functions' addresses, which is no text. */
static void (*const volatile handlers[])(void) = {sure, lore, locked, prompt, copycmd, dircmd, delayed};

/* expect: none */
NOINLINE void call_all(void) {
  for (unsigned i = 0; i < sizeof handlers / sizeof handlers[0]; ++i) handlers[i]();
  room[sizeof room - 1] = 1;
}

int main(void) {
  call_all();
  return 0;
}
