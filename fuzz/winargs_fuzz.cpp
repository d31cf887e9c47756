// Fuzz target of the Windows command-line quoting: the input's NUL-separated pieces as an
// argument vector, joined into one command line and split again, must come back whole;
// the raw bytes are split as a command line too.
#include <cstdlib>
#include <string>
#include <vector>

#include "winargs.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  split_windows_args(bytes.c_str());

  std::vector<std::string> args;
  if (size > 0) {
    size_t start = 0;
    for (;;) {
      size_t end = bytes.find('\0', start);
      args.push_back(
          bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::vector<const char *> argv;
  for (const auto &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  std::string line = join_windows_command_line(argv.data());
  if (split_windows_args(line.c_str()) != args) std::abort();
  for (const auto &arg : args)
    if (split_windows_args(quote_windows_arg(arg.c_str()).c_str()) != std::vector<std::string>{arg})
      std::abort();
  return 0;
}
