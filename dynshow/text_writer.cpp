// The text form: a heading and a summary per file, the listing between them, and the
// overlap as a figure and tables. Names are written as the output shows names.
#include "dynshow.h"

#include <cmath>
#include <cstring>

// Writes the walk's results for each file, and the comparison of two profiles, as lines of plain
// text. The walk calls through TEXT_WRITER: begin, then for each file its heading, the listed
// routines and the summary, then end. A function with something to write fills the string from
// output_piece and hands it on with output_put. The one state kept here from file to file is
// o->headed, which decides on the blank line between headings.
static void put_u64(std::string &t, uint64_t value) { t += std::to_string(value); }

static void put_path(const show_output *o, std::string &t, const char *path) {
  put_name(o, &t, path, std::strlen(path));
}

// The words are raw bytes as the file holds them; record_count reads each one in the record's own
// format. A count of 0 adds nothing, so the caller's brackets stay empty.
static void put_counts(std::string &t, const show_record &r, const unsigned char *words,
                       uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (i) t += ", ";
    append_float(&t, record_count(r, words, i));
  }
}

// The walk calls these without a check, so the table needs real functions even where the text form
// has nothing to write.
static void text_begin(show_output *) {}
static void text_end(show_output *) {}
static void text_file(show_output *, const char *, bool) {}

// Called once profile_read has settled the kind, as the wording depends on it. A file that cannot
// be opened never gets this far and has no heading.
static void text_kind(show_output *o, const file_summary &s) {
  std::string &t = output_piece(o);
  // Files after the first are set apart by a blank line.
  if (o->headed) t += "\n";
  put_path(o, t, s.path);
  const profile_info &info = s.info;
  if (info.kind == PROFILE_DYN) {
    t += ": .dyn file, ";
    put_u64(t, info.size);
    t += " bytes, meant for database ";
    put_name(o, &t, info.database_name.data(), info.database_name.size());
    t += "\n";
  } else if (info.kind == PROFILE_DATABASE) {
    t += ": profile database, ";
    put_u64(t, info.size);
    t += " bytes, ";
    put_u64(t, info.files_opened);
    t += " .dyn files merged\n";
  } else {
    t += ": neither a .dyn file nor a profile database, ";
    put_u64(t, info.size);
    t += " bytes\n";
  }
  output_put(o);
  // Set by a heading, not by a file's place in the list: if the first file cannot be opened, the
  // second still starts without a blank line.
  o->headed = true;
}

static void text_routine(show_output *o, const show_record &r, bool) {
  std::string &t = output_piece(o);
  t += "  routine ";
  put_name(o, &t, r.file);
  t += ": ";
  put_name(o, &t, routine_name(r));
  t += "\n    offset:     ";
  put_u64(t, r.offset);
  t += "\n    signature:  ";
  t += signature_text(r.signature);
  t += "\n    entries:    [";
  for (uint32_t i = 0; i < r.entry_count; i++) {
    if (i) t += ", ";
    put_name(o, &t, r.names[i]);
    t += "@";
    // Each entry reads as name@block, the block number coming from the word at the same index as
    // the name.
    put_u64(t, dyn_word(r.entry_blocks, i));
  }
  t += "]\n    blocks:     [";
  put_counts(t, r, r.block_counts, r.block_count);
  t += "]\n    other:      [";
  put_counts(t, r, r.other_counts, r.other_count);
  t += "]\n";
  if (r.line_columns) {
    t += "    lines:      [";
    for (uint32_t i = 0; i < r.block_count; i++) {
      if (i) t += ", ";
      // Block i has two words, at 2i and 2i + 1, so block 3 uses words 6 and 7. The index is
      // widened first, so that doubling it does not wrap at 32 bits where size_t is wider.
      put_u64(t, dyn_word(r.line_columns, 2 * size_t(i)));
      t += ":";
      put_u64(t, dyn_word(r.line_columns, 2 * size_t(i) + 1));
    }
    t += "]\n";
  }
  output_put(o);
}

