// dynshow, the inspector of .dyn files and profile databases: the record it shows, the
// sources that deliver records, the options, the output, the walk of a file with its
// two output forms, the check and the overlap. Sectioned by the file that implements
// them; data flow one way: options, then sources, then the walk, the check or the
// overlap, then a writer, then the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "out_buffer.h"
#include "profile_format.h"

// One routine record as dynshow shows it, whichever kind of file it came from: views of
// the reader's bytes, valid while the sink that receives it runs. Entry names are as the
// merger keeps them (shortened for SIG_FIRST_ARCH in a .dyn file). The arrays are
// little-endian 32-bit words: read them with dyn_word, the counts with record_count.
struct show_record {
  uint64_t offset;  // of the record in its file
  uint32_t signature;
  bool float_counts;   // counts stored as single-precision values (database), not integers
  uint64_t counts_at;  // offset in the file of the first block count; other counts follow
  dyn_text file;
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  const dyn_text *names;              // entry_count names
  const unsigned char *entry_blocks;  // entry_count words
  const unsigned char *block_counts;  // block_count words
  const unsigned char *other_counts;  // other_count words
  const unsigned char *line_columns;  // line, column per block; null without SIG_DEBUG
};

// Count i of `words` (the record's block or other counts) as a single-precision value.
inline float record_count(const show_record &r, const unsigned char *words, uint32_t i) {
  uint32_t word = dyn_word(words, i);
  if (!r.float_counts) return float(word);
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

// Where and why a file stopped being readable. Without an offset it could not be read at
// all (what then holds the system's error text).
struct show_error {
  bool has_offset;
  uint64_t offset;
  std::string what;
};

// Receives each record in file order; returns false to stop reading. A sink and the
// `started` callbacks below never throw.
using record_sink = bool (*)(void *context, const show_record *record);

// ---- dyn_source.cpp: the one place that calls the .dyn reader

// Reads the .dyn file open as `in` (a regular file of `size` bytes; the stream is
// borrowed, not closed) and hands every record to `sink`. Before the
// first record, *database_name is set to the database the file was meant for. Returns 0
// when the whole file was read, 1 with *error set where it is damaged (the records before
// were handed out), -1 with errno set when it cannot be read at all.
int dyn_source_read(FILE *in, uint64_t size, std::string *database_name,
                    void (*started)(void *context), record_sink sink, void *context,
                    show_error *error);

// ---- profile.cpp: either kind of file, told apart by its magic number

enum profile_kind { PROFILE_UNKNOWN, PROFILE_DYN, PROFILE_DATABASE };

struct profile_info {
  profile_kind kind;
  uint64_t size;
  std::string database_name;  // .dyn only
  uint32_t files_opened;      // database only
};

// Opens `path` (only a regular file: anything else is "not a regular file"), tells its
// kind and hands its records to `sink` in file order; `started` is called once the kind
// (and the database name or count of files) is known, before the first record. Returns
// 0, 1 when the file is damaged or of neither kind (error with offset; also when memory
// runs out), or -1 when it cannot be opened or read (error without offset).
int profile_read(const char *path, profile_info *info, void (*started)(void *context),
                 record_sink sink, void *context, show_error *error);

// ---- format.cpp: numbers and strings for the text and JSON forms

// The shortest decimal that reads back as the same single-precision value.
void append_float(std::string *out, float value);
// The same for a double (sums and figures).
void append_double(std::string *out, double value);
// A JSON number for a count or a figure; null for values JSON cannot hold (infinity, NaN).
void append_json_float(std::string *out, float value);
void append_json_double(std::string *out, double value);
// A JSON string of `bytes`, each byte as the character of the same number; control
// characters (C0, DEL and C1) as \u escapes.
void append_json_string(std::string *out, const char *bytes, size_t length);
void append_json_string(std::string *out, const dyn_text &bytes);
// The signature in hexadecimal and the names of the flags it holds, as
// "0x13 (SIG_FIRST_ARCH SIG_WIDE SIG_DEBUG)".
std::string signature_text(uint32_t signature);
// The routine's name (its first entry's) and key, as the merger's routine table builds
// it: file "(" name ")".
dyn_text routine_name(const show_record &record);
std::string routine_key(const show_record &record);

// ---- options.cpp: the command line

struct show_options {
  bool routines = false;
  bool json = false;
  bool check = false;
  bool overlap = false;
  bool filtered = false;
  std::string filter;
  uint64_t top = 10;
  std::vector<const char *> files;  // for --overlap: the base and the test
};

// Reads the command line into *options. Returns -1 to go on, or the exit status when
// the run ends here (--help and --version printed, or a refused command line reported).
int parse_show_options(int argc, char **argv, show_options *options);

// ---- output.cpp: standard output in large pieces, and the messages

struct show_output {
  out_buffer out;       // standard output
  bool names_escaped;   // standard output is a terminal: names show control bytes escaped
  bool errors_escaped;  // standard error is one
  bool headed;          // text: a file's heading was written, so the next one is set apart
  std::string piece;    // what one writer call puts out, whole or not at all
};

// Standard output and standard error as this run finds them.
void output_open(show_output *o);
// o->piece emptied, for a writer call to fill.
std::string &output_piece(show_output *o);
// Writes o->piece to standard output.
void output_put(show_output *o);
// Appends a name (a path, a file or routine name) as standard output shows names.
void put_name(const show_output *o, std::string *text, const char *bytes, size_t length);
void put_name(const show_output *o, std::string *text, const dyn_text &name);
// "path: offset N: what", or "path: what" without an offset; the path as a terminal
// shows it when `escaped`.
std::string error_line(const char *path, const show_error &error, bool escaped);
// "dynshow: " and the message for `path` on standard error, after everything written to
// standard output so far.
void output_report(show_output *o, const char *path, const show_error &error);
void output_report(show_output *o, const std::string &text);
// Passes the rest of standard output on; returns `status`, or 1 after the message when
// standard output could not be written.
int output_close(show_output *o, int status);

// ---- overlap.cpp: how alike two profiles are

// One routine of a profile: its key (file "(" name ")") and its block counts, held in
// the side's shared text and count arrays, so that a large profile costs little more
// than its keys and counts.
struct overlap_routine {
  size_t key_at;
  uint32_t key_length;
  uint32_t file_length;
  size_t blocks_at;
  uint32_t block_count;
};

// The routines of one profile; records of one routine are summed into one.
struct overlap_side {
  std::string text;
  std::vector<float> counts;
  std::vector<overlap_routine> routines;  // in key order once overlap_finish has run
  double total;
};

std::string overlap_file(const overlap_side &side, const overlap_routine &routine);
std::string overlap_name(const overlap_side &side, const overlap_routine &routine);

struct overlap_match {
  size_t base;  // index in the base side
  size_t test;
  double overlap;
};

struct overlap_result {
  double overlap;
  std::vector<overlap_match> shared;  // in key order
  std::vector<size_t> only_base;
  std::vector<size_t> only_test;
};

// Adds one record to a side; may throw std::bad_alloc.
void overlap_add(overlap_side *side, const show_record &record);
// Sorts a side by key and sums the records of each routine into one.
void overlap_finish(overlap_side *side);
overlap_result overlap_compute(const overlap_side &base, const overlap_side &test);

// ---- walk.cpp: one walk over the records of each file, for either output form

// A routine's key as 16 bytes: two independent 64-bit hashes of it.
struct key_digest {
  uint64_t high, low;
  bool operator<(const key_digest &o) const;
  bool operator==(const key_digest &o) const;
};

// The digests of a file, in blocks of `block_size`, each sorted once it is full: most
// files fit in one block of the default size (64 MiB), and a larger one grows without
// the copies of one growing array, in blocks that are easy to find in a 32-bit address
// space.
struct digest_set {
  size_t block_size = size_t(1) << 22;
  std::vector<std::vector<key_digest>> blocks;
};

// Adds a digest; may throw std::bad_alloc.
void digest_add(digest_set *set, key_digest d);
// The number of different digests added (sorts the blocks and merges them).
uint64_t digest_count_distinct(digest_set *set);

// A routine among the hottest of its file.
struct hot_routine {
  float block_max;
  std::string key;
  std::string file;
  std::string name;
  uint64_t order;  // of its record in the file
};

// What the walk of one file found.
struct file_summary {
  const char *path;
  profile_info info;
  bool started;  // the kind was known (and written) before the records
  bool listing;  // the routines are listed
  bool counted;  // the figures below are those of what was read; false when nothing
                 // could be read or memory ran out
  uint64_t records;
  uint64_t routines;
  double block_total;
  float block_max;
  std::vector<hot_routine> hottest;  // hottest first
};

// One output form. The walk calls file, kind (once the kind is known), routine for each
// listed record and summary; the overlap calls overlap. Each call writes its output
// whole (or, when memory runs out, not at all).
struct show_writer {
  void (*begin)(show_output *o);  // before the first file
  void (*end)(show_output *o);    // after the last one
  void (*file)(show_output *o, const char *path, bool first);
  void (*kind)(show_output *o, const file_summary &s);
  void (*routine)(show_output *o, const show_record &r, bool first);
  // `status` as profile_read gives it (1 also when memory ran out)
  void (*summary)(show_output *o, const file_summary &s, int status, const show_error &error);
  void (*overlap)(show_output *o, const char *base_path, const char *test_path,
                  const overlap_side &base, const overlap_side &test, const overlap_result &result);
};

extern const show_writer TEXT_WRITER;  // text_writer.cpp
extern const show_writer JSON_WRITER;  // json_writer.cpp

// Shows every file of options.files through `writer`; returns 0 when all were read
// whole, else 1 (after one message per file that was not).
int show_files(const show_options &options, const show_writer &writer, show_output *o);

// ---- check.cpp: --check

// Reads every file and prints one line for each that is damaged or cannot be read;
// returns 0 when all are sound, else 1.
int check_files(const show_options &options, show_output *o);

// ---- overlap.cpp: --overlap

// Reads both profiles of options.files and writes their overlap; 0, or 1 after the
// message when one cannot be read whole.
int show_overlap(const show_options &options, const show_writer &writer, show_output *o);

// ---- dynshow.cpp

// The whole program on a command line; returns the exit status.
int dynshow_main(int argc, char **argv);
