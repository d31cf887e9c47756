// The profile database reader. Every field the writer derives (offsets, lengths, padding,
// the record count, the key order) is checked against what it must be, so that a file
// passes only when write_dpi_file could have written it.
#include "profile_format.h"

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

constexpr uint32_t DPI_HEADER_SIZE = 12;

static uint32_t load_u32(const unsigned char *p) { return dyn_word(p, 0); }

static float load_float(const unsigned char *p) {
  uint32_t bits = load_u32(p);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

float dpi_block_count(const dpi_record *record, uint32_t i) {
  return load_float(record->block_counts + 4 * size_t(i));
}

float dpi_other_count(const dpi_record *record, uint32_t i) {
  return load_float(record->other_counts + 4 * size_t(i));
}

uint32_t dpi_entry_block(const dpi_record *record, uint32_t i) {
  return load_u32(record->entry_blocks + 4 * size_t(i));
}

uint32_t dpi_line_column(const dpi_record *record, uint32_t i, uint32_t j) {
  return load_u32(record->line_columns + 8 * size_t(i) + 4 * j);
}

static int fail(dpi_reader *reader, uint64_t offset, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

static int fail(dpi_reader *reader, uint64_t offset, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reader->error, sizeof reader->error, format, args);
  va_end(args);
  reader->error_offset = offset;
  return -1;
}

// Makes room for `size` bytes in the reader's buffer.
static bool reserve(dpi_reader *reader, size_t size) {
  if (size <= reader->capacity) return true;
  size_t capacity = reader->capacity ? reader->capacity : 256;
  while (capacity < size) capacity = capacity * 2 > capacity ? capacity * 2 : size;
  auto *bigger = static_cast<unsigned char *>(std::realloc(reader->buffer, capacity));
  if (!bigger) return false;
  reader->buffer = bigger;
  reader->capacity = capacity;
  return true;
}

// Copies up to `count` bytes from the file at `from` (the reader's position in a stream)
// into the buffer at `into`. A stream grows the buffer only as its bytes arrive, so a
// length field that claims more than the file holds never costs that much memory.
// Returns the number of bytes copied, or -1 with errno set when the stream fails, or -2
// when no memory is left.
static int64_t fetch(dpi_reader *reader, uint64_t from, size_t into, size_t count) {
  if (!reader->in) {
    uint64_t room = from < reader->size ? reader->size - from : 0;
    size_t n = room < count ? size_t(room) : count;
    if (!reserve(reader, into + n)) return -2;
    if (n) std::memcpy(reader->buffer + into, reader->data + from, n);
    return int64_t(n);
  }
  constexpr size_t STEP = size_t(1) << 20;
  size_t got = 0;
  while (got < count) {
    size_t want = count - got < STEP ? count - got : STEP;
    if (!reserve(reader, into + got + want)) return -2;
    errno = 0;
    size_t n = std::fread(reader->buffer + into + got, 1, want, reader->in);
    got += n;
    if (n < want) {
      if (std::ferror(reader->in)) return -1;
      break;
    }
  }
  return int64_t(got);
}

static int stream_failure(dpi_reader *reader, int64_t got) {
  reader->error[0] = '\0';
  if (got == -2) return fail(reader, reader->position, "out of memory");
  return -1;
}

static int open_reader(dpi_reader *reader, dpi_header *header) {
  reader->position = 0;
  reader->left = 0;
  reader->buffer = nullptr;
  reader->capacity = 0;
  reader->error_offset = 0;
  reader->error[0] = '\0';
  int64_t got = fetch(reader, 0, 0, DPI_HEADER_SIZE);
  if (got < 0) return stream_failure(reader, got);
  if (got >= 4 && load_u32(reader->buffer) != DPI_MAGIC)
    return fail(reader, 0, "bad magic number %u", load_u32(reader->buffer));
  if (got < DPI_HEADER_SIZE) return fail(reader, 0, "database header cut short");
  header->files_opened = load_u32(reader->buffer + 4);
  header->routine_count = load_u32(reader->buffer + 8);
  reader->left = header->routine_count;
  reader->position = DPI_HEADER_SIZE;
  return 0;
}

int dpi_open_stream(dpi_reader *reader, FILE *in, dpi_header *header) {
  reader->in = in;
  reader->data = nullptr;
  reader->size = 0;
  return open_reader(reader, header);
}

int dpi_open_buffer(dpi_reader *reader, const unsigned char *data, size_t size,
                    dpi_header *header) {
  reader->in = nullptr;
  reader->data = data;
  reader->size = size;
  return open_reader(reader, header);
}

void dpi_close(dpi_reader *reader) {
  std::free(reader->buffer);
  reader->buffer = nullptr;
  reader->capacity = 0;
}

// The string at `at` inside the record's `length` bytes; its length, or -1 when no NUL
// ends it within the record.
static int64_t string_in(const dpi_reader *reader, uint64_t at, uint64_t length) {
  const void *nul = std::memchr(reader->buffer + at, '\0', size_t(length - at));
  if (!nul) return -1;
  return static_cast<const unsigned char *>(nul) - (reader->buffer + at);
}

// The bytes that follow the last record of a stream, which holds at least one more.
// A file tells its size; anything else is counted in large reads.
static int64_t bytes_after(dpi_reader *reader) {
  uint64_t size = 0;
  if (stream_size(reader->in, &size) == 0 && size > reader->position)
    return int64_t(size - reader->position);
  static thread_local unsigned char chunk[64 << 10];
  int64_t extra = 1;
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, reader->in);
    extra += int64_t(n);
    if (n < sizeof chunk) return std::ferror(reader->in) ? -1 : extra;
  }
}

