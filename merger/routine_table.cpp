// The routine table: a red-black tree of one node per routine, keyed "file(name)", with
// a hash index beside it so that merging into a known routine needs no tree walk.
#include "merger.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// Words of the file are read with memcpy in places: the host must be little-endian.
static_assert(std::endian::native == std::endian::little);

routine_node *routine_root = nullptr;
uint32_t routine_count = 0;

static uint32_t load_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---- key hashing, over the pieces of "file(name)" without joining them

struct key_hasher {
  uint64_t state;
  uint64_t word;  // bytes not yet mixed in, lowest first
  unsigned filled;
  uint64_t length;
};

static uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w * 0x9E3779B97F4A7C15ull;
  h = (h << 31) | (h >> 33);
  return h * 0xC2B2AE3D27D4EB4Full;
}

static void hash_bytes(key_hasher *k, const char *text, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  k->length += n;
  while (n > 0 && k->filled != 0) {
    k->word |= uint64_t(*p++) << (8 * k->filled);
    n--;
    if (++k->filled == 8) {
      k->state = mix(k->state, k->word);
      k->word = 0;
      k->filled = 0;
    }
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host: the same value as byte by byte
    k->state = mix(k->state, w);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    k->word |= uint64_t(*p++) << (8 * k->filled);
    k->filled++;
    n--;
  }
}

static uint64_t hash_finish(key_hasher *k) {
  uint64_t h = mix(k->state, k->word ^ (k->length << 56));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

static uint64_t hash_key(const char *file, size_t file_length, const char *name,
                         size_t name_length) {
  key_hasher k = {0x243F6A8885A308D3ull, 0, 0, 0};
  hash_bytes(&k, file, file_length);
  hash_bytes(&k, "(", 1);
  hash_bytes(&k, name, name_length);
  hash_bytes(&k, ")", 1);
  return hash_finish(&k);
}

// ---- the hash index: open addressing, linear probing, at most half full

struct index_slot {
  uint64_t hash;
  routine_node *node;
};

static index_slot *index_slots = nullptr;
static size_t index_capacity = 0;  // a power of two, or 0

static bool key_equals(const routine_node *n, const dyn_string *file, const dyn_string *name) {
  return n->key_length == file->length + name->length + 2 &&
         std::memcmp(n->key, file->text, file->length) == 0 && n->key[file->length] == '(' &&
         std::memcmp(n->key + file->length + 1, name->text, name->length) == 0 &&
         n->key[n->key_length - 1] == ')';
}

static routine_node *index_find(uint64_t hash, const dyn_string *file, const dyn_string *name) {
  if (index_capacity == 0) return nullptr;
  size_t mask = index_capacity - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    index_slot *s = &index_slots[i];
    if (!s->node) return nullptr;
    if (s->hash == hash && key_equals(s->node, file, name)) return s->node;
  }
}

static void index_place(index_slot *slots, size_t capacity, routine_node *node) {
  size_t mask = capacity - 1;
  size_t i = size_t(node->hash) & mask;
  while (slots[i].node) i = (i + 1) & mask;
  slots[i].hash = node->hash;
  slots[i].node = node;
}

static bool index_insert(routine_node *node) {
  if (2 * (size_t(routine_count) + 1) > index_capacity) {
    size_t capacity = index_capacity ? 2 * index_capacity : 1024;
    index_slot *slots = static_cast<index_slot *>(std::calloc(capacity, sizeof(index_slot)));
    if (!slots) return false;
    for (size_t i = 0; i < index_capacity; i++)
      if (index_slots[i].node) index_place(slots, capacity, index_slots[i].node);
    std::free(index_slots);
    index_slots = slots;
    index_capacity = capacity;
  }
  index_place(index_slots, index_capacity, node);
  return true;
}

// ---- nodes: one allocation holds the node, the record's arrays and its strings

static size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

static float count_value(const unsigned char *p) {
  // Nearest single-precision value of the 32-bit count.
  return float(load_u32(p));
}

