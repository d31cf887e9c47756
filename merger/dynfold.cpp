// The merger's run: command line and environment, the freshness test, the merge of every
// .dyn file of the profile directory, the optional dump, the database, the exit status.
#include "merger.h"

#include "platform.h"

#include <cstdlib>
#include <cstring>

std::string prof_dir = ".";
std::string prof_dpi = "pgopti.dpi";
std::string dpi_path;
uint32_t option_signature = 0;
bool merge_debug = false;
FILE *merger_log = stderr;

static bool no_clobber = false;

static const char DYN_PATTERN[] = "*.dyn";

static int merger_usage(const char *program) {
  std::fprintf(stderr, "Usage: %s -ta|-tb -ilp32|-lp64|-ilp64 [-prof_dir <>] [-prof_dpi <>]\n",
               program);
  return 1;
}

static std::string join_path(const std::string &dir, const std::string &name) {
  std::string path = dir;
  path += PATH_SEPARATOR;
  path += name;
  return path;
}

// Returns 0 when the command line has one of the accepted shapes, else 1 after the usage
// line. Arguments are matched exactly; with -prof_dir, those after the sixth are not looked at.
int parse_merger_args(int argc, char **argv) {
  const char *program = argv[0] ? argv[0] : "";
  int n = argc - 1;
  option_signature = 0;
  if (n < 2) return merger_usage(program);

  // Handle -ta / -tb
  if (std::strcmp(argv[1], "-ta") == 0)
    option_signature |= SIG_FIRST_ARCH;
  else if (std::strcmp(argv[1], "-tb") != 0)
    return merger_usage(program);

  // Handle -ilp32 / -lp64 / -ilp64
  if (std::strcmp(argv[2], "-lp64") == 0)
    option_signature |= 0x6;
  else if (std::strcmp(argv[2], "-ilp64") == 0)
    option_signature |= 0xE;
  else if (std::strcmp(argv[2], "-ilp32") != 0)
    return merger_usage(program);

  if (n > 2) {
    if (std::strcmp(argv[3], "-prof_dir") == 0) {
      // Handle -prof_dir <dir> [-prof_dpi <name>]
      if (n < 4 || n == 5) return merger_usage(program);
      prof_dir = argv[4];
      if (n >= 6) {
        if (std::strcmp(argv[5], "-prof_dpi") != 0) return merger_usage(program);
        prof_dpi = argv[6];
      }
    } else if (std::strcmp(argv[3], "-prof_dpi") == 0) {
      // Handle -prof_dpi <name>, only as the last two arguments
      if (n != 4) return merger_usage(program);
      prof_dpi = argv[4];
    } else {
      return merger_usage(program);
    }
  }

  if (const char *v = std::getenv("PROF_DIR")) prof_dir = v;
  if (const char *v = std::getenv("PROF_DPI")) prof_dpi = v;
  merge_debug = std::getenv("PROF_MERGE_DEBUG") != nullptr;
  no_clobber = std::getenv("PROF_NO_CLOBBER") != nullptr;
  return 0;
}

// The .dyn files of the profile directory in ascending byte order; an empty list after
// the "no .dyn files" line when there are none.
static bool find_dyn_files(const char *program, std::vector<std::string> *names) {
  names->clear();
  list_directory(prof_dir.c_str(), DYN_PATTERN, names);
  if (names->empty()) {
    std::fprintf(stderr, "%s: no .dyn files to merge.\n", program);
    return false;
  }
  return true;
}

// Whether some .dyn file is strictly newer than the database. *found is false when the
// directory holds none (the message is then printed).
static bool dyn_newer_than(const char *program, bool *found) {
  std::vector<std::string> names;
  *found = find_dyn_files(program, &names);
  if (!*found) return false;
  // A time that cannot be read counts as 0, as an absent database does.
  int64_t database_time = 0;
  file_mtime(dpi_path.c_str(), &database_time);
  for (const std::string &name : names) {
    int64_t dyn_time = 0;
    file_mtime(join_path(prof_dir, name).c_str(), &dyn_time);
    if (database_time - dyn_time < 0) return true;
  }
  return false;
}

enum freshness { MERGE, UP_TO_DATE, NOTHING_TO_MERGE };

static freshness check_existing_database(const char *program) {
  dpi_path = join_path(prof_dir, prof_dpi);
  FILE *existing = std::fopen(dpi_path.c_str(), "rb");
  if (!existing) return MERGE;
  std::fclose(existing);
  bool found = false;
  if (!dyn_newer_than(program, &found)) return found ? UP_TO_DATE : NOTHING_TO_MERGE;
  if (no_clobber) {
    std::fprintf(
        stderr,
        "WARNING: file %s already exists and PROF_NO_CLOBBER is defined.  Merge not done.\n",
        dpi_path.c_str());
    return UP_TO_DATE;
  }
  std::fprintf(stderr, "WARNING: Existing %s will be overwritten.\n", dpi_path.c_str());
  return MERGE;
}

// Returns 0 when every file was read (or skipped), the failing status otherwise; *found
// is false when the directory holds no .dyn file.
static dyn_status merge_directory(const char *program, bool *found) {
  std::vector<std::string> names;
  *found = find_dyn_files(program, &names);
  if (!*found) return DYN_OK;
  for (const std::string &name : names) {
    std::string path = join_path(prof_dir, name);
    std::fprintf(stderr, "%s: merging dynamic file:\t%s\n", program, path.c_str());
    dyn_status status = read_dyn_file(path.c_str());
    if (status != DYN_OK) return status;
  }
  return DYN_OK;
}

int dynfold_main(int argc, char **argv) {
  if (parse_merger_args(argc, argv) != 0) return 1;
  const char *program = argv[0];
  if (check_existing_database(program) != MERGE) return 0;
  bool found = false;
  dyn_status status = merge_directory(program, &found);
  if (status != DYN_OK) {
    std::fputs(dyn_status_message(status), stderr);
    return 1;
  }
  if (!found) return 0;
  if (merge_debug) {
    out_buffer out;
    out.file = stderr;
    dump_tree(&out, routine_root, 0);
    out_flush(&out);
  }
  return write_dpi_file();
}
