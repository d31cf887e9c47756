// The .dyn reader: reads a file forwards through a small window and, by position, what
// lies outside it (strings far from their record, links backwards, records larger than
// the window); checks every count and offset against the file's size and hands out each
// routine record complete in itself.
#include "profile_format.h"

#include "platform.h"

#include <algorithm>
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

// Room for `size` bytes; what the buffer held is given up first (its bytes are read
// anew), so that a buffer that grows never costs twice its size.
static bool reserve(dyn_bytes *b, uint64_t size) {
  if (size <= b->capacity) return true;
  if (size > SIZE_MAX) return false;
  b->data.reset();
  b->capacity = 0;
  unsigned char *bigger = new (std::nothrow) unsigned char[size_t(size)];
  if (!bigger) return false;
  b->data.reset(bigger);
  b->capacity = size_t(size);
  return true;
}

// ---- the arena: copies that must stay put while the record (or the part) is in use

struct dyn_arena::block {
  block *older;
  size_t capacity;
};

constexpr size_t ARENA_ALIGN = 16;
constexpr size_t ARENA_HEADER =
    (sizeof(dyn_arena::block) + ARENA_ALIGN - 1) / ARENA_ALIGN * ARENA_ALIGN;
constexpr size_t ARENA_BLOCK = size_t(64) << 10;

static size_t arena_round(size_t n) { return (n + 7) / 8 * 8; }

static unsigned char *arena_bytes(dyn_arena::block *b) {
  return reinterpret_cast<unsigned char *>(b) + ARENA_HEADER;
}

static unsigned char *arena_take(dyn_arena *a, size_t n) {
  if (n > SIZE_MAX - ARENA_HEADER - 8) return nullptr;
  n = arena_round(n);
  if (!a->newest || a->newest->capacity - a->used < n) {
    size_t capacity = n > ARENA_BLOCK ? n : ARENA_BLOCK;
    void *memory = std::malloc(ARENA_HEADER + capacity);
    if (!memory) return nullptr;
    a->newest = new (memory) dyn_arena::block{a->newest, capacity};
    a->used = 0;
  }
  unsigned char *at = arena_bytes(a->newest) + a->used;
  a->used += n;
  return at;
}

// Gives back the end of the piece taken last: `taken` bytes were taken, `kept` are used.
static void arena_give_back(dyn_arena *a, size_t taken, size_t kept) {
  a->used -= arena_round(taken) - arena_round(kept);
}

// Empties the arena; its newest block stays for what comes next, unless it is a large one.
static void arena_clear(dyn_arena *a) {
  if (a->used == 0 && (!a->newest || !a->newest->older)) return;  // the common case
  dyn_arena::block *keep = a->newest && a->newest->capacity == ARENA_BLOCK ? a->newest : nullptr;
  for (dyn_arena::block *b = a->newest; b;) {
    dyn_arena::block *older = b->older;
    if (b != keep) std::free(b);
    b = older;
  }
  if (keep) keep->older = nullptr;
  a->newest = keep;
  a->used = 0;
}

dyn_arena::~dyn_arena() {
  for (block *b = newest; b;) {
    block *older = b->older;
    std::free(b);
    b = older;
  }
}

// ---- bytes of the file

// Copies up to `n` bytes of the file from `offset` on into `to`; fewer at the end of
// the file, or where it ends now when it was cut meanwhile.
static size_t copy_out(dyn_reader *r, uint64_t offset, unsigned char *to, size_t n) {
  if (offset >= r->size) return 0;
  if (n > r->size - offset) n = size_t(r->size - offset);
  if (r->memory) {
    std::memcpy(to, r->memory + offset, n);
    return n;
  }
  if (offset >= r->base && offset + n <= r->base + r->held) {
    std::memcpy(to, r->data + (offset - r->base), n);
    return n;
  }
  size_t got = 0;
  if (read_at(r->in, offset, to, n, &got) != 0) return 0;
  return got;
}

// Blocks read by position for strings and links outside the window: strings far from
// their records usually lie in a pool in record order, and a chain is followed by two
// walkers at once.
constexpr size_t BLOCK_BYTES = size_t(16) << 10;

