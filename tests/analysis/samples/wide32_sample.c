// Linux's wide text: wchar_t is 32 bits, so L"..." is UTF-32LE.
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

__attribute__((noinline)) const wchar_t *day_name(int day) {
  if (day == 0) return L"Sunday";
  if (day == 5) return L"Friday";
  return L"Tuesday";
}

__attribute__((noinline)) size_t date_format(wchar_t *out, size_t n) {
  return swprintf(out, n, L"%ls", L"%m/%d/%y") > 0 ? wcslen(out) : 0;
}

__attribute__((noinline)) void greet(void) { fputws(L"Gr\u00fc\u00dfe aus K\u00f6ln\n", stdout); }

int main(int argc, char **argv) {
  wchar_t buf[32];
  (void)argv;
  greet();
  fputws(day_name(argc), stdout);
  return (int)date_format(buf, 32);
}
