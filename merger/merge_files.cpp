// The merge of a run's .dyn files into the routine table: one pipeline for any number
// of worker threads, one worker being the calling thread alone.
//
// How it goes. Each file is cut into segments, stretches of its records of at most a
// few MB, and each segment into parts, one per worker: part w is read by worker w.
// The workers go through the run in steps. In step n every worker first merges what
// segment n-1 left it, then reads its part of segment n, then waits at the barrier;
// the last one to arrive runs the step between (`between_steps`) alone: it prints
// segment n-1, confirms what was read of segment n and plans segment n+1. So a
// segment moves through these states, one function each:
//
//   SEGMENT_PLANNED   plan_segment (between steps): its file, its stretch and its parts.
//   SEGMENT_READ      read_part (each worker, its part): records read and looked up;
//                     those of routines the worker owns already merged.
//   SEGMENT_RESOLVED  resolve_segment (between steps): the parts that continue the
//                     file's next-chain are kept and the merges of the others undone;
//                     new routines get an owner; records are handed over to their owners.
//   SEGMENT_MERGED    merge_segment (each worker): the rest of its records merged.
//   (free)            print_segment (between steps): its messages printed.
//
// Who merges a record: the owner of its routine, the worker whose part first met the
// routine (files of one program list their routines in much the same order, so a
// worker mostly reads what it owns, and merges it as it reads it). The directory of the
// table maps a routine's key hash to its owner. Every owner merges a routine's records
// in file and record order, so every sum and every warning is the serial merge's:
// records met by another part are handed over and merged in the next step, those of
// the parts before the owner's before its own, and when such a record turns out to
// precede one the owner merged already (a routine twice in one segment), the owner's
// merges into that node are undone and made again after it. A part other than the
// first starts at a guessed record; a part that the chain of the parts before it does
// not reach exactly at that record is dropped, its merges undone. A merge changes only
// the stored counts, which the owner saves before a node's first merge in a segment,
// so undoing is putting them back. A chain that leads backwards is followed on one
// thread, between steps, as a serial merge follows it.
//
// Who owns what:
// - The barrier's mutex guards the step number and the count of arrivals; everything
//   else changes hands at the barrier (its lock orders the steps and the step between).
// - A worker alone changes its shard of the table (nodes, their counts, followers and
//   marks, its index) and reads it; between steps the thread running the step may read
//   and change any shard, the workers being at the barrier.
// - The directory is changed only between steps and read by the workers in their steps.
// - A segment's plan, its hand-over lists and its stop are written between steps and
//   read by the workers in the step after.
// - Worker w's part of segment n (its reader's bytes, its lists and its log) is written
//   by w in step n, read between steps and by every worker merging segment n in step
//   n+1, and written again in step n+2 for segment n+2: parts alternate by segment
//   parity. Nobody writes a part's records after step n.
// - Worker w's saved counts of segment n are written by w in step n, used between steps
//   (to undo the merges of a part that is dropped) and by w merging in step n+1, before
//   it reads segment n+1 and saves anew.
// - Worker w's log of merges for segment n is written by w in step n+1 and printed and
//   emptied between steps n+1 and n+2.
// - The tree: the placing thread (the calling thread, or the step between with one
//   worker) alone writes the tree's fields of a node (colour and links); the owner
//   writes its record, its followers and the link to the shard's next node. A node is
//   handed to the placer once its owner has merged every record before the end of its
//   segment; the placer reads a node's key and position, which never change.
#include "merger.h"

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

static uint64_t position_of(size_t file, uint32_t record) { return uint64_t(file) << 32 | record; }

static const char SIGNATURE_WARNING[] = "WARNING: Signatures do not match\n";

// The report for a file that cannot be read, in the C library's form.
static std::string open_failure(const char *path, int error) {
  std::string line = path;
  line += ": ";
  line += error == EINVAL ? "not a regular file" : std::strerror(error);
  line += "\n";
  return line;
}

