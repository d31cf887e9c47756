// The dynshow program: options, the summary of each file, the routine listing, the JSON
// document, the check and the overlap of two profiles. Files are read as streams: what
// is kept is the hottest list and 16 bytes per .dyn record for counting distinct
// routines; the listing is written as it is read.
#include "dynshow.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

// Turns a command line into one of three runs: a summary of each file, a check, or a comparison of
// two profiles. Files go through profile_read, which calls back once when the kind is known and
// then once per record; a file_show carries the running totals between those callbacks, and
// show_finished prints them. Standard output text collects in the shared buffer out, which is
// written in large pieces and must be flushed before anything goes to standard error and once more
// at the end. The JSON forms are written as a stream, so brackets opened in one function are
// closed in another.
static const char PROGRAM[] = "dynshow";
// The help text in usage spells this number out as well, so the two have to change together.
constexpr uint64_t DEFAULT_TOP = 10;

// Filled by dynshow_main and only read afterwards. The file names are borrowed from argv.
struct show_options {
  bool routines = false;
  bool json = false;
  bool check = false;
  bool overlap = false;
  // Kept apart from the filter text: setting it also turns the listing on, and with --routines
  // given too the listing is still narrowed to the matching routines.
  bool filtered = false;
  std::string filter;
  uint64_t top = DEFAULT_TOP;
  std::vector<const char *> files;
};

// ---- standard output, gathered and written in large pieces

static std::string out;
// Sticky: once a write or flush has failed, later text is dropped instead of written, and
// dynshow_main turns the flag into an error message and exit status 1.
static bool out_failed = false;

