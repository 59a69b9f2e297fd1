/* Built with -c only: every string and call below reaches its target
   through a relocation. Declared here, not included: the Windows targets
   have no C library's headers on this system. */
int printf(const char *format, ...);
int puts(const char *text);

extern int counter;

int read_config(const char *path) {
  printf("config: reading %s\n", path);
  return counter;
}

int pick_name(int i) {
  puts("picking a name now");
  return i + counter;
}
