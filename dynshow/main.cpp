// dynshow: shows what .dyn files and profile databases hold.
#include "dynshow.h"

int main(int argc, char **argv) { return dynshow_main(argc, argv); }