// Copies as copy_out does, through the two cached blocks for small pieces.
static size_t copy_far(dyn_reader *r, uint64_t offset, unsigned char *to, size_t n) {
  if (r->memory || n > BLOCK_BYTES || offset >= r->size) return copy_out(r, offset, to, n);
  if (n > r->size - offset) n = size_t(r->size - offset);
  if (offset >= r->base && offset + n <= r->base + r->held) return copy_out(r, offset, to, n);
  for (unsigned i = 0; i < 2; i++) {
    dyn_block *b = &r->blocks[i];
    if (offset >= b->base && offset + n <= b->base + b->held) {
      std::memcpy(to, b->bytes.data.get() + (offset - b->base), n);
      r->older_block = 1 - i;
      return n;
    }
  }
  dyn_block *b = &r->blocks[r->older_block];
  if (!reserve(&b->bytes, BLOCK_BYTES)) return copy_out(r, offset, to, n);
  r->older_block = 1 - r->older_block;
  size_t want = r->size - offset < BLOCK_BYTES ? size_t(r->size - offset) : BLOCK_BYTES;
  size_t got = 0;
  if (read_at(r->in, offset, b->bytes.data.get(), want, &got) != 0) got = 0;
  b->base = offset;
  b->held = got;
  size_t taken = got < n ? got : n;
  std::memcpy(to, b->bytes.data.get(), taken);
  return taken;
}

// Moves the window of a reader that reads forwards to start at `from`, keeping the
// bytes it already holds from there on.
static void refill(dyn_reader *r, uint64_t from) {
  unsigned char *w = r->window.data.get();
  uint64_t end = r->base + r->held;
  size_t keep = 0;
  if (from >= r->base && from < end) {
    keep = size_t(end - from);
    std::memmove(w, w + (from - r->base), keep);
  }
  uint64_t left = r->size - from;
  size_t room = r->window.capacity < r->window_size ? r->window.capacity : r->window_size;
  size_t want = (left < room ? size_t(left) : room) - keep;
  size_t got = 0;
  if (want > 0 && read_at(r->in, from + keep, w + keep, want, &got) != 0) got = 0;
  r->data = w;
  r->base = from;
  r->held = keep + got;
}

// The bytes [from, to) of the file (to <= size) in one piece, valid until the next
// record is read (for a part reader, until it is opened again). Null when the file no
// longer has them (it was cut meanwhile; fail_offset says where) or no memory is left,
// with *status set. Only a failure moves fail_offset.
static const unsigned char *hold(dyn_reader *r, uint64_t from, uint64_t to, dyn_status *status) {
  if (r->memory) return r->memory + from;
  if (from >= r->base && to <= r->base + r->held) return r->data + (from - r->base);
  if (!r->keep && to - from <= r->window_size && to - from <= r->window.capacity) {
    refill(r, from);
    if (r->held >= to - from) return r->data;
    r->fail_offset = r->base + r->held;
    *status = DYN_CORRUPT;
    return nullptr;
  }
  // Larger than the window, or outside a part's bytes: a copy of its own.
  unsigned char *copy = to - from <= SIZE_MAX ? arena_take(&r->arena, size_t(to - from)) : nullptr;
  if (!copy) {
    *status = DYN_NO_MEMORY;
    return nullptr;
  }
  size_t got = copy_out(r, from, copy, size_t(to - from));
  if (got < to - from) {
    r->fail_offset = from + got;
    *status = DYN_CORRUPT;
    return nullptr;
  }
  return copy;
}

// ---- strings

// How many bytes the string at `offset` (inside the file) may take.
static size_t reach_of(const dyn_reader *r, uint64_t offset) {
  uint64_t room = r->size - offset;
  return room < DYN_STRING_MAX ? size_t(room) : DYN_STRING_MAX;
}

