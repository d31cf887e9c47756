// Driver utilities: messages, process-ending reports, paths and suffixes, allocation,
// the string pool, word splitting, traced deletion and the one way the driver exits.
#include "drvutils.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char MODULE[] = "driver2/drvutils.cpp";

// Set at start-up; the fallback keeps a report readable should one come earlier.
const char *prog_name = "ipodrive";
int trace_level = 0;

static const int POOL_BLOCK = 8192;
static char *pool_next = nullptr;  // free part of the current pool block
static int pool_left = 0;          // bytes left there

// Every block the pool has taken, linked through a word in front of its bytes. Pool
// memory is kept for the whole run on purpose; the chain keeps it reachable, so that a
// leak checker at exit tells it apart from memory that was really lost.
struct pool_link {
  pool_link *previous;
};
static pool_link *pool_blocks = nullptr;

static char *take_pool_block(size_t size) {
  pool_link *link = static_cast<pool_link *>(drv_malloc(sizeof(pool_link) + size));
  link->previous = pool_blocks;
  pool_blocks = link;
  return reinterpret_cast<char *>(link + 1);
}

static void write_message(const char *prefix, const char *format, va_list args) {
  fprintf(stderr, prefix, prog_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void drv_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_message("%s: error: ", format, args);
  va_end(args);
}

void drv_warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_message("%s: warning: ", format, args);
  va_end(args);
}

void drv_internal_error(const char *message, const char *module, int line) {
  fprintf(stderr, "%s: Internal error:\n  %s\n  (%s, line %d)\n", prog_name, message, module, line);
  drv_exit(1);
}

void drv_fatal_error(const char *message, const char *module, int line) {
  fprintf(stderr, "%s: Fatal error: %s  (%s, line %d)\n", prog_name, message, module, line);
  drv_exit(1);
}

// The later of the last "\\" and the last "/", or null.
static const char *last_separator(const char *path) {
  const char *back = strrchr(path, '\\');
  const char *slash = strrchr(path, '/');
  if (!back) return slash;
  if (!slash) return back;
  return back > slash ? back : slash;
}

const char *basename(const char *path) {
  if (!path) drv_internal_error("basename got a NULL fullname", MODULE, __LINE__);
  const char *sep = last_separator(path);
  if (!sep) sep = strrchr(path, ':');
  return sep ? sep + 1 : path;
}

int has_suffix(const char *path, const char *suffix) {
  size_t wanted = strlen(suffix);
  if (wanted > static_cast<size_t>(SUFLEN))
    drv_internal_error("suffix len > SUFLEN", MODULE, __LINE__);
  // Walked back from the end, the first dot or separator decides: a separator (or
  // neither) means the last component has no dot. Only the suffix itself is looked at.
  const char *end = path + strlen(path);
  const char *p = end;
  while (p > path && p[-1] != '.' && p[-1] != '/' && p[-1] != '\\') p--;
  if (p == path || p[-1] != '.') return 0;
  size_t own = static_cast<size_t>(end - p);
  if (own > static_cast<size_t>(SUFLEN))
    drv_internal_error("actual suffix len > SUFLEN", MODULE, __LINE__);
  if (own != wanted) return 0;
  for (size_t i = 0; i < own; i++) {
    unsigned char a = static_cast<unsigned char>(p[i]), b = static_cast<unsigned char>(suffix[i]);
    if (a != b && tolower(a) != tolower(b)) return 0;
  }
  return 1;
}

char *replace_suffix(const char *path, const char *suffix, bool keep_dir, bool force) {
  const char *base = basename(path);
  const char *start = keep_dir ? path : base;
  const char *dot = strrchr(base, '.');
  bool has_own = dot && dot != base;
  size_t stem = has_own ? static_cast<size_t>(dot - start) : strlen(start);
  const char *tail = (!has_own || force) ? suffix : dot;
  // Sized to the result, so a long path is neither cut short nor overruns a buffer.
  size_t tail_len = strlen(tail);
  char *result = static_cast<char *>(drv_malloc(stem + tail_len + 1));
  memcpy(result, start, stem);
  memcpy(result + stem, tail, tail_len + 1);
  return result;
}

void *drv_malloc(size_t size) {
  if (size == 0) drv_internal_error("drv_malloc got size <= 0", MODULE, __LINE__);
  void *block = malloc(size);
  if (!block) drv_fatal_error("out of memory", MODULE, __LINE__);
  return block;
}

char *drv_strdup(const char *str) {
  if (!str) drv_internal_error("drv_strdup got a NULL str", MODULE, __LINE__);
  size_t n = strlen(str) + 1;
  char *copy = static_cast<char *>(drv_malloc(n));
  memcpy(copy, str, n);
  return copy;
}

char *drv_pool_alloc(int size) {
  if (size < 1) drv_internal_error("drv_pool_alloc got size <= 0", MODULE, __LINE__);
  if (size <= pool_left) {
    char *p = pool_next;
    pool_next += size;
    pool_left -= size;
    return p;
  }
  // A large request would waste most of a block: it gets its own, and the current
  // block's remainder stays for the next small one.
  if (2 * static_cast<long long>(size) >= POOL_BLOCK)
    return take_pool_block(static_cast<size_t>(size));
  char *block = take_pool_block(POOL_BLOCK);
  pool_next = block + size;
  pool_left = POOL_BLOCK - size;
  return block;
}

char *drv_strcat(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  size_t la = strlen(a), lb = strlen(b);
  if (la + lb + 1 > static_cast<size_t>(INT_MAX))
    drv_fatal_error("out of memory", MODULE, __LINE__);
  char *result = drv_pool_alloc(static_cast<int>(la + lb + 1));
  memcpy(result, a, la);
  memcpy(result + la, b, lb + 1);
  return result;
}

void argvect_add_words(argvect *v, const char *s) {
  if (!s || !*s) return;
  // The vector's entries point into this copy, so it lives in the never-released pool.
  char *p = drv_strcat(nullptr, s);
  for (;;) {
    while (*p == ' ') p++;
    if (!*p) break;
    char *word = p;
    while (*p && *p != ' ') p++;
    bool last = !*p;
    *p = '\0';
    argvect_add(v, word, KIND_OPTION);
    if (last) break;
    p++;
  }
}

int drv_delete_file(const char *path) {
  if (trace_level > 0) fprintf(stderr, "%s %s\n\n", "del", path);
  return remove(path) == 0 ? 0 : -1;
}

void drv_exit(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}
