// The profile formats as every program reads them: the constants of the .dyn file and
// of the profile database, the .dyn reader and the database reader. Nothing here knows
// the merger; the merger, dynshow, the back end and the fuzz targets build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Signature bits of a routine record.
constexpr uint32_t SIG_FIRST_ARCH =
    0x01;  // first-architecture header; entry names lose their first character
constexpr uint32_t SIG_WIDE = 0x02;               // 40-byte header, 8-byte entry-name offsets
constexpr uint32_t SIG_DEBUG = 0x10;              // one line/column pair per block
constexpr uint32_t SIG_CHECK_MASK = 0xFFFFFF0Fu;  // bits compared with the options

// The signature bits that the data-model options ask for.
constexpr uint32_t SIG_LP64 = 0x06;   // -lp64: SIG_WIDE and bit 2
constexpr uint32_t SIG_ILP64 = 0x0E;  // -ilp64: SIG_WIDE and bits 2 and 3

constexpr uint32_t DYN_MAGIC = 56321;  // 0xDC01
constexpr uint32_t DPI_MAGIC = 56331;  // 0xDC0B

// Bytes of a .dyn record's header, before its arrays.
constexpr uint32_t dyn_header_size(uint32_t signature) { return (signature & SIG_WIDE) ? 40 : 32; }

// Bytes of a database record's seven fixed words, before its block counts.
constexpr uint32_t DPI_RECORD_FIXED = 28;

// The database's name when nothing else names it.
constexpr const char DEFAULT_DATABASE_NAME[] = "pgopti.dpi";

// `name` in the profile directory `dir`, as every program joins them; an empty `dir` is
// the current directory. (profile_path.cpp)
std::string profile_path(const std::string &dir, const std::string &name);

// Longest string taken from a .dyn file, without its NUL.
constexpr size_t DYN_STRING_MAX = 515;

// Outcomes of reading and merging.
enum dyn_status {
  DYN_OK = 0,
  DYN_END,             // the file holds no further record
  DYN_BAD_MAGIC,       // not a .dyn file: skipped with a warning
  DYN_CORRUPT_HEADER,  // the file header or a record's first word is cut short
  DYN_CORRUPT,         // anything after a record's first word does not fit the file
  DYN_DEBUG_MISMATCH,  // one record of a routine has line/column pairs and another not
  DYN_NO_MEMORY,
};

// The error line that ends the run for DYN_CORRUPT_HEADER, DYN_CORRUPT,
// DYN_DEBUG_MISMATCH and DYN_NO_MEMORY, newline included; "" for the others.
const char *dyn_status_message(dyn_status status);

// ==== routine_key.cpp

// A routine is known by its key, its file name and its name as "file(name)". The hash of
// that key, taken without building it; another `seed` gives an independent hash.
uint64_t routine_key_hash(const char *file, size_t file_length, const char *name,
                          size_t name_length, uint64_t seed = 0x243F6A8885A308D3ull);

// ==== dyn_reader.cpp: the .dyn reader
//
// Open a file (or bytes in memory), read its header, then take its records one by one:
//
//   dyn_reader r;
//   int error = 0;  // on failure a C run-time error number; EINVAL: not a regular file
//   if (dyn_reader_open(&r, path, DYN_WINDOW, &error) != 0) ...
//   dyn_header h;
//   dyn_status s = dyn_reader_header(&r, &h);
//   dyn_record rec;
//   while (s == DYN_OK && (s = dyn_reader_next(&r, &rec)) == DYN_OK) ... use rec ...
//   // s is DYN_END for a whole file; on any other status r.fail_offset says where.
//
// A record is complete in itself: it needs no call back into the reader. Its strings
// and arrays point into the reader's bytes and stay valid until the next call of
// dyn_reader_next (for a part reader, until the part is opened again). The reader
// prints nothing and reads no global of the merger.
//
// Memory follows the records, not the file: the file is read forwards through a window,
// and what lies outside it (strings far from their record, a link backwards, a record
// larger than the window) is read by position, so that a reader holds the window, the
// record at hand and its strings, whatever the size and layout of the file.