static routine_node *make_node(const routine_view *v, uint64_t hash, const dyn_string *file,
                               const dyn_string *name) {
  size_t e = v->entry_count, b = v->block_count, o = v->other_count;
  size_t lines = v->line_columns ? 2 * b : 0;
  size_t key_length = file->length + name->length + 2;
  // The key right after the node and the counts after the strings, so that finding
  // and merging a routine touch neighbouring cache lines.
  size_t size = align_up(sizeof(routine_node), alignof(const char *));
  size_t names_at = size;
  size += e * sizeof(const char *);
  size_t text_at = size;
  size += key_length + 1 + file->length + 1;
  for (uint32_t i = 0; i < e; i++) size += view_name(v, i).length + 1;
  size = align_up(size, 4);
  size_t floats_at = size;
  size += (b + o) * sizeof(float);
  size_t words_at = size;
  size += (e + e + lines) * sizeof(uint32_t);

  char *base = static_cast<char *>(std::malloc(size));
  if (!base) return nullptr;
  routine_node *n = reinterpret_cast<routine_node *>(base);
  routine_record *r = &n->record;
  r->signature = v->signature;
  r->length = 0;
  r->entry_count = v->entry_count;
  r->block_count = v->block_count;
  r->other_count = v->other_count;
  r->name_offset = 0;
  r->entry_names = reinterpret_cast<const char **>(base + names_at);
  r->block_counts = reinterpret_cast<float *>(base + floats_at);
  r->other_counts = r->block_counts + b;
  r->entry_blocks = reinterpret_cast<uint32_t *>(base + words_at);
  r->entry_name_lengths = r->entry_blocks + e;
  r->line_columns = lines ? r->entry_name_lengths + e : nullptr;
  for (size_t i = 0; i < b; i++) r->block_counts[i] = count_value(v->block_counts + 4 * i);
  for (size_t i = 0; i < o; i++) r->other_counts[i] = count_value(v->other_counts + 4 * i);
  for (size_t i = 0; i < e; i++) r->entry_blocks[i] = load_u32(v->entry_blocks + 4 * i);
  for (size_t i = 0; i < lines; i++) r->line_columns[i] = load_u32(v->line_columns + 4 * i);

  char *text = base + text_at;
  n->key = text;
  std::memcpy(text, file->text, file->length);
  text += file->length;
  *text++ = '(';
  std::memcpy(text, name->text, name->length);
  text += name->length;
  *text++ = ')';
  *text++ = '\0';
  r->file = text;
  r->file_length = uint32_t(file->length);
  std::memcpy(text, file->text, file->length);
  text += file->length;
  *text++ = '\0';
  for (uint32_t i = 0; i < e; i++) {
    dyn_string entry = view_name(v, i);
    r->entry_names[i] = text;
    r->entry_name_lengths[i] = uint32_t(entry.length);
    std::memcpy(text, entry.text, entry.length);
    text += entry.length;
    *text++ = '\0';
  }
  n->key_length = key_length;
  n->hash = hash;
  n->follower = nullptr;
  n->older_follower = nullptr;
  n->color = ROUTINE_RED;
  n->left = n->right = n->parent = nullptr;
  return n;
}

// ---- the red-black tree

// Unsigned byte order, a prefix before the longer key.
static int compare_keys(const routine_node *a, const routine_node *b) {
  size_t n = a->key_length < b->key_length ? a->key_length : b->key_length;
  int c = std::memcmp(a->key, b->key, n);
  if (c != 0) return c;
  return a->key_length < b->key_length ? -1 : a->key_length > b->key_length ? 1 : 0;
}