static void put_err(const std::string &text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- the records of one part

// A record that a part read and that is merged later, by its owner.
struct kept_record {
  dyn_packed rec;
  uint64_t hash;
  unsigned owner;  // or NO_OWNER, until the step between gives it one
  uint32_t index;  // in the part
};

// A record that a part merged as it read it, into a node of its own worker's shard, in
// case the merge has to be made again.
struct merged_record {
  routine_node *node;
  const unsigned char *block_counts;
  const unsigned char *other_counts;
  uint32_t block_count, other_count;
  uint32_t index;  // in the part
};

enum part_ending {
  PART_NOT_READ,     // no part of this segment, or no record start found in its stretch
  PART_CHAIN_ENDED,  // the last record of the file
  PART_CROSSED,      // the chain goes on at `next`, at or past the part's end
  PART_TURNED_BACK,  // the last record links backwards, to `next`
  PART_FAILED,       // a record could not be read, or merged
};

// The messages of merges, each with its record's index (in the part or in the file).
struct message_log {
  std::string text;
  struct entry {
    uint32_t record;
    size_t begin, end;
  };
  std::vector<entry> entries;
};

// A record of another owner's routine, by its place in `kept`; the owner is kept here
// too, so that handing the records over reads only this list.
struct foreign_record {
  uint32_t kept;
  unsigned owner;
  bool operator<(const foreign_record &o) const { return kept < o.kept; }
};

struct part {
  dyn_reader reader;  // its records stay valid until the part is read again
  uint64_t begin = 0, end = 0;
  uint64_t start = 0;                   // of its first record
  uint32_t count = 0;                   // records read and handled
  std::vector<kept_record> kept;        // records merged later: of other owners, or new
  std::vector<merged_record> merged;    // records merged as they were read
  message_log log;                      // of the merges as read, indices in the part
  std::vector<uint32_t> warned;         // records whose signature the options do not match
  std::vector<uint32_t> unclaimed;      // in `kept`: routines that had no owner yet
  std::vector<foreign_record> foreign;  // in `kept`: routines of other owners
  std::vector<uint64_t> claimed;        // worker 0: hashes of the new routines it took
  part_ending ending = PART_NOT_READ;
  uint64_t next = 0;
  uint64_t last_offset = 0;  // of the last record read, for a chain that turns back
  uint32_t last_next = 0;
  // With PART_FAILED: how the file stops at record `count`.
  dyn_status failure = DYN_OK;
  bool failed_in_table = false;  // the record was read and its merge failed
  bool failed_warned = false;    // its header was read and its signature differs
  uint32_t base = 0;             // once kept: index in the file of its first record
  bool accepted = false;
};

// A merge failure of one worker in one segment.
struct merge_failure {
  bool failed = false;
  uint32_t record = 0;
  dyn_status status = DYN_OK;
};

// The counts of the nodes a part merged into, before its first merge into each, until
// the step between decides whether the part is kept: one part of a worker at a time.
struct saved_counts {
  std::unique_ptr<float[]> counts;  // `used` of `capacity` floats, not cleared
  size_t used = 0;
  size_t capacity = 0;
  std::vector<routine_node *> nodes;
};

struct alignas(128) worker {
  part parts[2];  // by segment parity
  saved_counts saved;
  message_log logs[2];
  merge_failure failures[2];
  std::string scratch;
  const routine_node *newest = nullptr;  // the newest node of its shard after its merges
};

enum segment_state {
  SEGMENT_FREE,
  SEGMENT_PLANNED,
  SEGMENT_READ,
  SEGMENT_RESOLVED,
  SEGMENT_MERGED,
};

struct handover {
  unsigned part;
  uint32_t kept;  // in that part's `kept`
};

struct segment {
  segment_state state = SEGMENT_FREE;
  uint64_t step = 0;  // in which it is read
  size_t file = 0;
  uint64_t begin = 0, end = 0;  // begin: where the chain enters it
  uint32_t first_index = 0;     // in the file, of its first record
  unsigned part_count = 0;
  std::string head;  // printed before its records
  // Once resolved.
  std::vector<handover> handed;      // grouped by owner
  std::vector<size_t> handed_start;  // the owner's group starts there; one more at the end
  uint32_t stop = UINT32_MAX;        // records from here on are not merged
  dyn_status stop_status = DYN_OK;   // why, when the file stops in this segment
  bool stop_in_table = false;
  bool stop_warned = false;
};

// The file being read, between steps.
struct file_cursor {
  bool active = false;
  size_t index = 0;
  uint64_t next = 0;        // where the next segment begins; 0 once the chain has ended
  uint32_t next_index = 0;  // records read before it
  uint64_t segment_bytes = 0;
  bool resume = false;  // the chain turned back after `resume_from`: follow it serially
  dyn_record resume_from = {};
};

// Node hand-offs to the placing thread.
struct placer_queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<const routine_node *>> batches;
  bool done = false;
  bool failed = false;
};

struct pipeline {
  merge_run *run;
  const char *program;
  const std::vector<merge_source> *sources;
  merge_tuning tuning;
  unsigned workers;  // threads, and owners of routines: one part of every segment each
  std::unique_ptr<worker[]> crew;
  segment segments[2];  // by parity
  uint64_t step = 0;    // the step the workers are in
  file_cursor file;
  dyn_reader file_reader;  // the file's own reader: its header, and a chain that turns back
  size_t next_source = 0;
  std::string pending_head;    // reports of files opened since the last segment
  bool more = true;            // files may still give segments
  dyn_status ending = DYN_OK;  // the status that ends the run once everything before is printed
  dyn_status status = DYN_OK;
  bool stop = false;
  // The barrier.
  std::mutex mutex;
  std::condition_variable next_step;
  unsigned arrived = 0;
  std::atomic<uint64_t> steps_done{0};  // pl->step, or more once the run stops, for spinning
  // Placing: a thread of its own with several workers, else between steps.
  placer_queue *placer = nullptr;
};

static bool signature_differs(const pipeline *pl, uint32_t signature) {
  return ((pl->run->option_signature ^ signature) & SIG_CHECK_MASK) != 0;
}

static void log_message(message_log *log, uint32_t record, const std::string &text) {
  if (text.empty()) return;
  size_t begin = log->text.size();
  log->text += text;
  log->entries.push_back({record, begin, log->text.size()});
}

// ---- placing the routines into the tree

static void place_now(pipeline *pl, const std::vector<const routine_node *> &newest) {
  if (!routine_table_place(&pl->run->table, newest.data())) pl->status = DYN_NO_MEMORY;
}

