// Windows command-line quoting and splitting: pure logic, built and tested on every host.
#include "winargs.h"

#include <cstring>

bool windows_arg_needs_quotes(const char *arg) {
  // strcspn rather than strpbrk: as fast with glibc, and several times faster in the
  // Windows build under Wine, for the many arguments of a large argument file.
  return arg[0] == '\0' || arg[std::strcspn(arg, " \t\n\v\"")] != '\0';
}

std::string quote_windows_arg(const char *arg) {
  if (!windows_arg_needs_quotes(arg)) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char *p = arg; *p; p++) {
    if (*p == '\\') {
      backslashes++;
      continue;
    }
    // A run of backslashes is literal unless a quote follows it; before a quote
    // each one must be doubled, and the quote itself escaped.
    if (*p == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += *p;
  }
  // The closing quote follows the trailing run, so it too is doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_windows_command_line(const char *const *argv) {
  std::string line;
  for (size_t i = 0; argv[i]; i++) {
    if (i > 0) line += ' ';
    line += quote_windows_arg(argv[i]);
  }
  return line;
}

std::vector<std::string> split_windows_args(const char *command_line) {
  std::vector<std::string> args;
  const char *p = command_line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v') p++;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    while (*p) {
      if (!quoted && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v')) break;
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          backslashes++;
          p++;
        }
        if (*p == '"') {
          // 2n backslashes and a quote: n backslashes, the quote groups;
          // 2n+1: n backslashes and a literal quote.
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            p++;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p[1] == '"') {
          // A doubled quote inside quotes is one literal quote.
          arg += '"';
          p += 2;
          continue;
        }
        quoted = !quoted;
        p++;
        continue;
      }
      arg += *p++;
    }
    args.push_back(arg);
  }
  return args;
}
