/* For a freestanding ARM64 PE: functions nothing calls and nothing points
   at, which only their .pdata records show, one with packed unwind data
   and one too long for it (an .xdata record). They call, so that they have
   a frame and a record. */
const char *volatile sink;

__attribute__((noinline)) void use(const char *s) { sink = s; }

__attribute__((used, noinline)) void orphan(int n) {
  if (n > 2) use("orphan text");
}

__attribute__((used, noinline)) void orphan_long(int n) {
  if (n > 3) use("long orphan text");
  __asm__ volatile(".rept 2100\n nop\n .endr");
  use(0);
}

int main(void) {
  use("main text");
  return 0;
}