// The buffer is emptied even after a failure, so a long run with a broken output does not pile up
// text in memory.
static void flush_out() {
  if (!out.empty() && !out_failed && std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
    out_failed = true;
  out.clear();
  if (std::fflush(stdout) != 0) out_failed = true;
}

// Called between records or list items, not inside them, so the buffer can pass 65536 bytes by the
// length of one item before it is written.
static void maybe_flush() {
  if (out.size() >= (size_t(1) << 16)) flush_out();
}

static void put(const char *text) { out.append(text); }
static void put(const std::string &text) { out.append(text); }
static void put_u64(uint64_t value) { out.append(std::to_string(value)); }

// The format function appends straight to the buffer. The text listing passes append_float and the
// JSON one append_json_float, which writes null for infinity and NaN.
static void put_counts(const std::vector<float> &counts, const char *separator,
                       void (*format)(std::string *, float)) {
  for (size_t i = 0; i < counts.size(); i++) {
    if (i) put(separator);
    format(&out, counts[i]);
  }
}

// A message on standard error, after what standard output holds so far.
static void report(const std::string &text) {
  flush_out();
  std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

// Gives "a.dyn: offset 12: reason" for a damaged file and "a.dyn: reason" when there is no offset
// because the file could not be read at all.
static std::string error_line(const char *path, const show_error &error) {
  std::string line = path;
  if (error.has_offset) line += ": offset " + std::to_string(error.offset);
  return line + ": " + error.what;
}

// ---- one file

struct hot_routine {
  // Not NaN: show_record_sink starts from 0 and takes over only counts that equal themselves. The
  // ordering in hotter relies on this, since a NaN would break the sort and heap rules.
  float block_max;
  std::string key;
  std::string file;
  std::string name;
  uint64_t order;  // of its record in the file
};

// Whether a ranks before b: larger count first, then key order, then file order.
static bool hotter(const hot_routine &a, const hot_routine &b) {
  if (a.block_max != b.block_max) return a.block_max > b.block_max;
  if (a.key != b.key) return a.key < b.key;
  // A .dyn file may hold several records with the same key, so the position in the file settles
  // the last ties and makes the result repeatable.
  return a.order < b.order;
}

// Sorting needs the less-than and std::unique the equality; both look at the two halves together,
// so one equal half is not enough for a match.
struct key_digest {
  uint64_t high, low;
  bool operator<(const key_digest &o) const { return high != o.high ? high < o.high : low < o.low; }
  bool operator==(const key_digest &o) const { return high == o.high && low == o.low; }
};

// Each step can be undone (a shift-xor, or a multiplication by an odd number modulo 2^64), so
// different inputs stay different: this spreads the bits without adding collisions.
static uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Two independent 64-bit hashes of a routine's key (file "(" name ")"), taken without
// building it: distinct routines are counted by these 16 bytes rather than by whole keys,
// and two keys share them by chance far too rarely to matter.
struct key_hasher {
  uint64_t a = 0xcbf29ce484222325ULL, b = 0x9e3779b97f4a7c15ULL;
  void add(const char *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
      // Through unsigned char, bytes from 0x80 up hash alike whether plain char is signed or not.
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      // The state carries over between calls, so adding "ab" equals adding "a" and then "b". That
      // is what lets digest feed the key in parts.
      a = (a ^ c) * 0x100000001b3ULL;
      b = (b + c) * 0xc6a4a7935bd1e995ULL;
      b ^= b >> 29;
    }
  }
};

// The parts must follow the form of routine_key. The parentheses count: file "ab" with name "c"
// hashes as "ab(c)" and file "a" with name "bc" as "a(bc)", which stay apart. A record without
// entries hashes as file "()".
static key_digest digest(const show_record *r) {
  key_hasher h;
  h.add(r->file.data(), r->file.size());
  h.add("(", 1);
  if (!r->entry_names.empty()) h.add(r->entry_names[0].data(), r->entry_names[0].size());
  h.add(")", 1);
  return {mix(h.a), mix(h.b)};
}

// The context pointer for show_started and show_record_sink. One is made per file, so no totals
// carry over from one file to the next.
struct file_show {
  const show_options *options;
  const char *path;
  profile_info info;
  bool listing;
  uint64_t records = 0;
  uint64_t listed = 0;
  // Summed in double precision, because adding many single-precision counts in single precision
  // would lose the small ones beside a large total.
  double block_total = 0;
  float block_max = 0;
  bool any_block = false;
  std::vector<key_digest> digests;
  std::vector<hot_routine> hottest;  // a heap whose front is the coolest kept
};

static const char *kind_name(profile_kind kind) {
  return kind == PROFILE_DYN ? "dyn" : kind == PROFILE_DATABASE ? "database" : "unknown";
}

// Runs once info is filled in and before the first record. In JSON it continues the object that
// show_file opened with "path", hence the leading comma, and leaves the object and, when listing,
// the "routine_list" array open for show_finished to close.
static void show_started(void *context) {
  auto *s = static_cast<file_show *>(context);
  const profile_info &info = s->info;
  if (s->options->json) {
    put(",\"kind\":\"");
    put(kind_name(info.kind));
    put("\",\"size\":");
    put_u64(info.size);
    if (info.kind == PROFILE_DYN) {
      put(",\"database_name\":");
      append_json_string(&out, info.database_name);
    } else if (info.kind == PROFILE_DATABASE) {
      put(",\"files_opened\":");
      put_u64(info.files_opened);
    }
    if (s->listing) put(",\"routine_list\":[");
    return;
  }
  // Files after the first are set apart by a blank line.
  static bool shown_one = false;
  if (shown_one) put("\n");
  shown_one = true;
  put(s->path);
  if (info.kind == PROFILE_DYN) {
    put(": .dyn file, ");
    put_u64(info.size);
    put(" bytes, meant for database ");
    put(info.database_name);
    put("\n");
  } else if (info.kind == PROFILE_DATABASE) {
    put(": profile database, ");
    put_u64(info.size);
    put(" bytes, ");
    put_u64(info.files_opened);
    put(" .dyn files merged\n");
  } else {
    put(": neither a .dyn file nor a profile database, ");
    put_u64(info.size);
    put(" bytes\n");
  }
}

// The name test covers every entry of the record, not just the first one, which is the name shown
// for the routine.
static bool matches(const show_options *options, const show_record *r) {
  if (!options->filtered) return true;
  if (r->file.find(options->filter) != std::string::npos) return true;
  for (const std::string &name : r->entry_names)
    if (name.find(options->filter) != std::string::npos) return true;
  return false;
}

// Returns a reference into the record, or to a static empty string when there are no entries, so
// it holds only as long as the record does.
static const std::string &routine_name(const show_record *r) {
  static const std::string NONE;
  return r->entry_names.empty() ? NONE : r->entry_names[0];
}

static void list_text(const show_record *r) {
  put("  routine ");
  put(r->file);
  put(": ");
  put(routine_name(r));
  put("\n    offset:     ");
  put_u64(r->offset);
  put("\n    signature:  ");
  put(signature_text(r->signature));
  put("\n    entries:    [");
  for (size_t i = 0; i < r->entry_names.size(); i++) {
    if (i) put(", ");
    put(r->entry_names[i]);
    put("@");
    // Names and blocks are parallel arrays of equal length; an entry named main at block 0 prints
    // as "main@0".
    put_u64(r->entry_blocks[i]);
  }
  put("]\n    blocks:     [");
  put_counts(r->block_counts, ", ", append_float);
  put("]\n    other:      [");
  put_counts(r->other_counts, ", ", append_float);
  put("]\n");
  if (r->has_lines) {
    put("    lines:      [");
    // Values come in pairs of line and column: 10, 3, 12, 5 prints as "10:3, 12:5". The bound i +
    // 1 keeps both halves of a pair inside the array.
    for (size_t i = 0; i + 1 < r->line_columns.size(); i += 2) {
      if (i) put(", ");
      put_u64(r->line_columns[i]);
      put(":");
      put_u64(r->line_columns[i + 1]);
    }
    put("]\n");
  }
}

// The flag decides whether a comma goes first. It must mean the first record listed, not the first
// one read, or a filtered list would open with a comma.
static void list_json(const show_record *r, bool first) {
  put(first ? "\n{\"file\":" : ",\n{\"file\":");
  append_json_string(&out, r->file);
  put(",\"name\":");
  append_json_string(&out, routine_name(r));
  put(",\"offset\":");
  put_u64(r->offset);
  put(",\"signature\":");
  put_u64(r->signature);
  put(",\"signature_text\":");
  append_json_string(&out, signature_text(r->signature));
  put(",\"entries\":[");
  for (size_t i = 0; i < r->entry_names.size(); i++) {
    put(i ? ",{\"name\":" : "{\"name\":");
    append_json_string(&out, r->entry_names[i]);
    put(",\"block\":");
    put_u64(r->entry_blocks[i]);
    put("}");
  }
  put("],\"blocks\":[");
  put_counts(r->block_counts, ",", append_json_float);
  put("],\"other\":[");
  put_counts(r->other_counts, ",", append_json_float);
  put("]");
  if (r->has_lines) {
    put(",\"lines\":[");
    for (size_t i = 0; i + 1 < r->line_columns.size(); i += 2) {
      put(i ? ",[" : "[");
      put_u64(r->line_columns[i]);
      put(",");
      put_u64(r->line_columns[i + 1]);
      put("]");
    }
    put("]");
  }
  put("}");
}

// Handles one record in a single pass: totals, digest, ranking, then listing. Filtering touches
// only the listing, so the summary always covers the whole file. The record may be reused for the
// next one, so whatever is kept has to be copied.
static bool show_record_sink(void *context, const show_record *r) {
  auto *s = static_cast<file_show *>(context);
  const show_options *options = s->options;
  float routine_max = 0;
  for (float count : r->block_counts) {
    s->block_total += count;
    // A count that is not a number ranks below every other.
    if (count == count && (!s->any_block || count > s->block_max)) s->block_max = count;
    // Starting from 0, a routine without blocks or with only NaN counts ranks as 0.
    if (count == count && count > routine_max) routine_max = count;
    s->any_block = true;
  }
  if (s->info.kind == PROFILE_DYN) s->digests.push_back(digest(r));
  // Most records rank below every one kept: they cost one comparison.
  bool full = s->hottest.size() >= options->top;
  // The test for top > 0 comes first because with --top 0 the heap is empty yet counts as full,
  // and front() would have no element. The comparison is strict so that equal counts go on to be
  // settled by key and position.
  if (options->top > 0 && !(full && routine_max < s->hottest.front().block_max)) {
    // The number of records before this one serves as its order, so the counter must not be raised
    // until after this line.
    hot_routine hot{routine_max, routine_key(r), r->file, routine_name(r), s->records};
    if (!full) {
      s->hottest.push_back(std::move(hot));
      std::push_heap(s->hottest.begin(), s->hottest.end(), hotter);
    } else if (hotter(hot, s->hottest.front())) {
      // Replaces the coolest routine kept. With --top 2 and maxima 50 and 20 in the heap, a
      // routine with 30 moves 20 to the back, overwrites it there and is then sifted into place.
      std::pop_heap(s->hottest.begin(), s->hottest.end(), hotter);
      s->hottest.back() = std::move(hot);
      std::push_heap(s->hottest.begin(), s->hottest.end(), hotter);
    }
  }
  s->records++;
  if (s->listing && matches(options, r)) {
    if (options->json)
      list_json(r, s->listed == 0);
    else
      list_text(r);
    s->listed++;
  }
  maybe_flush();
  return true;
}

static uint64_t distinct_routines(file_show *s) {
  // A database holds each routine once: its reader checks that the keys ascend.
  if (s->info.kind != PROFILE_DYN) return s->records;
  // std::unique drops only neighbours that are equal, so sorting has to come first: digests A, B,
  // A become A, A, B and count as 2.
  std::sort(s->digests.begin(), s->digests.end());
  return uint64_t(std::unique(s->digests.begin(), s->digests.end()) - s->digests.begin());
}

// Ends what show_started began. A negative status returns before info or the totals are used; a
// positive one still prints the summary of the records read before the damage.
static void show_finished(file_show *s, int status, const show_error &error) {
  bool json = s->options->json;
  if (status < 0) {
    // Nothing was read: only the path and the reason.
    if (json) {
      put(",\"error\":{\"message\":");
      append_json_string(&out, error.what);
      put("}}");
    }
    return;
  }
  if (json && s->listing) put("]");
  // With hotter as the order, this turns the heap into a list with the hottest first. The vector
  // is no heap afterwards, so no more records may be added.
  std::sort_heap(s->hottest.begin(), s->hottest.end(), hotter);
  uint64_t routines = distinct_routines(s);
  if (json) {
    put(",\"records\":");
    put_u64(s->records);
    put(",\"routines\":");
    put_u64(routines);
    put(",\"block_total\":");
    // One infinite or NaN count is enough to make the sum unprintable as a JSON number.
    if (std::isfinite(s->block_total))
      append_double(&out, s->block_total);
    else
      put("null");
    put(",\"block_max\":");
    append_json_float(&out, s->block_max);
    put(",\"hottest\":[");
    for (size_t i = 0; i < s->hottest.size(); i++) {
      const hot_routine &h = s->hottest[i];
      put(i ? ",{\"file\":" : "{\"file\":");
      append_json_string(&out, h.file);
      put(",\"name\":");
      append_json_string(&out, h.name);
      put(",\"block_max\":");
      append_json_float(&out, h.block_max);
      put("}");
    }
    put("]");
    if (status > 0) {
      put(",\"error\":{\"offset\":");
      put_u64(error.offset);
      put(",\"message\":");
      append_json_string(&out, error.what);
      put("}");
    }
    put("}");
    return;
  }
  // In the text form a file of neither kind gets only its heading line, without a summary of
  // zeros.
  if (s->info.kind == PROFILE_UNKNOWN) return;
  put("  records:      ");
  put_u64(s->records);
  put("\n  routines:     ");
  put_u64(routines);
  put("\n  block total:  ");
  append_double(&out, s->block_total);
  put("\n  block max:    ");
  append_float(&out, s->block_max);
  put("\n");
  if (!s->hottest.empty()) {
    put("  hottest routines (largest block count, file, name):\n");
    for (const hot_routine &h : s->hottest) {
      std::string count;
      append_float(&count, h.block_max);
      // Right-aligns the counts in 14 columns: "1250" gets 10 spaces before it. Longer counts are
      // written whole, and the test keeps the unsigned subtraction from wrapping.
      if (count.size() < 14) put(std::string(14 - count.size(), ' '));
      put(count);
      put("  ");
      put(h.file);
      put("  ");
      put(h.name);
      put("\n");
    }
  }
}

// Shows one file; returns 0 when it was read whole, 1 otherwise (after the message).
static int show_file(const show_options *options, const char *path, bool first) {
  file_show s;
  s.options = options;
  s.path = path;
  // Giving --routine alone is enough to get a listing.
  s.listing = options->routines || options->filtered;
  if (options->json) {
    put(first ? "\n{\"path\":" : ",\n{\"path\":");
    append_json_string(&out, path, std::strlen(path));
  }
  show_error error;
  int status = profile_read(path, &s.info, show_started, show_record_sink, &s, &error);
  show_finished(&s, status, error);
  if (status == 0) return 0;
  // Comes after show_finished, so the summary precedes the message when both streams go to the
  // same place. In JSON mode the error is then both in the document and on standard error.
  report(error_line(path, error));
  return 1;
}

// ---- --check

static bool ignore_record(void *, const show_record *) { return true; }
static void ignore_start(void *) {}

// The finding goes to standard output, since it is the result asked for. The sink returns true for
// each record because false would end the reading early with status 0 and leave the rest
// unchecked.
static int check_file(const char *path) {
  profile_info info;
  show_error error;
  if (profile_read(path, &info, ignore_start, ignore_record, nullptr, &error) == 0) return 0;
  put(error_line(path, error));
  put("\n");
  return 1;
}

// ---- --overlap

static int read_side(const char *path, overlap_side *side) {
  profile_info info;
  show_error error;
  if (profile_read(path, &info, ignore_start, overlap_add, side, &error) != 0) {
    report(error_line(path, error));
    return 1;
  }
  overlap_finish(side);
  return 0;
}

// Six decimals keep the text column even, 0.5 showing as "0.500000"; the JSON form uses
// append_double for the full value.
static void put_figure(double figure) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", figure);
  put(text);
}

