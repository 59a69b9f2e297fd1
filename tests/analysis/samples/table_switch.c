// A switch in a function that only a table of function pointers reaches,
// freestanding with an entry point of its own; its imports come from a .def.
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) int __stdcall lstrlenA(const char *);
__declspec(dllimport) void __stdcall OutputDebugStringA(const char *);
__declspec(dllimport) int __stdcall MulDiv(int, int, int);

// Volatile, so the stores in the cases below must stay in the code.
volatile int sink;
static int describe(int kind, int value) {
  // The cases run from 0 to 14 without a gap and their bodies differ, which favours a jump table
  // over a lookup of ready results.
  switch (kind) {
    case 0: OutputDebugStringA("kind zero: nothing at all"); return value;
    case 1: return lstrlenA("kind one: a single thing") + value;
    case 2: return MulDiv(value, 3, 7);
    case 3: sink = value; OutputDebugStringA("kind three: a few things"); return 3;
    case 4: return value * value - lstrlenA("kind four: a square");
    case 5: OutputDebugStringA("kind five: a hand"); return MulDiv(value, value, 5);
    case 6: sink = value ^ 6; return lstrlenA("kind six: half a dozen");
    case 7: return MulDiv(7, value, lstrlenA("kind seven: days of the week"));
    case 8: OutputDebugStringA("kind eight: an octet"); sink = 8; return value << 3;
    case 9: return value / 9 + lstrlenA("kind nine: lives of a cat");
    case 10: OutputDebugStringA("kind ten: fingers"); return value % 10;
    case 11: sink = lstrlenA("kind eleven: a team"); return sink + value;
    case 12: return MulDiv(value, 12, 1) + 12;
    case 13: OutputDebugStringA("kind thirteen: unlucky"); return -value;
    case 14: return lstrlenA("kind fourteen: a fortnight") * value;
    default: OutputDebugStringA("kind unknown: too many"); return 0;
  }
}
static int shout(int kind, int value) { OutputDebugStringA("shouting the kind"); return kind + value; }
typedef int (*handler)(int, int);
// Volatile elements make each call load its pointer afresh, so the compiler cannot turn it into a
// direct call or inline the target.
handler volatile handlers[] = {describe, shout};

void __stdcall start(void) {
  int total = 0;
  // Even i goes to describe, odd to shout, so the odd cases and the default are present but not
  // run from here. Total starts 0, then 1 after shout(1, 0).
  for (int i = 0; i < 16; ++i) total += handlers[i & 1](i, total);
  // As the entry point it has no C runtime to return to.
  ExitProcess((unsigned)total);
}
