// The merger's run: command line and environment, the freshness test, the merge of every
// .dyn file of the profile directory, the optional dump, the database, the exit status.
#include "merger.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// More threads than this are never asked for by a sensible value; a larger one is
// refused like a value that is no number.
constexpr unsigned THREADS_MAX = 1024;

// Input bytes that keep one more thread busy long enough to pay for starting it.
constexpr uint64_t BYTES_PER_THREAD = uint64_t(4) << 20;

static const char DYN_PATTERN[] = "*.dyn";

static int merger_usage(const char *program) {
  std::fprintf(stderr, "Usage: %s -ta|-tb -ilp32|-lp64|-ilp64 [-prof_dir <>] [-prof_dpi <>]\n",
               program);
  return 1;
}

// Returns 0 when the command line has one of the accepted shapes, else 1 after the usage
// line. Arguments are matched exactly; with -prof_dir, those after the sixth are not looked at.
int parse_merger_args(merge_run *run, int argc, char **argv) {
  const char *program = argv[0] ? argv[0] : "";
  int n = argc - 1;
  uint32_t &option_signature = run->option_signature;
  option_signature = 0;
  if (n < 2) return merger_usage(program);

  // Handle -ta / -tb
  if (std::strcmp(argv[1], "-ta") == 0)
    option_signature |= SIG_FIRST_ARCH;
  else if (std::strcmp(argv[1], "-tb") != 0)
    return merger_usage(program);

  // Handle -ilp32 / -lp64 / -ilp64
  if (std::strcmp(argv[2], "-lp64") == 0)
    option_signature |= SIG_LP64;
  else if (std::strcmp(argv[2], "-ilp64") == 0)
    option_signature |= SIG_ILP64;
  else if (std::strcmp(argv[2], "-ilp32") != 0)
    return merger_usage(program);

  if (n > 2) {
    if (std::strcmp(argv[3], "-prof_dir") == 0) {
      // Handle -prof_dir <dir> [-prof_dpi <name>]
      if (n < 4 || n == 5) return merger_usage(program);
      run->prof_dir = argv[4];
      if (n >= 6) {
        if (std::strcmp(argv[5], "-prof_dpi") != 0) return merger_usage(program);
        run->prof_dpi = argv[6];
      }
    } else if (std::strcmp(argv[3], "-prof_dpi") == 0) {
      // Handle -prof_dpi <name>, only as the last two arguments
      if (n != 4) return merger_usage(program);
      run->prof_dpi = argv[4];
    } else {
      return merger_usage(program);
    }
  }

  if (const char *v = std::getenv("PROF_DIR")) run->prof_dir = v;
  if (const char *v = std::getenv("PROF_DPI")) run->prof_dpi = v;
  run->merge_debug = std::getenv("PROF_MERGE_DEBUG") != nullptr;
  run->no_clobber = std::getenv("PROF_NO_CLOBBER") != nullptr;
  run->threads = 0;
  if (const char *v = std::getenv("PROF_MERGE_THREADS")) {
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*v < '0' || *v > '9' || *end != '\0' || n == 0 || n > THREADS_MAX) {
      std::fprintf(stderr, "ERROR: PROF_MERGE_THREADS must be a number from 1 to %u, not \"%s\"\n",
                   THREADS_MAX, v);
      return 1;
    }
    run->threads = unsigned(n);
  }
  run->dpi_path = profile_path(run->prof_dir, run->prof_dpi);
  return 0;
}

// The .dyn files of the profile directory in ascending byte order; an empty list after
// the "no .dyn files" line when there are none.
static bool find_dyn_files(const merge_run *run, const char *program,
                           std::vector<std::string> *names) {
  names->clear();
  list_directory(run->prof_dir.c_str(), DYN_PATTERN, names);
  if (names->empty()) {
    std::fprintf(stderr, "%s: no .dyn files to merge.\n", program);
    return false;
  }
  return true;
}

// Whether some .dyn file is strictly newer than the database. *found is false when the
// directory holds none (the message is then printed).
// Times are compared at the file system's full resolution; a .dyn file whose time
// cannot be read never counts as newer, a database without one counts as oldest.
static bool dyn_newer_than(const merge_run *run, const char *program, bool *found) {
  std::vector<std::string> names;
  *found = find_dyn_files(run, program, &names);
  if (!*found) return false;
  int64_t database_time = 0;
  uint64_t size = 0;
  if (file_time_ns(run->dpi_path.c_str(), &database_time, &size) != 0) database_time = 0;
  for (const std::string &name : names) {
    int64_t time = 0;
    if (file_time_ns(profile_path(run->prof_dir, name).c_str(), &time, &size) == 0 &&
        time > database_time)
      return true;
  }
  return false;
}

