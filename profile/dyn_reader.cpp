// The .dyn reader: reads a file forwards through a small window, which widens to the
// whole file when a record reaches back or spreads wider; checks every count and offset
// against the file's size and hands out each routine record complete in itself.
#include "profile_format.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

static uint32_t load_u32(const unsigned char *p) { return dyn_word(p, 0); }

const char *dyn_status_message(dyn_status status) {
  switch (status) {
    case DYN_OK:
    case DYN_END:
    case DYN_BAD_MAGIC:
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

static bool reserve(dyn_bytes *b, uint64_t size) {
  if (size <= b->capacity) return true;
  if (size > SIZE_MAX) return false;
  unsigned char *bigger = new (std::nothrow) unsigned char[size_t(size)];
  if (!bigger) return false;
  b->data.reset(bigger);
  b->capacity = size_t(size);
  return true;
}

static const unsigned char *at(const dyn_reader *r, uint64_t offset) {
  return r->data + (offset - r->base);
}

// Makes the bytes [from, to) of the file available, to <= size, when they are not held
// yet. A range ahead of the window's start that fits in it moves the window forwards;
// any other (one that reaches back, or a record that spreads wider than the window)
// reads the whole file once. Bytes that can no longer be read (the file was cut
// meanwhile) make the file corrupt.
static dyn_status widen(dyn_reader *r, uint64_t from, uint64_t to) {
  uint64_t end = r->base + r->held;
  size_t capacity = r->window.capacity;
  if (r->in && from >= r->base && from <= end && to - from <= capacity) {
    unsigned char *w = r->window.data.get();
    size_t keep = size_t(end - from);
    std::memmove(w, w + (from - r->base), keep);
    uint64_t left = r->size - from;
    size_t want = (left < capacity ? size_t(left) : capacity) - keep;
    size_t got = std::fread(w + keep, 1, want, r->in);
    r->data = w;
    r->base = from;
    r->held = keep + got;
    return r->held < to - from ? DYN_CORRUPT : DYN_OK;
  }
  if (!r->in) return DYN_CORRUPT;  // bytes in memory: everything is held
  if (!reserve(&r->whole, r->size)) return DYN_NO_MEMORY;
  std::rewind(r->in);
  size_t got = std::fread(r->whole.data.get(), 1, size_t(r->size), r->in);
  r->data = r->whole.data.get();
  r->base = 0;
  r->held = got;
  std::fclose(r->in);
  r->in = nullptr;
  return got < r->size ? DYN_CORRUPT : DYN_OK;
}

static dyn_status hold(dyn_reader *r, uint64_t from, uint64_t to) {
  uint64_t end = r->base + r->held;
  if (from >= r->base && to <= end) return DYN_OK;
  dyn_status status = widen(r, from, to);
  // Only a failure moves the offset: after a successful move the caller's own offset
  // still says where a later check finds the record wanting.
  if (status != DYN_OK) r->fail_offset = end;
  return status;
}

// The string at `offset`, which lies inside the file and whose bytes are held. With
// `shorten` its first character is dropped; an empty string stays empty.
static dyn_text string_at(const dyn_reader *r, uint64_t offset, bool shorten) {
  const char *text = reinterpret_cast<const char *>(at(r, offset));
  uint64_t room = r->size - offset;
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

// Reads the record at `o`, whose signature word is held, with every byte its arrays and
// strings take.
static dyn_status read_routine(dyn_reader *r, uint64_t o, dyn_record *rec) {
  uint32_t signature = rec->signature;
  bool first_arch = signature & SIG_FIRST_ARCH;
  bool wide = signature & SIG_WIDE;
  uint64_t header = wide ? 40 : 32;
  if (r->size - o < header) return DYN_CORRUPT;
  // Without SIG_FIRST_ARCH or SIG_WIDE the file-name offset lies in the word after the
  // 32-byte header, which is also where the arrays begin; it is taken from there like
  // any other word.
  uint64_t fields = first_arch || wide ? header : 36;
  rec->has_signature = true;
  if (r->size - o < fields) return DYN_CORRUPT;
  dyn_status status = hold(r, o, o + fields);
  if (status != DYN_OK) return status;
  const unsigned char *h = at(r, o);
  rec->next = load_u32(h + 4);
  uint64_t file_offset;
  if (first_arch) {
    rec->entry_count = load_u32(h + 16);
    rec->block_count = load_u32(h + 20);
    rec->other_count = load_u32(h + 24);
    file_offset = load_u32(h + 28);
  } else {
    rec->entry_count = load_u32(h + 20);
    rec->block_count = load_u32(h + 24);
    rec->other_count = load_u32(h + 28);
    file_offset = load_u32(h + 32);
  }

  // Every array must fit in what follows the header before anything is taken from it;
  // the sizes are computed in 64 bits so that no count can wrap them.
  uint64_t e = rec->entry_count, b = rec->block_count, n = rec->other_count;
  uint64_t stride = wide ? 8 : 4;
  uint64_t arrays = 4 * b + 4 * n + stride * e + 4 * e + ((signature & SIG_DEBUG) ? 8 * b : 0);
  if (arrays > r->size - o - header) return DYN_CORRUPT;
  // A routine is keyed by its first entry name: a record without one cannot be stored.
  if (e == 0) return DYN_CORRUPT;
  uint64_t record_end = o + header + arrays;
  status = hold(r, o, record_end);
  if (status != DYN_OK) return status;

  // A string offset at or past the end of the file has no string. The bytes a string
  // can take, up to DYN_STRING_MAX, are held with the record.
  uint64_t low = o, high = record_end;
  auto take_string = [&](uint64_t offset) {
    uint64_t room = r->size - offset;
    uint64_t reach = offset + (room < DYN_STRING_MAX ? room : DYN_STRING_MAX);
    low = offset < low ? offset : low;
    high = reach > high ? reach : high;
  };
  if (file_offset >= r->size) return DYN_CORRUPT;
  take_string(file_offset);
  uint64_t names_at = o + header + 4 * b + 4 * n;
  const unsigned char *names = at(r, names_at);
  for (uint64_t i = 0; i < e; i++) {
    uint64_t offset = load_u32(names + stride * i);
    if (offset >= r->size) return DYN_CORRUPT;
    take_string(offset);
  }
  status = hold(r, low, high);
  if (status != DYN_OK) return status;

  if (r->names.size() < e) {
    try {
      r->names.resize(size_t(e));
    } catch (const std::bad_alloc &) {
      return DYN_NO_MEMORY;
    }
  }
  names = at(r, names_at);
  for (uint64_t i = 0; i < e; i++)
    r->names[size_t(i)] = string_at(r, load_u32(names + stride * i), first_arch);
  rec->file = string_at(r, file_offset, false);
  rec->names = r->names.data();
  const unsigned char *a = at(r, o + header);
  rec->block_counts = a;
  rec->other_counts = a + 4 * b;
  rec->entry_blocks = rec->other_counts + 4 * n + stride * e;
  rec->line_columns = (signature & SIG_DEBUG) ? rec->entry_blocks + 4 * e : nullptr;
  return DYN_OK;
}

constexpr uint64_t CHAIN_END = ~uint64_t(0);

// The record after the one at `o` as far as the next-chain goes, or CHAIN_END where the
// chain stops (last record, or a link that the record loop will refuse). The whole file
// is held.
static uint64_t chain_next(const dyn_reader *r, uint64_t o) {
  if (o >= r->size || r->size - o < 8) return CHAIN_END;
  uint64_t next = load_u32(at(r, o + 4));
  if (next == 0 || next > r->size) return CHAIN_END;
  return next;
}

// The number of distinct records on the chain from `start` when it runs into a cycle,
// 0 when it ends. Brent's method: no memory beyond a few offsets.
static uint64_t chain_records_before_cycle(const dyn_reader *r, uint64_t start) {
  uint64_t power = 1, length = 1;
  uint64_t tortoise = start, hare = chain_next(r, start);
  while (tortoise != hare) {
    if (hare == CHAIN_END) return 0;
    if (power == length) {
      tortoise = hare;
      power *= 2;
      length = 0;
    }
    hare = chain_next(r, hare);
    length++;
  }
  tortoise = hare = start;
  for (uint64_t i = 0; i < length; i++) hare = chain_next(r, hare);
  uint64_t lead = 0;
  while (tortoise != hare) {
    tortoise = chain_next(r, tortoise);
    hare = chain_next(r, hare);
    lead++;
  }
  return lead + length;
}

static void start_reading(dyn_reader *r, uint64_t size) {
  r->size = size;
  r->base = 0;
  r->first = r->at = 0;
  r->visited = r->limit = 0;
  r->chain_checked = false;
  r->header_read = false;
  r->pending = DYN_OK;
  r->fail_offset = 0;
}

void dyn_reader_open_bytes(dyn_reader *r, const unsigned char *data, size_t size) {
  dyn_reader_close(r);
  start_reading(r, size);
  r->data = data;
  r->held = size;
}

int dyn_reader_open(dyn_reader *r, const char *path, size_t window, int *error) {
  dyn_reader_close(r);
  FILE *in = nullptr;
  uint64_t size = 0;
  if (int failed = open_regular_file(path, &in, &size)) {
    *error = failed;
    return -1;
  }
  // The stream's own buffer would only add a copy: every read is a large one.
  std::setvbuf(in, nullptr, _IONBF, 0);
  start_reading(r, size);
  bool whole = window == 0 || window >= r->size;
  size_t capacity = whole ? size_t(r->size) : window < 64 ? 64 : window;
  dyn_bytes *bytes = whole ? &r->whole : &r->window;
  if (!reserve(bytes, capacity < 8 ? 8 : capacity)) {
    std::fclose(in);
    *error = ENOMEM;
    return -1;
  }
  size_t first = r->size < capacity ? size_t(r->size) : capacity;
  errno = 0;
  size_t got = std::fread(bytes->data.get(), 1, first, in);
  if (std::ferror(in)) {
    *error = errno ? errno : EIO;
    std::fclose(in);
    return -1;
  }
  r->data = bytes->data.get();
  r->held = got;
  // A file cut since its size was taken reads as what is left of it, which the header
  // and record checks then find short.
  if (got < first) r->size = got;
  if (whole || got == r->size) {
    std::fclose(in);
  } else {
    r->in = in;
  }
  return 0;
}

void dyn_reader_close(dyn_reader *r) {
  if (r->in) std::fclose(r->in);
  r->in = nullptr;
}

dyn_status dyn_reader_header(dyn_reader *r, dyn_header *h) {
  // The first 8 bytes are held from the start, when the file has them.
  r->fail_offset = 0;
  if (r->size < 4) return DYN_CORRUPT_HEADER;
  if (load_u32(at(r, 0)) != DYN_MAGIC) return DYN_BAD_MAGIC;
  r->fail_offset = 4;
  if (r->size < 8) return DYN_CORRUPT_HEADER;
  uint64_t name_length = load_u32(at(r, 4));
  r->fail_offset = 8;
  if (name_length > r->size - 8) return DYN_CORRUPT_HEADER;
  dyn_status status = hold(r, 8, 8 + name_length);
  if (status != DYN_OK) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;
  h->name_length = uint32_t(name_length);
  // The stored name ends at its first NUL, or with its N bytes when they hold none.
  if (name_length == 0) {
    h->database = {"pgopti.dpi", 10};
  } else {
    const char *stored = reinterpret_cast<const char *>(at(r, 8));
    const void *nul = std::memchr(stored, '\0', size_t(name_length));
    h->database = {stored,
                   nul ? size_t(static_cast<const char *>(nul) - stored) : size_t(name_length)};
  }
  r->first = r->at = 8 + name_length;
  r->header_read = true;
  return DYN_OK;
}

// Reads the record at `o`, inside the file, without following its link.
static dyn_status read_record(dyn_reader *r, uint64_t o, dyn_record *rec) {
  if (r->size - o < 4) return DYN_CORRUPT_HEADER;
  dyn_status status = hold(r, o, o + 4);
  if (status != DYN_OK) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;
  rec->signature = load_u32(at(r, o));
  return read_routine(r, o, rec);
}

dyn_status dyn_reader_next(dyn_reader *r, dyn_record *rec) {
  rec->has_signature = false;
  uint64_t o = r->at;
  rec->offset = o;
  if (r->pending != DYN_OK) return r->pending;
  r->fail_offset = o;
  if (!r->header_read || o == 0 || o == r->size) return DYN_END;
  dyn_status status = read_record(r, o, rec);
  if (status != DYN_OK) return status;

  // A fault in the chain after this record shows at the next call, once this record
  // has been handed out.
  uint64_t next = rec->next;
  if (next == 0) {
    r->at = 0;
    return DYN_OK;
  }
  if (next > r->size) {
    r->pending = DYN_CORRUPT;
    r->fail_offset = o + 4;
    return DYN_OK;
  }
  r->visited++;
  // Forward links can never meet a record twice; the first backward one decides
  // whether the chain loops.
  if (next <= o && !r->chain_checked) {
    status = hold(r, 0, r->size);
    if (status != DYN_OK) return status;
    // hold may have moved the bytes: the record is read again where they now are.
    r->limit = chain_records_before_cycle(r, r->first);
    r->chain_checked = true;
    dyn_status again = read_routine(r, o, rec);
    if (again != DYN_OK) return again;
  }
  if (r->limit != 0 && r->visited == r->limit) {
    r->pending = DYN_CORRUPT;
    r->fail_offset = o + 4;
    return DYN_OK;
  }
  r->at = next;
  return DYN_OK;
}

// Follows the next-chain from w->at as far as the bytes [0, held) of the file allow.
struct chain_walk {
  uint64_t at;
  bool ended;
  bool forward;
};

static void walk_chain(const unsigned char *data, uint64_t size, uint64_t held, chain_walk *w,
                       std::vector<uint64_t> *offsets) {
  while (!w->ended) {
    uint64_t o = w->at;
    if (o == 0 || o == size) {
      w->ended = true;
      return;
    }
    // A record too short for its link ends the list: reading it fails there.
    bool short_record = size - o < 8;
    if (!short_record && o + 8 > held) return;  // its link is not read yet
    offsets->push_back(o);
    if (short_record) {
      w->ended = true;
      return;
    }
    uint64_t next = load_u32(data + o + 4);
    if (next != 0 && (next <= o || next > size)) {
      w->ended = true;
      w->forward = false;
      return;
    }
    w->at = next;
  }
}

// Bytes read at a time while the chain is followed through them, so that each link is
// taken while its bytes are in the nearest caches.
constexpr size_t CHAIN_STEP = size_t(256) << 10;

dyn_status dyn_reader_hold_all(dyn_reader *r, std::vector<uint64_t> *offsets, bool *forward) {
  chain_walk w = {r->first, false, true};
  offsets->clear();
  try {
    if (r->base == 0 && r->held == r->size) {
      walk_chain(r->data, r->size, r->size, &w, offsets);
    } else {
      if (!r->in) return DYN_CORRUPT;
      // Room to spare, so that the next file of about the same size reuses the buffer.
      if (r->whole.capacity < r->size && !reserve(&r->whole, r->size + r->size / 8))
        return DYN_NO_MEMORY;
      std::rewind(r->in);
      unsigned char *data = r->whole.data.get();
      uint64_t got = 0;
      while (got < r->size) {
        size_t want = r->size - got < CHAIN_STEP ? size_t(r->size - got) : CHAIN_STEP;
        size_t n = std::fread(data + got, 1, want, r->in);
        got += n;
        if (n < want) break;
        walk_chain(data, r->size, got, &w, offsets);
      }
      r->data = data;
      r->base = 0;
      r->held = got;
      std::fclose(r->in);
      r->in = nullptr;
      if (got < r->size) return DYN_CORRUPT;
    }
  } catch (const std::bad_alloc &) {
    return DYN_NO_MEMORY;
  }
  *forward = w.forward;
  return DYN_OK;
}

void dyn_reader_open_part(dyn_reader *r, const dyn_reader *whole, uint64_t offset) {
  dyn_reader_open_bytes(r, whole->data, size_t(whole->size));
  r->first = whole->first;
  r->at = offset;
  r->header_read = true;
}

dyn_status dyn_reader_record_at(dyn_reader *r, uint64_t offset, dyn_record *rec) {
  rec->has_signature = false;
  rec->offset = offset;
  r->fail_offset = offset;
  return read_record(r, offset, rec);
}

// The header, arrays and inline strings of a typical record (about 200 bytes in the
// benchmark's files): 128 bytes left the merging threads waiting longer.
constexpr uint64_t PREFETCH_BYTES = 256;

void dyn_reader_prefetch(const dyn_reader *r, uint64_t offset) {
  if (offset >= r->size) return;
  const char *p = reinterpret_cast<const char *>(at(r, offset));
  uint64_t room = r->size - offset;
  for (uint64_t line = 0; line < PREFETCH_BYTES && line < room; line += 64)
    __builtin_prefetch(p + line);
}
