// The profile merger's insides: one merge run (its options, its counter and its
// routine table), the pipeline that merges the run's .dyn files into the table, the
// database writer and the dump. Data flows one way: the files through the pipeline
// into the table, the table into the dump and the database. Sectioned by the file that
// implements each part.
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

// ==== routine_table.cpp: one node per routine
//
// While files are merged the nodes live in shards, one per merging thread (its
// "owner"), each changed by its owner alone; a directory tells which owner a routine's
// key hash belongs to. The red-black tree keyed "file(name)" that the dump and the
// writer walk is built from the shards by inserting the routines in the order in which
// they first appeared, which gives the tree a serial merge would have built.

struct routine_node;
struct routine_table_state;

struct routine_table {
  std::unique_ptr<routine_table_state> state;
  routine_table();
  ~routine_table();
};

constexpr unsigned NO_OWNER = ~0u;

// Empties the table and makes it ready for `owners` shards (at least 1).
void routine_table_start(routine_table *t, unsigned owners);

// Releases every node and empties the table.
void routine_table_clear(routine_table *t);

// The owner of a routine key's hash, NO_OWNER while none has claimed it; with one
// shard always 0. Several threads may ask at once while no claim is made.
unsigned routine_table_owner(const routine_table *t, uint64_t hash);

// Gives `hash` to `owner` unless another owner has it; returns the owner it has now.
// Throws std::bad_alloc when no memory is left.
unsigned routine_table_claim(routine_table *t, uint64_t hash, unsigned owner);

// What a thread found out about a record's routine.
struct routine_lookup {
  uint64_t hash = 0;
  bool hashed = false;
  unsigned owner = NO_OWNER;     // whose shard holds, or will hold, the routine
  routine_node *node = nullptr;  // its node, when the owner's shard has it already
  bool same_pieces = false;      // node's file and first name are the record's own
};

// Looks up the record's routine for the owner of shard `reader`: first among the
// routines that followed `previous` (a node of that shard, or null) when these files
// were read before, which needs no hash; then by its key's hash in the directory and,
// when the directory gives the routine to `reader`, in its shard. Reads only shard
// `reader` and the directory.
void routine_table_lookup(const routine_table *t, unsigned reader, const dyn_record *rec,
                          const routine_node *previous, routine_lookup *found);

// Merges the record into the stored record of its routine in shard `owner` (the one
// `found` names, else the one its key finds), or stores a copy of it as a new node
// first seen at `position` (ascending in file and record order). Appends the merge
// warnings to *log and sets found->node; returns DYN_OK, or DYN_DEBUG_MISMATCH (after
// the signature warning) or DYN_NO_MEMORY without changing the table further.
dyn_status routine_table_add(routine_table *t, unsigned owner, const dyn_record *rec,
                             routine_lookup *found, uint64_t position, std::string *log);

// The node of the record's routine in shard `owner`, or null; `hash` is its key's hash.
// Between steps only (see merge_files.cpp), for a shard its owner does not change then.
routine_node *routine_table_find(const routine_table *t, unsigned owner, const dyn_record *rec,
                                 uint64_t hash);

// Undoing merges: a node's counts saved before merges and put back after them, and a
// record's counts added again, as routine_table_add adds them, without its checks (its
// warnings are those it gave when it was merged first). A merge changes nothing of the
// stored record but its counts.
size_t routine_table_counts_size(const routine_node *n);
void routine_table_save_counts(const routine_node *n, void *to);
void routine_table_restore_counts(routine_node *n, const void *from);
void routine_table_add_again(routine_node *n, const dyn_record *rec);

// A word of the merge pipeline's own about a node, 0 when it is made; written by the
// thread that may write the node's record.
uint64_t routine_node_mark(const routine_node *n);
void routine_node_set_mark(routine_node *n, uint64_t mark);

