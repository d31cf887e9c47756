// The routine table: one node per routine, kept in shards with a hash index each while
// records are merged, a directory from key hashes to shards, then a red-black tree
// keyed "file(name)" for the dump and the writer.
#include "merger.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

// Words of the file are read with memcpy in places: the host must be little-endian.
static_assert(std::endian::native == std::endian::little);

static uint32_t load_u32(const unsigned char *p) { return dyn_word(p, 0); }

constexpr int ROUTINE_RED = 0;
constexpr int ROUTINE_BLACK = 1;

// A node of the table; the record's arrays and strings follow it in memory. The
// owner of its shard writes the record and the fields up to `entry_name_lengths`; the
// placing thread writes `color`, `left`, `right` and `parent` (see merge_files.cpp).
struct routine_node {
  const char *key;
  routine_record record;
  size_t key_length;
  uint64_t hash;
  uint64_t position;             // where the routine first appeared
  routine_node *next_in_shard;   // the shard's nodes in the order they were made
  routine_node *follower;        // the routine whose record came right after this one's last
  routine_node *older_follower;  // the one that came after it before that
  uint32_t file_length;
  uint32_t *entry_name_lengths;
  uint64_t mark;  // the pipeline's note, written by whoever may write the record
  // The tree.
  int color;
  routine_node *left;
  routine_node *right;
  routine_node *parent;
};

// ---- node memory

// Node memory of one shard, taken from large blocks: one allocation per routine would
// grow the allocator's heaps a page range at a time, and every such growth stalls the
// other threads' page faults on the process's address-space lock.
struct node_block {
  node_block *older;
};

struct node_arena {
  node_block *newest = nullptr;
  char *free = nullptr;  // inside `newest`
  size_t left = 0;
  size_t next_size = 0;
};

// Blocks grow from the first size up to the last, so that a small run stays small and a
// large one takes few blocks; a node larger than a block gets one of its own.
// Every shard has its last block partly used: the last size bounds what that costs.
constexpr size_t FIRST_BLOCK_BYTES = size_t(64) << 10;
constexpr size_t LAST_BLOCK_BYTES = size_t(128) << 10;

static size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

static void *arena_take(node_arena *a, size_t size) {
  size = align_up(size, alignof(routine_node));
  if (size > a->left) {
    size_t block = a->next_size ? a->next_size : FIRST_BLOCK_BYTES;
    a->next_size = block < LAST_BLOCK_BYTES ? 2 * block : LAST_BLOCK_BYTES;
    if (block < size) block = size;
    size_t header = align_up(sizeof(node_block), alignof(routine_node));
    if (block > SIZE_MAX - header) return nullptr;
    char *base = static_cast<char *>(std::malloc(header + block));
    if (!base) return nullptr;
    node_block *b = reinterpret_cast<node_block *>(base);
    b->older = a->newest;
    a->newest = b;
    a->free = base + header;
    a->left = block;
  }
  void *taken = a->free;
  a->free += size;
  a->left -= size;
  return taken;
}

static void arena_release(node_arena *a) {
  for (node_block *b = a->newest; b;) {
    node_block *older = b->older;
    std::free(b);
    b = older;
  }
  *a = node_arena{};
}

// ---- hash indexes: open addressing, linear probing, at most half full

struct index_slot {
  uint64_t hash;
  routine_node *node;
};

// A shard is written by its own thread for every record: each on its own cache lines.
struct alignas(128) table_shard {
  node_arena arena;
  index_slot *slots = nullptr;
  size_t capacity = 0;  // a power of two, or 0
  size_t count = 0;
  routine_node *first = nullptr;
  routine_node *last = nullptr;
  routine_node *in_tree = nullptr;   // the last node that the placing thread placed
  routine_node *previous = nullptr;  // the routine of the record merged before this one
};