// The string in the `reach` bytes at `text`; with `shorten` its first character is
// dropped, an empty string stays empty.
static dyn_text text_in(const char *text, size_t reach, bool shorten) {
  size_t length = reach;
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

// The string at `offset` when the window holds it up to its end: false when it runs
// past the window (it is then read by position).
static bool take_from_window(const dyn_reader *r, uint64_t offset, bool shorten, dyn_text *t) {
  size_t reach = reach_of(r, offset);
  const char *text;
  size_t n = reach;
  if (r->memory) {
    text = reinterpret_cast<const char *>(r->memory + offset);
  } else {
    if (offset < r->base || offset >= r->base + r->held) return false;
    uint64_t held = r->base + r->held - offset;
    if (held < reach) n = size_t(held);
    text = reinterpret_cast<const char *>(r->data + (offset - r->base));
  }
  const void *nul = std::memchr(text, '\0', n);
  size_t length = nul ? size_t(static_cast<const char *>(nul) - text) : n;
  if (const void *newline = std::memchr(text, '\n', length))
    length = size_t(static_cast<const char *>(newline) - text) + 1;
  else if (!nul && n < reach)
    return false;
  if (shorten && length > 0) {
    text++;
    length--;
  }
  *t = {text, length};
  return true;
}

static bool far_before(const dyn_far &a, const dyn_far &b) { return a.offset < b.offset; }

// Copies the strings listed in r->far (offsets outside the window) into the arena,
// each stretch of overlapping strings once, so that a record whose names all point
// into one stretch of the file costs that stretch and no more; fills in their texts.
static dyn_status copy_far_strings(dyn_reader *r) {
  std::vector<dyn_far> &far = r->far;
  std::sort(far.begin(), far.end(), far_before);
  far.erase(std::unique(far.begin(), far.end(),
                        [](const dyn_far &a, const dyn_far &b) { return a.offset == b.offset; }),
            far.end());
  for (size_t i = 0; i < far.size();) {
    uint64_t start = far[i].offset;
    uint64_t stop = start + reach_of(r, start);
    size_t j = i + 1;
    for (; j < far.size() && far[j].offset < stop; j++) {
      uint64_t reach = far[j].offset + reach_of(r, far[j].offset);
      stop = reach > stop ? reach : stop;
    }
    size_t n = size_t(stop - start);
    unsigned char *copy = arena_take(&r->arena, n);
    if (!copy) return DYN_NO_MEMORY;
    size_t got = copy_far(r, start, copy, n);
    if (got < n) {
      r->fail_offset = start + got;
      return DYN_CORRUPT;
    }
    // Only what the strings take is kept.
    size_t used = 0;
    for (size_t k = i; k < j; k++) {
      size_t at = size_t(far[k].offset - start);
      const char *text = reinterpret_cast<const char *>(copy) + at;
      far[k].text = text_in(text, reach_of(r, far[k].offset), false);
      size_t ends = at + far[k].text.length;
      used = ends > used ? ends : used;
    }
    arena_give_back(&r->arena, n, used);
    i = j;
  }
  return DYN_OK;
}

// ---- records

// The header of a record laid out as its own signature says; the file-name offset goes
// to *file_offset. `h` holds the header's fields.
static void take_header(const unsigned char *h, dyn_record *rec, uint64_t *file_offset) {
  rec->signature = load_u32(h);
  rec->next = load_u32(h + 4);
  if (rec->signature & SIG_FIRST_ARCH) {
    rec->entry_count = load_u32(h + 16);
    rec->block_count = load_u32(h + 20);
    rec->other_count = load_u32(h + 24);
    *file_offset = load_u32(h + 28);
  } else {
    rec->entry_count = load_u32(h + 20);
    rec->block_count = load_u32(h + 24);
    rec->other_count = load_u32(h + 28);
    *file_offset = load_u32(h + 32);
  }
}

// The arrays of a record whose header is at `h` and whose counts are taken.
static void take_arrays(const unsigned char *h, dyn_record *rec) {
  uint64_t b = rec->block_count, n = rec->other_count, e = rec->entry_count;
  uint64_t stride = (rec->signature & SIG_WIDE) ? 8 : 4;
  const unsigned char *a = h + dyn_header_size(rec->signature);
  rec->block_counts = a;
  rec->other_counts = a + 4 * b;
  rec->entry_blocks = rec->other_counts + 4 * n + stride * e;
  rec->line_columns = (rec->signature & SIG_DEBUG) ? rec->entry_blocks + 4 * e : nullptr;
}

dyn_packed dyn_pack(const dyn_record *rec) {
  return {rec->block_counts - dyn_header_size(rec->signature), rec->file, rec->names};
}

void dyn_unpack(const dyn_packed *packed, dyn_record *rec) {
  uint64_t file_offset = 0;
  take_header(packed->header, rec, &file_offset);
  take_arrays(packed->header, rec);
  rec->file = packed->file;
  rec->names = packed->names;
}

// Reads the record at `o`, whose signature word is held, with every byte its arrays and
// strings take.
static dyn_status read_routine(dyn_reader *r, uint64_t o, dyn_record *rec) {
  uint32_t signature = rec->signature;
  bool first_arch = signature & SIG_FIRST_ARCH;
  bool wide = signature & SIG_WIDE;
  uint64_t header = dyn_header_size(signature);
  if (r->size - o < header) return DYN_CORRUPT;
  // Without SIG_FIRST_ARCH or SIG_WIDE the file-name offset lies in the word after the
  // 32-byte header, which is also where the arrays begin; it is taken from there like
  // any other word.
  uint64_t fields = first_arch || wide ? header : 36;
  rec->has_signature = true;
  if (r->size - o < fields) return DYN_CORRUPT;
  dyn_status status = DYN_OK;
  const unsigned char *h = hold(r, o, o + fields, &status);
  if (!h) return status;
  uint64_t file_offset;
  take_header(h, rec, &file_offset);

  // Every array must fit in what follows the header before anything is taken from it;
  // the sizes are computed in 64 bits so that no count can wrap them.
  uint64_t e = rec->entry_count, b = rec->block_count, n = rec->other_count;
  uint64_t stride = wide ? 8 : 4;
  uint64_t arrays = 4 * b + 4 * n + stride * e + 4 * e + ((signature & SIG_DEBUG) ? 8 * b : 0);
  if (arrays > r->size - o - header) return DYN_CORRUPT;
  // A routine is keyed by its first entry name: a record without one cannot be stored.
  if (e == 0) return DYN_CORRUPT;
  h = hold(r, o, o + header + arrays, &status);
  if (!h) return status;

  // A string offset at or past the end of the file has no string.
  if (file_offset >= r->size) return DYN_CORRUPT;
  const unsigned char *names = h + header + 4 * b + 4 * n;
  for (uint64_t i = 0; i < e; i++)
    if (load_u32(names + stride * i) >= r->size) return DYN_CORRUPT;

  dyn_text *texts = nullptr;
  r->far.clear();
  r->far_uses.clear();
  try {
    if (r->keep) {
      if (e > SIZE_MAX / sizeof(dyn_text)) return DYN_NO_MEMORY;
      texts = reinterpret_cast<dyn_text *>(arena_take(&r->arena, size_t(e) * sizeof(dyn_text)));
      if (!texts) return DYN_NO_MEMORY;
    } else {
      if (e > r->names.max_size()) return DYN_NO_MEMORY;
      if (r->names.size() < e) r->names.resize(size_t(e));
      texts = r->names.data();
    }
    // The strings the window holds are taken at once, the others noted to be read.
    if (!take_from_window(r, file_offset, false, &rec->file)) {
      r->far.push_back({file_offset, {nullptr, 0}});
      r->far_uses.push_back({file_offset, -1});
    }
    for (uint64_t i = 0; i < e; i++) {
      uint64_t offset = load_u32(names + stride * i);
      if (!take_from_window(r, offset, first_arch, &texts[i])) {
        r->far.push_back({offset, {nullptr, 0}});
        r->far_uses.push_back({offset, int64_t(i)});
      }
    }
  } catch (const std::bad_alloc &) {
    return DYN_NO_MEMORY;
  }
  if (!r->far.empty()) {
    if ((status = copy_far_strings(r)) != DYN_OK) return status;
    for (const dyn_far_use &use : r->far_uses) {
      dyn_far key = {use.offset, {nullptr, 0}};
      dyn_text t = std::lower_bound(r->far.begin(), r->far.end(), key, far_before)->text;
      if (use.entry < 0) {
        rec->file = t;
        continue;
      }
      if (first_arch && t.length > 0) {
        t.text++;
        t.length--;
      }
      texts[use.entry] = t;
    }
  }
  rec->names = texts;
  take_arrays(h, rec);
  return DYN_OK;
}

// Reads the record at `o`, inside the file, without following its link.
static dyn_status read_record(dyn_reader *r, uint64_t o, dyn_record *rec) {
  if (!r->keep) arena_clear(&r->arena);
  if (r->size - o < 4) return DYN_CORRUPT_HEADER;
  dyn_status status = DYN_OK;
  const unsigned char *p = hold(r, o, o + 4, &status);
  if (!p) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;
  rec->signature = load_u32(p);
  return read_routine(r, o, rec);
}

// ---- the next-chain

constexpr uint64_t CHAIN_END = ~uint64_t(0);

// The record after the one at `o` as far as the next-chain goes, or CHAIN_END where the
// chain stops (last record, or a link that the record loop will refuse).
static uint64_t chain_next(dyn_reader *r, uint64_t o) {
  if (o >= r->size || r->size - o < 8) return CHAIN_END;
  unsigned char word[4];
  if (copy_far(r, o + 4, word, 4) < 4) return CHAIN_END;
  uint64_t next = load_u32(word);
  if (next == 0 || next > r->size) return CHAIN_END;
  return next;
}

// The number of distinct records on the chain from `start` when it runs into a cycle,
// 0 when it ends. Brent's method: no memory beyond a few offsets.
static uint64_t chain_records_before_cycle(dyn_reader *r, uint64_t start) {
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

// Goes on after the record at `o`, just handed out, whose link is `next`. A fault in the
// chain shows at the next call, once this record has been handed out.
static inline void follow_link(dyn_reader *r, uint64_t o, uint64_t next) {
  if (next == 0) {
    r->at = 0;
    return;
  }
  if (next > r->size) {
    r->pending = DYN_CORRUPT;
    r->fail_offset = o + 4;
    return;
  }
  if (r->part && next <= o) {
    r->turned_back = true;
    r->at = next;
    return;
  }
  r->visited++;
  // Forward links can never meet a record twice; the first backward one decides
  // whether the chain loops.
  if (next <= o && !r->chain_checked) {
    r->limit = chain_records_before_cycle(r, r->first);
    r->chain_checked = true;
  }
  if (r->limit != 0 && r->visited == r->limit) {
    r->pending = DYN_CORRUPT;
    r->fail_offset = o + 4;
    return;
  }
  r->at = next;
}

// ---- opening and reading

static void start_reading(dyn_reader *r, uint64_t size) {
  r->size = size;
  r->data = nullptr;
  r->base = 0;
  r->held = 0;
  r->first = r->at = 0;
  r->visited = r->limit = 0;
  r->chain_checked = false;
  r->header_read = false;
  r->part = false;
  r->keep = false;
  r->end = ~uint64_t(0);
  r->turned_back = false;
  r->pending = DYN_OK;
  r->fail_offset = 0;
  for (dyn_block &b : r->blocks) b.base = b.held = 0;
  arena_clear(&r->arena);
}

dyn_reader::~dyn_reader() { dyn_reader_close(this); }

void dyn_reader_open_bytes(dyn_reader *r, const unsigned char *data, size_t size) {
  dyn_reader_close(r);
  start_reading(r, size);
  r->memory = data;
  r->data = data;
  r->held = size;
}

// What dyn_reader_open reads at once: the header of a file, and its first records.
constexpr size_t FIRST_READ = 4096;

int dyn_reader_open(dyn_reader *r, const char *path, size_t window, int *error) {
  dyn_reader_close(r);
  FILE *in = nullptr;
  uint64_t size = 0;
  if (int failed = open_regular_file(path, &in, &size)) {
    *error = failed;
    return -1;
  }
  if (dyn_reader_open_stream(r, in, size, window, error) != 0) {
    std::fclose(in);
    return -1;
  }
  r->owns_in = true;
  return 0;
}

int dyn_reader_open_stream(dyn_reader *r, FILE *in, uint64_t size, size_t window, int *error) {
  dyn_reader_close(r);
  start_reading(r, size);
  r->memory = nullptr;
  r->window_size = window == 0   ? (size < SIZE_MAX ? size_t(size) : SIZE_MAX)
                   : window < 64 ? 64
                                 : window;
  size_t capacity = r->size < r->window_size ? size_t(r->size) : r->window_size;
  if (!reserve(&r->window, capacity < 8 ? 8 : capacity)) {
    *error = ENOMEM;
    return -1;
  }
  // The header first; the window fills as the records are read, so that a file whose
  // parts other readers take is not read here.
  size_t first = window != 0 && capacity > FIRST_READ ? FIRST_READ : capacity;
  size_t got = 0;
  if (int failed = read_at(in, 0, r->window.data.get(), first, &got)) {
    *error = failed;
    return -1;
  }
  r->in = in;
  r->owns_in = false;
  r->data = r->window.data.get();
  r->held = got;
  // A file cut since its size was taken reads as what is left of it, which the header
  // and record checks then find short.
  if (got < first) r->size = got;
  return 0;
}

void dyn_reader_close(dyn_reader *r) {
  if (r->in && r->owns_in) std::fclose(r->in);
  r->in = nullptr;
  r->owns_in = false;
  r->memory = nullptr;
}

dyn_status dyn_reader_header(dyn_reader *r, dyn_header *h) {
  // The first 8 bytes are held from the start, when the file has them.
  r->fail_offset = 0;
  if (r->size < 4) return DYN_CORRUPT_HEADER;
  if (load_u32(r->data) != DYN_MAGIC) return DYN_BAD_MAGIC;
  r->fail_offset = 4;
  if (r->size < 8) return DYN_CORRUPT_HEADER;
  uint64_t name_length = load_u32(r->data + 4);
  r->fail_offset = 8;
  if (name_length > r->size - 8) return DYN_CORRUPT_HEADER;
  h->name_length = uint32_t(name_length);
  // The stored name ends at its first NUL, or with its N bytes when they hold none;
  // only the name itself is held.
  if (name_length == 0) {
    h->database = {DEFAULT_DATABASE_NAME, sizeof DEFAULT_DATABASE_NAME - 1};
  } else {
    uint64_t length = name_length;
    unsigned char piece[4096];
    for (uint64_t at = 0; at < name_length;) {
      size_t want = name_length - at < sizeof piece ? size_t(name_length - at) : sizeof piece;
      size_t got = copy_far(r, 8 + at, piece, want);
      if (got < want) {
        r->fail_offset = 8 + at + got;
        return DYN_CORRUPT_HEADER;
      }
      if (const void *nul = std::memchr(piece, '\0', want)) {
        length = at + uint64_t(static_cast<const unsigned char *>(nul) - piece);
        break;
      }
      at += want;
    }
    dyn_status status = DYN_OK;
    const unsigned char *stored = length ? hold(r, 8, 8 + length, &status) : r->data;
    if (!stored) return status == DYN_CORRUPT ? DYN_CORRUPT_HEADER : status;
    h->database = {reinterpret_cast<const char *>(stored), size_t(length)};
  }
  r->first = r->at = 8 + name_length;
  r->header_read = true;
  return DYN_OK;
}

dyn_status dyn_reader_next(dyn_reader *r, dyn_record *rec) {
  rec->has_signature = false;
  uint64_t o = r->at;
  rec->offset = o;
  if (r->pending != DYN_OK) return r->pending;
  r->fail_offset = o;
  if (!r->header_read || o == 0 || o == r->size || r->turned_back || o >= r->end) return DYN_END;
  dyn_status status = read_record(r, o, rec);
  if (status != DYN_OK) return status;
  follow_link(r, o, rec->next);
  return DYN_OK;
}

// Bytes a part holds beyond its end, so that the record that crosses it is whole.
constexpr uint64_t PART_SLACK = uint64_t(16) << 10;

dyn_status dyn_reader_open_part(dyn_reader *part, const dyn_reader *file, uint64_t begin,
                                uint64_t end, size_t window) {
  dyn_reader_close(part);
  start_reading(part, file->size);
  part->in = file->in;
  part->memory = file->memory;
  part->first = file->first;
  part->header_read = true;
  part->part = true;
  part->keep = window == 0;
  part->end = end;
  part->at = begin;
  if (part->memory) {
    part->data = part->memory;
    part->held = part->size;
    return DYN_OK;
  }
  if (!part->keep) {
    part->window_size = window < 64 ? 64 : window;
    if (!reserve(&part->window, part->window_size)) return DYN_NO_MEMORY;
    if (begin < part->size) refill(part, begin);
    return DYN_OK;
  }
  uint64_t stop =
      end >= part->size || part->size - end <= PART_SLACK ? part->size : end + PART_SLACK;
  uint64_t n = begin < stop ? stop - begin : 0;
  // Parts of a run are about the same size: room for a larger one, so that a buffer is
  // not given up (and left as a hole in the heap) for a few bytes more.
  if (n > part->window.capacity &&
      !reserve(&part->window, (n + n / 4 + 0xFFFF) & ~uint64_t(0xFFFF)))
    return DYN_NO_MEMORY;
  size_t got = 0;
  if (n > 0 && read_at(part->in, begin, part->window.data.get(), size_t(n), &got) != 0) got = 0;
  part->data = part->window.data.get();
  part->base = begin;
  part->held = got;
  return DYN_OK;
}

bool dyn_reader_reserve_part(dyn_reader *part, uint64_t bytes) {
  return reserve(&part->window, bytes + PART_SLACK);
}

// Whether a record seems to begin at `c`, judged from the part's bytes alone: its
// header and arrays fit the file, it has entries, and it links forwards past its
// arrays. *next gets its link.
static bool seems_record(const dyn_reader *r, uint64_t c, uint64_t *next) {
  uint64_t held_end = r->base + r->held;
  if (c < r->base || c >= held_end || held_end - c < 40 || r->size - c < 40) return false;
  const unsigned char *h = r->data + (c - r->base);
  uint32_t signature = load_u32(h);
  bool first_arch = signature & SIG_FIRST_ARCH, wide = signature & SIG_WIDE;
  uint64_t header = dyn_header_size(signature);
  uint64_t e, b, n, file_offset;
  if (first_arch) {
    e = load_u32(h + 16), b = load_u32(h + 20), n = load_u32(h + 24),
    file_offset = load_u32(h + 28);
  } else {
    e = load_u32(h + 20), b = load_u32(h + 24), n = load_u32(h + 28),
    file_offset = load_u32(h + 32);
  }
  uint64_t arrays =
      4 * b + 4 * n + (wide ? 8 : 4) * e + 4 * e + ((signature & SIG_DEBUG) ? 8 * b : 0);
  if (e == 0 || arrays > r->size - c - header || file_offset >= r->size) return false;
  *next = load_u32(h + 4);
  return *next >= c + header + arrays && *next <= r->size;
}

bool dyn_reader_find_record(dyn_reader *part, uint64_t reach) {
  uint64_t from = part->at;
  uint64_t limit = reach < part->end - from ? from + reach : part->end;
  for (uint64_t c = from; c < limit; c++) {
    uint64_t next = 0, after = 0;
    if (!seems_record(part, c, &next)) continue;
    // Its follower must seem a record too, unless the chain ends there or it lies
    // beyond the part's bytes.
    if (next == part->size || next + 40 > part->base + part->held ||
        seems_record(part, next, &after)) {
      part->at = c;
      return true;
    }
  }
  return false;
}

void dyn_reader_resume(dyn_reader *r, const dyn_record *last, uint64_t count) {
  r->pending = DYN_OK;
  r->visited = count - 1;
  follow_link(r, last->offset, last->next);
}
