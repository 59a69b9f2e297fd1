/* Control flow a function's size does not say: a switch through a jump
   table, a cold part that jumps back, a call that never returns, a
   hot-patchable function (its unwind entry starts after the prologue), and
   functions reached only through data. Built without symbols or unwind
   tables too; the tests check each function by the strings its source
   gives it. */
#include <stdlib.h>

#define NOINLINE __attribute__((noinline, noipa))

static const char *volatile sink;
NOINLINE void use(const char *s) { sink = s; }

NOINLINE void dispatch(int k) {
  switch (k) {
    case 0: use("case zero text"); break;
    case 1: use("case one text"); break;
    case 2: use("case two text"); break;
    case 3: use("case three text"); break;
    case 4: use("case four text"); break;
    case 5: use("case five text"); break;
    case 6: use("case six text"); break;
    case 7: use("case seven text"); break;
    case 8: use("case eight text"); break;
    case 9: use("case nine text"); break;
  }
  use("after the switch");
}

__attribute__((cold, noinline)) void rare(void) { use("rare event text"); }

NOINLINE void with_cold(int x) {
  if (x == 12345) {
    rare();
    use("cold branch text");
  }
  use("joined again text");
}

NOINLINE void quits(int code) {
  use("quitting now text");
  exit(code);
}

#if defined(_WIN32) && defined(__i386__)
#define HOOKABLE __attribute__((ms_hook_prologue))
#else
#define HOOKABLE
#endif
HOOKABLE NOINLINE void patchable(void) { use("patchable text"); }

/* Reached only through the tables below. */
NOINLINE void by_pointer_one(void) { use("pointer one text"); }
NOINLINE void by_pointer_two(void) { use("pointer two text"); }

struct shape;
struct shape_ops {
  void (*draw)(struct shape *);
  void (*scale)(struct shape *, int);
};
struct shape {
  const struct shape_ops *ops;
};
NOINLINE void square_draw(struct shape *s) { (void)s; use("square draw text"); }
NOINLINE void square_scale(struct shape *s, int by) { (void)s; if (by) use("square scale text"); }
static const struct shape_ops square_ops = {square_draw, square_scale};

void (*const pointer_table[])(void) = {by_pointer_one, by_pointer_two};
static volatile int chosen;

int main(int argc, char **argv) {
  (void)argv;
  dispatch(argc);
  with_cold(argc);
  patchable();
  pointer_table[chosen & 1]();
  struct shape s = {&square_ops};
  struct shape *volatile sp = &s;
  sp->ops->draw(sp);
  sp->ops->scale(sp, argc);
  if (argc > 5) quits(argc);
  return 0;
}