// The directory: key hash to owner, open addressing, the owner in the low 16 bits of a
// slot and the hash's high 48 bits above it (two routines whose hashes agree there share
// an owner, which only routes them alike). Changed only while no thread reads it
// (merge_files.cpp).
typedef uint64_t directory_slot;  // 0: free
constexpr unsigned OWNER_BITS = 16;

static directory_slot slot_of(uint64_t hash, unsigned owner) {
  return (hash & ~((uint64_t(1) << OWNER_BITS) - 1)) | (owner + 1);
}

static bool slot_has(directory_slot slot, uint64_t hash) {
  return (slot ^ hash) >> OWNER_BITS == 0;
}

static unsigned slot_owner(directory_slot slot) {
  return unsigned(slot & ((uint64_t(1) << OWNER_BITS) - 1)) - 1;
}

struct routine_table_state {
  std::vector<table_shard> shards;
  std::vector<directory_slot> directory;  // a power of two in size, or empty
  size_t directory_count = 0;
  routine_node *tree_root = nullptr;
  uint32_t tree_count = 0;
};

routine_table::routine_table() : state(new routine_table_state) {}
routine_table::~routine_table() { routine_table_clear(this); }

static bool key_equals(const routine_node *n, const dyn_text *file, const dyn_text *name) {
  return n->key_length == file->length + name->length + 2 &&
         std::memcmp(n->key, file->text, file->length) == 0 && n->key[file->length] == '(' &&
         std::memcmp(n->key + file->length + 1, name->text, name->length) == 0 &&
         n->key[n->key_length - 1] == ')';
}

static routine_node *index_find(const table_shard *s, uint64_t hash, const dyn_text *file,
                                const dyn_text *name) {
  if (s->capacity == 0) return nullptr;
  size_t mask = s->capacity - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const index_slot *slot = &s->slots[i];
    if (!slot->node) return nullptr;
    if (slot->hash == hash && key_equals(slot->node, file, name)) return slot->node;
  }
}

static void index_place(index_slot *slots, size_t capacity, routine_node *node) {
  size_t mask = capacity - 1;
  size_t i = size_t(node->hash) & mask;
  while (slots[i].node) i = (i + 1) & mask;
  slots[i].hash = node->hash;
  slots[i].node = node;
}

static bool index_insert(table_shard *s, routine_node *node) {
  if (2 * (s->count + 1) > s->capacity) {
    size_t capacity = s->capacity ? 2 * s->capacity : 1024;
    auto *slots = static_cast<index_slot *>(std::calloc(capacity, sizeof(index_slot)));
    if (!slots) return false;
    for (size_t i = 0; i < s->capacity; i++)
      if (s->slots[i].node) index_place(slots, capacity, s->slots[i].node);
    std::free(s->slots);
    s->slots = slots;
    s->capacity = capacity;
  }
  index_place(s->slots, s->capacity, node);
  s->count++;
  if (s->last)
    s->last->next_in_shard = node;
  else
    s->first = node;
  s->last = node;
  return true;
}

static uint64_t hash_of(const dyn_record *rec) {
  return routine_key_hash(rec->file.text, rec->file.length, rec->names[0].text,
                          rec->names[0].length);
}

// ---- the directory

unsigned routine_table_owner(const routine_table *t, uint64_t hash) {
  const routine_table_state *st = t->state.get();
  if (st->shards.size() == 1) return 0;
  size_t capacity = st->directory.size();
  if (capacity == 0) return NO_OWNER;
  size_t mask = capacity - 1;
  for (size_t i = size_t(hash >> OWNER_BITS) & mask;; i = (i + 1) & mask) {
    directory_slot slot = st->directory[i];
    if (slot == 0) return NO_OWNER;
    if (slot_has(slot, hash)) return slot_owner(slot);
  }
}

static void directory_place(std::vector<directory_slot> *slots, directory_slot slot) {
  size_t mask = slots->size() - 1;
  size_t i = size_t(slot >> OWNER_BITS) & mask;
  while ((*slots)[i] != 0) i = (i + 1) & mask;
  (*slots)[i] = slot;
}

