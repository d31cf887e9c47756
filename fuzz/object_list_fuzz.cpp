// Fuzz target of the object list: any bytes as a list. The names read, from the text and
// from a file alike, must be exactly the white-space-separated runs of the input, whatever
// their length; the names that fit, written as a list, must read back the same.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "object_list.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  std::string copy(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> expected;
  std::string run;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || std::isspace(data[i])) {
      if (!run.empty()) expected.push_back(run);
      run.clear();
    } else {
      run.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<std::string> read = object_list_read(copy);
  if (read != expected) std::abort();

  if (size > 0) {  // fmemopen refuses an empty buffer on some C libraries
    FILE *f = fmemopen(copy.data(), size, "r");
    if (!f) std::abort();
    std::vector<std::string> from_file;
    std::string name;
    while (object_list_next(f, &name)) from_file.push_back(name);
    std::fclose(f);
    if (from_file != expected) std::abort();
  }

  std::vector<std::string> fitting;
  for (const std::string &name : expected)
    if (object_list_fits(name)) fitting.push_back(name);
  std::string text;
  size_t bad = 0;
  if (object_list_write(fitting, &text, &bad) != 0 || object_list_read(text) != fitting)
    std::abort();
  return 0;
}
