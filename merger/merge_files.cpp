// The merge of a run's .dyn files into the routine table, on one thread or on many.
//
// With several threads, each thread merges into its own shard of the table the records
// of each file in file order, and while its next file is not read yet it helps to read:
// a few files are held whole at a time, each split into runs of records along its
// next-chain that the threads read at once, listing each record's offset under its
// shard. A shard's thread reads its records again from the held bytes. The routines of
// a shard see their records in file and record order, so every sum and every warning
// is that of a serial merge. Each file's messages are kept with the index of their
// record and printed, file by file, in the serial order, up to the record at which a
// serial merge would have stopped.
#include "merger.h"

#include "platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

static uint64_t position_of(size_t file, uint32_t record) { return uint64_t(file) << 32 | record; }

static bool signature_differs(const dyn_record *rec) {
  return ((option_signature ^ rec->signature) & SIG_CHECK_MASK) != 0;
}

static const char SIGNATURE_WARNING[] = "WARNING: Signatures do not match\n";

// The report for a file that cannot be read, in the C library's form.
static std::string open_failure(const char *path, int error) {
  std::string line = path;
  line += ": ";
  line += error == EINVAL ? "not a regular file" : std::strerror(error);
  line += "\n";
  return line;
}

// What a file's header means for the run: DYN_OK to read its records, DYN_END to skip
// it after the warning in *head, or the status that ends the run.
static dyn_status check_header(dyn_reader *r, const char *path, std::string *head) {
  dyn_header h;
  dyn_status status = dyn_reader_header(r, &h);
  if (status == DYN_BAD_MAGIC) {
    *head += "WARNING: ";
    *head += path;
    *head += " has bad magic number.\n";
    return DYN_END;
  }
  if (status != DYN_OK) return status;
  if (h.database.length != prof_dpi.size() ||
      std::memcmp(h.database.text, prof_dpi.data(), h.database.length) != 0) {
    *head += "WARNING: ";
    *head += path;
    *head += " prof_dpi difference.\n";
    return DYN_END;
  }
  return DYN_OK;
}