static int show_overlap(const show_options *options, const char *base_path, const char *test_path) {
  overlap_side base, test;
  // Stops at the first side that fails, without reading the other. Nothing has been put in the
  // buffer yet, so a failed comparison leaves standard output empty, in JSON mode too.
  if (read_side(base_path, &base) != 0 || read_side(test_path, &test) != 0) return 1;
  overlap_result result = overlap_compute(base, test);
  if (options->json) {
    put("{\"base\":");
    append_json_string(&out, base_path, std::strlen(base_path));
    put(",\"test\":");
    append_json_string(&out, test_path, std::strlen(test_path));
    put(",\"overlap\":");
    append_double(&out, result.overlap);
    put(",\"routines\":[");
    for (size_t i = 0; i < result.shared.size(); i++) {
      // A match has the same key on both sides, so the file and name can be taken from the base
      // alone.
      const overlap_routine &r = base.routines[result.shared[i].base];
      put(i ? ",\n{\"file\":" : "\n{\"file\":");
      append_json_string(&out, overlap_file(base, r));
      put(",\"name\":");
      append_json_string(&out, overlap_name(base, r));
      put(",\"overlap\":");
      append_double(&out, result.shared[i].overlap);
      put("}");
      maybe_flush();
    }
    const struct {
      const char *key;
      const std::vector<size_t> *list;
      const overlap_side *side;
    } ONLY[] = {{"only_base", &result.only_base, &base}, {"only_test", &result.only_test, &test}};
    for (const auto &only : ONLY) {
      // Each round closes the array before it: the first closes "routines", the second
      // "only_base". The last array is closed after the loop.
      put("],\"");
      put(only.key);
      put("\":[");
      for (size_t i = 0; i < only.list->size(); i++) {
        const overlap_routine &r = only.side->routines[(*only.list)[i]];
        put(i ? ",\n{\"file\":" : "\n{\"file\":");
        append_json_string(&out, overlap_file(*only.side, r));
        put(",\"name\":");
        append_json_string(&out, overlap_name(*only.side, r));
        put("}");
        maybe_flush();
      }
    }
    put("]}\n");
    return 0;
  }
  put("overlap of ");
  put(base_path);
  put(" and ");
  put(test_path);
  put(": ");
  put_figure(result.overlap);
  put("\n  routines in both: ");
  put_u64(result.shared.size());
  put(", only in the base: ");
  put_u64(result.only_base.size());
  put(", only in the test: ");
  put_u64(result.only_test.size());
  put("\n");
  if (!result.shared.empty()) put("  per routine (overlap, file, name):\n");
  for (const overlap_match &m : result.shared) {
    const overlap_routine &r = base.routines[m.base];
    put("    ");
    put_figure(m.overlap);
    put("  ");
    put(overlap_file(base, r));
    put("  ");
    put(overlap_name(base, r));
    put("\n");
    maybe_flush();
  }
  const struct {
    const char *title;
    const std::vector<size_t> *list;
    const overlap_side *side;
  } ONLY[] = {{"  only in the base (file, name):\n", &result.only_base, &base},
              {"  only in the test (file, name):\n", &result.only_test, &test}};
  for (const auto &only : ONLY) {
    // The text form leaves out the title of an empty list, while JSON writes an empty array.
    if (only.list->empty()) continue;
    put(only.title);
    for (size_t index : *only.list) {
      const overlap_routine &r = only.side->routines[index];
      put("    ");
      put(overlap_file(*only.side, r));
      put("  ");
      put(overlap_name(*only.side, r));
      put("\n");
      maybe_flush();
    }
  }
  return 0;
}