unsigned routine_table_claim(routine_table *t, uint64_t hash, unsigned owner) {
  routine_table_state *st = t->state.get();
  if (st->shards.size() == 1) return 0;
  unsigned known = routine_table_owner(t, hash);
  if (known != NO_OWNER) return known;
  if (2 * (st->directory_count + 1) > st->directory.size()) {
    std::vector<directory_slot> bigger(st->directory.empty() ? 4096 : 2 * st->directory.size(), 0);
    for (directory_slot slot : st->directory)
      if (slot != 0) directory_place(&bigger, slot);
    st->directory.swap(bigger);
  }
  directory_place(&st->directory, slot_of(hash, owner));
  st->directory_count++;
  return owner;
}

// ---- nodes: one allocation holds the node, the record's arrays and its strings

static float count_value(const unsigned char *p) {
  // Nearest single-precision value of the 32-bit count.
  return float(load_u32(p));
}

// The size of the node that holds a copy of `v`, with the offsets of its parts.
struct node_layout {
  size_t names_at, text_at, floats_at, words_at, size;
};

static node_layout layout_of(const dyn_record *v) {
  size_t e = v->entry_count, b = v->block_count, o = v->other_count;
  size_t lines = v->line_columns ? 2 * b : 0;
  size_t key_length = v->file.length + v->names[0].length + 2;
  // The key right after the node and the counts after the strings, so that finding
  // and merging a routine touch neighbouring cache lines.
  node_layout l;
  size_t size = align_up(sizeof(routine_node), alignof(const char *));
  l.names_at = size;
  size += e * sizeof(const char *);
  l.text_at = size;
  size += key_length + 1 + v->file.length + 1;
  for (uint32_t i = 0; i < e; i++) size += v->names[i].length + 1;
  size = align_up(size, 4);
  l.floats_at = size;
  size += (b + o) * sizeof(float);
  l.words_at = size;
  size += (e + e + lines) * sizeof(uint32_t);
  l.size = size;
  return l;
}

