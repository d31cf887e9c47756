// dynfold: merges the .dyn profiles of a directory into one profile database.
#include "merger.h"

int main(int argc, char **argv) { return dynfold_main(argc, argv); }