static void put_err(const std::string &text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- one thread: each record goes into the table as soon as it is read

// Merges the file open in `reader` as the file at `index` of the run.
dyn_status merge_open_file(dyn_reader *reader, const char *path, size_t index) {
  files_opened++;
  std::string head;
  dyn_status status = check_header(reader, path, &head);
  put_err(head);
  if (status == DYN_END) return DYN_OK;
  if (status != DYN_OK) return status;
  std::string log;
  dyn_record rec;
  for (uint32_t k = 0; (status = dyn_reader_next(reader, &rec)) == DYN_OK; k++) {
    if (signature_differs(&rec)) put_err(SIGNATURE_WARNING);
    status = routine_table_add(0, &rec, position_of(index, k), &log);
    put_err(log);
    log.clear();
    if (status != DYN_OK) return status;
  }
  if (status == DYN_END) return DYN_OK;
  if (rec.has_signature && signature_differs(&rec)) put_err(SIGNATURE_WARNING);
  return status;
}

static dyn_status merge_serial(const char *program, const std::vector<std::string> &paths) {
  dyn_reader reader;
  for (size_t i = 0; i < paths.size(); i++) {
    const char *path = paths[i].c_str();
    std::fprintf(stderr, "%s: merging dynamic file:\t%s\n", program, path);
    int error = 0;
    if (dyn_reader_open(&reader, path, DYN_WINDOW, &error) != 0) {
      put_err(open_failure(path, error));
      continue;
    }
    dyn_status status = merge_open_file(&reader, path, i);
    dyn_reader_close(&reader);
    if (status != DYN_OK) return status;
  }
  return DYN_OK;
}

// ---- several threads

struct shard_message {
  uint32_t record;
  std::string text;
};

// What one shard did with one file.
struct shard_result {
  std::vector<shard_message> messages;
  dyn_status status = DYN_OK;
  uint32_t failed_record = 0;            // with a status other than DYN_OK
  const routine_node *newest = nullptr;  // the shard's newest routine once the file is merged
};

// A record that a part reader read whole, for its shard to read again. Every record but
// the first is reached by a 32-bit link, so its offset fits; the first lies at the
// reader's `first`.
struct listed_record {
  uint32_t index;  // in the file
  uint32_t offset;
};

// A run of consecutive records of one file, read by one thread.
struct file_part {
  dyn_reader reader;
  uint32_t first = 0;  // index in the file of its first record
  uint32_t count = 0;  // records to read, or UINT32_MAX: up to the end of the file
  uint32_t read = 0;   // records read whole
  std::vector<std::vector<listed_record>> by_shard;
  std::vector<uint32_t> signature_warnings;  // records whose signature the options do not match
  dyn_status status = DYN_END;               // DYN_END once all its records were read
  dyn_record failed;                         // the record at which reading failed
};

// One file being read, merged or printed.
struct file_slot {
  size_t file = 0;  // index in the list of paths
  bool loaded = false;
  bool parsed = false;
  unsigned parts_claimed = 0;
  unsigned parts_done = 0;
  unsigned shards_done = 0;
  dyn_reader reader;  // holds the whole file
  std::string head;   // the messages before any record
  bool opened = false;
  std::vector<uint64_t> offsets;
  std::vector<file_part> parts;
  unsigned part_count = 0;
  // Once parsed: the records a serial merge reads before it stops, the signature
  // warnings among them, and how reading ended.
  uint32_t record_count = 0;
  std::vector<uint32_t> signature_warnings;
  dyn_status status = DYN_END;
  dyn_record failed;
  std::vector<shard_result> results;
  uint64_t bytes = 0;  // the file's size, held while the slot is in use
};

struct parallel_run {
  const std::vector<std::string> *paths;
  std::vector<uint64_t> sizes;
  unsigned shards;  // one per thread
  std::vector<file_slot> slots;
  std::mutex mutex;
  std::condition_variable merged;  // a slot was merged by every shard: for the printer
  std::condition_variable work;    // a file read, parts to read or a slot to fill
  size_t next_load = 0;
  size_t printed = 0;
  uint64_t bytes_in_flight = 0;
  bool stop = false;
};

// Bytes of files held at once. Every idle thread reads parts of the oldest files, so
// a few files in flight keep them all busy. Measured on 9 MB files (15 threads): 32 MB
// (three files) took 1.15 times as long as 40 MB, and 48 MB gained nothing for 15 MB
// more memory.
constexpr uint64_t BYTES_IN_FLIGHT = uint64_t(40) << 20;

// Records below which a file is not split further: each part costs a start-up.
constexpr uint32_t RECORDS_PER_PART = 1024;

static file_slot *slot_of(parallel_run *run, size_t file) {
  return &run->slots[file % run->slots.size()];
}

// Opens the file, reads its header, holds it whole and splits its records into parts.
// Throws std::bad_alloc when memory runs out.
static void load_file(parallel_run *run, file_slot *s) {
  const char *path = (*run->paths)[s->file].c_str();
  s->head.clear();
  s->part_count = 0;
  s->record_count = 0;
  s->signature_warnings.clear();
  s->status = DYN_END;
  s->failed.has_signature = false;
  int error = 0;
  s->opened = dyn_reader_open(&s->reader, path, DYN_WINDOW, &error) == 0;
  if (!s->opened) {
    s->head = open_failure(path, error);
    return;
  }
  bool forward = false;
  dyn_status status = check_header(&s->reader, path, &s->head);
  if (status == DYN_OK) status = dyn_reader_hold_all(&s->reader, &s->offsets, &forward);
  dyn_reader_close(&s->reader);
  if (status != DYN_OK) {
    s->status = status;
    return;
  }
  if (!forward) {
    // A chain that leads back or out of the file is followed by one reader, which
    // finds its cycle or its end as a serial merge does.
    s->part_count = 1;
    s->parts[0].first = 0;
    s->parts[0].count = UINT32_MAX;
    return;
  }
  size_t n = s->offsets.size();
  size_t parts = n / RECORDS_PER_PART;
  parts = parts < 1 ? 1 : parts > run->shards ? run->shards : parts;
  s->part_count = unsigned(n == 0 ? 0 : parts);
  for (size_t p = 0; p < s->part_count; p++) {
    s->parts[p].first = uint32_t(n * p / parts);
    s->parts[p].count = uint32_t(n * (p + 1) / parts - n * p / parts);
  }
}

// Reads one part of a loaded file.
static void read_part(file_slot *s, file_part *part) {
  for (auto &list : part->by_shard) list.clear();
  part->signature_warnings.clear();
  part->failed.has_signature = false;
  uint64_t start = part->count == UINT32_MAX ? s->reader.first : s->offsets[part->first];
  dyn_reader_open_part(&part->reader, &s->reader, start);
  dyn_status status = DYN_OK;
  dyn_record rec;
  // Memory that runs out while a record is listed ends the file there, as the table's
  // running out ends a serial merge: the records before it are merged, then the run
  // stops. `done` counts the records listed whole; one listed beyond them is passed over
  // by its shard, as every record past the file's end of reading is.
  uint32_t done = 0;
  try {
    while (done < part->count && (status = dyn_reader_next(&part->reader, &rec)) == DYN_OK) {
      uint32_t index = part->first + done;
      part->by_shard[routine_table_shard(&rec)].push_back({index, uint32_t(rec.offset)});
      if (signature_differs(&rec)) part->signature_warnings.push_back(index);
      done++;
    }
  } catch (const std::bad_alloc &) {
    status = DYN_NO_MEMORY;
  }
  part->read = done;
  part->status = status == DYN_OK ? DYN_END : status;
  part->failed = rec;
}

// Gathers what the parts read, up to the first part that failed. Throws
// std::bad_alloc when memory runs out.
static void finish_slot(file_slot *s) {
  for (unsigned p = 0; p < s->part_count; p++) {
    const file_part *part = &s->parts[p];
    s->record_count = part->first + part->read;
    for (uint32_t k : part->signature_warnings)
      if (k < s->record_count) s->signature_warnings.push_back(k);
    if (part->status != DYN_END) {
      s->status = part->status;
      s->failed = part->failed;
      return;
    }
  }
}

static uint64_t offset_of(const file_slot *s, const listed_record &listed) {
  return listed.index == 0 ? s->reader.first : listed.offset;
}

// Records between the one fetched ahead and the one merged. Measured at 15 threads on
// the large set: 0.68 s without fetching ahead, 0.45 s with 4 or 8 records ahead.
constexpr size_t PREFETCH_AHEAD = 8;

// Merges the records of `shard` that the part readers listed, reading each again from
// the held bytes with `reader`. A part reader read and checked these very bytes, so a
// record reads again as it did then; only the room for its names can be missing now.
static void merge_shard(file_slot *s, unsigned shard, dyn_reader *reader, std::string *log,
                        bool *failed) {
  shard_result *result = &s->results[shard];
  result->messages.clear();
  result->status = DYN_OK;
  if (*failed) return;
  dyn_reader_open_part(reader, &s->reader, s->reader.first);
  dyn_record rec;
  for (unsigned p = 0; p < s->part_count; p++) {
    const std::vector<listed_record> &mine = s->parts[p].by_shard[shard];
    for (size_t i = 0; i < mine.size(); i++) {
      const listed_record &listed = mine[i];
      uint32_t k = listed.index;
      if (k >= s->record_count) return;
      // Another core read the file: a record a few ahead is fetched from its caches
      // while this one is merged.
      if (i + PREFETCH_AHEAD < mine.size())
        dyn_reader_prefetch(reader, offset_of(s, mine[i + PREFETCH_AHEAD]));
      dyn_status status = dyn_reader_record_at(reader, offset_of(s, listed), &rec);
      if (status == DYN_OK) status = routine_table_add(shard, &rec, position_of(s->file, k), log);
      if (!log->empty()) {
        try {
          result->messages.push_back({k, *log});
        } catch (const std::bad_alloc &) {
          status = DYN_NO_MEMORY;
        }
        log->clear();
      }
      if (status != DYN_OK) {
        result->status = status;
        result->failed_record = k;
        *failed = true;
        return;
      }
    }
  }
}

// Marks the slot read once its last part is done; returns with the lock held.
static void part_done(parallel_run *run, file_slot *s, std::unique_lock<std::mutex> *lock) {
  if (++s->parts_done < s->part_count) return;
  lock->unlock();
  try {
    finish_slot(s);
  } catch (const std::bad_alloc &) {
    s->record_count = 0;
    s->signature_warnings.clear();
    s->status = DYN_NO_MEMORY;
    s->failed.has_signature = false;
  }
  lock->lock();
  s->parsed = true;
  run->work.notify_all();
}

// A worker: merges its shard of every file in file order; while its next file is not
// read yet, reads parts of the oldest loaded files, or loads the next file while the
// bytes in flight allow it.
static void worker_thread(parallel_run *run, unsigned shard) {
  bool failed = false;
  dyn_reader reader;
  std::string log;
  size_t count = run->paths->size();
  std::unique_lock<std::mutex> lock(run->mutex);
  for (size_t next = 0; next < count;) {
    if (run->stop) return;
    file_slot *mine = slot_of(run, next);
    if (mine->parsed && mine->file == next) {
      lock.unlock();
      merge_shard(mine, shard, &reader, &log, &failed);
      mine->results[shard].newest = routine_table_newest(shard);
      lock.lock();
      next++;
      if (++mine->shards_done == run->shards) run->merged.notify_one();
      continue;
    }
    file_slot *open = nullptr;
    for (size_t j = run->printed; j < run->next_load && !open; j++) {
      file_slot *s = slot_of(run, j);
      if (s->loaded && s->parts_claimed < s->part_count) open = s;
    }
    if (open) {
      file_part *part = &open->parts[open->parts_claimed++];
      lock.unlock();
      read_part(open, part);
      lock.lock();
      part_done(run, open, &lock);
      continue;
    }
    size_t j = run->next_load;
    bool room =
        j < count && j < run->printed + run->slots.size() &&
        (run->bytes_in_flight == 0 || run->bytes_in_flight + run->sizes[j] <= BYTES_IN_FLIGHT);
    if (!room) {
      run->work.wait(lock);
      continue;
    }
    run->next_load++;
    file_slot *s = slot_of(run, j);
    s->file = j;
    s->loaded = s->parsed = false;
    s->parts_claimed = s->parts_done = s->shards_done = 0;
    s->bytes = run->sizes[j];
    run->bytes_in_flight += s->bytes;
    lock.unlock();
    try {
      load_file(run, s);
    } catch (const std::bad_alloc &) {  // before the first record: the file ends the run
      s->part_count = 0;
      s->opened = true;
      s->status = DYN_NO_MEMORY;
    }
    lock.lock();
    s->loaded = true;
    if (s->part_count == 0) s->parsed = true;
    run->work.notify_all();
  }
}

// Prints the messages of a merged file in the serial order; returns DYN_OK to go on, or
// the status that ends the run.
static dyn_status print_file(const char *program, parallel_run *run, file_slot *s,
                             std::vector<size_t> *cursor) {
  std::fprintf(stderr, "%s: merging dynamic file:\t%s\n", program, (*run->paths)[s->file].c_str());
  put_err(s->head);
  if (!s->opened) return DYN_OK;
  files_opened++;
  uint32_t stop_at = s->record_count;
  dyn_status stop_status = s->status == DYN_END ? DYN_OK : s->status;
  bool stopped_in_table = false;
  for (const shard_result &r : s->results)
    if (r.status != DYN_OK && r.failed_record < stop_at) {
      stop_at = r.failed_record;
      stop_status = r.status;
      stopped_in_table = true;
    }
  // The messages of each record in turn: its signature warning, then its shard's.
  // Only records with messages are visited.
  cursor->assign(run->shards, 0);
  size_t warned = 0;
  uint32_t end = stopped_in_table ? stop_at + 1 : stop_at;
  for (;;) {
    uint32_t k = end;
    if (warned < s->signature_warnings.size()) k = std::min(k, s->signature_warnings[warned]);
    for (unsigned shard = 0; shard < run->shards; shard++) {
      const std::vector<shard_message> &messages = s->results[shard].messages;
      if ((*cursor)[shard] < messages.size()) k = std::min(k, messages[(*cursor)[shard]].record);
    }
    if (k >= end) break;
    if (warned < s->signature_warnings.size() && s->signature_warnings[warned] == k) {
      put_err(SIGNATURE_WARNING);
      warned++;
    }
    for (unsigned shard = 0; shard < run->shards; shard++) {
      const std::vector<shard_message> &messages = s->results[shard].messages;
      size_t &c = (*cursor)[shard];
      while (c < messages.size() && messages[c].record == k) put_err(messages[c++].text);
    }
  }
  if (!stopped_in_table && s->status != DYN_END && s->status != DYN_OK && s->failed.has_signature &&
      signature_differs(&s->failed))
    put_err(SIGNATURE_WARNING);
  if (s->status == DYN_END && !stopped_in_table) return DYN_OK;
  return stop_status;
}

static dyn_status merge_parallel(const char *program, const std::vector<std::string> &paths,
                                 unsigned threads) {
  parallel_run run;
  run.paths = &paths;
  for (const std::string &p : paths) {
    int64_t time = 0;
    uint64_t size = 0;
    run.sizes.push_back(file_time_ns(p.c_str(), &time, &size) == 0 ? size : 0);
  }
  // As many slots as the bytes in flight allow, at least two so that reading and
  // merging overlap.
  uint64_t largest = 1;
  for (uint64_t size : run.sizes) largest = size > largest ? size : largest;
  uint64_t slots = BYTES_IN_FLIGHT / largest;
  slots = slots < 2 ? 2 : slots > threads + 1 ? threads + 1 : slots;
  run.shards = threads;
  run.slots.resize(size_t(slots));
  for (file_slot &s : run.slots) {
    s.parts.resize(run.shards);
    for (file_part &part : s.parts) part.by_shard.resize(run.shards);
    s.results.resize(run.shards);
  }
  std::vector<size_t> cursor(run.shards);
  std::vector<const routine_node *> newest(run.shards);
  if (!routine_table_start(run.shards)) return DYN_NO_MEMORY;
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads);
    for (unsigned t = 0; t < run.shards; t++) pool.emplace_back(worker_thread, &run, t);
  } catch (const std::exception &) {
    // Threads the system cannot start: the started ones end before they merge anything
    // (no file is printed yet), and the merge runs on this thread alone.
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.stop = true;
      run.work.notify_all();
    }
    for (std::thread &t : pool) t.join();
    return routine_table_start(1) ? merge_serial(program, paths) : DYN_NO_MEMORY;
  }

  dyn_status status = DYN_OK;
  for (size_t i = 0; i < paths.size() && status == DYN_OK; i++) {
    file_slot *s = slot_of(&run, i);
    {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.merged.wait(lock,
                      [&] { return s->file == i && s->parsed && s->shards_done == run.shards; });
    }
    status = print_file(program, &run, s, &cursor);
    // The routines first seen up to this file go into the tree while the shards merge
    // the next files.
    if (status == DYN_OK) {
      for (unsigned shard = 0; shard < run.shards; shard++)
        newest[shard] = s->results[shard].newest;
      if (!routine_table_place(newest.data())) status = DYN_NO_MEMORY;
    }
    std::lock_guard<std::mutex> lock(run.mutex);
    run.bytes_in_flight -= s->bytes;
    run.printed++;
    if (status != DYN_OK) run.stop = true;
    run.work.notify_all();
  }
  for (std::thread &t : pool) t.join();
  return status;
}

dyn_status merge_files(const char *program, const std::vector<std::string> &paths,
                       unsigned threads) {
  dyn_status status = DYN_OK;
  try {
    if (threads <= 1)
      status = routine_table_start(1) ? merge_serial(program, paths) : DYN_NO_MEMORY;
    else
      status = merge_parallel(program, paths, threads);
  } catch (const std::bad_alloc &) {  // the run's own small lists and messages
    return DYN_NO_MEMORY;
  }
  if (status == DYN_OK && !routine_table_finish()) return DYN_NO_MEMORY;
  return status;
}