static routine_node *make_node(node_arena *arena, const dyn_record *v, uint64_t hash,
                               uint64_t position) {
  const dyn_text *file = &v->file, *name = &v->names[0];
  size_t e = v->entry_count, b = v->block_count, o = v->other_count;
  size_t lines = v->line_columns ? 2 * b : 0;
  size_t key_length = file->length + name->length + 2;
  node_layout l = layout_of(v);
  char *base = static_cast<char *>(arena_take(arena, l.size));
  if (!base) return nullptr;
  routine_node *n = reinterpret_cast<routine_node *>(base);
  routine_record *r = &n->record;
  r->signature = v->signature;
  r->entry_count = v->entry_count;
  r->block_count = v->block_count;
  r->other_count = v->other_count;
  r->entry_names = reinterpret_cast<const char **>(base + l.names_at);
  r->block_counts = reinterpret_cast<float *>(base + l.floats_at);
  r->other_counts = r->block_counts + b;
  r->entry_blocks = reinterpret_cast<uint32_t *>(base + l.words_at);
  n->entry_name_lengths = r->entry_blocks + e;
  r->line_columns = lines ? n->entry_name_lengths + e : nullptr;
  for (size_t i = 0; i < b; i++) r->block_counts[i] = count_value(v->block_counts + 4 * i);
  for (size_t i = 0; i < o; i++) r->other_counts[i] = count_value(v->other_counts + 4 * i);
  for (size_t i = 0; i < e; i++) r->entry_blocks[i] = load_u32(v->entry_blocks + 4 * i);
  for (size_t i = 0; i < lines; i++) r->line_columns[i] = load_u32(v->line_columns + 4 * i);

  char *text = base + l.text_at;
  n->key = text;
  std::memcpy(text, file->text, file->length);
  text += file->length;
  *text++ = '(';
  std::memcpy(text, name->text, name->length);
  text += name->length;
  *text++ = ')';
  *text++ = '\0';
  r->file = text;
  n->file_length = uint32_t(file->length);
  std::memcpy(text, file->text, file->length);
  text += file->length;
  *text++ = '\0';
  for (uint32_t i = 0; i < e; i++) {
    const dyn_text *entry = &v->names[i];
    r->entry_names[i] = text;
    n->entry_name_lengths[i] = uint32_t(entry->length);
    std::memcpy(text, entry->text, entry->length);
    text += entry->length;
    *text++ = '\0';
  }
  n->key_length = key_length;
  n->hash = hash;
  n->position = position;
  n->next_in_shard = nullptr;
  n->follower = nullptr;
  n->older_follower = nullptr;
  n->mark = 0;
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

static void rotate_left(routine_table_state *st, routine_node *x) {
  routine_node *y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    st->tree_root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

static void rotate_right(routine_table_state *st, routine_node *x) {
  routine_node *y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    st->tree_root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

static bool is_red(const routine_node *n) { return n && n->color == ROUTINE_RED; }

static void tree_insert(routine_table_state *st, routine_node *node) {
  routine_node *parent = nullptr;
  int side = 0;
  for (routine_node *at = st->tree_root; at;) {
    parent = at;
    side = compare_keys(node, at);
    at = side < 0 ? at->left : at->right;
  }
  node->parent = parent;
  if (!parent)
    st->tree_root = node;
  else if (side < 0)
    parent->left = node;
  else
    parent->right = node;
  node->color = ROUTINE_RED;

  routine_node *x = node;
  while (x != st->tree_root && is_red(x->parent)) {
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
          rotate_left(st, x);
        }
        x->parent->color = ROUTINE_BLACK;
        x->parent->parent->color = ROUTINE_RED;
        rotate_right(st, x->parent->parent);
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
          rotate_right(st, x);
        }
        x->parent->color = ROUTINE_BLACK;
        x->parent->parent->color = ROUTINE_RED;
        rotate_left(st, x->parent->parent);
      }
    }
  }
  st->tree_root->color = ROUTINE_BLACK;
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

