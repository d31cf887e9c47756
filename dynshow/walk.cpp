// One walk over the records of each file: the summary (records, distinct routines, block
// total and maximum, the hottest routines) and the listing, handed to the writer of the
// output form as the records come. Files are read as streams: what is kept is the
// hottest list and 16 bytes per .dyn record for counting distinct routines.
#include "dynshow.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>
#include <string_view>

// ---- distinct routines

bool key_digest::operator<(const key_digest &o) const {
  return high < o.high || (high == o.high && low < o.low);
}

bool key_digest::operator==(const key_digest &o) const { return high == o.high && low == o.low; }

// A routine's key as two independent 64-bit hashes: distinct routines are counted by
// these 16 bytes rather than by whole keys, and two keys share them by chance far too
// rarely to matter.
static key_digest digest(const show_record &r) {
  constexpr uint64_t SECOND_SEED = 0x13198A2E03707344ull;
  dyn_text name = routine_name(r);
  return {routine_key_hash(r.file.text, r.file.length, name.text, name.length),
          routine_key_hash(r.file.text, r.file.length, name.text, name.length, SECOND_SEED)};
}

void digest_add(digest_set *set, key_digest d) {
  if (set->blocks.empty() || set->blocks.back().size() == set->block_size) {
    if (!set->blocks.empty()) std::sort(set->blocks.back().begin(), set->blocks.back().end());
    set->blocks.emplace_back();
    // Past the first block the file is large: take the block whole at once.
    if (set->blocks.size() > 1) set->blocks.back().reserve(set->block_size);
  }
  set->blocks.back().push_back(d);
}

// The number of different digests, by a merge of the sorted blocks.
uint64_t digest_count_distinct(digest_set *set) {
  if (set->blocks.empty()) return 0;
  std::vector<key_digest> &last_block = set->blocks.back();
  std::sort(last_block.begin(), last_block.end());
  if (set->blocks.size() == 1)
    return uint64_t(std::unique(last_block.begin(), last_block.end()) - last_block.begin());
  struct head {
    key_digest d;
    size_t block, at;
    bool operator>(const head &o) const { return o.d < d; }
  };
  std::priority_queue<head, std::vector<head>, std::greater<head>> heads;
  for (size_t b = 0; b < set->blocks.size(); b++)
    if (!set->blocks[b].empty()) heads.push({set->blocks[b][0], b, 0});
  uint64_t distinct = 0;
  key_digest last = {};
  while (!heads.empty()) {
    head h = heads.top();
    heads.pop();
    if (distinct == 0 || !(h.d == last)) distinct++;
    last = h.d;
    const std::vector<key_digest> &block = set->blocks[h.block];
    if (h.at + 1 < block.size()) heads.push({block[h.at + 1], h.block, h.at + 1});
  }
  return distinct;
}

// ---- one file

// Whether a ranks before b: larger count first, then key order, then file order.
static bool hotter(const hot_routine &a, const hot_routine &b) {
  if (a.block_max != b.block_max) return a.block_max > b.block_max;
  if (a.key != b.key) return a.key < b.key;
  return a.order < b.order;
}

struct file_walk {
  const show_options *options;
  const show_writer *writer;
  show_output *o;
  file_summary summary;
  bool any_block = false;
  uint64_t listed = 0;
  digest_set digests;
  std::vector<hot_routine> hottest;  // a heap whose front is the coolest kept
  bool out_of_memory = false;
  uint64_t failed_at = 0;  // the record whose turn it was; 0 before the first one
};

static bool contains(const dyn_text &text, const std::string &part) {
  return std::string_view(text.text, text.length).find(part) != std::string_view::npos;
}

static bool matches(const show_options *options, const show_record &r) {
  if (!options->filtered) return true;
  if (contains(r.file, options->filter)) return true;
  for (uint32_t i = 0; i < r.entry_count; i++)
    if (contains(r.names[i], options->filter)) return true;
  return false;
}

static void walk_started(void *context) {
  auto *w = static_cast<file_walk *>(context);
  try {
    w->writer->kind(w->o, w->summary);
    w->summary.started = true;
  } catch (const std::bad_alloc &) {
    w->out_of_memory = true;
  }
}