static void rotate_left(routine_node *x) {
  routine_node *y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    routine_root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

static void rotate_right(routine_node *x) {
  routine_node *y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    routine_root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

static bool is_red(const routine_node *n) { return n && n->color == ROUTINE_RED; }

static void tree_insert(routine_node *node) {
  routine_node *parent = nullptr;
  int side = 0;
  for (routine_node *at = routine_root; at;) {
    parent = at;
    side = compare_keys(node, at);
    at = side < 0 ? at->left : at->right;
  }
  node->parent = parent;
  if (!parent)
    routine_root = node;
  else if (side < 0)
    parent->left = node;
  else
    parent->right = node;
  routine_count++;
  node->color = ROUTINE_RED;

  routine_node *x = node;
  while (x != routine_root && is_red(x->parent)) {
    routine_node *grand = x->parent->parent;
    if (x->parent == grand->left) {
      routine_node *uncle = grand->right;
      if (is_red(uncle)) {
        x->parent->color = ROUTINE_BLACK;
        uncle->color = ROUTINE_BLACK;
        grand->color = ROUTINE_RED;
        x = grand;
      } else {
        if (x == x->parent->right) {
          x = x->parent;
          rotate_left(x);
        }
        x->parent->color = ROUTINE_BLACK;
        x->parent->parent->color = ROUTINE_RED;
        rotate_right(x->parent->parent);
      }
    } else {
      routine_node *uncle = grand->left;
      if (is_red(uncle)) {
        x->parent->color = ROUTINE_BLACK;
        uncle->color = ROUTINE_BLACK;
        grand->color = ROUTINE_RED;
        x = grand;
      } else {
        if (x == x->parent->left) {
          x = x->parent;
          rotate_right(x);
        }
        x->parent->color = ROUTINE_BLACK;
        x->parent->parent->color = ROUTINE_RED;
        rotate_left(x->parent->parent);
      }
    }
  }
  routine_root->color = ROUTINE_BLACK;
}

// ---- merging

typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef float f32x4 __attribute__((vector_size(16)));

// sum[i] += the nearest single-precision value of count i, four at a time. A count is
// converted as its high and low 16 bits, each exact in single precision, so that their
// sum is the count rounded once, as a scalar conversion rounds it.
static void add_counts(float *sum, const unsigned char *counts, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    u32x4 v;
    std::memcpy(&v, counts + 4 * i, 16);  // little-endian words, as in the file
    f32x4 high = __builtin_convertvector((i32x4)(v >> 16), f32x4);
    f32x4 low = __builtin_convertvector((i32x4)(v & 0xFFFF), f32x4);
    f32x4 value = high * 65536.0f + low;
    f32x4 s;
    std::memcpy(&s, sum + i, 16);
    s = s + value;
    std::memcpy(sum + i, &s, 16);
  }
  for (; i < n; i++) sum[i] = sum[i] + count_value(counts + 4 * i);
}

static void report_mismatch(const char *what, const routine_record *stored) {
  std::fprintf(merger_log, "WARNING: %s mismatch: %s(%s)\n", what, stored->file,
               stored->entry_names[0]);
}

static void report_count(const char *what, uint32_t stored, uint32_t incoming,
                         const routine_record *r) {
  std::fprintf(merger_log, "%d != %d\n", int(stored), int(incoming));
  report_mismatch(what, r);
}

// Adds `incoming` into `stored`. Elements that the incoming record lacks are neither
// added nor compared: the stored values stand for them. `same_name` says that the first
// entry names are already known to be equal.
static dyn_status merge_records(routine_record *stored, const routine_view *incoming,
                                bool same_name) {
  if (stored->signature != incoming->signature) report_mismatch("signature", stored);
  if ((stored->signature ^ incoming->signature) & SIG_DEBUG) return DYN_DEBUG_MISMATCH;
  if (stored->entry_count != incoming->entry_count)
    report_count("entry count", stored->entry_count, incoming->entry_count, stored);
  if (stored->block_count != incoming->block_count)
    report_count("block count", stored->block_count, incoming->block_count, stored);
  if (stored->other_count != incoming->other_count)
    report_count("other count", stored->other_count, incoming->other_count, stored);

  // Both records hold their other counts right after their block counts: when the
  // block counts agree, the two arrays are summed as one.
  uint32_t blocks =
      stored->block_count < incoming->block_count ? stored->block_count : incoming->block_count;
  uint32_t others =
      stored->other_count < incoming->other_count ? stored->other_count : incoming->other_count;
  if (stored->block_count == incoming->block_count) {
    add_counts(stored->block_counts, incoming->block_counts, blocks + others);
  } else {
    add_counts(stored->block_counts, incoming->block_counts, blocks);
    add_counts(stored->other_counts, incoming->other_counts, others);
  }

  uint32_t entries =
      stored->entry_count < incoming->entry_count ? stored->entry_count : incoming->entry_count;
  for (uint32_t i = 0; i < entries; i++) {
    if ((i > 0 || !same_name) &&
        !view_name_is(incoming, i, stored->entry_names[i], stored->entry_name_lengths[i]))
      report_mismatch("entry name", stored);
    if (stored->entry_blocks[i] != load_u32(incoming->entry_blocks + 4 * i))
      report_mismatch("entry block number", stored);
  }
  return DYN_OK;
}

// The routine of the record read before this one. Training runs of one program list
// their routines in much the same order, so the routine that followed it last time is
// the first guess for the next record, before the hash index is asked.
static routine_node *previous_node = nullptr;

// Records that `node` came after previous_node, keeping the follower it replaces.
static void follow(routine_node *node) {
  if (previous_node && previous_node->follower != node) {
    previous_node->older_follower = previous_node->follower;
    previous_node->follower = node;
  }
  previous_node = node;
}

static void prefetch(const void *p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Whether the record belongs to the node's routine, by its file and first entry name,
// compared with the two pieces of the key so that only the key's bytes are touched.
// (Other pieces that join to the same key are found through the index.)
static bool is_routine_of(const routine_node *n, const routine_view *v) {
  uint32_t file_length = n->record.file_length;
  return view_file_is(v, n->key, file_length) &&
         view_name_is(v, 0, n->key + file_length + 1, n->key_length - file_length - 2);
}

dyn_status routine_table_add(const routine_view *record) {
  // The routine that followed the previous one last time, or the one after that when
  // this run skipped it.
  routine_node *known = nullptr;
  // A routine found by a guess has the record's file and first entry name; one found by
  // the index may join other pieces to the same key.
  bool same_name = false;
  routine_node *guess = previous_node ? previous_node->follower : nullptr;
  if (guess) {
    routine_node *older = previous_node->older_follower;
    if (is_routine_of(guess, record))
      known = guess;
    else if (guess->follower && is_routine_of(guess->follower, record))
      known = guess->follower;
    else if (older && is_routine_of(older, record))
      known = older;
    same_name = known != nullptr;
  }

  if (!known) {
    dyn_string file = view_file(record);
    dyn_string name = view_name(record, 0);
    uint64_t hash = hash_key(file.text, file.length, name.text, name.length);
    known = index_find(hash, &file, &name);
    if (!known) {
      known = make_node(record, hash, &file, &name);
      if (!known) return DYN_NO_MEMORY;
      if (!index_insert(known)) {
        std::free(known);
        return DYN_NO_MEMORY;
      }
      tree_insert(known);
      follow(known);
      return DYN_OK;
    }
  }
  // The next record most likely belongs to this routine's follower: its node and
  // counts are fetched from memory while this record is merged.
  if (const routine_node *next = known->follower) {
    const char *at = reinterpret_cast<const char *>(next);
    for (int line = 0; line < 4; line++) prefetch(at + 64 * line);
  }
  dyn_status status = merge_records(&known->record, record, same_name);
  if (status != DYN_OK) return status;
  follow(known);
  return DYN_OK;
}

routine_node *routine_table_find(const char *key) {
  // The hash and the comparison see only the bytes of "file(name)", so any "(" splits
  // the key into pieces that find it.
  size_t length = std::strlen(key);
  const char *open = std::strchr(key, '(');
  if (!open || length < 2 || key[length - 1] != ')') return nullptr;
  dyn_string file = {key, size_t(open - key)};
  dyn_string name = {open + 1, length - file.length - 2};
  return index_find(hash_key(file.text, file.length, name.text, name.length), &file, &name);
}

static void free_subtree(routine_node *n) {
  while (n) {
    free_subtree(n->left);
    routine_node *right = n->right;
    std::free(n);
    n = right;
  }
}

void routine_table_clear() {
  free_subtree(routine_root);
  routine_root = nullptr;
  routine_count = 0;
  previous_node = nullptr;
  std::free(index_slots);
  index_slots = nullptr;
  index_capacity = 0;
}
