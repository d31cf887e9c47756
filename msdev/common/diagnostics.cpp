// Console messages of the integration programs.
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host_registry.h"

// Writes messages to standard error, first printing whatever failures the registry store has
// recorded, so that a cause comes before the error it led to. Both print_error and
// report_spawn_failure begin that way, and a handler registered during start-up does the same at
// normal exit. The two take their prefix from prog_name, which is empty until a program sets it.
const char *prog_name = "";

void report_registry_failures() {
  for (const host_reg_failure &f : host_reg_take_failures()) {
    if (f.line > 0)
      std::fprintf(stderr, "%s:%d: registry store cannot be parsed (%s); it is left unchanged\n",
                   f.file.c_str(), f.line, f.reason.c_str());
    else
      std::fprintf(stderr, "%s: registry store: %s\n", f.file.c_str(), f.reason.c_str());
  }
}

// A failure no message of the program explained is still told before the program ends.
[[maybe_unused]] static const int report_at_exit = std::atexit(report_registry_failures);

void print_error(const char *format, ...) {
  report_registry_failures();
  std::fprintf(stderr, "%s: error: ", prog_name ? prog_name : "");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void report_spawn_failure(int error, const char *program) {
  report_registry_failures();
  const char *format;
  // C run-time numbers: 2 is ENOENT, 7 E2BIG, 8 ENOEXEC, 12 ENOMEM and 22 EINVAL. Any other
  // number, 0 included, gets the general text.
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