// Keeps `r` among the hottest when it ranks there.
static void rank(file_walk *w, const show_record &r, float routine_max) {
  uint64_t top = w->options->top;
  bool full = w->hottest.size() >= top;
  // Most records rank below every one kept: they cost one comparison.
  if (top == 0 || (full && routine_max < w->hottest.front().block_max)) return;
  dyn_text name = routine_name(r);
  hot_routine hot{routine_max, routine_key(r), std::string(r.file.text, r.file.length),
                  std::string(name.text, name.length), w->summary.records};
  if (!full) {
    w->hottest.push_back(std::move(hot));
    std::push_heap(w->hottest.begin(), w->hottest.end(), hotter);
  } else if (hotter(hot, w->hottest.front())) {
    std::pop_heap(w->hottest.begin(), w->hottest.end(), hotter);
    w->hottest.back() = std::move(hot);
    std::push_heap(w->hottest.begin(), w->hottest.end(), hotter);
  }
}

static void take_record(file_walk *w, const show_record &r) {
  file_summary &s = w->summary;
  // Summed in locals, in the same order: the loop then runs in registers.
  double total = s.block_total;
  float block_max = s.block_max, routine_max = 0;
  bool any_block = w->any_block;
  for (uint32_t i = 0; i < r.block_count; i++) {
    float count = record_count(r, r.block_counts, i);
    total += count;
    // A count that is not a number ranks below every other.
    if (count == count && (!any_block || count > block_max)) block_max = count;
    if (count == count && count > routine_max) routine_max = count;
    any_block = true;
  }
  s.block_total = total;
  s.block_max = block_max;
  w->any_block = any_block;
  if (s.info.kind == PROFILE_DYN) digest_add(&w->digests, digest(r));
  rank(w, r, routine_max);
  s.records++;
  if (s.listing && matches(w->options, r)) {
    w->writer->routine(w->o, r, w->listed == 0);
    w->listed++;
  }
}

static bool walk_record(void *context, const show_record *r) {
  auto *w = static_cast<file_walk *>(context);
  if (w->out_of_memory) return false;
  try {
    take_record(w, *r);
  } catch (const std::bad_alloc &) {
    w->out_of_memory = true;
    w->failed_at = r->offset;
    return false;
  }
  return true;
}

// Shows one file; returns 0 when it was read whole, 1 otherwise (after the message).
static int show_file(const show_options &options, const show_writer &writer, show_output *o,
                     const char *path, bool first) {
  file_walk w;
  w.options = &options;
  w.writer = &writer;
  w.o = o;
  file_summary &s = w.summary;
  s.path = path;
  s.started = false;
  s.listing = options.routines || options.filtered;
  s.records = s.routines = 0;
  s.block_total = 0;
  s.block_max = 0;
  writer.file(o, path, first);
  show_error error;
  int status = profile_read(path, &s.info, walk_started, walk_record, &w, &error);
  s.counted = status >= 0 && !w.out_of_memory;
  if (w.out_of_memory) {
    // What was taken so far goes: the message needs little, the rest of the run more.
    status = 1;
    error = {w.failed_at != 0, w.failed_at, "out of memory"};
    w.digests = {};
    w.hottest = {};
  } else if (s.counted) {
    std::sort_heap(w.hottest.begin(), w.hottest.end(), hotter);
    s.hottest = std::move(w.hottest);
    // A database holds each routine once: its reader checks that the keys ascend.
    s.routines = s.info.kind == PROFILE_DYN ? digest_count_distinct(&w.digests) : s.records;
  }
  writer.summary(o, s, status, error);
  if (status == 0) return 0;
  output_report(o, path, error);
  return 1;
}

int show_files(const show_options &options, const show_writer &writer, show_output *o) {
  int status = 0;
  writer.begin(o);
  for (size_t i = 0; i < options.files.size(); i++)
    status |= show_file(options, writer, o, options.files[i], i == 0);
  writer.end(o);
  return status;
}
