/* 32-bit code and its data: strings a position-independent build reaches
   from the GOT's address, a byte table read through a register plus its
   address, a table of shorts and an array of pointers that are no text, and
   a string's address stored in a global. Built as a PE32 at an image base
   whose addresses read as letters, and as an i386 shared library, PIE and
   position-independent program at a fixed address.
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

static const char banner[] = "Read whole and a byte at a time";

/* expect: <"Read whole and a byte at a time"> */
NOINLINE void banner_whole(void) { use(banner); }

/* The byte read refers to what another function shows to be text. */
/* expect: <"Read whole and a byte at a time"> */
NOINLINE int banner_byte(int i) { return banner[i] == 'R'; }

/* Stored to as a number and read a byte at a time, though its first
   bytes are letters: no text. */
static unsigned char state[8] = "ABCDEFG";

/* expect: none */
NOINLINE void reset_state(void) {
  const unsigned all_set = 0xFFFFFFFFu;
  __builtin_memcpy(state, &all_set, sizeof all_set);
}

/* expect: none */
NOINLINE int state_first(void) { return state[0]; }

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

/* Each code's bytes are printable, and so are the pointers' where the
   image base is: half of the words are addresses, so this is no text. */
static const struct {
  const char *name;
  unsigned code;
} coded[] = {{places.north, 0x21212121}, {places.south, 0x22222222}, {places.east, 0x23232323},
             {places.west, 0x24242424}, {0, 0}};

/* expect: none */
NOINLINE const char *coded_name(int i) { return coded[i].name; }

/* Read as UTF-16, 0.1 and 0.2 are eight printable code units. */
static const double weights[] = {0.1, 0.2, 0.0};

/* expect: none */
NOINLINE double weight(int i) { return weights[i]; }

/* expect: <"kept in a global"> */
NOINLINE void store_in_global(void) { global = "kept in a global"; }

/* expect: none */
int main(int argc, char **argv) {
  (void)argv;
  one_string();
  two_strings();
  store_in_global();
  banner_whole();
  reset_state();
  use(name_at(argc));
  return byte_at(argc) + banner_byte(argc) + state_first() + code_at(argc) + (coded_name(argc) != 0) + (int)weight(argc);
}
