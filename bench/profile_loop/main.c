/* Runs a generated program on the machine and prints its result. The number the command
   line ends with picks the instruction mix (and the seed of the program). */
#include "vm.h"

__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(void *, const void *, unsigned long, unsigned long *,
                                              void *);

#define ROUNDS 400000u
static unsigned char program[2048];

static u32 last_number(void) {
  u32 n = 0;
  for (const char *s = GetCommandLineA(); *s; s++)
    n = *s >= '0' && *s <= '9' ? n * 10 + (u32)(*s - '0') : 0;
  return n;
}

static void print_number(u32 v) {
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
  u32 mix = last_number() % 4;
  u32 seed = 12345u + mix * 7919u;
  /* Most instructions use memory; a few move the base, and so reach new pages. */
  static const unsigned char hot[4][10] = {{1, 2, 3, 4, 5, 0, 6, 7, 1, 3},
                                           {1, 1, 3, 3, 5, 5, 0, 6, 2, 4},
                                           {2, 2, 4, 4, 5, 0, 0, 7, 1, 3},
                                           {1, 2, 3, 5, 5, 0, 6, 6, 7, 4}};
  for (int i = 0; i < 2048; i += 2) {
    seed = seed * 1103515245u + 12345u;
    u32 r = (seed >> 16) % 1000;
    unsigned char op;
    if (r < 950)
      op = hot[mix][(seed >> 8) % 10];
    else if (r < 998)
      op = (unsigned char)(12 + (seed >> 4) % 4);
    else
      op = 11;
    program[i] = op;
    program[i + 1] = (unsigned char)(seed >> 3);
  }
  u32 result = vm_run(program, sizeof program, ROUNDS);
  print_number(result);
  return (int)(result & 127);
}