// A file found damaged part-way is still counted, so its summary covers the records before the
// fault. One that failed to be read, or whose walk ran out of memory, gets none.
static void text_summary(show_output *o, const file_summary &s, int, const show_error &) {
  // The reason for a file not read whole goes to standard error.
  if (!s.counted || s.info.kind == PROFILE_UNKNOWN) return;
  std::string &t = output_piece(o);
  t += "  records:      ";
  put_u64(t, s.records);
  t += "\n  routines:     ";
  put_u64(t, s.routines);
  t += "\n  block total:  ";
  append_double(&t, s.block_total);
  t += "\n  block max:    ";
  append_float(&t, s.block_max);
  t += "\n";
  // Empty when no hottest routines were asked for or the file had no records. The walk has already
  // sorted the list, hottest first.
  if (!s.hottest.empty()) {
    t += "  hottest routines (largest block count, file, name):\n";
    for (const hot_routine &h : s.hottest) {
      std::string count;
      append_float(&count, h.block_max);
      // Right-aligns the count in 14 columns: "1234" gets ten spaces. A longer count is written
      // whole, and the test keeps the unsigned subtraction from wrapping.
      if (count.size() < 14) t.append(14 - count.size(), ' ');
      t += count;
      t += "  ";
      put_name(o, &t, h.file.data(), h.file.size());
      t += "  ";
      put_name(o, &t, h.name.data(), h.name.size());
      t += "\n";
    }
  }
  output_put(o);
}

// A figure with six decimals; one that is not finite as "nan" or "inf" on every host.
static void put_figure(std::string &t, double figure) {
  if (!std::isfinite(figure)) {
    t += std::isnan(figure) ? "nan" : figure < 0 ? "-inf" : "inf";
    return;
  }
  char text[32];
  // A figure such as 0.500000 takes eight characters; snprintf cuts one too long for the buffer
  // instead of running past it.
  std::snprintf(text, sizeof text, "%.6f", figure);
  t += text;
}

// Ends the line as well; the caller has already written the indent and, for a shared routine, its
// figure.
static void put_routine(show_output *o, std::string &t, const overlap_side &side,
                        const overlap_routine &r) {
  std::string file = overlap_file(side, r), name = overlap_name(side, r);
  put_name(o, &t, file.data(), file.size());
  t += "  ";
  put_name(o, &t, name.data(), name.size());
  t += "\n";
}

// The heading and the totals go out as one piece, then each table line as its own, with
// output_piece asked again after every output_put.
static void text_overlap(show_output *o, const char *base_path, const char *test_path,
                         const overlap_side &base, const overlap_side &test,
                         const overlap_result &result) {
  std::string &t = output_piece(o);
  t += "overlap of ";
  put_path(o, t, base_path);
  t += " and ";
  put_path(o, t, test_path);
  t += ": ";
  put_figure(t, result.overlap);
  t += "\n  routines in both: ";
  put_u64(t, result.shared.size());
  t += ", only in the base: ";
  put_u64(t, result.only_base.size());
  t += ", only in the test: ";
  put_u64(t, result.only_test.size());
  t += "\n";
  if (!result.shared.empty()) t += "  per routine (overlap, file, name):\n";
  output_put(o);
  for (const overlap_match &m : result.shared) {
    std::string &line = output_piece(o);
    line += "    ";
    put_figure(line, m.overlap);
    line += "  ";
    // A match is a routine found in both profiles, so naming it from the base side is enough.
    put_routine(o, line, base, base.routines[m.base]);
    output_put(o);
  }
  // Each list holds indexes into its own side's routines, so list and side must stay paired; with
  // the other side an index would name the wrong routine.
  const struct {
    const char *title;
    const std::vector<size_t> *list;
    const overlap_side *side;
  } ONLY[] = {{"  only in the base (file, name):\n", &result.only_base, &base},
              {"  only in the test (file, name):\n", &result.only_test, &test}};
  for (const auto &only : ONLY) {
    if (only.list->empty()) continue;
    output_piece(o) = only.title;
    output_put(o);
    for (size_t index : *only.list) {
      std::string &line = output_piece(o);
      line += "    ";
      put_routine(o, line, *only.side, only.side->routines[index]);
      output_put(o);
    }
  }
}

// Filled by position, so the order must follow show_writer's fields. begin and end have the same
// signature, and swapping them would still compile.
const show_writer TEXT_WRITER = {text_begin,   text_end,     text_file,   text_kind,
                                 text_routine, text_summary, text_overlap};
