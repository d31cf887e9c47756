// The merge of a run's .dyn files into the routine table, on one thread or on many.
//
// With several threads, some threads read files (a few at a time, each record copied
// out of the reader's window) and the others each merge into their own shard of the table the
// records of each file in file order. The routines of a shard see their records in file and
// record order, so every sum and every warning is that of a serial merge. Each file's
// messages are kept with the index of their record and printed, file by file, in the
// serial order, up to the record at which a serial merge would have stopped.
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
  uint32_t failed_record = 0;  // with a status other than DYN_OK
};

// One file being read, merged or printed.
struct file_slot {
  size_t file = 0;  // index in the list of paths
  bool parsed = false;
  unsigned shards_done = 0;
  dyn_reader reader;
  std::string head;  // the messages before any record
  bool opened = false;
  std::vector<dyn_record> records;
  std::vector<dyn_text> names;               // the entry names of every record
  std::vector<uint32_t> signature_warnings;  // records whose signature the options do not match
  dyn_bytes kept;                            // the records' arrays and strings
  size_t kept_size = 0;
  std::vector<std::vector<uint32_t>> by_shard;  // record indices of each shard
  dyn_status status = DYN_END;                  // after the records: DYN_END, or the failure
  dyn_record failed;                            // the record at which reading failed
  std::vector<shard_result> results;
  uint64_t bytes = 0;  // the file's size, held while the slot is in use
};

struct parallel_run {
  const std::vector<std::string> *paths;
  std::vector<uint64_t> sizes;
  unsigned shards;
  std::vector<file_slot> slots;
  std::mutex mutex;
  std::condition_variable parsed;  // a slot was read: for the merging threads
  std::condition_variable merged;  // a slot was merged by every shard: for the printer
  std::condition_variable freed;   // a slot was printed: for the reading threads
  size_t next_parse = 0;
  size_t printed = 0;
  uint64_t bytes_in_flight = 0;
  bool stop = false;
};

// Bytes of files whose copies are held at once. Reading is the slow side of the
// parallel merge and each file in flight keeps one reading thread busy: measured on
// 9 MB files, 40 MB ran 1.45 times longer than 64 MB, and 96 MB gained 5 % more for
// 60 % more memory.
constexpr uint64_t BYTES_IN_FLIGHT = uint64_t(64) << 20;

static file_slot *slot_of(parallel_run *run, size_t file) {
  return &run->slots[file % run->slots.size()];
}

// Appends `n` bytes at `p` to the slot's copy of its records; returns their offset.
static size_t keep_bytes(file_slot *s, const void *p, size_t n) {
  size_t at = s->kept_size;
  if (at + n > s->kept.capacity) {
    size_t capacity = at + n + (at + n) / 2;
    unsigned char *bigger = new (std::nothrow) unsigned char[capacity];
    if (!bigger) throw std::bad_alloc();  // ends the file's reading in parse_file
    if (at) std::memcpy(bigger, s->kept.data.get(), at);
    s->kept.data.reset(bigger);
    s->kept.capacity = capacity;
  }
  if (n) std::memcpy(s->kept.data.get() + at, p, n);
  s->kept_size = at + n;
  return at;
}

// Where one record's pieces lie in the slot's copy.
struct kept_record {
  size_t file;
  size_t arrays;  // block counts, other counts, entry blocks and line/column pairs
  size_t names;   // index of its first name in the slot's names
};

// Copies the record's arrays and strings into the slot and notes where they lie; throws
// std::bad_alloc when memory runs out.
static void keep_record(file_slot *s, const dyn_record *rec, std::vector<kept_record> *places,
                        std::vector<size_t> *name_text) {
  kept_record k;
  size_t b = rec->block_count, o = rec->other_count, e = rec->entry_count;
  k.file = keep_bytes(s, rec->file.text, rec->file.length);
  k.arrays = keep_bytes(s, rec->block_counts, 4 * (b + o));
  keep_bytes(s, rec->entry_blocks, 4 * e);
  if (rec->line_columns) keep_bytes(s, rec->line_columns, 8 * b);
  k.names = s->names.size();
  for (size_t i = 0; i < e; i++) {
    name_text->push_back(keep_bytes(s, rec->names[i].text, rec->names[i].length));
    s->names.push_back(rec->names[i]);
  }
  places->push_back(k);
  uint32_t index = uint32_t(s->records.size());
  s->records.push_back(*rec);
  s->by_shard[routine_table_shard(rec)].push_back(index);
  if (signature_differs(rec)) s->signature_warnings.push_back(index);
}

