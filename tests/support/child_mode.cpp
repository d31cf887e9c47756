// A child program for the host-interface tests: reports the argument vector it was
// given, exits with a chosen status, or hands itself over to another program.
//
//   platform_child report FILE STATUS [ARG...]
//       writes every element of its argv, argv[0] included, to FILE as "LENGTH:BYTES\n"
//       and exits with STATUS. FILE appears whole or not at all (written beside it and
//       renamed), so a test that polls for it never reads half a report.
//   platform_child replace PROGRAM ARGV0 [ARG...]
//       hands the process over to PROGRAM with the vector ARGV0 ARG...; exits 0 when the
//       hand-over returns (the successor runs on), 200 + the error number when it fails.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int report(const char *file, int argc, char **argv) {
  std::string partial = std::string(file) + ".part";
  FILE *f = std::fopen(partial.c_str(), "wb");
  if (!f) return 100;
  bool ok = true;
  for (int i = 0; i < argc; i++)
    ok = std::fprintf(f, "%lu:", static_cast<unsigned long>(std::strlen(argv[i]))) > 0 &&
         std::fwrite(argv[i], 1, std::strlen(argv[i]), f) == std::strlen(argv[i]) &&
         std::fputc('\n', f) != EOF && ok;
  if (std::fclose(f) != 0 || !ok || std::rename(partial.c_str(), file) != 0) return 101;
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "report") == 0) {
    int failed = report(argv[2], argc, argv);
    return failed ? failed : std::atoi(argv[3]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "replace") == 0) {
    int error = spawn_replace(argv[2], argv + 3);
    return error != 0 ? 200 + error : 0;
  }
  std::fprintf(
      stderr,
      "usage: platform_child report FILE STATUS [ARG...] | replace PROGRAM ARGV0 [ARG...]\n");
  return 99;
}