enum freshness { MERGE, UP_TO_DATE, NOTHING_TO_MERGE, NOT_A_DATABASE };

static freshness check_existing_database(merge_run *run, const char *program) {
  const std::string &dpi_path = run->dpi_path;
  FILE *existing = nullptr;
  uint64_t size = 0;
  if (int error = open_regular_file(dpi_path.c_str(), &existing, &size)) {
    // A FIFO or a device would never give a database back; a directory cannot become one.
    if (error == EINVAL || error == EISDIR) {
      std::fprintf(stderr, "ERROR: %s is not a regular file\n", dpi_path.c_str());
      return NOT_A_DATABASE;
    }
    return MERGE;
  }
  std::fclose(existing);
  bool found = false;
  if (!dyn_newer_than(run, program, &found)) return found ? UP_TO_DATE : NOTHING_TO_MERGE;
  if (run->no_clobber) {
    std::fprintf(
        stderr,
        "WARNING: file %s already exists and PROF_NO_CLOBBER is defined.  Merge not done.\n",
        dpi_path.c_str());
    return UP_TO_DATE;
  }
  std::fprintf(stderr, "WARNING: Existing %s will be overwritten.\n", dpi_path.c_str());
  return MERGE;
}

// As many threads as the machine has, but only as many as the input keeps busy: a small
// directory is merged on one.
static unsigned default_threads(const std::vector<merge_source> &sources) {
  uint64_t total = 0;
  for (const merge_source &s : sources) {
    int64_t time = 0;
    uint64_t size = 0;
    if (file_time_ns(s.path.c_str(), &time, &size) == 0) total += size;
  }
  uint64_t paying = total / BYTES_PER_THREAD;
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  if (paying < 2) return 1;
  return paying < cores ? unsigned(paying) : cores;
}

// Returns 0 when every file was read (or skipped), the failing status otherwise; *found
// is false when the directory holds no .dyn file.
static dyn_status merge_directory(merge_run *run, const char *program, bool *found) {
  std::vector<std::string> names;
  *found = find_dyn_files(run, program, &names);
  if (!*found) return DYN_OK;
  std::vector<merge_source> sources(names.size());
  for (size_t i = 0; i < names.size(); i++) sources[i].path = profile_path(run->prof_dir, names[i]);
  unsigned threads = run->threads ? run->threads : default_threads(sources);
  return merge_files(run, program, sources, threads);
}

static void print_help(const char *program) {
  std::printf(
      "Usage: %s -ta|-tb -ilp32|-lp64|-ilp64 [-prof_dir <>] [-prof_dpi <>]\n"
      "Merges the .dyn profiles of a directory into one profile database.\n"
      "\n"
      "  -ta, -tb                 the target architecture of the profiles\n"
      "  -ilp32, -lp64, -ilp64    their data model\n"
      "  -prof_dir <dir>          the profile directory (default: the current one)\n"
      "  -prof_dpi <name>         the database file name (default: pgopti.dpi)\n"
      "\n"
      "Environment: PROF_DIR and PROF_DPI replace the two options; PROF_MERGE_DEBUG\n"
      "prints the merged table; PROF_NO_CLOBBER keeps an existing database;\n"
      "PROF_MERGE_THREADS sets the number of merging threads (1: a single one).\n",
      program);
}

int dynfold_main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(argv[0]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("dynfold (ostrel-tools) %s\n", OSTREL_VERSION);
    return 0;
  }
  merge_run run;
  if (parse_merger_args(&run, argc, argv) != 0) return 1;
  const char *program = argv[0];
  freshness fresh = check_existing_database(&run, program);
  if (fresh == NOT_A_DATABASE) return 1;
  if (fresh != MERGE) return 0;
  bool found = false;
  dyn_status status = merge_directory(&run, program, &found);
  if (status != DYN_OK) {
    std::fputs(dyn_status_message(status), stderr);
    return 1;
  }
  if (!found) return 0;
  if (run.merge_debug) {
    out_buffer out;
    out.file = stderr;
    dump_tree(&out, routine_table_root(&run.table), 0);
    out_flush(&out);
  }
  return write_dpi_file(&run);
}
