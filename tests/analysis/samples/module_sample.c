/* A kernel module's shape without the kernel's headers: printk formats
   that begin with a log level, a .modinfo, code the kernel's way
   (-mcmodel=kernel, no PIC). */
extern int _printk(const char *format, ...);

static int greetings = 3;

int module_start(void) {
  _printk("\0016sample: greeting %d times\n", greetings);
  return 0;
}

void module_stop(void) { _printk("\0014sample: leaving now\n"); }

__attribute__((section(".modinfo"), used)) static const char license[] = "license=GPL";
__attribute__((section(".modinfo"), used)) static const char description[] = "description=A greeting sample";
__attribute__((section(".modinfo"), used)) static const char parm[] = "parm=greetings:how many greetings";