// Reads the file through the window, copying each record's arrays and strings while
// they are in the nearest caches, so that the merging threads later read them in order.
static void parse_file(parallel_run *run, file_slot *s) {
  const char *path = (*run->paths)[s->file].c_str();
  s->head.clear();
  s->records.clear();
  s->names.clear();
  s->kept_size = 0;
  // The copy takes about the file's size (less its headers, more where records share
  // strings): room for that at once saves the copies of growing.
  if (s->kept.capacity < s->bytes) {
    if (unsigned char *room = new (std::nothrow) unsigned char[s->bytes]) {
      s->kept.data.reset(room);
      s->kept.capacity = s->bytes;
    }
  }
  s->signature_warnings.clear();
  for (auto &list : s->by_shard) list.clear();
  s->status = DYN_END;
  s->failed.has_signature = false;
  int error = 0;
  s->opened = dyn_reader_open(&s->reader, path, DYN_WINDOW, &error) == 0;
  if (!s->opened) {
    s->head = open_failure(path, error);
    return;
  }
  dyn_status status = check_header(&s->reader, path, &s->head);
  if (status != DYN_OK) {
    s->status = status;
    dyn_reader_close(&s->reader);
    return;
  }
  dyn_record rec;
  std::vector<kept_record> places;
  std::vector<size_t> name_text;
  // Memory that runs out while a record is kept ends the file there, as the table's
  // running out would end a serial merge: the records before it are merged, then the
  // run stops. `done` counts the records kept whole.
  uint32_t done = 0;
  try {
    while ((status = dyn_reader_next(&s->reader, &rec)) == DYN_OK) {
      keep_record(s, &rec, &places, &name_text);
      done++;
    }
  } catch (const std::bad_alloc &) {
    status = DYN_NO_MEMORY;
    s->records.resize(done);
    for (auto &list : s->by_shard)
      while (!list.empty() && list.back() >= done) list.pop_back();
    while (!s->signature_warnings.empty() && s->signature_warnings.back() >= done)
      s->signature_warnings.pop_back();
  }
  dyn_reader_close(&s->reader);
  // The copy no longer moves: the records now point into it.
  const unsigned char *base = s->kept.data.get();
  for (size_t i = 0; i < s->names.size(); i++)
    s->names[i].text = reinterpret_cast<const char *>(base + name_text[i]);
  for (size_t i = 0; i < s->records.size(); i++) {
    dyn_record &r = s->records[i];
    const kept_record &k = places[i];
    size_t b = r.block_count, o = r.other_count, e = r.entry_count;
    r.file.text = reinterpret_cast<const char *>(base + k.file);
    r.block_counts = base + k.arrays;
    r.other_counts = r.block_counts + 4 * b;
    r.entry_blocks = r.other_counts + 4 * o;
    r.line_columns = r.line_columns ? r.entry_blocks + 4 * e : nullptr;
    r.names = s->names.data() + k.names;
  }
  s->status = status;
  s->failed = rec;
}

static void merge_shard(file_slot *s, unsigned shard, bool *failed) {
  shard_result *result = &s->results[shard];
  result->messages.clear();
  result->status = DYN_OK;
  if (*failed) return;
  std::string log;
  const std::vector<uint32_t> &mine = s->by_shard[shard];
  for (size_t i = 0; i < mine.size(); i++) {
    uint32_t k = mine[i];
    // The copies were written by another thread: a record a few ahead is fetched from
    // its caches while this one is merged.
    // The record itself comes first, its pointers are followed once it is near.
    if (i + 12 < mine.size()) __builtin_prefetch(&s->records[mine[i + 12]]);
    if (i + 4 < mine.size()) {
      const dyn_record *ahead = &s->records[mine[i + 4]];
      __builtin_prefetch(ahead->file.text);
      for (int line = 0; line < 3; line++) __builtin_prefetch(ahead->block_counts + 64 * line);
    }
    dyn_status status = routine_table_add(shard, &s->records[k], position_of(s->file, k), &log);
    if (!log.empty()) {
      try {
        result->messages.push_back({k, log});
      } catch (const std::bad_alloc &) {
        status = DYN_NO_MEMORY;
      }
      log.clear();
    }
    if (status != DYN_OK) {
      result->status = status;
      result->failed_record = k;
      *failed = true;
      return;
    }
  }
}

