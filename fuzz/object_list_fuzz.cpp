// Fuzz target of the reader of the back end's object list: any bytes as the list; the
// words must be exactly the white-space-separated runs of the input, whatever their length.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drvutils.h"
#include "linker.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer on some C libraries
  prog_name = "ipodrive";
  std::string copy(reinterpret_cast<const char *>(data), size);
  FILE *f = fmemopen(copy.data(), size, "r");
  if (!f) std::abort();
  std::vector<std::string> read;
  std::string word;
  while (lnk_read_list_word(f, &word)) read.push_back(word);
  std::fclose(f);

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
  if (read != expected) std::abort();
  return 0;
}
