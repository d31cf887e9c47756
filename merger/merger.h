// The profile merger: the .dyn reader, the routine table, the database writer and the
// debug dump, with the globals of one run. Sectioned by the file that implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Signature bits of a routine record.
constexpr uint32_t SIG_FIRST_ARCH =
    0x01;  // first-architecture header; entry names lose their first character
constexpr uint32_t SIG_WIDE = 0x02;               // 40-byte header, 8-byte entry-name offsets
constexpr uint32_t SIG_DEBUG = 0x10;              // one line/column pair per block
constexpr uint32_t SIG_CHECK_MASK = 0xFFFFFF0Fu;  // bits compared with the options

constexpr uint32_t DYN_MAGIC = 56321;  // 0xDC01
constexpr uint32_t DPI_MAGIC = 56331;  // 0xDC0B

// Longest string taken from a .dyn file, without its NUL.
constexpr size_t DYN_STRING_MAX = 515;

// Outcomes of reading and merging; every one but DYN_OK ends the run with status 1.
enum dyn_status {
  DYN_OK = 0,
  DYN_CORRUPT_HEADER,  // the file header or a record's first word is cut short
  DYN_CORRUPT,         // anything after a record's first word does not fit the file
  DYN_DEBUG_MISMATCH,  // one record of a routine has line/column pairs and another not
  DYN_NO_MEMORY,
};

// The stored, merged profile of one routine. Its arrays and strings live in the same
// allocation as its node and are released with it.
struct routine_record {
  uint32_t signature;
  uint32_t length;  // set by the writer: the written record length
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  const char *file;
  uint32_t name_offset;  // set by the writer: database offset of the routine's name
  float *block_counts;
  float *other_counts;
  const char **entry_names;  // entry_names[0] is the routine's name
  uint32_t *entry_blocks;
  uint32_t *line_columns;  // 2 * block_count values (line, column), or null without SIG_DEBUG
  uint32_t file_length;
  uint32_t *entry_name_lengths;
};

// A string of a .dyn file as the reader takes it: it points into the file's bytes and
// is not NUL-terminated.
struct dyn_string {
  const char *text;
  size_t length;
};

// One routine record as parsed from a .dyn file, pointing into the file's bytes. The
// arrays are little-endian 32-bit words, possibly unaligned. Every string offset has been
// checked to lie inside the file, and the bytes a string can take are held in `data`;
// the strings themselves are taken only when needed.
struct routine_view {
  uint32_t signature;
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  const unsigned char *data;  // the file's bytes from offset `base` on
  uint64_t base;
  uint64_t size;  // of the whole file
  uint64_t file_offset;
  const unsigned char *name_offsets;  // entry_count offsets, name_stride bytes apart
  uint32_t name_stride;
  const unsigned char *block_counts;
  const unsigned char *other_counts;
  const unsigned char *entry_blocks;
  const unsigned char *line_columns;  // null without SIG_DEBUG
};

// A node of the routine table; the record's arrays and strings follow it in memory.
struct routine_node {
  const char *key;
  int color;  // ROUTINE_RED or ROUTINE_BLACK
  routine_node *left;
  routine_node *right;
  routine_node *parent;
  routine_record record;
  size_t key_length;
  uint64_t hash;
  routine_node *follower;        // the routine whose record came right after this one's last
  routine_node *older_follower;  // the one that came after it before that
};

constexpr int ROUTINE_RED = 0;
constexpr int ROUTINE_BLACK = 1;

// Output gathered in memory and, when file is set, passed on to it in large writes.
struct out_buffer {
  std::string data;
  FILE *file = nullptr;
  uint64_t position = 0;  // bytes written so far, the pending ones included
  int error = 0;          // errno of the first failed write, 0 while all went well
};

