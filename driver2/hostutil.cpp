// Host services: temporary names in the run's private directory, argument files for
// child programs, and running children with their trace and start-failure messages.
#include "hostutil.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "argvects.h"
#include "drvutils.h"
#include "object_list.h"
#include "out_buffer.h"
#include "platform.h"
#include "winargs.h"

static const char MODULE[] = "driver2/hostutil.cpp";

// Room for a temporary name and its terminator; the name with its suffix stays below 258.
constexpr size_t TEMP_NAME_MAX = 258;

// What a name adds to its directory: the separator, the process id and a counter (ten
// digits each at most), the dot and a suffix, and the ".N" that the back end puts before
// the suffix of the further objects it writes beside one.
constexpr size_t TEMP_LEAF_ROOM = 32;

bool keep = false;

// Every temporary name of a run lives in one directory that only this user can enter,
// so no other local user can predict a name and plant a file or link there first.
static std::string temp_dir;
static unsigned long temp_counter = 0;

// The run's temporary names as the termination handler sees them, in chunks that never
// move once made: each name (and its chunk) is stored before the count that makes it
// visible, and the handler reads the count first, so it never reads a half-made entry,
// also from the thread in which Windows runs it. Names live to the end of the run.
constexpr int SIGNAL_CHUNK = 256;
constexpr int SIGNAL_CHUNKS = 256;  // names beyond these are deleted at exit only
static const char **signal_chunks[SIGNAL_CHUNKS];
static std::atomic<int> signal_name_count{0};
static char signal_dir[TEMP_NAME_MAX + 1];
static std::atomic<bool> signal_dir_set{false};

// The error number of the last start that failed, read by check_spawn_result.
static int spawn_error = 0;

// Runs inside a signal handler: only remove, rmdir and plain memory.
static void remove_temp_files_on_termination() {
  int count = signal_name_count.load();
  for (int i = 0; i < count; i++) std::remove(signal_chunks[i / SIGNAL_CHUNK][i % SIGNAL_CHUNK]);
  if (signal_dir_set.load()) remove_directory(signal_dir);
}

static void list_for_termination(const char *name) {
  int count = signal_name_count.load();
  if (count >= SIGNAL_CHUNK * SIGNAL_CHUNKS) return;
  const char **&chunk = signal_chunks[count / SIGNAL_CHUNK];
  if (!chunk) chunk = static_cast<const char **>(drv_malloc(SIGNAL_CHUNK * sizeof(const char *)));
  chunk[count % SIGNAL_CHUNK] = name;
  signal_name_count.store(count + 1);
}

// The back end lists objects made here in its object list, which holds no white space,
// and a name of 258 characters or more is refused: a directory whose names would break
// either is passed over.
static bool fits_for_names(const std::string &dir) {
  return object_list_fits(dir) && dir.size() + TEMP_LEAF_ROOM < TEMP_NAME_MAX;
}

static void make_temp_directory() {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "drv%lu-", current_pid());
  // TMP when it names a usable directory, else the platform's own temporary directory
  // (which on some hosts is TMP again), else the current directory as a last resort.
  // The first whose names fit is taken; when none fits, the first that could be made.
  const char *tmp = getenv("TMP");
  const char *parents[] = {tmp && *tmp ? tmp : nullptr, "", "."};
  std::string fallback;
  for (const char *parent : parents) {
    std::string made, listed;
    if (!parent || make_private_directory(parent, prefix, &made) != 0) continue;
    // The short form only where needed: it is harder to read and some volumes lack it.
    if (fits_for_names(made) || short_path_name(made.c_str(), &listed) != 0) listed = made;
    if (fits_for_names(listed)) {
      temp_dir = listed;
      break;
    }
    if (fallback.empty()) {
      fallback = listed;
    } else {
      remove_directory(made.c_str());
    }
  }
  if (temp_dir.empty()) {
    temp_dir = fallback;
  } else if (!fallback.empty()) {
    remove_directory(fallback.c_str());
  }
  if (temp_dir.empty()) drv_fatal_error("error generating temporary file name", MODULE, __LINE__);
  if (temp_dir.size() < sizeof signal_dir) {
    memcpy(signal_dir, temp_dir.c_str(), temp_dir.size() + 1);
    signal_dir_set.store(true);
  }
  on_termination(remove_temp_files_on_termination);
}

char *make_temp_name(const char *suffix) {
  if (temp_dir.empty()) make_temp_directory();
  char leaf[48];
  snprintf(leaf, sizeof leaf, "%lu%lu", current_pid(), ++temp_counter);
  std::string name = temp_dir;
  if (name.back() != '/' && name.back() != '\\') name += PATH_SEPARATOR;
  name += leaf;
  if (name.size() + strlen(suffix) >= TEMP_NAME_MAX)
    drv_internal_error("exceeded max temp filename len", MODULE, __LINE__);
  if (!strchr(basename(name.c_str()), '.')) {
    name += '.';
    name += suffix;
  }
  // Pool memory: a temporary name is listed in temp_files and needed until the exit.
  char *made = drv_strcat(nullptr, name.c_str());
  list_for_termination(made);
  return made;
}

// Whether name is a file directly inside the run's private directory: the directory's
// name as made, one separator, and a last component that is neither "." nor "..". Any
// other spelling of such a file is passed over rather than guessed at.
static bool inside_temp_directory(const char *name) {
  if (temp_dir.empty() || strncmp(name, temp_dir.c_str(), temp_dir.size()) != 0) return false;
  const char *leaf = name + temp_dir.size();
  if (temp_dir.back() != '/' && temp_dir.back() != '\\') {
    if (*leaf != PATH_SEPARATOR && *leaf != '/') return false;
    leaf++;
  }
  return *leaf && basename(leaf) == leaf && strcmp(leaf, ".") != 0 && strcmp(leaf, "..") != 0;
}

