// ccback: the back end that ipodrive -qipo runs for C and C++ objects.
#include "backend_main.h"

int main(int argc, char **argv) { return backend_main("ccback", argc, argv); }
