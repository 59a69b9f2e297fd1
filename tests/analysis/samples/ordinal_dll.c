/* A DLL with one export by name, one only by ordinal, and exported data. */
static const char *volatile sink;
__attribute__((noinline)) void named_export(void) { sink = "named export text"; }
__attribute__((noinline)) void hidden_export(void) { sink = "hidden export text"; }
int shared_counter = 1;
