/* Static functions reached only through a table of pointers: once the
   local symbols are discarded, the relocations of the table (and, where
   the compiler left them, the unwind entries) are all that says where each
   one starts. */
int printf(const char *format, ...);
int puts(const char *text);

struct ops {
  int (*open)(int);
  int (*close)(int);
  int (*flush)(int);
};

static int sample_open(int fd) {
  printf("ops: opening descriptor %d\n", fd);
  return fd + 1;
}

/* A slot no caller should reach: one trap, as a pure virtual method is. */
static int sample_flush(int fd) {
  (void)fd;
  __builtin_trap();
}

static int sample_close(int fd) {
  printf("ops: closing descriptor %d\n", fd);
  return fd - 1;
}

const struct ops sample_ops = {sample_open, sample_close, sample_flush};

int sample_version(void) {
  puts("ops sample, version one");
  return 1;
}

/* Called by nothing at all: only its unwind entry says it is there. */
__attribute__((used)) static int sample_orphan(int fd) {
  printf("ops: nobody calls this %d\n", fd);
  return fd;
}
