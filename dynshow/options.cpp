// dynshow's command line: one flat dispatch of the options in the order of the usage.
#include "dynshow.h"

#include <cstring>

// Turns the command line into show_options, or ends the run early. parse_show_options walks the
// arguments once, taking options and files in any mix, and checks the combinations only after the
// last one. Its result is an exit status, 0 after help or version and 1 after a usage error, or -1
// when the options are ready for use. Options with a value go through option_value, which may move
// the caller's index.
static const char PROGRAM[] = "dynshow";

static void usage(FILE *to) {
  std::fprintf(to,
               "Usage: %s [options] FILE...\n"
               "       %s [--json] --overlap BASE TEST\n"
               "Shows what .dyn files and profile databases hold; each FILE is told apart by\n"
               "its magic number.\n"
               "\n"
               "  --top N          list the N hottest routines (default 10, 0 for none)\n"
               "  --routines       list every routine in full\n"
               "  --routine TEXT   list the routines whose file or an entry name holds TEXT\n"
               "  --json           write one JSON document instead of text\n"
               "  --check          print nothing for a sound file, one line for a damaged one\n"
               "  --overlap BASE TEST   how alike two profiles are, from 0 to 1\n"
               "  --help           show this text\n"
               "  --version        show the version\n",
               PROGRAM, PROGRAM);
}

// Returns the exit status 1, so that a caller can report and return in one statement.
static int usage_error(const std::string &text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, text.c_str(), PROGRAM);
  return 1;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when `arg` is not
// the option. Sets *missing when the value is absent.
static const char *option_value(const char *name, int argc, char **argv, int *i, bool *missing) {
  const char *arg = argv[*i];
  size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return nullptr;
  // "--top=5" gives "5". "--top=" gives an empty text, which parse_count refuses but --routine
  // accepts.
  if (arg[length] == '=') return arg + length + 1;
  // A longer option that merely starts with the name is no match: "--routines" goes on with an s
  // after "--routine".
  if (arg[length] != '\0') return nullptr;
  if (*i + 1 >= argc) {
    *missing = true;
    return nullptr;
  }
  // Steps the caller's index onto the value, so that the loop does not read it again as an
  // argument. A value that starts with a dash is taken as it stands.
  return argv[++*i];
}

// Accepts decimal digits only, with no sign or space. *value is set only on success, so a refused
// text leaves the default alone.
static bool parse_count(const char *text, uint64_t *value) {
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    // The bound is tested before multiplying and allows for a digit of 9, so v * 10 + 9 cannot
    // wrap.
    if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
  }
  *value = v;
  return true;
}

int parse_show_options(int argc, char **argv, show_options *options) {
  bool only_files = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    bool missing = false;
    // A lone "-" and an empty argument count as files. arg[1] is read only after a dash, so never
    // past the end.
    if (only_files || arg[0] != '-' || arg[1] == '\0') {
      options->files.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      // Handle --: every later argument is a file
      only_files = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      // Handle --help
      usage(stdout);
      // Flushing here lets a failed write show in the exit status.
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (std::strcmp(arg, "--version") == 0) {
      // Handle --version
      std::printf("%s (ostrel-tools) %s\n", PROGRAM, OSTREL_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (const char *value = option_value("--top", argc, argv, &i, &missing)) {
      // Handle --top N
      if (!parse_count(value, &options->top))
        return usage_error(std::string("--top needs a count, not '") + value + "'");
    } else if (std::strcmp(arg, "--routines") == 0) {
      // Handle --routines
      options->routines = true;
    } else if (const char *text = option_value("--routine", argc, argv, &i, &missing)) {
      // Handle --routine TEXT
      options->filtered = true;
      // The separate flag keeps an empty TEXT distinct from no filter given.
      options->filter = text;
    } else if (std::strcmp(arg, "--json") == 0) {
      // Handle --json
      options->json = true;
    } else if (std::strcmp(arg, "--check") == 0) {
      // Handle --check
      options->check = true;
    } else if (std::strcmp(arg, "--overlap") == 0) {
      // Handle --overlap BASE TEST
      if (i + 2 >= argc) return usage_error("--overlap needs two files");
      options->overlap = true;
      // Both arguments are taken as files without a look at their first character.
      options->files.push_back(argv[++i]);
      options->files.push_back(argv[++i]);
    } else if (missing) {
      // Reached when option_value found its option as the last argument: it returned null and set
      // missing, so the tests in between all failed.
      return usage_error(std::string("option '") + arg + "' needs a value");
    } else {
      return usage_error(std::string("unknown option '") + arg + "'");
    }
  }
  if (options->files.empty()) return usage_error("no file given");
  // More than two arise when other files are named as well, or when --overlap is given twice.
  if (options->overlap && options->files.size() != 2)
    return usage_error("--overlap takes its two files and no others");
  if (options->overlap && options->check)
    return usage_error("--overlap and --check exclude each other");
  // No exit status yet: the caller goes on with the options.
  return -1;
}