void out_write(out_buffer *out, const void *bytes, size_t count);
void out_printf(out_buffer *out, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Passes pending bytes to the file; returns 0, or -1 once a write has failed.
int out_flush(out_buffer *out);

// ---- dynfold.cpp: the globals of the run

extern std::string prof_dir;       // profile directory, "." by default
extern std::string prof_dpi;       // database file name, "pgopti.dpi" by default
extern std::string dpi_path;       // prof_dir, the path separator, prof_dpi
extern uint32_t option_signature;  // signature the options expect
extern bool merge_debug;           // PROF_MERGE_DEBUG: dump the table before writing
extern FILE *merger_log;           // where the reader's and the table's warnings go: stderr

// ---- dyn_reader.cpp

extern uint32_t files_opened;  // .dyn files opened in this run, skipped ones included

// Reads one .dyn file at `path` and merges its records into the routine table. A file
// that cannot be opened or read gets the C library's error report and is skipped (not
// counted); warnings go to stderr as they arise. Errors are returned, not printed.
dyn_status read_dyn_file(const char *path);

// The same for a file already in memory; `path` only names it in warnings. Does not
// count the file in files_opened.
dyn_status read_dyn_buffer(const char *path, const unsigned char *data, size_t size);

// The same for `in`, open for binary reading at its start and left open, whose size was
// `size` bytes when reading began (DYN_SIZE_UNKNOWN when the stream cannot tell). It is
// read forwards through a window of `window` bytes (DYN_WINDOW for files) while the
// records allow it, else whole. A file that ends before `size` is corrupt. Returns -1
// with errno set when not even its start can be read; otherwise 0 with the outcome in
// *status. Does not count the file in files_opened.
int read_dyn_stream(const char *path, FILE *in, uint64_t size, size_t window, dyn_status *status);

constexpr uint64_t DYN_SIZE_UNKNOWN = ~uint64_t(0);

// Large enough for any record that keeps its strings near it, small enough to stay in
// the processor's nearest caches.
constexpr size_t DYN_WINDOW = size_t(128) << 10;

// The error line for a status other than DYN_OK, newline included.
const char *dyn_status_message(dyn_status status);

// The record's file name and its entry names (shortened for SIG_FIRST_ARCH), as the
// reader takes strings: at most DYN_STRING_MAX bytes, ending after a newline, cut at the
// first NUL, or at the end of the file.
dyn_string view_file(const routine_view *v);
dyn_string view_name(const routine_view *v, uint32_t i);

// Whether the file name or entry name i is exactly the `length` bytes at `text`, which
// themselves are a string taken by the same rules; reads no further than it needs.
bool view_file_is(const routine_view *v, const char *text, size_t length);
bool view_name_is(const routine_view *v, uint32_t i, const char *text, size_t length);

// ---- routine_table.cpp

extern routine_node *routine_root;
extern uint32_t routine_count;

// Merges the record into the stored record of its routine, or stores a copy of it as a
// new node. Prints the merge warnings; returns DYN_DEBUG_MISMATCH (after the signature
// warning) or DYN_NO_MEMORY without changing the table further.
dyn_status routine_table_add(const routine_view *record);

// Finds the node whose key is `key`, or null.
routine_node *routine_table_find(const char *key);

// Releases every node and empties the table (routine_count back to 0).
void routine_table_clear();

// ---- dump.cpp

// Prints the subtree at `node` in pre-order with colours and depths; at depth 0 the
// dump ends with two blank lines.
void dump_tree(out_buffer *out, const routine_node *node, int depth);
void dump_record(out_buffer *out, const routine_record *record, int depth);
void dump_indent(out_buffer *out, int n);

// ---- dpi_writer.cpp

// Writes the 12-byte header and every record of the table in key order to `out`,
// setting each record's length and name_offset.
void write_dpi_records(out_buffer *out);

// Writes the database to dpi_path through a temporary file beside it that replaces the
// old database only once it is complete. On failure prints the C library's error report
// for dpi_path, removes the temporary file, leaves any old database as it was and
// returns 1; returns 0 on success.
int write_dpi_file();

// ---- dynfold.cpp

// Reads the command line and then the environment into the globals; returns 0, or 1
// after the usage line for a shape the merger does not accept.
int parse_merger_args(int argc, char **argv);

// Runs the whole merger on a command line; returns the exit status. Fatal conditions
// print their message and return 1.
int dynfold_main(int argc, char **argv);