// Hands the newest node of every shard to the placer: every routine up to them is
// placed, in order of first appearance.
static void hand_to_placer(pipeline *pl, std::vector<const routine_node *> newest) {
  if (!pl->placer) {
    place_now(pl, newest);
    return;
  }
  std::lock_guard<std::mutex> lock(pl->placer->mutex);
  pl->placer->batches.push_back(std::move(newest));
  pl->placer->ready.notify_one();
}

static void placer_thread(pipeline *pl, placer_queue *q) {
  std::unique_lock<std::mutex> lock(q->mutex);
  for (;;) {
    q->ready.wait(lock, [q] { return q->done || !q->batches.empty(); });
    if (q->batches.empty()) return;
    std::vector<const routine_node *> newest = std::move(q->batches.front());
    q->batches.pop_front();
    lock.unlock();
    bool placed = routine_table_place(&pl->run->table, newest.data());
    lock.lock();
    if (!placed) q->failed = true;
  }
}

// ---- planning: which file, which stretch, which parts (between steps)

// What a file's header means for the run: DYN_OK to read its records, DYN_END to skip
// it after the warning in *head, or the status that ends the run.
static dyn_status check_header(pipeline *pl, const char *path, std::string *head) {
  dyn_header h;
  dyn_status status = dyn_reader_header(&pl->file_reader, &h);
  if (status == DYN_BAD_MAGIC) {
    *head += "WARNING: ";
    *head += path;
    *head += " has bad magic number.\n";
    return DYN_END;
  }
  if (status != DYN_OK) return status;
  const std::string &dpi = pl->run->prof_dpi;
  if (h.database.length != dpi.size() ||
      std::memcmp(h.database.text, dpi.data(), dpi.size()) != 0) {
    *head += "WARNING: ";
    *head += path;
    *head += " prof_dpi difference.\n";
    return DYN_END;
  }
  return DYN_OK;
}

// Opens the sources in turn until one has records to read; its reports, and those of
// the files skipped before it, go to pl->pending_head.
static void open_next_file(pipeline *pl) {
  while (pl->next_source < pl->sources->size()) {
    size_t index = pl->next_source++;
    const merge_source &source = (*pl->sources)[index];
    const char *path = source.path.c_str();
    if (pl->program) {
      pl->pending_head += pl->program;
      pl->pending_head += ": merging dynamic file:\t";
      pl->pending_head += path;
      pl->pending_head += "\n";
    }
    if (source.in_memory) {
      dyn_reader_open_bytes(&pl->file_reader, source.bytes, source.size);
    } else {
      int error = 0;
      if (dyn_reader_open(&pl->file_reader, path, DYN_WINDOW, &error) != 0) {
        pl->pending_head += open_failure(path, error);
        continue;
      }
    }
    pl->run->files_opened++;
    dyn_status status = check_header(pl, path, &pl->pending_head);
    if (status == DYN_END || (status == DYN_OK && pl->file_reader.first == pl->file_reader.size)) {
      dyn_reader_close(&pl->file_reader);
      continue;
    }
    if (status != DYN_OK) {
      dyn_reader_close(&pl->file_reader);
      pl->ending = status;
      pl->more = false;
      return;
    }
    // Segments of about the same size, none larger than segment_max, each cut into a
    // part for every worker: files of one program then cut their records alike.
    file_cursor &f = pl->file;
    f = file_cursor{};
    f.active = true;
    f.index = index;
    f.next = pl->file_reader.first;
    uint64_t span = pl->file_reader.size - f.next;
    // One worker reads through a window and hands nothing over: its segments only bound
    // the messages held until they are printed.
    uint64_t most = pl->workers == 1 ? pl->tuning.alone_max : pl->tuning.segment_max;
    uint64_t segments = (span + most - 1) / most;
    f.segment_bytes = (span + segments - 1) / segments;
    return;
  }
  pl->more = false;
}

// FREE -> PLANNED: the next stretch of the current file, cut into parts, to be read in
// `step`.
static bool plan_segment(pipeline *pl, segment *seg, uint64_t step) {
  file_cursor &f = pl->file;
  if (!f.active || f.resume) return false;
  uint64_t size = pl->file_reader.size, first = pl->file_reader.first;
  uint64_t end = first + ((f.next - first) / f.segment_bytes + 1) * f.segment_bytes;
  if (end > size || end < f.next) end = size;
  uint64_t span = end - f.next;
  uint64_t parts = (span + pl->tuning.part_min - 1) / pl->tuning.part_min;
  seg->state = SEGMENT_PLANNED;
  seg->step = step;
  seg->file = f.index;
  seg->begin = f.next;
  seg->end = end;
  seg->first_index = f.next_index;
  seg->part_count = unsigned(std::clamp<uint64_t>(parts, 1, pl->workers));
  seg->head.swap(pl->pending_head);
  pl->pending_head.clear();
  seg->handed.clear();
  seg->handed_start.clear();
  seg->stop = UINT32_MAX;
  seg->stop_status = DYN_OK;
  seg->stop_in_table = seg->stop_warned = false;
  return true;
}

// ---- reading a part (each worker, in its step)

// A node's mark while a part of the segment read in `step` merges into it: the step,
// where the part saved its counts, and whether the owner must merge them again.
constexpr uint64_t MARK_AGAIN = 1;

