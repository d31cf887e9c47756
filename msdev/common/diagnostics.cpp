// Console messages of the integration programs.
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

const char *prog_name = "";

void print_error(const char *format, ...) {
  std::fprintf(stderr, "%s: error: ", prog_name ? prog_name : "");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void report_spawn_failure(int error, const char *program) {
  const char *format;
  switch (error) {
    case 2:
      format = "The program '%s' could not be found";
      break;
    case 7:
      format = "The arguments to '%s' were too long";
      break;
    case 8:
      format = "The program '%s' is not executable";
      break;
    case 12:
      format = "There was not enough memory to run the program '%s'";
      break;
    case 22:
      format = "The program '%s' could not be run";
      break;
    default:
      format = "The execution of program '%s' was aborted";
      break;
  }
  std::fprintf(stderr, "%s: ", prog_name ? prog_name : "");
  std::fprintf(stderr, format, program);
  std::fputs(".\n", stderr);
  std::fflush(stderr);
}
