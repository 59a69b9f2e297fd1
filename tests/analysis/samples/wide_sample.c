/* Windows text as its programs hold it: UTF-16 strings, passed to the
   system or to use_w(), UTF-8 in 8-bit strings, and a string's address
   stored in a global. The line before each function says the comment the
   plug-in must write for it ("none": no comment), as in strings_sample.c. */
#include <windows.h>

#define NOINLINE __attribute__((noinline, noipa))

static const void *volatile sink;
const wchar_t *wide_global;

/* expect: none */
NOINLINE void use(const char *s) { sink = s; }

/* expect: none */
NOINLINE void use_w(const wchar_t *s) { sink = s; }

/* expect: <"The document could not be saved"> */
NOINLINE void message_box(void) { MessageBoxW(NULL, L"The document could not be saved", NULL, MB_OK); }

/* expect: <"second wide string", "first wide string"> */
NOINLINE void two_wide(void) {
  use_w(L"first wide string");
  use_w(L"second wide string");
}

/* One array, so the tail is shared whatever the linker does. */
static const wchar_t shared[] = L"Hello, shared wide tail";

/* expect: <"Hello, shared wide tail"> */
NOINLINE void wide_head(void) { use_w(shared); }

/* expect: <"wide tail"> */
NOINLINE void wide_tail(void) { use_w(shared + 14); }

/* Longer than the plug-in's 63-byte read: the comment shows it cut. */
/* expect: <"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ> */
NOINLINE void long_wide(void) {
  use_w(L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ and then some more text");
}

/* Every byte of a character beyond ASCII reads as a blank. */
/* expect: <"Fichier enregistr      l   instant"> */
NOINLINE void latin_wide(void) { use_w(L"Fichier enregistr\u00e9 \u00e0 l\u2019instant"); }

/* expect: <"No bookmark found for URI    %s"> */
NOINLINE void utf8_message(void) { use("No bookmark found for URI \u201c%s\u201d"); }

/* Malformed UTF-8 is no text. */
/* expect: none */
NOINLINE void malformed_utf8(void) { use("Broken \xc3\x28 sequence here"); }

static const wchar_t pattern[] = L"*.md";

/* Compared a code unit at a time: in 32-bit code a 16-bit read through a
   register plus the string's address. */
/* expect: <"*.md"> */
NOINLINE int matches_pattern(const wchar_t *s, int from) {
  for (int i = from; pattern[i]; ++i)
    if (s[i] != pattern[i]) return 0;
  return 1;
}

/* expect: <"kept in a wide global"> */
NOINLINE void store_in_global(void) { wide_global = L"kept in a wide global"; }

/* Far enough into the image that the import tables' offsets, read as
   UTF-16, are printable code units. */
char far_bss[0xA0000];

/* The import's address loaded once and called through a register. */
/* expect: none */
NOINLINE void nap(int n) {
  for (int i = 0; i < n; ++i) Sleep(0);
}

/* expect: none */
int main(void) {
  message_box();
  two_wide();
  wide_head();
  wide_tail();
  long_wide();
  latin_wide();
  utf8_message();
  malformed_utf8();
  store_in_global();
  nap(far_bss[1] + 2);
  return matches_pattern(wide_global, 1);
}