static uint64_t mark_of(uint64_t step, size_t saved_at) {
  return (step + 1) << 32 | uint64_t(saved_at) << 1;
}

static bool marked_in(uint64_t mark, uint64_t step) { return mark >> 32 == step + 1; }

static size_t saved_at(uint64_t mark) { return size_t(mark & 0xFFFFFFFF) >> 1; }

// Saves the node's counts before the part's first merge into it in this step.
static void save_once(saved_counts *saved, routine_node *node, uint64_t step) {
  if (marked_in(routine_node_mark(node), step)) return;
  size_t at = saved->used, n = routine_table_counts_size(node) / sizeof(float);
  if (saved->capacity - at < n) {
    size_t capacity = std::max(saved->capacity + saved->capacity / 4, at + n + 4096);
    std::unique_ptr<float[]> bigger(new float[capacity]);
    if (at) std::memcpy(bigger.get(), saved->counts.get(), at * sizeof(float));
    saved->counts.swap(bigger);
    saved->capacity = capacity;
  }
  saved->nodes.push_back(node);
  routine_table_save_counts(node, saved->counts.get() + at);
  saved->used = at + n;
  routine_node_set_mark(node, mark_of(step, at));
}

// Puts back the counts saved for `node` (marked in `step`), once.
static void restore_once(const saved_counts *saved, routine_node *node, uint64_t step, bool again) {
  uint64_t mark = routine_node_mark(node);
  if (!marked_in(mark, step) || (mark & MARK_AGAIN)) return;
  routine_table_restore_counts(node, saved->counts.get() + saved_at(mark));
  routine_node_set_mark(node, again ? mark | MARK_AGAIN : 0);
}

// PLANNED -> READ for worker w's part: reads the records of its stretch along the chain
// and merges at once those of routines whose nodes its shard holds, and (worker 0,
// whose part comes first) those of new routines. Worker 0's part starts where the chain
// enters the segment; every other part at the first record it finds in its stretch.
static void read_part(pipeline *pl, unsigned w, const segment *seg, part *pt) {
  saved_counts *saved = &pl->crew[w].saved;
  pt->count = 0;
  // The lists keep their room: they are about as long for every segment.
  pt->kept.clear();
  pt->merged.clear();
  saved->used = 0;
  saved->nodes.clear();
  pt->log.text.clear();
  pt->log.entries.clear();
  pt->warned.clear();
  pt->unclaimed.clear();
  pt->foreign.clear();
  pt->claimed.clear();
  pt->ending = PART_NOT_READ;
  pt->accepted = false;
  if (w >= seg->part_count) return;
  uint64_t span = seg->end - seg->begin;
  pt->begin = seg->begin + span * w / seg->part_count;
  pt->end = w + 1 == seg->part_count ? seg->end : seg->begin + span * (w + 1) / seg->part_count;
  routine_table *table = &pl->run->table;
  std::string *scratch = &pl->crew[w].scratch;
  try {
    size_t window = pl->workers == 1 ? DYN_WINDOW : 0;
    if (dyn_reader_open_part(&pt->reader, &pl->file_reader, pt->begin, pt->end, window) != DYN_OK) {
      pt->ending = PART_FAILED;
      pt->failure = DYN_NO_MEMORY;
      return;
    }
    if (w > 0 && !dyn_reader_find_record(&pt->reader, pl->tuning.find_reach)) return;
    pt->start = pt->reader.at;
    const routine_node *previous = nullptr;
    dyn_record rec;
    dyn_status status;
    while ((status = dyn_reader_next(&pt->reader, &rec)) == DYN_OK) {
      uint32_t i = pt->count;
      if (signature_differs(pl, rec.signature)) pt->warned.push_back(i);
      routine_lookup found;
      routine_table_lookup(table, w, &rec, previous, &found);
      // A part other than the first merges only into nodes it has: a record of a new
      // routine may yet turn out to follow one that an earlier part met.
      bool mine = found.owner == w && (found.node || w == 0);
      bool new_first = w == 0 && found.owner == NO_OWNER;
      if (mine || new_first) {
        if (new_first) {
          // The first part meets a new routine before any other part: it is worker 0's.
          pt->claimed.push_back(found.hash);
          found.owner = 0;
        } else if (w > 0) {
          save_once(saved, found.node, seg->step);
        }
        scratch->clear();
        dyn_status merged = routine_table_add(
            table, w, &rec, &found, position_of(seg->file, seg->first_index + i), scratch);
        log_message(&pt->log, i, *scratch);
        if (merged != DYN_OK) {
          pt->ending = PART_FAILED;
          pt->failure = merged;
          pt->failed_in_table = true;
          return;
        }
        if (w > 0)
          pt->merged.push_back({found.node, rec.block_counts, rec.other_counts, rec.block_count,
                                rec.other_count, i});
        previous = found.node;
      } else {
        if (found.owner == NO_OWNER)
          pt->unclaimed.push_back(uint32_t(pt->kept.size()));
        else if (found.owner != w)
          pt->foreign.push_back({uint32_t(pt->kept.size()), found.owner});
        // Only a record found by its hash is kept: one of this worker's own that its
        // shard does not hold yet was looked up by its hash too.
        pt->kept.push_back({dyn_pack(&rec), found.hash, found.owner, i});
      }
      pt->last_offset = rec.offset;
      pt->last_next = rec.next;
      pt->count++;
    }
    if (status == DYN_END) {
      pt->next = pt->reader.at;
      pt->ending = pt->reader.turned_back                         ? PART_TURNED_BACK
                   : pt->next == 0 || pt->next == pt->reader.size ? PART_CHAIN_ENDED
                                                                  : PART_CROSSED;
    } else {
      pt->ending = PART_FAILED;
      pt->failure = status;
      pt->failed_in_table = false;
      pt->failed_warned = rec.has_signature && signature_differs(pl, rec.signature);
    }
  } catch (const std::bad_alloc &) {
    // The records before are kept; the file stops here, as when the table runs out.
    pt->ending = PART_FAILED;
    pt->failure = DYN_NO_MEMORY;
    pt->failed_in_table = false;
    pt->failed_warned = false;
  }
}

