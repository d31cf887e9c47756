// Fuzz target of the driver's argument-file reader: any bytes as an "@file", read as the
// driver reads it and split into words in place; checks what the linker would be given.
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "argvects.h"
#include "drvutils.h"
#include "linker.h"

// The input lives in a memory file, reached by its /proc path, so that no run leaves a
// file behind however it ends.
static int input_fd = -1;
static std::string arg_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  prog_name = "ipodrive";
  input_fd = memfd_create("arg_file_fuzz", 0);
  if (input_fd < 0) std::abort();
  arg_path = "/proc/self/fd/" + std::to_string(input_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  FILE *f = std::fopen(arg_path.c_str(), "wb");
  if (!f) std::abort();
  if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  char *text = lnk_read_file(arg_path.c_str());
  if (!text) std::abort();
  // The reader stops at the first NUL, as the driver's string functions do.
  size_t length = std::strlen(text);
  if (length > size || std::memcmp(text, data, length) != 0) std::abort();

  argvect words;
  argvect_init(&words);
  lnk_split_words(text, &words);
  size_t total = 0;
  for (int i = 0; i < words.count; i++) {
    const char *word = words.strings[i];
    size_t n = std::strlen(word);
    // Words are unquoted in place: each lies inside the text, none is empty, and a line
    // end always ends a word.
    if (word < text || word + n > text + length || n == 0 || std::strchr(word, '\n')) std::abort();
    total += n;
  }
  if (total > length || (words.count > 0 && words.strings[words.count] != nullptr)) std::abort();
  argvect_free(&words);
  std::free(text);
  return 0;
}
