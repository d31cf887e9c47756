// The .dyn reader: reads a file forwards through a small window (or whole, when its
// records reach further), checks every count and offset against its size, and hands each
// routine record to the routine table as a view of the bytes.
#include "merger.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t files_opened = 0;

static uint32_t load_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char *dyn_status_message(dyn_status status) {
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

// The string at `offset`, which lies inside the file and whose bytes the view holds: at
// most DYN_STRING_MAX bytes, ending after a newline, cut at the first NUL. One that runs
// into the end of the file ends there. With `shorten` its first character is dropped; an
// empty string stays empty.
static dyn_string string_at(const routine_view *v, uint64_t offset, bool shorten) {
  const char *text = reinterpret_cast<const char *>(v->data + (offset - v->base));
  uint64_t room = v->size - offset;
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
static bool string_is(const routine_view *v, uint64_t offset, bool shorten, const char *text,
                      size_t length) {
  const unsigned char *p = v->data + (offset - v->base);
  uint64_t room = v->size - offset;
  uint64_t cap = room < DYN_STRING_MAX ? room : DYN_STRING_MAX;
  if (shorten) {
    // The dropped character ends the string when it is a NUL or a newline.
    if (p[0] == '\0' || p[0] == '\n') return length == 0;
    p++;
    cap--;
  }
  if (length > cap || std::memcmp(p, text, length) != 0) return false;
  if (length > 0 && text[length - 1] == '\n') return true;
  return length == cap || p[length] == '\0';
}

static uint64_t name_offset(const routine_view *v, uint32_t i) {
  return load_u32(v->name_offsets + uint64_t(v->name_stride) * i);
}

dyn_string view_file(const routine_view *v) { return string_at(v, v->file_offset, false); }

dyn_string view_name(const routine_view *v, uint32_t i) {
  return string_at(v, name_offset(v, i), v->signature & SIG_FIRST_ARCH);
}

bool view_file_is(const routine_view *v, const char *text, size_t length) {
  return string_is(v, v->file_offset, false, text, length);
}

bool view_name_is(const routine_view *v, uint32_t i, const char *text, size_t length) {
  return string_is(v, name_offset(v, i), v->signature & SIG_FIRST_ARCH, text, length);
}

// The bytes of files read whole, kept between files so that reading costs no allocation
// once the largest such file has been seen.
static unsigned char *file_bytes = nullptr;
static size_t file_capacity = 0;

static bool reserve_file_bytes(size_t size) {
  if (size <= file_capacity) return true;
  auto *bigger = static_cast<unsigned char *>(std::realloc(file_bytes, size));
  if (!bigger) return false;
  file_bytes = bigger;
  file_capacity = size;
  return true;
}

// Reads the rest of the open file into file_bytes, whatever its size. Returns 0, 1 with
// errno set on a read error, or -1 when no memory is left for it.
static int read_whole_file(FILE *in, size_t *size) {
  size_t used = 0;
  for (;;) {
    if (used == file_capacity) {
      size_t capacity = file_capacity ? 2 * file_capacity : size_t(1) << 20;
      if (capacity <= file_capacity || !reserve_file_bytes(capacity)) return -1;
    }
    size_t got = std::fread(file_bytes + used, 1, file_capacity - used, in);
    used += got;
    if (got == 0) {
      if (std::ferror(in)) return 1;
      break;
    }
  }
  *size = used;
  return 0;
}

// The bytes of one file, or a window of them: `data` holds the `held` bytes from offset
// `base` on. While `in` is set, the window moves forwards through the file and the
// stream stands at base + held; without it, data holds the whole file.
struct dyn_file {
  const unsigned char *data;
  uint64_t base;
  uint64_t held;
  uint64_t size;  // of the whole file, as it was when reading began
  FILE *in;
  unsigned char *window;
  size_t capacity;
};

static const unsigned char *at(const dyn_file *f, uint64_t offset) {
  return f->data + (offset - f->base);
}

// Makes the bytes [from, to) of the file available, to <= size. A range ahead of the
// window's start that fits in it moves the window forwards; any other (one that reaches
// back, or a record that spreads wider than the window) reads the whole file once.
// Bytes that can no longer be read (the file was cut meanwhile) make the file corrupt.
static dyn_status hold(dyn_file *f, uint64_t from, uint64_t to) {
  uint64_t end = f->base + f->held;
  if (from >= f->base && to <= end) return DYN_OK;
  if (from >= f->base && from <= end && to - from <= f->capacity) {
    size_t keep = size_t(end - from);
    std::memmove(f->window, f->window + (from - f->base), keep);
    uint64_t left = f->size - from;
    size_t want = (left < f->capacity ? size_t(left) : f->capacity) - keep;
    size_t got = std::fread(f->window + keep, 1, want, f->in);
    f->base = from;
    f->held = keep + got;
    return f->held < to - from ? DYN_CORRUPT : DYN_OK;
  }
  std::rewind(f->in);
  if (f->size > SIZE_MAX || !reserve_file_bytes(size_t(f->size))) return DYN_NO_MEMORY;
  if (std::fread(file_bytes, 1, size_t(f->size), f->in) != f->size) return DYN_CORRUPT;
  f->data = file_bytes;
  f->base = 0;
  f->held = f->size;
  f->in = nullptr;
  return DYN_OK;
}

// Builds the view of the record at `r` whose header is known to fit in the file, and
// holds every byte the record's arrays and strings take.
static dyn_status read_routine(dyn_file *f, uint64_t r, uint32_t signature, routine_view *v) {
  bool first_arch = signature & SIG_FIRST_ARCH;
  bool wide = signature & SIG_WIDE;
  uint64_t header = wide ? 40 : 32;
  // Without SIG_FIRST_ARCH or SIG_WIDE the file-name offset lies in the word after the
  // 32-byte header, which is also where the arrays begin; it is taken from there like
  // any other word.
  uint64_t fields = first_arch || wide ? header : 36;
  if (f->size - r < fields) return DYN_CORRUPT;
  dyn_status status = hold(f, r, r + fields);
  if (status != DYN_OK) return status;
  const unsigned char *h = at(f, r);
  v->signature = signature;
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
    v->file_offset = load_u32(h + 32);
  }

  // Every array must fit in what follows the header before anything is taken from it;
  // the sizes are computed in 64 bits so that no count can wrap them.
  uint64_t e = v->entry_count, b = v->block_count, o = v->other_count;
  v->name_stride = wide ? 8 : 4;
  uint64_t arrays =
      4 * b + 4 * o + v->name_stride * e + 4 * e + ((signature & SIG_DEBUG) ? 8 * b : 0);
  if (arrays > f->size - r - header) return DYN_CORRUPT;
  // The routine table keys a routine by its first entry name: a record without one
  // cannot be stored.
  if (e == 0) return DYN_CORRUPT;
  uint64_t record_end = r + header + arrays;
  status = hold(f, r, record_end);
  if (status != DYN_OK) return status;

  // A string offset at or past the end of the file has no string. The bytes a string
  // can take, up to DYN_STRING_MAX, are held with the record.
  uint64_t low = r, high = record_end;
  auto take_string = [&](uint64_t offset) {
    uint64_t room = f->size - offset;
    uint64_t reach = offset + (room < DYN_STRING_MAX ? room : DYN_STRING_MAX);
    low = offset < low ? offset : low;
    high = reach > high ? reach : high;
  };
  if (v->file_offset >= f->size) return DYN_CORRUPT;
  take_string(v->file_offset);
  const unsigned char *names = at(f, r + header + 4 * b + 4 * o);
  for (uint64_t i = 0; i < e; i++) {
    uint64_t offset = load_u32(names + v->name_stride * i);
    if (offset >= f->size) return DYN_CORRUPT;
    take_string(offset);
  }
  status = hold(f, low, high);
  if (status != DYN_OK) return status;

  v->data = f->data;
  v->base = f->base;
  const unsigned char *a = at(f, r + header);
  v->block_counts = a;
  v->other_counts = a + 4 * b;
  v->name_offsets = v->other_counts + 4 * o;
  v->entry_blocks = v->name_offsets + v->name_stride * e;
  v->line_columns = (signature & SIG_DEBUG) ? v->entry_blocks + 4 * e : nullptr;
  return DYN_OK;
}

constexpr uint64_t CHAIN_END = ~uint64_t(0);

// The record after the one at `r` as far as the next-chain goes, or CHAIN_END where the
// chain stops (last record, or a link that the record loop will refuse). The whole file
// is held.
static uint64_t chain_next(const dyn_file *f, uint64_t r) {
  if (r >= f->size || f->size - r < 8) return CHAIN_END;
  uint64_t next = load_u32(at(f, r + 4));
  if (next == 0 || next > f->size) return CHAIN_END;
  return next;
}

// The number of distinct records on the chain from `start` when it runs into a cycle,
// 0 when it ends. Brent's method: no memory beyond a few offsets.
static uint64_t chain_records_before_cycle(const dyn_file *f, uint64_t start) {
  uint64_t power = 1, length = 1;
  uint64_t tortoise = start, hare = chain_next(f, start);
  while (tortoise != hare) {
    if (hare == CHAIN_END) return 0;
    if (power == length) {
      tortoise = hare;
      power *= 2;
      length = 0;
    }
    hare = chain_next(f, hare);
    length++;
  }
  tortoise = hare = start;
  for (uint64_t i = 0; i < length; i++) hare = chain_next(f, hare);
  uint64_t lead = 0;
  while (tortoise != hare) {
    tortoise = chain_next(f, tortoise);
    hare = chain_next(f, hare);
    lead++;
  }
  return lead + length;
}

static dyn_status read_records(const char *path, dyn_file *f) {
  // The first bytes are held from the start: the window is never smaller than 8 bytes.
  if (f->size < 4) return DYN_CORRUPT_HEADER;
  if (load_u32(at(f, 0)) != DYN_MAGIC) {
    std::fprintf(merger_log, "WARNING: %s has bad magic number.\n", path);
    return DYN_OK;
  }
  if (f->size < 8) return DYN_CORRUPT_HEADER;
  uint64_t name_length = load_u32(at(f, 4));
  if (name_length > f->size - 8) return DYN_CORRUPT_HEADER;
  dyn_status status = hold(f, 8, 8 + name_length);
  if (status != DYN_OK) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;

  // The stored name ends at its first NUL, or with its N bytes when they hold none.
  const char *stored = "pgopti.dpi";
  size_t stored_length = std::strlen(stored);
  if (name_length != 0) {
    stored = reinterpret_cast<const char *>(at(f, 8));
    const void *nul = std::memchr(stored, '\0', size_t(name_length));
    stored_length = nul ? size_t(static_cast<const char *>(nul) - stored) : size_t(name_length);
  }
  if (stored_length != prof_dpi.size() ||
      std::memcmp(stored, prof_dpi.data(), stored_length) != 0) {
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
    if (r == f->size) return DYN_OK;
    if (f->size - r < 4) return DYN_CORRUPT_HEADER;
    status = hold(f, r, r + 4);
    if (status != DYN_OK) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;
    uint32_t signature = load_u32(at(f, r));
    uint64_t header = (signature & SIG_WIDE) ? 40 : 32;
    if (f->size - r < header) return DYN_CORRUPT;
    if ((option_signature ^ signature) & SIG_CHECK_MASK)
      std::fprintf(merger_log, "WARNING: Signatures do not match\n");

    routine_view view;
    status = read_routine(f, r, signature, &view);
    if (status == DYN_OK) status = routine_table_add(&view);
    if (status != DYN_OK) return status;

    // read_routine left the record's header held.
    uint64_t next = load_u32(at(f, r + 4));
    if (next == 0) return DYN_OK;
    if (next > f->size) return DYN_CORRUPT;
    visited++;
    // Forward links can never meet a record twice; the first backward one decides
    // whether the chain loops.
    if (next <= r && !chain_checked) {
      status = hold(f, 0, f->size);
      if (status != DYN_OK) return status;
      limit = chain_records_before_cycle(f, first);
      chain_checked = true;
    }
    if (limit != 0 && visited == limit) return DYN_CORRUPT;
    r = next;
  }
}

dyn_status read_dyn_buffer(const char *path, const unsigned char *data, size_t size) {
  dyn_file f = {data, 0, size, size, nullptr, nullptr, 0};
  return read_records(path, &f);
}

// The window of read_dyn_stream, kept between files.
static unsigned char *window_bytes = nullptr;
static size_t window_capacity = 0;

int read_dyn_stream(const char *path, FILE *in, uint64_t size, size_t window, dyn_status *status) {
  if (size == DYN_SIZE_UNKNOWN) {
    size_t whole = 0;
    int outcome = read_whole_file(in, &whole);
    if (outcome > 0) return -1;
    *status = outcome < 0 ? DYN_NO_MEMORY : read_dyn_buffer(path, file_bytes, whole);
    return 0;
  }
  if (window > window_capacity) {
    auto *bigger = static_cast<unsigned char *>(std::realloc(window_bytes, window));
    if (!bigger) {
      *status = DYN_NO_MEMORY;
      return 0;
    }
    window_bytes = bigger;
    window_capacity = window;
  }
  size_t first = size < window ? size_t(size) : window;
  errno = 0;
  size_t got = std::fread(window_bytes, 1, first, in);
  if (std::ferror(in)) return -1;
  dyn_file f = {window_bytes, 0, got, size, in, window_bytes, window};
  *status = got < first ? DYN_CORRUPT : read_records(path, &f);
  return 0;
}

// The size of the open file, which is left at its start; DYN_SIZE_UNKNOWN when the
// stream cannot seek.
static uint64_t stream_size(FILE *in) {
  if (std::fseek(in, 0, SEEK_END) != 0) return DYN_SIZE_UNKNOWN;
  long size = std::ftell(in);
  if (size < 0 || std::fseek(in, 0, SEEK_SET) != 0) {
    std::rewind(in);
    return DYN_SIZE_UNKNOWN;
  }
  return uint64_t(size);
}

dyn_status read_dyn_file(const char *path) {
  FILE *in = std::fopen(path, "rb");
  if (!in) {
    std::perror(path);
    return DYN_OK;
  }
  // The buffer of the stream would only add a copy: every read is a large one.
  std::setvbuf(in, nullptr, _IONBF, 0);
  dyn_status status = DYN_OK;
  if (read_dyn_stream(path, in, stream_size(in), DYN_WINDOW, &status) != 0) {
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
  return status;
}