// ---- resolving a segment (between steps)

// READ -> RESOLVED: keeps the parts that continue the chain and undoes the merges of the
// others, gives the new routines their owners, hands every record over to its owner,
// and notes where the file goes on.
static void resolve_segment(pipeline *pl, segment *seg, size_t parity) {
  file_cursor &f = pl->file;
  uint64_t chain = seg->begin;
  uint32_t index = seg->first_index;
  bool ended = false;
  for (unsigned p = 0; p < seg->part_count && !ended; p++) {
    part *pt = &pl->crew[p].parts[parity];
    if (chain >= pt->end) continue;  // the chain passes over its stretch
    if (p > 0 && (pt->ending == PART_NOT_READ || pt->start != chain)) {
      // The guess was wrong (or found nothing): the next segment begins where the
      // chain really is.
      break;
    }
    pt->accepted = true;
    pt->base = index;
    index += pt->count;
    switch (pt->ending) {
      case PART_CROSSED:
        chain = pt->next;
        break;
      case PART_CHAIN_ENDED:
      case PART_NOT_READ:
        ended = true;
        f.active = false;
        break;
      case PART_TURNED_BACK:
        ended = true;
        f.resume = true;
        f.resume_from.offset = pt->last_offset;
        f.resume_from.next = pt->last_next;
        break;
      case PART_FAILED:
        ended = true;
        f.active = false;
        pl->more = false;
        seg->stop = index;
        seg->stop_status = pt->failure;
        seg->stop_in_table = pt->failed_in_table;
        seg->stop_warned = pt->failed_warned;
        break;
    }
  }
  f.next = chain;
  f.next_index = index;
  routine_table *table = &pl->run->table;
  for (unsigned p = 1; p < seg->part_count; p++) {
    part *pt = &pl->crew[p].parts[parity];
    const saved_counts *saved = &pl->crew[p].saved;
    if (!pt->accepted)
      for (routine_node *node : saved->nodes) restore_once(saved, node, seg->step, false);
  }

  // New routines go to the part that met them first, worker 0's before all others.
  part *zero = &pl->crew[0].parts[parity];
  for (uint64_t hash : zero->claimed) routine_table_claim(table, hash, 0);
  std::vector<size_t> counts(pl->workers + 1, 0);
  for (unsigned p = 0; p < seg->part_count; p++) {
    part *pt = &pl->crew[p].parts[parity];
    if (!pt->accepted) continue;
    for (uint32_t k : pt->unclaimed) {
      kept_record *kr = &pt->kept[k];
      kr->owner = routine_table_claim(table, kr->hash, p);
      if (kr->owner != p) pt->foreign.push_back({k, kr->owner});
    }
    // Those that turned out to be another's go in file order among the others.
    if (!pt->unclaimed.empty()) std::sort(pt->foreign.begin(), pt->foreign.end());
    for (const foreign_record &f : pt->foreign) counts[f.owner + 1]++;
  }
  // Grouped by owner, each group in file order.
  for (unsigned o = 0; o < pl->workers; o++) counts[o + 1] += counts[o];
  seg->handed_start = counts;
  seg->handed.resize(counts[pl->workers]);
  for (unsigned p = 0; p < seg->part_count; p++) {
    part *pt = &pl->crew[p].parts[parity];
    if (!pt->accepted) continue;
    for (const foreign_record &f : pt->foreign) seg->handed[counts[f.owner]++] = {p, f.kept};
  }
  seg->state = SEGMENT_RESOLVED;
}

// ---- merging a segment (each worker, in its step)

