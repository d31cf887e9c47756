// ftback: the back end that ipodrive -qipo -qipo_src_type=f runs for Fortran objects.
#include "backend_main.h"

int main(int argc, char **argv) { return backend_main("ftback", argc, argv); }