bool claim_temp_file(const char *name) {
  if (!inside_temp_directory(name)) return false;
  for (int i = 0; i < temp_files->count; i++)
    if (strcmp(temp_files->strings[i], name) == 0) return false;
  argvect_add(temp_files, name, KIND_FILE);
  list_for_termination(name);
  return true;
}

void remove_temp_directory() {
  if (temp_dir.empty()) return;
  // A file that could not be deleted keeps the directory; it is left as it is.
  if (remove_directory(temp_dir.c_str()) == 0) {
    signal_dir_set.store(false);
    signal_name_count.store(0);
    temp_dir.clear();
  }
}

// Puts text with each "\n" as a text-mode stream writes it.
static void put_text(out_buffer *w, const char *text) {
  for (;;) {
    size_t run = strcspn(text, "\n");
    out_write(w, text, run);
    if (!text[run]) return;
    out_write(w, TEXT_LINE_END, strlen(TEXT_LINE_END));
    text += run + 1;
  }
}

void write_arg_file(const char *file, const char *const *argv) {
  // Binary mode with the platform's line end put here gives the bytes of a text-mode
  // file without the per-character translation of text-mode writes.
  FILE *out = fopen(file, "wb");
  if (!out) {
    drv_error("could not open internal argument file");
    drv_exit(1);
  }
  // A large link writes megabytes: the file is written in large blocks, not by the
  // stream's own buffer, nor with a stdio call for every argument.
  setvbuf(out, nullptr, _IONBF, 0);
  out_buffer w;
  w.file = out;
  size_t line_end = strlen(TEXT_LINE_END);
  for (int i = 1; argv[i] && w.error == 0; i++) {
    // Quoted as the child's run time splits its response files, so that an argument
    // with a blank, tab or quote arrives whole; any other is written as it stands (and
    // then holds no newline).
    if (windows_arg_needs_quotes(argv[i]))
      put_text(&w, quote_windows_arg(argv[i]).c_str());
    else
      out_write(&w, argv[i], strlen(argv[i]));
    out_write(&w, TEXT_LINE_END, line_end);
  }
  bool failed = out_flush(&w) != 0;
  // A child given a short file would link the wrong thing: a lost write is an error.
  if (fclose(out) != 0) failed = true;
  if (failed) {
    drv_error("could not write internal argument file");
    drv_exit(1);
  }
}

void use_arg_file(const char *file, const char *const *argv, const char *short_argv[3]) {
  // Listed before it is written, so a half-written file is deleted at exit too.
  if (!keep) argvect_add(temp_files, file, KIND_FILE);
  write_arg_file(file, argv);
  size_t n = strlen(file);
  char *at = static_cast<char *>(drv_malloc(n + 2 > 261 ? n + 2 : 261));
  at[0] = '@';
  memcpy(at + 1, file, n + 1);
  short_argv[0] = argv[0];
  short_argv[1] = at;
  short_argv[2] = nullptr;
}

int drv_spawn_wait(const char *program, const char *const *argv) {
  int status = 0;
  spawn_error = spawn_wait(program, argv, &status);
  return spawn_error != 0 ? -1 : status;
}

int check_spawn_result(const char *program, int result) {
  if (result != -1) return result;
  switch (spawn_error) {
    case ENOENT:
      drv_error("could not find '%s'", program);
      break;
    case E2BIG:
      drv_error("arguments to '%s' were too long", program);
      break;
    case ENOEXEC:
      drv_error("'%s' is not executable", program);
      break;
    case ENOMEM:
      drv_error("not enough memory to run '%s'", program);
      break;
    case EINVAL:
      drv_error("unable to run '%s'", program);
      break;
    default:
      drv_error("'%s' aborted", program);
      break;
  }
  return -1;
}

// Starts program from the driver's own folder when it is there, as compiler drivers find
// their own tools, else by the search of PATH. A name with a directory part is started
// as given.
static int spawn_own_tool(const char *program, const char *const *argv) {
  std::string own;
  if (program[0] && basename(program) == program && own_program_path(&own) == 0) {
    std::string beside(own, 0, static_cast<size_t>(basename(own.c_str()) - own.c_str()));
    beside += program;
    int result = drv_spawn_wait(beside.c_str(), argv);
    if (result != -1 || spawn_error != ENOENT) return result;
  }
  return drv_spawn_wait(program, argv);
}

static int run(const char *program, const char *const *argv, bool use_arg_file_flag,
               bool own_tool) {
  if (trace_level > 0) {
    fprintf(stderr, "%s \\\n", program);
    print_argv(stderr, argv, true);
  }
  const char *short_argv[3] = {nullptr, nullptr, nullptr};
  char *at_file = nullptr;
  if (use_arg_file_flag) {
    if (keep) {
      char *file = replace_suffix(program, ".arg", false, true);
      use_arg_file(file, argv, short_argv);
      free(file);  // not listed in temp_files, so no one else holds it
    } else {
      use_arg_file(make_temp_name("arg"), argv, short_argv);
    }
    at_file = const_cast<char *>(short_argv[1]);
    argv = short_argv;
  }
  int result = 0;
  if (trace_level != 1) {
    // The driver's own output must come before anything the child prints.
    fflush(stdout);
    fflush(stderr);
    int started = own_tool ? spawn_own_tool(program, argv) : drv_spawn_wait(program, argv);
    result = check_spawn_result(program, started);
  }
  free(at_file);
  return result;
}

int run_program(const char *program, const char *const *argv, bool use_arg_file_flag) {
  return run(program, argv, use_arg_file_flag, false);
}

int run_own_tool(const char *program, const char *const *argv, bool use_arg_file_flag) {
  return run(program, argv, use_arg_file_flag, true);
}