// RESOLVED -> MERGED for worker w: merges, in file order, the records of its routines
// that are not merged yet: those handed over by the parts before its own, those of its
// own part (the records of new routines, and again the records whose merges were undone),
// those of the parts after it. A record handed over by an earlier part precedes those
// of its routine that w merged as it read them: their merges are undone first, to be
// made again after it. Stops at the segment's stop, or at the first record whose merge
// fails.
static void merge_segment(pipeline *pl, unsigned w, const segment *seg, size_t parity) {
  worker *me = &pl->crew[w];
  message_log *log = &me->logs[parity];
  merge_failure *failure = &me->failures[parity];
  routine_table *table = &pl->run->table;
  const part *mine = &me->parts[parity];
  bool mine_kept = w > 0 && mine->accepted;
  // A record of another part is only read.
  auto merge = [&](const part *pt, const kept_record *kr, bool earlier) {
    uint32_t index = pt->base + kr->index;
    if (index >= seg->stop) return false;
    me->scratch.clear();
    dyn_record rec;
    dyn_unpack(&kr->rec, &rec);
    routine_lookup found;
    found.hash = kr->hash;
    found.hashed = true;
    found.owner = w;
    found.node = routine_table_find(table, w, &rec, kr->hash);
    if (earlier && found.node && mine_kept) restore_once(&me->saved, found.node, seg->step, true);
    dyn_status status =
        routine_table_add(table, w, &rec, &found, position_of(seg->file, index), &me->scratch);
    log_message(log, index, me->scratch);
    if (status == DYN_OK) return true;
    *failure = {true, index, status};
    return false;
  };
  auto merge_again = [&](const merged_record &m) {
    dyn_record again = {};
    again.block_count = m.block_count;
    again.other_count = m.other_count;
    again.block_counts = m.block_counts;
    again.other_counts = m.other_counts;
    routine_table_add_again(m.node, &again);
  };
  try {
    size_t from = seg->handed_start[w], to = seg->handed_start[w + 1];
    size_t h = from;
    for (; h < to && seg->handed[h].part < w; h++) {
      const handover &ho = seg->handed[h];
      part *pt = &pl->crew[ho.part].parts[parity];
      if (!merge(pt, &pt->kept[ho.kept], true)) return;
    }
    if (mine_kept) {
      // The records of its own part not merged yet, in file order: those kept, and
      // those merged already whose merges were undone.
      const std::vector<kept_record> &kept = mine->kept;
      const std::vector<merged_record> &merged = mine->merged;
      size_t k = 0, m = 0;
      for (;;) {
        while (k < kept.size() && kept[k].owner != w) k++;
        while (m < merged.size() && !(routine_node_mark(merged[m].node) & MARK_AGAIN)) m++;
        if (k == kept.size() && m == merged.size()) break;
        if (m == merged.size() || (k < kept.size() && kept[k].index < merged[m].index)) {
          if (!merge(mine, &kept[k++], false)) return;
        } else {
          if (mine->base + merged[m].index >= seg->stop) return;
          merge_again(merged[m++]);
        }
      }
    }
    for (; h < to; h++) {
      const handover &ho = seg->handed[h];
      part *pt = &pl->crew[ho.part].parts[parity];
      if (!merge(pt, &pt->kept[ho.kept], false)) return;
    }
  } catch (const std::bad_alloc &) {
    *failure = {true, 0, DYN_NO_MEMORY};
  }
}

// ---- printing a segment (between steps)

struct print_item {
  uint32_t record;
  bool table;  // a merge message (after the record's signature warning)
  const char *text;
  size_t length;
};

// MERGED -> free: prints the segment's messages in the serial order, up to where the
// file stops. Returns DYN_OK to go on, or the status that ends the run.
static dyn_status print_segment(pipeline *pl, segment *seg, size_t parity) {
  put_err(seg->head);
  seg->head.clear();
  uint32_t stop = seg->stop;
  dyn_status status = seg->stop_status;
  bool in_table = seg->stop_in_table, warned = seg->stop_warned;
  for (unsigned w = 0; w < pl->workers; w++) {
    const merge_failure &f = pl->crew[w].failures[parity];
    if (f.failed && f.record < stop) {
      stop = f.record;
      status = f.status;
      in_table = true;
    }
  }
  std::vector<print_item> items;
  for (unsigned p = 0; p < seg->part_count; p++) {
    const part *pt = &pl->crew[p].parts[parity];
    if (!pt->accepted) continue;
    for (uint32_t i : pt->warned) items.push_back({pt->base + i, false, SIGNATURE_WARNING, 0});
  }
  for (unsigned p = 0; p < seg->part_count; p++) {
    const part *pt = &pl->crew[p].parts[parity];
    if (!pt->accepted) continue;
    for (const message_log::entry &e : pt->log.entries)
      items.push_back({pt->base + e.record, true, pt->log.text.data() + e.begin, e.end - e.begin});
  }
  for (unsigned w = 0; w < pl->workers; w++) {
    const message_log &log = pl->crew[w].logs[parity];
    for (const message_log::entry &e : log.entries)
      items.push_back({e.record, true, log.text.data() + e.begin, e.end - e.begin});
  }
  std::stable_sort(items.begin(), items.end(), [](const print_item &a, const print_item &b) {
    return a.record != b.record ? a.record < b.record : a.table < b.table;
  });
  for (const print_item &item : items) {
    if (item.record > stop || (item.record == stop && !in_table)) break;
    if (item.table)
      std::fwrite(item.text, 1, item.length, stderr);
    else
      std::fputs(SIGNATURE_WARNING, stderr);
  }
  if (status != DYN_OK && !in_table && warned) std::fputs(SIGNATURE_WARNING, stderr);
  // Held output would be overtaken by what is written to the descriptor directly (the
  // C library's error reports on Windows).
  std::fflush(stderr);
  for (unsigned w = 0; w < pl->workers; w++) {
    message_log &log = pl->crew[w].logs[parity];
    log.text.clear();
    log.entries.clear();
    pl->crew[w].failures[parity] = merge_failure{};
  }
  seg->state = SEGMENT_FREE;
  return status;
}

