// The profile database reader: reads back exactly what write_dpi_file writes, record by
// record, and names the offset at which a file stops being such a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct dpi_header {
  uint32_t files_opened;
  uint32_t routine_count;
};

// One record as the file holds it. The pointers lead into the reader's copy of the
// record and stay valid until the next call on the reader; the arrays are little-endian
// 32-bit words, possibly unaligned.
struct dpi_record {
  uint64_t offset;  // of the record in the file
  uint32_t signature;
  uint32_t length;
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  const char *file;  // NUL-terminated
  size_t file_length;
  const unsigned char *block_counts;
  const unsigned char *other_counts;
  const unsigned char *entry_blocks;
  const unsigned char *line_columns;  // null without SIG_DEBUG
  const char *names;                  // the entry names, one after the other, each NUL-terminated
};

// A reader over a stream or over bytes in memory. Set up with dpi_open_*, release with
// dpi_close; the fields are its own.
struct dpi_reader {
  FILE *in;
  const unsigned char *data;  // with no stream: the whole file
  uint64_t size;              // of the bytes in memory
  uint64_t position;          // where the next record starts
  uint32_t left;              // records still to come
  unsigned char *buffer;
  size_t capacity;
  std::string previous_key;
  uint64_t error_offset;
  char error[160];  // what is wrong, empty while all is well
};

// Reads the 12-byte header from `in` (open for binary reading at its start) or from
// `size` bytes at `data`. Returns 0, or -1 with the reader's error set (for a stream
// that fails to read: error_offset 0 and errno set, error empty).
int dpi_open_stream(dpi_reader *reader, FILE *in, dpi_header *header);
int dpi_open_buffer(dpi_reader *reader, const unsigned char *data, size_t size, dpi_header *header);

// The next record: 1 with *record set; 0 after the last one, once it is sure that nothing
// follows it; -1 with the error set when the file is not what the writer writes there
// (or errno set and error empty when the stream fails).
int dpi_next(dpi_reader *reader, dpi_record *record);

void dpi_close(dpi_reader *reader);

float dpi_block_count(const dpi_record *record, uint32_t i);
float dpi_other_count(const dpi_record *record, uint32_t i);
uint32_t dpi_entry_block(const dpi_record *record, uint32_t i);
// Line (j 0) or column (j 1) of block i; only with SIG_DEBUG.
uint32_t dpi_line_column(const dpi_record *record, uint32_t i, uint32_t j);