// ---- the command line

static void usage(FILE *to) {
  // Writes directly to the stream and not through the buffer, which is still empty while options
  // are being read.
  std::fprintf(to,
               "Usage: %s [options] FILE...\n"
               "       %s [--json] --overlap BASE TEST\n"
               "Shows what .dyn files and profile databases hold; each FILE is told apart by\n"
               "its magic number.\n"
               "\n"
               "  --top N          list the N hottest routines (default 10, 0 for none)\n"
               "  --routines       list every routine in full\n"
               "  --routine TEXT   list the routines whose file or an entry name holds TEXT\n"
               "  --json           write one JSON document instead of text\n"
               "  --check          print nothing for a sound file, one line for a damaged one\n"
               "  --overlap BASE TEST   how alike two profiles are, from 0 to 1\n"
               "  --help           show this text\n"
               "  --version        show the version\n",
               PROGRAM, PROGRAM);
}

// Returns the same status, 1, as a damaged file, so a caller cannot tell the two apart by status
// alone.
static int usage_error(const std::string &text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, text.c_str(), PROGRAM);
  return 1;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when `arg` is not
// the option. Sets *missing when the value is absent.
static const char *option_value(const char *name, int argc, char **argv, int *i, bool *missing) {
  const char *arg = argv[*i];
  size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return nullptr;
  if (arg[length] == '=') return arg + length + 1;
  // A longer word that merely starts with the name is a different option: "--routines" is not
  // taken for "--routine" here.
  if (arg[length] != '\0') return nullptr;
  if (*i + 1 >= argc) {
    *missing = true;
    return nullptr;
  }
  // Moves the caller's index onto the value, so the loop does not read it again as an argument.
  // The value is taken as it is, even if it begins with a dash.
  return argv[++*i];
}

