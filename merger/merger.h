// The profile merger. Data flows one way: the .dyn reader (profile_format.h) hands out
// self-contained records, the routine table merges them, the dump and the database
// writer walk the table. Sectioned by the file that implements each part.
#pragma once

#include "out_buffer.h"
#include "profile_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// ==== the stored record, shared by the table, the dump and the writer

// The stored, merged profile of one routine. Its arrays and strings live in the same
// allocation as its node and are released with it.
struct routine_record {
  uint32_t signature;
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  const char *file;
  float *block_counts;
  float *other_counts;
  const char **entry_names;  // entry_names[0] is the routine's name
  uint32_t *entry_blocks;
  uint32_t *line_columns;  // 2 * block_count values (line, column), or null without SIG_DEBUG
};

// ==== routine_table.cpp: one node per routine, a red-black tree in key order
//
// Records are added into shards, each a part of the routines chosen by the key's hash,
// so that shards can be filled at the same time by different threads as long as each
// shard gets its records in file and record order. routine_table_finish then builds the
// tree by inserting the routines in the order in which they first appeared, which gives
// the tree the serial merge would have built.

struct routine_node;

// Empties the table and makes it ready for `shards` shards (at least 1). Returns
// false when no memory is left for it.
bool routine_table_start(unsigned shards);

// The shard that the record's routine belongs to.
unsigned routine_table_shard(const dyn_record *rec);

// Merges the record into the stored record of its routine in shard `shard`, or stores
// a copy of it as a new node first seen at `position` (ascending in file and record
// order). Appends the merge warnings to *log; returns DYN_DEBUG_MISMATCH (after the
// signature warning) or DYN_NO_MEMORY without changing the table further.
dyn_status routine_table_add(unsigned shard, const dyn_record *rec, uint64_t position,
                             std::string *log);

// Builds the tree from every shard: places the routines added since the last call.
// Returns false when no memory is left for it.
bool routine_table_finish();

// Placing part of the routines early, while other threads go on merging: the thread
// that fills shard s notes routine_table_newest(s) when it has merged its records up to
// some position and none after it (the end of a file); routine_table_place, given the
// notes of every shard for the same position (null for a shard without routines yet),
// places the routines made up to them, in the serial insertion order. Returns false
// when no memory is left for it.
const routine_node *routine_table_newest(unsigned shard);
bool routine_table_place(const routine_node *const *newest);

// Releases every node and empties the table.
void routine_table_clear();

// The tree, once finished.
const routine_node *routine_table_root();
uint32_t routine_table_count();
const routine_node *routine_node_left(const routine_node *n);
const routine_node *routine_node_right(const routine_node *n);
bool routine_node_is_red(const routine_node *n);
const char *routine_node_key(const routine_node *n);
const routine_record *routine_node_record(const routine_node *n);

// ==== dpi_writer.cpp: the database

// Writes the 12-byte header and every record of the table in key order to `out`.
void write_dpi_records(out_buffer *out);

// Writes the database to dpi_path through a temporary file beside it that replaces the
// old database only once it is complete. On failure prints the C library's error report
// for dpi_path, removes the temporary file, leaves any old database as it was and
// returns 1; returns 0 on success.
int write_dpi_file();

// ==== dump.cpp

// Prints the subtree at `node` in pre-order with colours and depths; at depth 0 the
// dump ends with two blank lines.
void dump_tree(out_buffer *out, const routine_node *node, int depth);

// ==== merge_files.cpp: the .dyn files of one run into the table

// Reads and merges the files at `paths` in order with `threads` threads (1: on this
// thread alone), printing "merging dynamic file" lines, warnings and read errors on
// stderr in the order of a serial merge. Counts the opened files in files_opened.
// Returns DYN_OK, or the status that ends the run (its message not yet printed).
dyn_status merge_files(const char *program, const std::vector<std::string> &paths,
                       unsigned threads);

// ==== dynfold.cpp: the globals of the run

extern std::string prof_dir;       // profile directory, "." by default
extern std::string prof_dpi;       // database file name, "pgopti.dpi" by default
extern std::string dpi_path;       // prof_dir, the path separator, prof_dpi
extern uint32_t option_signature;  // signature the options expect
extern bool merge_debug;           // PROF_MERGE_DEBUG: dump the table before writing
extern uint32_t files_opened;      // .dyn files opened in this run, skipped ones included

// Reads the command line and then the environment into the globals; returns 0, or 1
// after the usage line or the error for a thread count that is not a positive number.
int parse_merger_args(int argc, char **argv);

// Runs the whole merger on a command line; returns the exit status. Fatal conditions
// print their message and return 1.
int dynfold_main(int argc, char **argv);
