/* The program of the profile loop's example: prints the total number of steps that the
   numbers below N take to reach 1 in the 3n + 1 game, N being the number its command line
   ends with. It runs without a C run time: it needs kernel32 only. */
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(void *, const void *, unsigned long, unsigned long *,
                                              void *);

#include "steps.h"

static unsigned last_number(void) {
  unsigned n = 0;
  for (const char *s = GetCommandLineA(); *s; s++)
    n = *s >= '0' && *s <= '9' ? n * 10 + (unsigned)(*s - '0') : 0;
  return n;
}

static void print_number(unsigned v) {
  char text[12];
  int n = 11;
  text[n] = '\n';
  do {
    text[--n] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  unsigned long done;
  WriteFile(GetStdHandle((unsigned long)-11), text + n, (unsigned long)(12 - n), &done, 0);
}

int start(void) {
  unsigned limit = last_number(), total = 0;
  for (unsigned n = 1; n < limit; n++) total += steps(n);
  print_number(total);
  return 0;
}
