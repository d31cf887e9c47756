// Argument vectors: the driver's one container of strings with kind codes and tags,
// the printing of an argument array as a command line, and the temporary-file list.
#pragma once

#include <cstdio>

// Kind codes attached to entries. The vector only stores them.
constexpr int KIND_PLAIN = 0;       // not classified
constexpr int KIND_ASM_SOURCE = 7;  // assembly source file
constexpr int KIND_OBJECT = 8;      // object file
constexpr int KIND_FILE = 11;       // other file name (libraries, temporary files)
constexpr int KIND_OPTION = 12;     // option

// A growable vector of borrowed strings. strings[count] is a null pointer whenever the
// arrays exist; a fresh vector has no arrays at all. The strings are never copied or freed.
struct argvect {
  int capacity;          // elements allocated in each of the three arrays
  int count;             // entries in use
  const char **strings;  // the entries, null-terminated
  int *kinds;            // kind code of each entry
  int *tags;             // tag of each entry; -1 unless set
};

// The temporary files of the run, deleted by delete_temp_files (points to a static record).
extern argvect *temp_files;

// Empties the record without releasing anything it held.
void argvect_init(argvect *v);

// Appends s (not copied) with kind and tag -1; a null or empty s is ignored. Grows by
// 100 when count + 2 exceeds capacity; "out of memory" is fatal (status 1).
void argvect_add(argvect *v, const char *s, int kind);

// Makes room at once for n more entries, with the capacity that appending them one by one
// gives (steps of 100). For a pass that knows how many entries it will add: reserving
// more than are then added leaves the capacity above what the appends alone give.
void argvect_reserve(argvect *v, int n);

// Sets the tag of the last entry; the vector must not be empty.
void argvect_set_tag(argvect *v, int tag);

// Appends every entry of src to dst in order, with its kind and tag.
void argvect_add_all(argvect *dst, const argvect *src);

// Releases the three arrays (not the strings) and leaves v empty, ready for reuse.
void argvect_free(argvect *v);

// The null-terminated string array itself; null for a vector that never held an entry.
const char **argvect_items(const argvect *v);

int argvect_count(const argvect *v);

// Prints argv[1..] to out as a command line (quoting arguments with a blank, "(" or ")"),
// one per continued line when continuation is true, then "\n"; flushes out.
void print_argv(FILE *out, const char *const *argv, bool continuation);

// Deletes every file named in temp_files, first to last, with drv_delete_file (traced at
// trace_level above 0; failures passed over), then removes the run's private temporary
// directory (remove_temp_directory) once it is empty. temp_files itself is unchanged.
void delete_temp_files();