static bool parse_count(const char *text, uint64_t *value) {
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    // Checked before multiplying: v may be at most 1844674407370955160, and ten times that plus 9
    // still fits in 64 bits. The few largest 64-bit values are refused along with real overflows.
    // Signs and spaces are refused too.
    if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
  }
  *value = v;
  // The result is stored only on success, so a refused text leaves the caller's value as it was.
  return true;
}

// Reads all arguments before opening a file, so a mistake late on the command line is reported
// without partial output. Options apply to all files wherever they stand.
int dynshow_main(int argc, char **argv) {
  show_options options;
  bool only_files = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    bool missing = false;
    // A lone "-" and an empty argument count as file names, not as options.
    if (only_files || arg[0] != '-' || arg[1] == '\0') {
      options.files.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      // Handle --: every later argument is a file
      only_files = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      // Handle --help
      usage(stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (std::strcmp(arg, "--version") == 0) {
      // Handle --version
      std::printf("%s (ostrel-tools) %s\n", PROGRAM, OSTREL_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (const char *value = option_value("--top", argc, argv, &i, &missing)) {
      // Handle --top N
      if (!parse_count(value, &options.top))
        return usage_error(std::string("--top needs a count, not '") + value + "'");
    } else if (std::strcmp(arg, "--routines") == 0) {
      // Handle --routines
      options.routines = true;
    } else if (const char *text = option_value("--routine", argc, argv, &i, &missing)) {
      // Handle --routine TEXT
      options.filtered = true;
      options.filter = text;
    } else if (std::strcmp(arg, "--json") == 0) {
      // Handle --json
      options.json = true;
    } else if (std::strcmp(arg, "--check") == 0) {
      // Handle --check
      options.check = true;
    } else if (std::strcmp(arg, "--overlap") == 0) {
      // Handle --overlap BASE TEST
      if (i + 2 >= argc) return usage_error("--overlap needs two files");
      options.overlap = true;
      // Both names are taken without looking at them, so they may begin with a dash.
      options.files.push_back(argv[++i]);
      options.files.push_back(argv[++i]);
    } else if (missing) {
      // Reached because option_value returns null for a missing value as well as for a different
      // option; this test must stay ahead of the unknown-option case.
      return usage_error(std::string("option '") + arg + "' needs a value");
    } else {
      return usage_error(std::string("unknown option '") + arg + "'");
    }
  }
  if (options.files.empty()) return usage_error("no file given");
  // --overlap adds two names itself, so exactly two means no other file was given and the option
  // was not repeated.
  if (options.overlap && options.files.size() != 2)
    return usage_error("--overlap takes its two files and no others");
  if (options.overlap && options.check)
    return usage_error("--overlap and --check exclude each other");

  int status = 0;
  if (options.overlap) {
    status = show_overlap(&options, options.files[0], options.files[1]);
  } else if (options.check) {
    // A bad file does not stop the run: the others are still checked, and the status stays 1 once
    // set. This branch ignores --json and the listing options.
    for (const char *path : options.files) status |= check_file(path);
  } else {
    if (options.json) put("{\"files\":[");
    for (size_t i = 0; i < options.files.size(); i++) {
      status |= show_file(&options, options.files[i], i == 0);
    }
    if (options.json) put("\n]}\n");
  }
  // Writes what is left in the buffer and must come before the test below, which then covers
  // failures of this and of all earlier flushes.
  flush_out();
  if (out_failed) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", PROGRAM,
                 std::strerror(errno ? errno : EIO));
    return 1;
  }
  return status;
}
