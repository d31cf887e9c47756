// Argument vectors: growth, copying, printing as a command line, temporary-file deletion.
#include "argvects.h"

#include <cstdlib>
#include <cstring>

#include "drvutils.h"
#include "hostutil.h"

static const char MODULE[] = "driver2/argvects.cpp";

// Zero-filled, so it starts empty before start-up initialises it.
static argvect temp_files_record;
argvect *temp_files = &temp_files_record;

void argvect_init(argvect *v) {
  v->capacity = 0;
  v->count = 0;
  v->strings = nullptr;
  v->kinds = nullptr;
  v->tags = nullptr;
}

// Resizes one array to n elements of `size` bytes; a failure ends the process.
static void *grow_array(void *array, int n, size_t size) {
  void *grown = realloc(array, static_cast<size_t>(n) * size);
  if (!grown) drv_fatal_error("out of memory", MODULE, __LINE__);
  return grown;
}

// Gives v room for `total` entries and the terminator, growing in steps of 100 as
// appending them one at a time would, but resizing each array only once.
static void grow_to_hold(argvect *v, int total) {
  if (total + 1 <= v->capacity) return;
  int steps = (total + 1 - v->capacity + 99) / 100;
  int capacity = v->capacity + 100 * steps;
  v->strings = static_cast<const char **>(grow_array(v->strings, capacity, sizeof *v->strings));
  v->kinds = static_cast<int *>(grow_array(v->kinds, capacity, sizeof *v->kinds));
  v->tags = static_cast<int *>(grow_array(v->tags, capacity, sizeof *v->tags));
  v->capacity = capacity;
}

// Stores one entry; the room for it and the terminator is already there.
static void store(argvect *v, const char *s, int kind, int tag) {
  v->tags[v->count] = tag;
  v->kinds[v->count] = kind;
  v->strings[v->count] = s;
  v->count++;
  v->strings[v->count] = nullptr;
}

void argvect_add(argvect *v, const char *s, int kind) {
  if (!s || !*s) return;
  if (v->count + 2 > v->capacity) grow_to_hold(v, v->count + 1);
  store(v, s, kind, -1);
}

void argvect_reserve(argvect *v, int n) {
  if (n > 0) grow_to_hold(v, v->count + n);
}

void argvect_set_tag(argvect *v, int tag) {
  if (v->count <= 0) drv_internal_error("argvect_set_tag on an empty vector", MODULE, __LINE__);
  v->tags[v->count - 1] = tag;
}

void argvect_add_all(argvect *dst, const argvect *src) {
  // Counted up front so that adding a vector to itself stops at its original end; the
  // entries that argvect_add would drop are left out of the count too, so the capacity
  // comes out as appending them one by one makes it.
  int n = src->count;
  int kept = 0;
  for (int i = 0; i < n; i++)
    if (src->strings[i] && src->strings[i][0]) kept++;
  if (kept > 0) grow_to_hold(dst, dst->count + kept);
  for (int i = 0; i < n; i++) {
    if (src->strings[i] && src->strings[i][0])
      store(dst, src->strings[i], src->kinds[i], src->tags[i]);
    else
      argvect_set_tag(dst, src->tags[i]);  // as add-then-tag does for a dropped entry
  }
}

void argvect_free(argvect *v) {
  free(v->strings);
  free(v->kinds);
  free(v->tags);
  argvect_init(v);
}

const char **argvect_items(const argvect *v) { return v->strings; }

int argvect_count(const argvect *v) { return v->count; }

void print_argv(FILE *out, const char *const *argv, bool continuation) {
  if (!argv || !argv[0] || !argv[1]) {
    fputs("\n", out);
    fflush(out);
    return;
  }
  for (int i = 1; argv[i]; i++) {
    // Only what a reader of the trace would misread is quoted; nothing is escaped.
    bool quote = strpbrk(argv[i], " ()") != nullptr;
    fputs(continuation ? "    " : " ", out);
    if (quote) fputc('"', out);
    fputs(argv[i], out);
    if (quote) fputc('"', out);
    if (continuation) fputs(argv[i + 1] ? " \\\n" : "\n", out);
  }
  fputs("\n", out);
  fflush(out);
}

void delete_temp_files() {
  for (int i = 0; i < temp_files->count; i++) drv_delete_file(temp_files->strings[i]);
  remove_temp_directory();
}
