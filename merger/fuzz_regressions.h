// The inputs kept from fuzzing, compiled into the unit tests (see CMakeLists.txt).
#pragma once

#include <cstddef>

struct fuzz_regression {
  const char *name;  // file name under fuzz/regressions/dyn_reader_fuzz
  const unsigned char *data;
  size_t size;
};

// Ends with an entry whose name is null.
extern const fuzz_regression fuzz_regressions[];