// A string as the reader takes it: at most DYN_STRING_MAX bytes, ending after a newline,
// cut at the first NUL or at the end of the file. Not NUL-terminated.
struct dyn_text {
  const char *text;
  size_t length;
};

struct dyn_header {
  uint32_t name_length;  // N, as stored; 0 when no name is stored
  dyn_text database;     // the stored database name, up to its first NUL; "pgopti.dpi" for N = 0
};

// One routine record. The arrays are little-endian 32-bit words, possibly unaligned:
// read them with dyn_word.
struct dyn_record {
  uint64_t offset;     // of the record in the file
  uint32_t signature;  // the record's own layout bits decide how it was read
  bool has_signature;  // on a failed read: whether the header was whole (signature valid)
  uint32_t next;       // offset of the next record, 0 for the last
  uint32_t entry_count;
  uint32_t block_count;
  uint32_t other_count;
  dyn_text file;
  const dyn_text *names;  // entry_count names, shortened for SIG_FIRST_ARCH; names[0]
                          // with `file` is the routine's key
  const unsigned char *block_counts;
  const unsigned char *other_counts;
  const unsigned char *entry_blocks;
  const unsigned char *line_columns;  // 2 * block_count words (line, column), or null
                                      // without SIG_DEBUG
};

// A record kept for later in a third of the room: where its bytes were when a reader
// handed it out, and its strings. dyn_unpack gives it back as it was handed out (but for
// `offset` and `has_signature`) while those bytes stay valid.
struct dyn_packed {
  const unsigned char *header;  // its first byte
  dyn_text file;
  const dyn_text *names;
};

dyn_packed dyn_pack(const dyn_record *rec);
void dyn_unpack(const dyn_packed *packed, dyn_record *rec);

inline uint32_t dyn_word(const unsigned char *words, size_t i) {
  const unsigned char *p = words + 4 * i;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A buffer the reader owns; released with the reader.
struct dyn_bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t capacity = 0;
};

// Copies of bytes from outside a reader's window, in blocks whose addresses stay put
// until the arena is emptied.
struct dyn_arena {
  struct block;
  block *newest = nullptr;
  size_t used = 0;  // in `newest`
  dyn_arena() = default;
  dyn_arena(const dyn_arena &) = delete;
  dyn_arena &operator=(const dyn_arena &) = delete;
  ~dyn_arena();
};

// A string outside the window, while a record is read, and where it is wanted (the
// entry's index, or -1 for the file name).
struct dyn_far {
  uint64_t offset;
  dyn_text text;
};

struct dyn_far_use {
  uint64_t offset;
  int64_t entry;
};

// A block of the file read by position, for far strings and links.
struct dyn_block {
  dyn_bytes bytes;
  uint64_t base = 0;
  uint64_t held = 0;
};

// The state of one reader. Its fields are the reader's own; use the functions below.
// A reader can be opened again and again; its buffers are kept for the next file.
struct dyn_reader {
  FILE *in = nullptr;                     // the open file; null for bytes in memory
  bool owns_in = false;                   // closed by this reader (a part reader borrows it)
  const unsigned char *memory = nullptr;  // the whole file, when it is in memory
  uint64_t size = 0;                      // of the whole file, as it was when reading began
  const unsigned char *data = nullptr;    // the window: `held` bytes from offset `base` on
  uint64_t base = 0;
  uint64_t held = 0;
  size_t window_size = 0;
  dyn_bytes window;
  dyn_block blocks[2];  // the two most recently used
  unsigned older_block = 0;
  dyn_arena arena;
  std::vector<dyn_text> names;
  std::vector<dyn_far> far;
  std::vector<dyn_far_use> far_uses;
  bool part = false;  // a part reader (dyn_reader_open_part)
  bool keep = false;  // records stay valid until the reader is opened again
  uint64_t end = ~uint64_t(0);
  bool turned_back = false;  // a part reader met a link backwards
  uint64_t first = 0;        // offset of the first record
  uint64_t at = 0;           // offset of the next record, 0 once the chain has ended
  uint64_t visited = 0;
  uint64_t limit = 0;
  bool chain_checked = false;
  bool header_read = false;
  dyn_status pending = DYN_OK;  // the failure that the next call reports
  uint64_t fail_offset = 0;     // where the last failed read found the file wanting