// ---- a chain that turns back: the rest of the file on one thread, between steps

static dyn_status follow_serially(pipeline *pl) {
  file_cursor &f = pl->file;
  dyn_reader *r = &pl->file_reader;
  routine_table *table = &pl->run->table;
  dyn_reader_resume(r, &f.resume_from, f.next_index);
  f.resume = false;
  f.active = false;
  std::string log;
  const routine_node *previous = nullptr;
  dyn_record rec;
  dyn_status status;
  uint32_t index = f.next_index;
  while ((status = dyn_reader_next(r, &rec)) == DYN_OK) {
    if (signature_differs(pl, rec.signature)) put_err(SIGNATURE_WARNING);
    routine_lookup found;
    routine_table_lookup(table, 0, &rec, previous, &found);
    if (found.owner == NO_OWNER) {
      found.owner = routine_table_claim(table, found.hash, 0);
      found.node = nullptr;
    }
    log.clear();
    status =
        routine_table_add(table, found.owner, &rec, &found, position_of(f.index, index++), &log);
    put_err(log);
    if (status != DYN_OK) return status;
    if (found.owner == 0) previous = found.node;
  }
  if (status == DYN_END) return DYN_OK;
  if (rec.has_signature && signature_differs(pl, rec.signature)) put_err(SIGNATURE_WARNING);
  return status;
}

// ---- the step between

static std::vector<const routine_node *> newest_nodes(pipeline *pl, bool now) {
  std::vector<const routine_node *> newest(pl->workers);
  for (unsigned w = 0; w < pl->workers; w++)
    newest[w] = now ? routine_table_newest(&pl->run->table, w) : pl->crew[w].newest;
  return newest;
}

constexpr uint64_t PLACE_EVERY = 16;

// Run by the last worker to reach the barrier after step pl->step, alone: prints what
// was merged, resolves what was read, plans what comes next. Sets pl->stop when the
// run ends.
static void between_steps(pipeline *pl) {
  try {
    segment *merged = &pl->segments[(pl->step + 1) % 2];  // merged in this step
    segment *read = &pl->segments[pl->step % 2];          // read in this step
    if (merged->state == SEGMENT_RESOLVED) {
      merged->state = SEGMENT_MERGED;
      // Waking the placer costs the steps a little: it gets the routines now and then,
      // and what it has not placed when the workers end is placed after them.
      if (!pl->placer || pl->step % PLACE_EVERY == 0) hand_to_placer(pl, newest_nodes(pl, false));
      dyn_status status = print_segment(pl, merged, (pl->step + 1) % 2);
      if (status != DYN_OK) {
        pl->status = status;
        pl->stop = true;
        return;
      }
      if (pl->file.resume) {
        status = follow_serially(pl);
        hand_to_placer(pl, newest_nodes(pl, true));
        if (status != DYN_OK) {
          pl->status = status;
          pl->stop = true;
          return;
        }
      }
    }
    if (read->state == SEGMENT_PLANNED) {
      read->state = SEGMENT_READ;
      resolve_segment(pl, read, pl->step % 2);
    }
    // The segment read in the next step takes the place of the one just printed.
    if (!pl->file.active && pl->more && !pl->file.resume) open_next_file(pl);
    bool planned = plan_segment(pl, merged, pl->step + 1);
    if (!planned && read->state != SEGMENT_RESOLVED) {
      // Nothing is left to read or merge: what the last files reported, and how the
      // run ends.
      put_err(pl->pending_head);
      pl->pending_head.clear();
      pl->status = pl->ending;
      pl->stop = true;
      return;
    }
  } catch (const std::bad_alloc &) {
    // A serial merge would have named the files it opened before memory ran out.
    for (segment *seg : {&pl->segments[(pl->step + 1) % 2], &pl->segments[pl->step % 2]})
      if (seg->state != SEGMENT_FREE) put_err(seg->head);
    pl->status = DYN_NO_MEMORY;
    pl->stop = true;
    return;
  }
  pl->step++;
}

// ---- the workers

// One step of worker w: merge what the segment before gives it, read its part of the
// segment planned for this step.
static void run_step(pipeline *pl, unsigned w) {
  size_t parity = pl->step % 2;
  segment *merging = &pl->segments[(pl->step + 1) % 2];
  segment *reading = &pl->segments[parity];
  if (merging->state == SEGMENT_RESOLVED) merge_segment(pl, w, merging, (pl->step + 1) % 2);
  pl->crew[w].newest = routine_table_newest(&pl->run->table, w);
  if (reading->state == SEGMENT_PLANNED) read_part(pl, w, reading, &pl->crew[w].parts[parity]);
}

// A step takes well under a millisecond, and waking a sleeping thread takes a good part
// of that: a worker that arrives early watches for the next step a while before it
// sleeps, letting other threads have its processor after a short while, since a worker
// that the system put aside may need it to finish the step.
constexpr auto SPIN_TIME = std::chrono::microseconds(2000);
constexpr auto YIELD_TIME = std::chrono::microseconds(500);

