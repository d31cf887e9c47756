// The run of a back end (ccback for C and C++, ftback for Fortran: the same engine under
// two names): read the driver's command and the link's inputs, optimize the bitcode
// together, write the optimized objects or assembly file and the object list.
#pragma once

// Runs the back end called `tool` (the name that begins its messages) with main's
// arguments. Returns the exit status: 0 when every output was written, else 1.
int backend_main(const char *tool, int argc, char **argv);