  dyn_reader() = default;
  dyn_reader(const dyn_reader &) = delete;
  dyn_reader &operator=(const dyn_reader &) = delete;
  ~dyn_reader();
};

// Large enough for any record that keeps its strings near it, small enough to stay in
// the processor's nearest caches.
constexpr size_t DYN_WINDOW = size_t(128) << 10;

// Opens `path`, only when it is a regular file, and reads its first bytes. It is read
// forwards through a window of `window` bytes (DYN_WINDOW; at least 64); with `window`
// 0 the whole file is read at once, and every record then stays valid while the reader
// is open. Returns 0, or -1 with *error set to a C run-time error number (EINVAL: not a
// regular file).
int dyn_reader_open(dyn_reader *r, const char *path, size_t window, int *error);

// As dyn_reader_open, for the regular file already open as `in`, of `size` bytes (as
// open_regular_file gives them): the reader borrows the stream, which the caller closes
// after dyn_reader_close and does not read itself meanwhile.
int dyn_reader_open_stream(dyn_reader *r, FILE *in, uint64_t size, size_t window, int *error);

// Reads `size` bytes at `data` as a file; they must stay valid while the reader reads.
void dyn_reader_open_bytes(dyn_reader *r, const unsigned char *data, size_t size);

// Ends the reading of the current file (closes it); the buffers stay for the next one.
void dyn_reader_close(dyn_reader *r);

// Reads the file header: DYN_OK, DYN_BAD_MAGIC, DYN_CORRUPT_HEADER or DYN_NO_MEMORY.
dyn_status dyn_reader_header(dyn_reader *r, dyn_header *h);

// Reads the next record: DYN_OK with *rec filled, DYN_END after the last one, or the
// failure (DYN_CORRUPT_HEADER, DYN_CORRUPT, DYN_NO_MEMORY), after which rec->offset and
// rec->has_signature (with rec->signature) say how far the record was read.
dyn_status dyn_reader_next(dyn_reader *r, dyn_record *rec);

// Reading one file on several threads at once: the file's own reader has read the
// header; each thread reads a stretch of the file with a part reader of its own.

// Opens `part` on the file of `file` (open, its header read; both may read at once) to
// read the records that begin in [begin, end) along the next-chain from `begin`,
// forwards only: dyn_reader_next then ends at the first record at or past `end`, at the
// end of the chain, or after a record whose link leads backwards (part->turned_back);
// part->at then says where the chain goes on (0 at its end). With `window` 0 the part's
// bytes are read now, and every record it reads stays valid until the part is opened
// again; else it reads through a window of that size, as dyn_reader_open does.
// Returns DYN_OK or DYN_NO_MEMORY.
dyn_status dyn_reader_open_part(dyn_reader *part, const dyn_reader *file, uint64_t begin,
                                uint64_t end, size_t window = 0);

// Gives a part reader room for stretches of up to `bytes` bytes at once, so that opening
// it on one never takes a new buffer. Returns false when no memory is left.
bool dyn_reader_reserve_part(dyn_reader *part, uint64_t bytes);

// Looks at most `reach` bytes from the part's `begin` on for where a record seems to
// begin: one that fits the file and links forwards past its arrays to another that
// fits. Only a guess, for splitting a file into parts: a caller must confirm it by
// reaching it along the chain. On success the part reads from there and true is returned.
bool dyn_reader_find_record(dyn_reader *part, uint64_t reach);

// Goes on with the chain of `r` (the file's own reader, its header read) after `last`,
// a record that a part reader read as the file's `count`-th (1 for the first), exactly
// as dyn_reader_next would go on after handing it out: links backwards are followed
// and a chain that comes back to a record is cut there.
void dyn_reader_resume(dyn_reader *r, const dyn_record *last, uint64_t count);

// ==== dpi_reader.cpp: the profile database reader, which reads back exactly what the
// merger writes, record by record, and names the offset at which a file stops being
// such a database.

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