static int at_end(dpi_reader *reader) {
  uint64_t p = reader->position;
  if (reader->in) {
    errno = 0;
    int c = std::fgetc(reader->in);
    if (c == EOF) return std::ferror(reader->in) ? stream_failure(reader, -1) : 0;
    int64_t extra = bytes_after(reader);
    if (extra < 0) return stream_failure(reader, -1);
    return fail(reader, p, "%llu bytes after the last record", (unsigned long long)extra);
  }
  if (p == reader->size) return 0;
  return fail(reader, p, "%llu bytes after the last record",
              (unsigned long long)(reader->size - p));
}

int dpi_next(dpi_reader *reader, dpi_record *record) {
  if (reader->left == 0) return at_end(reader);
  uint64_t p = reader->position;
  int64_t got = fetch(reader, p, 0, DPI_RECORD_FIXED);
  if (got < 0) return stream_failure(reader, got);
  if (got == 0) return fail(reader, p, "file ends where %u more records should be", reader->left);
  if (got < DPI_RECORD_FIXED) return fail(reader, p, "record cut short");
  const unsigned char *h = reader->buffer;
  uint32_t signature = load_u32(h), length = load_u32(h + 4);
  uint64_t e = load_u32(h + 8), b = load_u32(h + 12), o = load_u32(h + 16);
  bool debug = signature & SIG_DEBUG;
  uint64_t fixed = DPI_RECORD_FIXED + 4 * b + 4 * o + 8 * e + (debug ? 8 * b : 0);
  // The smallest record: its fields, then every string with at least its NUL.
  if (length % 4 != 0 || length < fixed + 1 + e)
    return fail(reader, p + 4,
                "record length %u does not fit its %llu entries, %llu blocks "
                "and %llu other counts",
                length, (unsigned long long)e, (unsigned long long)b, (unsigned long long)o);
  if (load_u32(h + 20) != p + fixed)
    return fail(reader, p + 20, "file-name offset %u, expected %llu", load_u32(h + 20),
                (unsigned long long)(p + fixed));
  got = fetch(reader, p + DPI_RECORD_FIXED, DPI_RECORD_FIXED, length - DPI_RECORD_FIXED);
  if (got < 0) return stream_failure(reader, got);
  if (uint64_t(got) < length - DPI_RECORD_FIXED)
    return fail(reader, p + 4, "record length %u runs past the end of the file", length);
  h = reader->buffer;

  int64_t file_length = string_in(reader, fixed, length);
  if (file_length < 0) return fail(reader, p + fixed, "file name runs past its record");
  uint64_t expect = fixed + uint64_t(file_length) + 1;
  if (load_u32(h + 24) != p + expect)
    return fail(reader, p + 24, "routine-name offset %u, expected %llu", load_u32(h + 24),
                (unsigned long long)(p + expect));
  const unsigned char *name_offsets = h + DPI_RECORD_FIXED + 4 * b + 4 * o;
  for (uint64_t i = 0; i < e; i++) {
    uint32_t offset = load_u32(name_offsets + 4 * i);
    if (offset != p + expect)
      return fail(reader, p + (name_offsets - h) + 4 * i,
                  "entry %llu name offset %u, expected %llu", (unsigned long long)i, offset,
                  (unsigned long long)(p + expect));
    if (expect >= length)
      return fail(reader, p + expect, "entry %llu name runs past its record",
                  (unsigned long long)i);
    int64_t name_length = string_in(reader, expect, length);
    if (name_length < 0)
      return fail(reader, p + expect, "entry %llu name runs past its record",
                  (unsigned long long)i);
    expect += uint64_t(name_length) + 1;
  }
  if ((expect + 3) / 4 * 4 != length)
    return fail(reader, p + 4, "record length %u, its strings end at %llu", length,
                (unsigned long long)(p + expect));
  for (uint64_t i = expect; i < length; i++)
    if (h[i] != 0) return fail(reader, p + i, "padding byte is not zero");

  record->offset = p;
  record->signature = signature;
  record->length = length;
  record->entry_count = uint32_t(e);
  record->block_count = uint32_t(b);
  record->other_count = uint32_t(o);
  record->file = reinterpret_cast<const char *>(h + fixed);
  record->file_length = size_t(file_length);
  record->block_counts = h + DPI_RECORD_FIXED;
  record->other_counts = record->block_counts + 4 * b;
  record->entry_blocks = name_offsets + 4 * e;
  record->line_columns = debug ? record->entry_blocks + 4 * e : nullptr;
  record->names = reinterpret_cast<const char *>(h + fixed + uint64_t(file_length) + 1);

  // The writer walks the routine table in key order: each key is above the one before.
  std::string key(record->file, record->file_length);
  key += '(';
  if (e > 0) key += record->names;
  key += ')';
  if (p != DPI_HEADER_SIZE && key.compare(reader->previous_key) <= 0)
    return fail(reader, p, "routine key not above the one before it");
  reader->previous_key.swap(key);

  reader->position = p + length;
  reader->left--;
  return 1;
}
