// dynshow, the inspector of .dyn files and profile databases: the record it shows, the
// sources that deliver records, the output forms and the overlap figure. Sectioned by
// the file that implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One routine record as dynshow shows it, whichever kind of file it came from. Entry
// names are as the merger keeps them (shortened for SIG_FIRST_ARCH in a .dyn file).
struct show_record {
  uint64_t offset;  // of the record in its file
  uint32_t signature;
  std::string file;
  std::vector<std::string> entry_names;
  std::vector<uint32_t> entry_blocks;
  std::vector<float> block_counts;
  std::vector<float> other_counts;
  bool has_lines;
  std::vector<uint32_t> line_columns;  // line, column per block when has_lines
};

// Where and why a file stopped being readable. Without an offset it could not be read at
// all (what then holds the system's error text).
struct show_error {
  bool has_offset;
  uint64_t offset;
  std::string what;
};

// Receives each record in file order; returns false to stop reading.
using record_sink = bool (*)(void *context, const show_record *record);

// ---- dyn_source.cpp: the one place that calls the .dyn reader

// Reads the .dyn file `path` (`size` bytes) and hands every record to `sink`. Before the
// first record, *database_name is set to the database the file was meant for. Returns 0
// when the whole file was read, 1 with *error set where it is damaged (the records before
// were handed out), -1 with errno set when it cannot be read at all.
int dyn_source_read(const char *path, uint64_t size, std::string *database_name,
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

// Opens `path`, tells its kind and hands its records to `sink` in file order; `started`
// is called once the kind (and the database name or count of files) is known, before
// the first record. Returns 0, 1 when the file is damaged or of neither kind (error with
// offset), or -1 when it cannot be opened or read (error without offset).
int profile_read(const char *path, profile_info *info, void (*started)(void *context),
                 record_sink sink, void *context, show_error *error);

// ---- format.cpp: numbers and strings for the text and JSON forms

// The shortest decimal that reads back as the same single-precision value.
void append_float(std::string *out, float value);
// The same for a double (sums and figures).
void append_double(std::string *out, double value);
// A JSON number for a count; null for values JSON cannot hold (infinity, NaN).
void append_json_float(std::string *out, float value);
// A JSON string of `bytes`, each byte as the character of the same number.
void append_json_string(std::string *out, const char *bytes, size_t length);
void append_json_string(std::string *out, const std::string &bytes);
// The signature in hexadecimal and the names of the flags it holds, as
// "0x13 (SIG_FIRST_ARCH SIG_WIDE SIG_DEBUG)".
std::string signature_text(uint32_t signature);
// The routine's key, as the merger's routine table builds it: file "(" name ")".
std::string routine_key(const show_record *record);

// ---- overlap.cpp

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

// Adds one record to a side (as the sink of profile_read, context an overlap_side).
bool overlap_add(void *context, const show_record *record);
// Sorts a side by key and sums the records of each routine into one.
void overlap_finish(overlap_side *side);
overlap_result overlap_compute(const overlap_side &base, const overlap_side &test);

// ---- dynshow.cpp

// The whole program on a command line; returns the exit status.
int dynshow_main(int argc, char **argv);