// A reading thread: takes the next file while the bytes in flight allow it.
static void reader_thread(parallel_run *run) {
  size_t count = run->paths->size();
  std::unique_lock<std::mutex> lock(run->mutex);
  for (;;) {
    size_t j = run->next_parse;
    if (run->stop || j >= count) return;
    bool room =
        j < run->printed + run->slots.size() &&
        (run->bytes_in_flight == 0 || run->bytes_in_flight + run->sizes[j] <= BYTES_IN_FLIGHT);
    if (!room) {
      run->freed.wait(lock);
      continue;
    }
    run->next_parse++;
    file_slot *p = slot_of(run, j);
    p->file = j;
    p->parsed = false;
    p->shards_done = 0;
    p->bytes = run->sizes[j];
    run->bytes_in_flight += p->bytes;
    lock.unlock();
    try {
      parse_file(run, p);
    } catch (const std::bad_alloc &) {  // before the first record: the file ends the run
      dyn_reader_close(&p->reader);
      p->records.clear();
      for (auto &list : p->by_shard) list.clear();
      p->signature_warnings.clear();
      p->opened = true;
      p->status = DYN_NO_MEMORY;
      p->failed.has_signature = false;
    }
    lock.lock();
    p->parsed = true;
    run->parsed.notify_all();
  }
}

// A merging thread: merges its shard of every file in file order.
static void shard_thread(parallel_run *run, unsigned shard) {
  bool failed = false;
  size_t count = run->paths->size();
  std::unique_lock<std::mutex> lock(run->mutex);
  for (size_t next = 0; next < count;) {
    if (run->stop) return;
    file_slot *s = slot_of(run, next);
    if (!(s->parsed && s->file == next)) {
      run->parsed.wait(lock);
      continue;
    }
    lock.unlock();
    merge_shard(s, shard, &failed);
    lock.lock();
    next++;
    if (++s->shards_done == run->shards) run->merged.notify_one();
  }
}

// Prints the messages of a merged file in the serial order; returns DYN_OK to go on, or
// the status that ends the run.
static dyn_status print_file(const char *program, parallel_run *run, file_slot *s) {
  std::fprintf(stderr, "%s: merging dynamic file:\t%s\n", program, (*run->paths)[s->file].c_str());
  put_err(s->head);
  if (!s->opened) return DYN_OK;
  files_opened++;
  uint32_t stop_at = uint32_t(s->records.size());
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
  std::vector<size_t> cursor(run->shards, 0);
  size_t warned = 0;
  uint32_t end = stopped_in_table ? stop_at + 1 : stop_at;
  for (;;) {
    uint32_t k = end;
    if (warned < s->signature_warnings.size()) k = std::min(k, s->signature_warnings[warned]);
    for (unsigned shard = 0; shard < run->shards; shard++) {
      const std::vector<shard_message> &messages = s->results[shard].messages;
      if (cursor[shard] < messages.size()) k = std::min(k, messages[cursor[shard]].record);
    }
    if (k >= end) break;
    if (warned < s->signature_warnings.size() && s->signature_warnings[warned] == k) {
      put_err(SIGNATURE_WARNING);
      warned++;
    }
    for (unsigned shard = 0; shard < run->shards; shard++) {
      const std::vector<shard_message> &messages = s->results[shard].messages;
      size_t &c = cursor[shard];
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
  // A slot's copy of a file's records takes about the file's size: as many slots as the
  // bytes in flight allow, at least two so that reading and merging overlap. Half the
  // threads read, as many as the slots can keep busy; the others merge.
  uint64_t largest = 1;
  for (uint64_t size : run.sizes) largest = size > largest ? size : largest;
  uint64_t slots = BYTES_IN_FLIGHT / largest;
  slots = slots < 2 ? 2 : slots > threads + 1 ? threads + 1 : slots;
  unsigned readers = threads / 2;
  if (readers > slots - 1) readers = unsigned(slots - 1);
  if (readers < 1) readers = 1;
  run.shards = threads - readers;
  run.slots.resize(size_t(slots));
  for (file_slot &s : run.slots) {
    s.by_shard.resize(run.shards);
    s.results.resize(run.shards);
  }
  if (!routine_table_start(run.shards)) return DYN_NO_MEMORY;
  std::vector<std::thread> pool;
  try {
    pool.reserve(readers + run.shards);
    for (unsigned t = 0; t < readers; t++) pool.emplace_back(reader_thread, &run);
    for (unsigned t = 0; t < run.shards; t++) pool.emplace_back(shard_thread, &run, t);
  } catch (const std::exception &) {
    // Threads the system cannot start: the started ones end before reading anything
    // (no slot is printed yet, so a reader can take at most the first slots), and the
    // merge runs on this thread alone.
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.stop = true;
      run.freed.notify_all();
      run.parsed.notify_all();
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
    status = print_file(program, &run, s);
    std::lock_guard<std::mutex> lock(run.mutex);
    run.bytes_in_flight -= s->bytes;
    run.printed++;
    if (status != DYN_OK) run.stop = true;
    run.freed.notify_all();
    if (run.stop) run.parsed.notify_all();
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
