// Driver utilities: messages and the two process-ending reports, path and suffix
// functions, checked allocation, the string pool, word splitting, traced deletion, exit.
#pragma once

#include <cstddef>

#include "argvects.h"

// The longest suffix has_suffix accepts.
constexpr int SUFLEN = 63;

// The name that begins every message; set at start-up to basename of argv[0].
extern const char *prog_name;

// 0 normal; 1 print child commands without running them; 2 print and run them.
extern int trace_level;

// Writes "<prog_name>: error: ", the formatted text and "\n" to stderr.
void drv_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "<prog_name>: warning: ", the formatted text and "\n" to stderr.
void drv_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed internal check, "<prog>: Internal error:\n  <message>\n  (<module>,
// line <line>)\n", then drv_exit(1). module is a source path such as "driver2/linker.cpp".
[[noreturn]] void drv_internal_error(const char *message, const char *module, int line);

// Reports an exhausted resource, "<prog>: Fatal error: <message>  (<module>, line
// <line>)\n", then drv_exit(1).
[[noreturn]] void drv_fatal_error(const char *message, const char *module, int line);

// Some C libraries declare a basename of their own with other rules (and a non-null
// contract that would let the compiler drop our null check); this keeps ours the one
// that every caller of the driver reaches.
#define basename drv_basename

// The last path component ("\\", "/" or, failing both, ":" ends the directory part),
// as a pointer into path itself. A null path is an internal error.
const char *basename(const char *path);

// 1 when the text after the last "." of path's last component equals suffix (no dot),
// letter case ignored; else 0. A suffix, given or found, over SUFLEN is an internal error.
int has_suffix(const char *path, const char *suffix);

// A new string: path (its directory kept only when keep_dir) with its suffix replaced by
// suffix (which carries its dot) when force, or supplied when it has none. A name whose
// only dot is its first character has no suffix. No length limit.
char *replace_suffix(const char *path, const char *suffix, bool keep_dir, bool force);

// A block of size bytes, never null: size 0 is an internal error, no memory is fatal.
void *drv_malloc(size_t size);

// A drv_malloc copy of str; a null str is an internal error.
char *drv_strdup(const char *str);

// size (at least 1) bytes of never-released pool memory, unaligned, for strings. Requests
// of 4096 bytes or more get a block of their own; others come from 8192-byte blocks.
char *drv_pool_alloc(int size);

// A new pool string holding a then b; a null argument counts as "".
char *drv_strcat(const char *a, const char *b);

// Appends the words of a copy of s, split at runs of blanks only, with KIND_OPTION.
// A null or empty s adds nothing.
void argvect_add_words(argvect *v, const char *s);

// Deletes path, first tracing "del <path>\n\n" to stderr when trace_level is above 0.
// Returns 0 when deleted, -1 otherwise; reports nothing.
int drv_delete_file(const char *path);

// Ends the process with status through the C library's exit, so the exit handlers run
// and the streams are flushed.
[[noreturn]] void drv_exit(int status);
