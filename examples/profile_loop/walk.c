/* The 3n + 1 game above the numbers whose lengths are kept. */
#include "steps.h"

static unsigned next(unsigned n) { return n & 1 ? 3 * n + 1 : n / 2; }

unsigned walk(unsigned n) {
  unsigned count = 0;
  for (; n >= KEPT; n = next(n)) count++;
  return count;
}

unsigned walk_end(unsigned n) {
  while (n >= KEPT) n = next(n);
  return n;
}
