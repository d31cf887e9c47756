/* The steps from n to 1 in the 3n + 1 game, with the lengths of small numbers kept. */
#include "steps.h"

static unsigned short known[KEPT];

unsigned steps(unsigned n) {
  if (n < KEPT && (known[n] != 0 || n <= 1)) return known[n];
  unsigned count = 0;
  for (unsigned m = n; m != 1; count++) {
    if (m < KEPT && known[m] != 0) {
      count += known[m];
      break;
    }
    if (m >= KEPT) {
      count += walk(m) + steps(walk_end(m));
      break;
    }
    m = m & 1 ? 3 * m + 1 : m / 2;
  }
  if (n < KEPT) known[n] = (unsigned short)count;
  return count;
}
