/* 32-bit code and its data: strings a position-independent build reaches
   from the GOT's address, a byte table read through a register plus its
   address, a table of shorts and an array of pointers that are no text, and
   a string's address stored in a global. Built as a PE32 at an image base
   whose addresses read as letters, and as an i386 shared library and PIE.
   The line before each function says the comment the plug-in must write for
   it ("none": no comment), as in strings_sample.c. */
#define NOINLINE __attribute__((noinline, noipa))

static const char *volatile sink;
const char *global;

/* expect: none */
NOINLINE void use(const char *s) { sink = s; }

/* expect: <"Through the GOT or not"> */
NOINLINE void one_string(void) { use("Through the GOT or not"); }

/* expect: <"second of two strings", "first of two strings"> */
NOINLINE void two_strings(void) {
  use("first of two strings");
  use("second of two strings");
}

static const char letters[] = "Flags read a byte at a time";

/* A byte read refers to the table, which is data, not a string. */
/* expect: none */
NOINLINE int byte_at(int i) { return letters[i] == 'F'; }

/* Read as UTF-16, every value is a printable character. */
static const short codes[] = {0x1234, 0x2345, 0x3456, 0x4567, 0};

/* expect: none */
NOINLINE int code_at(int i) { return codes[i]; }

/* The strings sit 256-aligned at offsets that are letters, so each
   pointer's four bytes are printable where the image base is too. */
static const struct {
  char pad[0x41];
  char north[15], south[16], east[16], west[16];
} __attribute__((aligned(256))) places = {"", "north", "south", "east", "west"};
static const char *const place_names[] = {places.north, places.south, places.east, places.west, 0};

/* expect: none */
NOINLINE const char *name_at(int i) { return place_names[i]; }

/* expect: <"kept in a global"> */
NOINLINE void store_in_global(void) { global = "kept in a global"; }

/* expect: none */
int main(int argc, char **argv) {
  (void)argv;
  one_string();
  two_strings();
  store_in_global();
  use(name_at(argc));
  return byte_at(argc) + code_at(argc);
}
