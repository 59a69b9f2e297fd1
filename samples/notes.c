/* A small command-line note keeper: the real binary the README's first
 * command analyses. Each function uses strings of its own, so the listing
 * shows what each one is about. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Without this the compiler could merge the small static functions into main, and their strings
   would then be referenced from there. */
#define NOINLINE __attribute__((noinline))

static const char *store_path = "notes.txt";

NOINLINE static void usage(void) {
  fputs("usage: notes [add TEXT | list | clear]\n", stderr);
  fputs("  add TEXT   append a note\n", stderr);
}

NOINLINE static int add_note(const char *text) {
  /* Append mode creates the file when it is absent, so the first note needs no preparation. */
  FILE *f = fopen(store_path, "a");
  if (!f) {
    perror("notes: cannot open the note file");
    return 1;
  }
  fprintf(f, "%s\n", text);
  fclose(f);
  puts("Note saved.");
  return 0;
}

NOINLINE static int list_notes(void) {
  FILE *f = fopen(store_path, "r");
  char line[256];
  int n = 0;
  /* Failing to open the file counts as having no notes, so the exit status is still 0. */
  if (!f) {
    puts("No notes yet.");
    return 0;
  }
  while (fgets(line, sizeof line, f)) printf("%3d  %s", ++n, line);
  fclose(f);
  printf("%d note(s) listed\n", n);
  return 0;
}

NOINLINE static int clear_notes(void) {
  if (remove(store_path) != 0) {
    perror("notes: cannot remove the note file");
    return 1;
  }
  puts("All notes removed.");
  return 0;
}

NOINLINE static const char *config_home(void) {
  const char *home = getenv("NOTES_HOME");
  /* Only an unset variable falls through to the next choice; an empty one is returned as it is. */
  if (!home) home = getenv("HOME");
  return home ? home : "/tmp";
}

int main(int argc, char **argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  if (getenv("NOTES_DEBUG")) fprintf(stderr, "notes: home is %s\n", config_home());
  /* Only argv[2] is stored, so a note of several words must be quoted. A bare "add" falls through
     to the usage text and status 2. */
  if (strcmp(argv[1], "add") == 0 && argc > 2) return add_note(argv[2]);
  if (strcmp(argv[1], "list") == 0) return list_notes();
  if (strcmp(argv[1], "clear") == 0) return clear_notes();
  usage();
  return 2;
}
