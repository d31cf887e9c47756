// The .dyn reader: reads a whole file into memory, checks every count and offset against
// its size, and hands each routine record to the routine table as a view of the bytes.
#include "merger.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t files_opened = 0;

static uint32_t load_u32(const unsigned char *p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char *dyn_status_message(dyn_status status)
{
  switch (status) {
  case DYN_OK:
    return "";
  case DYN_CORRUPT_HEADER:
    return "ERROR: corrupt .dyn file.\n";
  case DYN_CORRUPT:
    return "ERROR: corrupt .dyn file\n";
  case DYN_DEBUG_MISMATCH:
    return "ERROR: Both files or neither file must have debug\n";
  case DYN_NO_MEMORY:
    return "ERROR: out of memory\n";
  }
  return "";
}

// One file's bytes.
struct dyn_file {
  const unsigned char *data;
  uint64_t size;
};

// The string at `offset`, which lies inside the file: at most DYN_STRING_MAX bytes,
// ending after a newline, cut at the first NUL. One that runs into the end of the file
// ends there. With `shorten` its first character is dropped; an empty string stays empty.
static dyn_string string_at(const unsigned char *data, uint64_t size, uint64_t offset, bool shorten)
{
  const char *text = reinterpret_cast<const char *>(data + offset);
  uint64_t room = size - offset;
  size_t length = room < DYN_STRING_MAX ? size_t(room) : DYN_STRING_MAX;
  if (const void *nul = std::memchr(text, '\0', length))
    length = size_t(static_cast<const char *>(nul) - text);
  if (const void *newline = std::memchr(text, '\n', length))
    length = size_t(static_cast<const char *>(newline) - text) + 1;
  if (shorten && length > 0) {
    text++;
    length--;
  }
  return {text, length};
}

// Whether string_at(offset, shorten) is `text`: a string taken by the same rules, so
// it holds no NUL and a newline only at its end.
static bool string_is(const unsigned char *data, uint64_t size, uint64_t offset, bool shorten, const char *text,
                      size_t length)
{
  const unsigned char *p = data + offset;
  uint64_t room = size - offset;
  uint64_t cap = room < DYN_STRING_MAX ? room : DYN_STRING_MAX;
  if (shorten) {
    // The dropped character ends the string when it is a NUL or a newline.
    if (p[0] == '\0' || p[0] == '\n')
      return length == 0;
    p++;
    cap--;
  }
  if (length > cap || std::memcmp(p, text, length) != 0)
    return false;
  if (length > 0 && text[length - 1] == '\n')
    return true;
  return length == cap || p[length] == '\0';
}

static uint64_t name_offset(const routine_view *v, uint32_t i)
{
  return load_u32(v->name_offsets + uint64_t(v->name_stride) * i);
}

dyn_string view_file(const routine_view *v)
{
  return string_at(v->data, v->size, v->file_offset, false);
}

dyn_string view_name(const routine_view *v, uint32_t i)
{
  return string_at(v->data, v->size, name_offset(v, i), v->signature & SIG_FIRST_ARCH);
}

bool view_file_is(const routine_view *v, const char *text, size_t length)
{
  return string_is(v->data, v->size, v->file_offset, false, text, length);
}

bool view_name_is(const routine_view *v, uint32_t i, const char *text, size_t length)
{
  return string_is(v->data, v->size, name_offset(v, i), v->signature & SIG_FIRST_ARCH, text, length);
}

// Builds the view of the record at `r` whose header is known to fit.
static dyn_status read_routine(const dyn_file *f, uint64_t r, uint32_t signature, routine_view *v)
{
  const unsigned char *h = f->data + r;
  bool first_arch = signature & SIG_FIRST_ARCH;
  bool wide = signature & SIG_WIDE;
  uint64_t header = wide ? 40 : 32;
  v->signature = signature;
  v->data = f->data;
  v->size = f->size;
  if (first_arch) {
    v->entry_count = load_u32(h + 16);
    v->block_count = load_u32(h + 20);
    v->other_count = load_u32(h + 24);
    v->file_offset = load_u32(h + 28);
  } else {
    v->entry_count = load_u32(h + 20);
    v->block_count = load_u32(h + 24);
    v->other_count = load_u32(h + 28);
    // Without SIG_WIDE the file-name offset lies in the word after the 32-byte header,
    // which is also where the arrays begin; it is taken from there like any other word.
    if (!wide && f->size - r < 36)
      return DYN_CORRUPT;
    v->file_offset = load_u32(h + 32);
  }

  // Every array must fit in what follows the header before anything is taken from it;
  // the sizes are computed in 64 bits so that no count can wrap them.
  uint64_t e = v->entry_count, b = v->block_count, o = v->other_count;
  v->name_stride = wide ? 8 : 4;
  uint64_t arrays = 4 * b + 4 * o + v->name_stride * e + 4 * e + ((signature & SIG_DEBUG) ? 8 * b : 0);
  if (arrays > f->size - r - header)
    return DYN_CORRUPT;
  // The routine table keys a routine by its first entry name: a record without one
  // cannot be stored.
  if (e == 0)
    return DYN_CORRUPT;

  const unsigned char *a = h + header;
  v->block_counts = a;
  v->other_counts = a + 4 * b;
  v->name_offsets = v->other_counts + 4 * o;
  v->entry_blocks = v->name_offsets + v->name_stride * e;
  v->line_columns = (signature & SIG_DEBUG) ? v->entry_blocks + 4 * e : nullptr;

  // A string offset at or past the end of the file has no string.
  if (v->file_offset >= f->size)
    return DYN_CORRUPT;
  for (uint32_t i = 0; i < e; i++)
    if (name_offset(v, i) >= f->size)
      return DYN_CORRUPT;
  return DYN_OK;
}

constexpr uint64_t CHAIN_END = ~uint64_t(0);

// The record after the one at `r` as far as the next-chain goes, or CHAIN_END where the
// chain stops (last record, or a link that the record loop will refuse).
static uint64_t chain_next(const dyn_file *f, uint64_t r)
{
  if (r >= f->size || f->size - r < 8)
    return CHAIN_END;
  uint64_t next = load_u32(f->data + r + 4);
  if (next == 0 || next > f->size)
    return CHAIN_END;
  return next;
}

// The number of distinct records on the chain from `start` when it runs into a cycle,
// 0 when it ends. Brent's method: no memory beyond a few offsets.
static uint64_t chain_records_before_cycle(const dyn_file *f, uint64_t start)
{
  uint64_t power = 1, length = 1;
  uint64_t tortoise = start, hare = chain_next(f, start);
  while (tortoise != hare) {
    if (hare == CHAIN_END)
      return 0;
    if (power == length) {
      tortoise = hare;
      power *= 2;
      length = 0;
    }
    hare = chain_next(f, hare);
    length++;
  }
  tortoise = hare = start;
  for (uint64_t i = 0; i < length; i++)
    hare = chain_next(f, hare);
  uint64_t lead = 0;
  while (tortoise != hare) {
    tortoise = chain_next(f, tortoise);
    hare = chain_next(f, hare);
    lead++;
  }
  return lead + length;
}

dyn_status read_dyn_buffer(const char *path, const unsigned char *data, size_t size)
{
  dyn_file f = {data, size};
  if (f.size < 4)
    return DYN_CORRUPT_HEADER;
  if (load_u32(data) != DYN_MAGIC) {
    std::fprintf(merger_log, "WARNING: %s has bad magic number.\n", path);
    return DYN_OK;
  }
  if (f.size < 8)
    return DYN_CORRUPT_HEADER;
  uint64_t name_length = load_u32(data + 4);
  if (name_length > f.size - 8)
    return DYN_CORRUPT_HEADER;

  // The stored name ends at its first NUL, or with its N bytes when they hold none.
  const char *stored = "pgopti.dpi";
  size_t stored_length = std::strlen(stored);
  if (name_length != 0) {
    stored = reinterpret_cast<const char *>(data + 8);
    const void *nul = std::memchr(stored, '\0', size_t(name_length));
    stored_length = nul ? size_t(static_cast<const char *>(nul) - stored) : size_t(name_length);
  }
  if (stored_length != prof_dpi.size() || std::memcmp(stored, prof_dpi.data(), stored_length) != 0) {
    std::fprintf(merger_log, "WARNING: %s prof_dpi difference.\n", path);
    return DYN_OK;
  }

  uint64_t first = 8 + name_length;
  uint64_t r = first;
  uint64_t visited = 0;
  // Set once a link points backwards: the number of records after which the chain
  // would come back to one already read.
  uint64_t limit = 0;
  bool chain_checked = false;
  for (;;) {
    if (r == f.size)
      return DYN_OK;
    if (f.size - r < 4)
      return DYN_CORRUPT_HEADER;
    uint32_t signature = load_u32(data + r);
    uint64_t header = (signature & SIG_WIDE) ? 40 : 32;
    if (f.size - r < header)
      return DYN_CORRUPT;
    if ((option_signature ^ signature) & SIG_CHECK_MASK)
      std::fprintf(merger_log, "WARNING: Signatures do not match\n");

    routine_view view;
    dyn_status status = read_routine(&f, r, signature, &view);
    if (status == DYN_OK)
      status = routine_table_add(&view);
    if (status != DYN_OK)
      return status;

    uint64_t next = load_u32(data + r + 4);
    if (next == 0)
      return DYN_OK;
    if (next > f.size)
      return DYN_CORRUPT;
    visited++;
    // Forward links can never meet a record twice; the first backward one decides
    // whether the chain loops.
    if (next <= r && !chain_checked) {
      limit = chain_records_before_cycle(&f, first);
      chain_checked = true;
    }
    if (limit != 0 && visited == limit)
      return DYN_CORRUPT;
    r = next;
  }
}

// The bytes of a file that could not be mapped, kept between files so that reading
// costs no allocation once the largest file has been seen.
static unsigned char *file_bytes = nullptr;
static size_t file_capacity = 0;

// Reads the whole open file into file_bytes. Returns 0, 1 with errno set on a read
// error, or -1 when no memory is left for it.
static int read_whole_file(FILE *in, size_t *size)
{
  size_t used = 0;
  for (;;) {
    if (used == file_capacity) {
      size_t capacity = file_capacity ? 2 * file_capacity : size_t(1) << 20;
      if (capacity <= file_capacity)
        return -1;
      auto *bigger = static_cast<unsigned char *>(std::realloc(file_bytes, capacity));
      if (!bigger)
        return -1;
      file_bytes = bigger;
      file_capacity = capacity;
    }
    size_t got = std::fread(file_bytes + used, 1, file_capacity - used, in);
    used += got;
    if (got == 0) {
      if (std::ferror(in))
        return 1;
      break;
    }
  }
  *size = used;
  return 0;
}

dyn_status read_dyn_file(const char *path)
{
  // A mapping spares the copy of every byte; where the system gives none (a directory,
  // a device, no address space left), the file is read the ordinary way, which also
  // makes the C library's report of why it cannot be used.
  mapped_file mapped;
  if (map_file(path, &mapped) == 0) {
    files_opened++;
    dyn_status status = read_dyn_buffer(path, mapped.data, mapped.size);
    unmap_file(&mapped);
    return status;
  }
  FILE *in = std::fopen(path, "rb");
  if (!in) {
    std::perror(path);
    return DYN_OK;
  }
  // The buffer of the stream would only add a copy: every read is a large one.
  std::setvbuf(in, nullptr, _IONBF, 0);
  size_t size = 0;
  errno = 0;
  int outcome = read_whole_file(in, &size);
  if (outcome < 0) {
    std::fclose(in);
    return DYN_NO_MEMORY;
  }
  if (outcome > 0) {
    // A directory opens as a stream on some systems and fails only here; it is refused
    // like a file that cannot be opened.
    int error = errno;
    std::fclose(in);
    errno = error;
    std::perror(path);
    return DYN_OK;
  }
  std::fclose(in);
  files_opened++;
  return read_dyn_buffer(path, file_bytes, size);
}