static void wait_briefly(pipeline *pl, uint64_t step) {
  auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; i++) {
    if (pl->steps_done.load(std::memory_order_acquire) != step) return;
    if (i % 64 == 0) {
      auto waited = std::chrono::steady_clock::now() - start;
      if (waited > SPIN_TIME) return;
      if (waited > YIELD_TIME) std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

static void worker_loop(pipeline *pl, unsigned w) {
  std::unique_lock<std::mutex> lock(pl->mutex);
  for (;;) {
    if (pl->stop) return;
    uint64_t step = pl->step;
    lock.unlock();
    run_step(pl, w);
    lock.lock();
    if (++pl->arrived == pl->workers) {
      pl->arrived = 0;
      between_steps(pl);
      pl->steps_done.store(pl->stop ? ~uint64_t(0) : pl->step, std::memory_order_release);
      pl->next_step.notify_all();
    } else {
      lock.unlock();
      wait_briefly(pl, step);
      lock.lock();
      pl->next_step.wait(lock, [pl, step] { return pl->stop || pl->step != step; });
    }
  }
}

// How many workers the sources keep busy: a part is never smaller than part_min.
static unsigned useful_workers(const std::vector<merge_source> &sources, unsigned threads,
                               const merge_tuning &tuning) {
  uint64_t largest = 0;
  for (const merge_source &s : sources) {
    uint64_t size = s.size;
    if (!s.in_memory) {
      int64_t time = 0;
      if (file_time_ns(s.path.c_str(), &time, &size) != 0) size = 0;
    }
    largest = size > largest ? size : largest;
  }
  uint64_t parts = largest / tuning.part_min;
  if (parts < 1) parts = 1;
  return threads < parts ? threads : unsigned(parts);
}

static dyn_status run_pipeline(merge_run *run, const char *program,
                               const std::vector<merge_source> &sources, unsigned threads,
                               const merge_tuning &tuning) {
  pipeline pl;
  pl.run = run;
  pl.program = program;
  pl.sources = &sources;
  pl.tuning = tuning;
  if (pl.tuning.part_min == 0) pl.tuning.part_min = 1;
  if (pl.tuning.segment_max < pl.tuning.part_min) pl.tuning.segment_max = pl.tuning.part_min;
  // The directory names owners in 16 bits.
  constexpr unsigned MOST_WORKERS = 4096;
  unsigned wanted =
      useful_workers(sources, threads ? std::min(threads, MOST_WORKERS) : 1, pl.tuning);
  if (wanted > 1) share_allocator_heap();
  pl.crew.reset(new worker[wanted]);

  // Threads the system cannot start leave the merge to those that started; with none,
  // the calling thread is the only worker. None of them runs before the first plan is
  // made: they wait for the lock.
  std::vector<std::thread> pool;
  std::thread place;
  placer_queue placer;
  std::unique_lock<std::mutex> lock(pl.mutex);
  if (wanted > 1) {
    try {
      pool.reserve(wanted);
      for (unsigned w = 0; w < wanted; w++) pool.emplace_back(worker_loop, &pl, w);
      place = std::thread(placer_thread, &pl, &placer);
      pl.placer = &placer;
    } catch (const std::exception &) {
    }
  }
  pl.workers = pool.empty() ? 1 : unsigned(pool.size());
  // Every part buffer at once as large as a part can be (a segment's share, or twice
  // part_min when a short segment has fewer parts than workers): a buffer that grew
  // later would leave the smaller one behind in the heap. Without the room, a part
  // takes what it needs when it is read.
  if (pl.workers > 1) {
    uint64_t largest_part =
        std::max(pl.tuning.segment_max / pl.workers + 1, 2 * pl.tuning.part_min);
    for (unsigned w = 0; w < pl.workers; w++)
      for (part &pt : pl.crew[w].parts) dyn_reader_reserve_part(&pt.reader, largest_part);
  }
  try {
    routine_table_start(&run->table, pl.workers);
    open_next_file(&pl);
    if (!plan_segment(&pl, &pl.segments[0], 0)) {
      put_err(pl.pending_head);
      pl.status = pl.ending;
      pl.stop = true;
    }
  } catch (const std::bad_alloc &) {
    pl.status = DYN_NO_MEMORY;
    pl.stop = true;
  }
  lock.unlock();
  if (pool.empty()) {
    worker_loop(&pl, 0);
  } else {
    for (std::thread &t : pool) t.join();
  }
  if (place.joinable()) {
    {
      std::lock_guard<std::mutex> done(placer.mutex);
      placer.done = true;
      placer.ready.notify_one();
    }
    place.join();
    if (placer.failed && pl.status == DYN_OK) pl.status = DYN_NO_MEMORY;
  }
  return pl.status;
}

dyn_status merge_files(merge_run *run, const char *program,
                       const std::vector<merge_source> &sources, unsigned threads,
                       const merge_tuning &tuning) {
  dyn_status status = DYN_OK;
  try {
    status = run_pipeline(run, program, sources, threads, tuning);
  } catch (const std::bad_alloc &) {  // the run's own small lists
    status = DYN_NO_MEMORY;
  }
  std::fflush(stderr);
  if (status == DYN_OK && !routine_table_finish(&run->table)) return DYN_NO_MEMORY;
  return status;
}
