/* The example's routines: steps.c keeps the lengths below KEPT, walk.c goes above. */
#define KEPT 4096

/* The steps from n to 1. */
unsigned steps(unsigned n);
/* The steps from n until the sequence falls below KEPT, and the number it falls to. */
unsigned walk(unsigned n);
unsigned walk_end(unsigned n);