static void report_mismatch(std::string *log, const char *what, const routine_record *stored) {
  char line[64 + 2 * DYN_STRING_MAX];
  int n = std::snprintf(line, sizeof line, "WARNING: %s mismatch: %s(%s)\n", what, stored->file,
                        stored->entry_names[0]);
  if (n > 0) log->append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

static void report_count(std::string *log, const char *what, uint32_t stored, uint32_t incoming,
                         const routine_record *r) {
  char line[32];
  int n = std::snprintf(line, sizeof line, "%d != %d\n", int(stored), int(incoming));
  if (n > 0) log->append(line, size_t(n));
  report_mismatch(log, what, r);
}

// Adds `incoming` into the record of `node`. Elements that the incoming record lacks
// are neither added nor compared: the stored values stand for them. `same_name` says
// that the first entry names are already known to be equal.
static dyn_status merge_records(routine_node *node, const dyn_record *incoming, bool same_name,
                                std::string *log) {
  routine_record *stored = &node->record;
  if (stored->signature != incoming->signature) report_mismatch(log, "signature", stored);
  if ((stored->signature ^ incoming->signature) & SIG_DEBUG) return DYN_DEBUG_MISMATCH;
  if (stored->entry_count != incoming->entry_count)
    report_count(log, "entry count", stored->entry_count, incoming->entry_count, stored);
  if (stored->block_count != incoming->block_count)
    report_count(log, "block count", stored->block_count, incoming->block_count, stored);
  if (stored->other_count != incoming->other_count)
    report_count(log, "other count", stored->other_count, incoming->other_count, stored);

  routine_table_add_again(node, incoming);

  uint32_t entries = std::min(stored->entry_count, incoming->entry_count);
  // The first names differ too when other pieces join to the same key.
  for (uint32_t i = 0; i < entries; i++) {
    const dyn_text *name = &incoming->names[i];
    if ((i > 0 || !same_name) &&
        (name->length != node->entry_name_lengths[i] ||
         std::memcmp(name->text, stored->entry_names[i], name->length) != 0))
      report_mismatch(log, "entry name", stored);
    if (stored->entry_blocks[i] != load_u32(incoming->entry_blocks + 4 * i))
      report_mismatch(log, "entry block number", stored);
  }
  return DYN_OK;
}

// Whether the record belongs to the node's routine by the very pieces of its key, its
// file and first entry name.
static bool is_routine_of(const routine_node *n, const dyn_record *rec) {
  return n->file_length == rec->file.length && key_equals(n, &rec->file, &rec->names[0]);
}

// Records that `node` came after the shard's previous routine, keeping the follower it
// replaces.
static void follow(table_shard *s, routine_node *node) {
  routine_node *previous = s->previous;
  if (previous && previous->follower != node) {
    previous->older_follower = previous->follower;
    previous->follower = node;
  }
  s->previous = node;
}

void routine_table_lookup(const routine_table *t, unsigned reader, const dyn_record *rec,
                          const routine_node *previous, routine_lookup *found) {
  const routine_table_state *st = t->state.get();
  *found = routine_lookup{};
  // Training runs of one program list their routines in much the same order: the
  // routine that followed the previous one last time (or the one after it, or the one
  // before that) is tried before any hash.
  if (previous && previous->follower) {
    routine_node *guess = previous->follower;
    routine_node *known = nullptr;
    if (is_routine_of(guess, rec))
      known = guess;
    else if (guess->follower && is_routine_of(guess->follower, rec))
      known = guess->follower;
    else if (previous->older_follower && is_routine_of(previous->older_follower, rec))
      known = previous->older_follower;
    if (known) {
      found->owner = reader;
      found->node = known;
      found->same_pieces = true;
      // The next record most likely belongs to this routine's follower.
      if (const routine_node *next = known->follower) __builtin_prefetch(next);
      return;
    }
  }
  found->hash = hash_of(rec);
  found->hashed = true;
  // A routine that the reader's shard holds is the reader's: its own index first, the
  // directory only for routines it does not hold.
  found->node = index_find(&st->shards[reader], found->hash, &rec->file, &rec->names[0]);
  found->owner = found->node ? reader : routine_table_owner(t, found->hash);
}

routine_node *routine_table_find(const routine_table *t, unsigned owner, const dyn_record *rec,
                                 uint64_t hash) {
  return index_find(&t->state->shards[owner], hash, &rec->file, &rec->names[0]);
}

// The counts of a record are its block counts and, right after them, its other counts.
size_t routine_table_counts_size(const routine_node *n) {
  return (size_t(n->record.block_count) + n->record.other_count) * sizeof(float);
}

void routine_table_save_counts(const routine_node *n, void *to) {
  std::memcpy(to, n->record.block_counts, routine_table_counts_size(n));
}

void routine_table_restore_counts(routine_node *n, const void *from) {
  std::memcpy(n->record.block_counts, from, routine_table_counts_size(n));
}

// Both records hold their other counts right after their block counts: when the block
// counts agree, the two arrays are summed as one.
void routine_table_add_again(routine_node *node, const dyn_record *incoming) {
  routine_record *stored = &node->record;
  uint32_t blocks = std::min(stored->block_count, incoming->block_count);
  uint32_t others = std::min(stored->other_count, incoming->other_count);
  if (stored->block_count == incoming->block_count) {
    add_counts(stored->block_counts, incoming->block_counts, blocks + others);
  } else {
    add_counts(stored->block_counts, incoming->block_counts, blocks);
    add_counts(stored->other_counts, incoming->other_counts, others);
  }
}

uint64_t routine_node_mark(const routine_node *n) { return n->mark; }
void routine_node_set_mark(routine_node *n, uint64_t mark) { n->mark = mark; }

dyn_status routine_table_add(routine_table *t, unsigned owner, const dyn_record *rec,
                             routine_lookup *found, uint64_t position, std::string *log) {
  table_shard *s = &t->state->shards[owner];
  routine_node *known = found->node;
  if (!known) {
    if (!found->hashed) {
      found->hash = hash_of(rec);
      found->hashed = true;
    }
    known = index_find(s, found->hash, &rec->file, &rec->names[0]);
    if (!known) {
      known = make_node(&s->arena, rec, found->hash, position);
      if (!known) return DYN_NO_MEMORY;
      if (!index_insert(s, known)) return DYN_NO_MEMORY;  // the node goes with the arena
      follow(s, known);
      found->node = known;
      return DYN_OK;
    }
    found->node = known;
    found->same_pieces = false;
  }
  // The next record most likely belongs to this routine's follower: its node and
  // counts are fetched from memory while this record is merged.
  if (const routine_node *next = known->follower) {
    const char *at = reinterpret_cast<const char *>(next);
    for (int line = 0; line < 4; line++) __builtin_prefetch(at + 64 * line);
  }
  dyn_status status = DYN_NO_MEMORY;
  try {
    status = merge_records(known, rec, found->same_pieces, log);
  } catch (const std::bad_alloc &) {  // a warning that finds no room in the log
  }
  if (status != DYN_OK) return status;
  follow(s, known);
  return DYN_OK;
}

// ---- placing the routines into the tree

const routine_node *routine_table_newest(const routine_table *t, unsigned owner) {
  return t->state->shards[owner].last;
}

bool routine_table_place(routine_table *t, const routine_node *const *newest) {
  routine_table_state *st = t->state.get();
  std::vector<routine_node *> nodes;
  try {
    for (size_t i = 0; i < st->shards.size(); i++) {
      table_shard &s = st->shards[i];
      if (!newest[i] || newest[i] == s.in_tree) continue;
      // Up to `newest` and never past it: the owner may be making further nodes now.
      routine_node *n = s.in_tree ? s.in_tree->next_in_shard : s.first;
      for (;; n = n->next_in_shard) {
        nodes.push_back(n);
        if (n == newest[i]) break;
      }
      s.in_tree = n;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Each shard made its nodes in the order of first appearance; together they are
  // inserted in that order, as a serial merge inserts them.
  if (st->shards.size() > 1)
    std::sort(nodes.begin(), nodes.end(), [](const routine_node *a, const routine_node *b) {
      return a->position < b->position;
    });
  for (routine_node *n : nodes) tree_insert(st, n);
  st->tree_count += uint32_t(nodes.size());
  return true;
}

bool routine_table_finish(routine_table *t) {
  std::vector<const routine_node *> newest;
  try {
    for (const table_shard &s : t->state->shards) newest.push_back(s.last);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return routine_table_place(t, newest.data());
}

void routine_table_clear(routine_table *t) {
  routine_table_state *st = t->state.get();
  for (table_shard &s : st->shards) {
    arena_release(&s.arena);
    std::free(s.slots);
  }
  st->shards.clear();
  std::vector<directory_slot>().swap(st->directory);
  st->directory_count = 0;
  st->tree_root = nullptr;
  st->tree_count = 0;
}

void routine_table_start(routine_table *t, unsigned owners) {
  routine_table_clear(t);
  t->state->shards.resize(owners ? owners : 1);
}

const routine_node *routine_table_root(const routine_table *t) { return t->state->tree_root; }
uint32_t routine_table_count(const routine_table *t) { return t->state->tree_count; }
const routine_node *routine_node_left(const routine_node *n) { return n->left; }
const routine_node *routine_node_right(const routine_node *n) { return n->right; }
bool routine_node_is_red(const routine_node *n) { return n->color == ROUTINE_RED; }
const char *routine_node_key(const routine_node *n) { return n->key; }
const routine_record *routine_node_record(const routine_node *n) { return &n->record; }