// Placing routines into the tree while the owners go on merging: an owner notes
// routine_table_newest(owner) once it has merged every record up to some position and
// none after it; routine_table_place, given the notes of every owner for the same
// position (null for an owner without routines yet), places the routines made up to
// them in the serial insertion order. The tree's fields are written by the placing
// thread alone. Returns false when no memory is left for it.
const routine_node *routine_table_newest(const routine_table *t, unsigned owner);
bool routine_table_place(routine_table *t, const routine_node *const *newest);

// Places every routine not placed yet. Returns false when no memory is left for it.
bool routine_table_finish(routine_table *t);

// The tree, once finished.
const routine_node *routine_table_root(const routine_table *t);
uint32_t routine_table_count(const routine_table *t);
const routine_node *routine_node_left(const routine_node *n);
const routine_node *routine_node_right(const routine_node *n);
bool routine_node_is_red(const routine_node *n);
const char *routine_node_key(const routine_node *n);
const routine_record *routine_node_record(const routine_node *n);

// ==== the run

// One run of the merger: what the command line and the environment asked for, what
// the run counted, and the routine table it fills.
struct merge_run {
  std::string prof_dir = ".";                    // profile directory
  std::string prof_dpi = DEFAULT_DATABASE_NAME;  // database file name
  std::string dpi_path;                          // profile_path(prof_dir, prof_dpi)
  uint32_t option_signature = 0;                 // signature the options expect
  bool merge_debug = false;                      // PROF_MERGE_DEBUG: dump the table before writing
  bool no_clobber = false;                       // PROF_NO_CLOBBER: keep an existing database
  unsigned threads = 0;                          // PROF_MERGE_THREADS; 0: as many as pay
  uint32_t files_opened = 0;                     // .dyn files opened, skipped ones included
  routine_table table;
};

// ==== merge_files.cpp: the .dyn files of one run into the table

// A .dyn file to merge: a path, or (in_memory) `size` bytes at `bytes` named `path`
// in messages.
struct merge_source {
  std::string path;
  bool in_memory = false;
  const unsigned char *bytes = nullptr;
  size_t size = 0;
};

// How the pipeline cuts files into parts. The defaults suit real profiles; tests
// choose small parts to cut small files.
struct merge_tuning {
  uint64_t part_min = uint64_t(128) << 10;   // no part smaller, unless the file is
  uint64_t segment_max = uint64_t(5) << 20;  // bounds the bytes the parts hold at once
  uint64_t find_reach = uint64_t(64) << 10;  // how far a part looks for its first record
  uint64_t alone_max = uint64_t(8) << 20;    // a segment of one worker, which holds no records
};

// Empties run->table and merges the sources into it in order with up to `threads`
// threads (1: on the calling thread alone), printing on stderr the "merging dynamic
// file" lines (unless `program` is null), warnings and read errors in the order of a
// serial merge. Counts the opened files in run->files_opened. Returns DYN_OK, or the
// status that ends the run (its message not yet printed).
dyn_status merge_files(merge_run *run, const char *program,
                       const std::vector<merge_source> &sources, unsigned threads,
                       const merge_tuning &tuning = merge_tuning());

// ==== dpi_writer.cpp: the database

// Writes the 12-byte header and every record of the run's table in key order to `out`.
void write_dpi_records(const merge_run *run, out_buffer *out);

// Writes the database to run->dpi_path through a temporary file beside it that replaces
// the old database only once it is complete, then empties the table. On failure prints
// the C library's error report for the path, removes the temporary file, leaves any old
// database as it was and returns 1; returns 0 on success.
int write_dpi_file(merge_run *run);

// ==== dump.cpp

// Prints the subtree at `node` in pre-order with colours and depths; at depth 0 the
// dump ends with two blank lines.
void dump_tree(out_buffer *out, const routine_node *node, int depth);

// ==== dynfold.cpp: the program

// Reads the command line and then the environment into `run`; returns 0, or 1 after the
// usage line or the error for a thread count that is not a positive number.
int parse_merger_args(merge_run *run, int argc, char **argv);

// Runs the whole merger on a command line; returns the exit status. Fatal conditions
// print their message and return 1.
int dynfold_main(int argc, char **argv);
