// The JSON form: one document for the whole run, a file's object written as its walk
// goes (the listing as it is read), or the overlap's document. Counts and figures that
// JSON cannot hold are null; names are strings of their bytes.
#include "dynshow.h"

#include <cstring>

// Writes the JSON document in pieces: a function fills the buffer it gets from output_piece and
// passes it on with output_put. For a run, the begin call opens the list of files, each file's
// object is built up by the path, kind, routine and summary calls, and the end call closes the
// list. Brackets opened in one call are closed in a later one, so the calls must keep that order.
// The overlap document is written whole by a single call. Callers reach these functions through
// the JSON_WRITER table.
static void put_u64(std::string &t, uint64_t value) { t += std::to_string(value); }

// Writes the values without their brackets, so that the caller can name the array; a count of zero
// leaves it empty.
static void put_counts(std::string &t, const show_record &r, const unsigned char *words,
                       uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (i) t += ",";
    append_json_float(&t, record_count(r, words, i));
  }
}

static const char *kind_name(profile_kind kind) {
  return kind == PROFILE_DYN ? "dyn" : kind == PROFILE_DATABASE ? "database" : "unknown";
}

static void json_begin(show_output *o) {
  // Assigning replaces the whole piece; the array opened here stays open until json_end.
  output_piece(o) = "{\"files\":[";
  output_put(o);
}

static void json_end(show_output *o) {
  output_piece(o) = "\n]}\n";
  output_put(o);
}

// Leaves the object open for json_kind and json_summary. The comma goes before an object rather
// than after it, since nothing here knows whether another file follows.
static void json_file(show_output *o, const char *path, bool first) {
  std::string &t = output_piece(o);
  t += first ? "\n{\"path\":" : ",\n{\"path\":";
  append_json_string(&t, path, std::strlen(path));
  output_put(o);
}

static void json_kind(show_output *o, const file_summary &s) {
  std::string &t = output_piece(o);
  const profile_info &info = s.info;
  t += ",\"kind\":\"";
  t += kind_name(info.kind);
  t += "\",\"size\":";
  put_u64(t, info.size);
  // Each kind has a key of its own, and an unknown kind gets neither.
  if (info.kind == PROFILE_DYN) {
    t += ",\"database_name\":";
    append_json_string(&t, info.database_name.data(), info.database_name.size());
  } else if (info.kind == PROFILE_DATABASE) {
    t += ",\"files_opened\":";
    put_u64(t, info.files_opened);
  }
  // The array stays open for the json_routine calls; json_summary closes it, testing the same
  // flag.
  if (s.listing) t += ",\"routine_list\":[";
  output_put(o);
}

static void json_routine(show_output *o, const show_record &r, bool first) {
  std::string &t = output_piece(o);
  t += first ? "\n{\"file\":" : ",\n{\"file\":";
  append_json_string(&t, r.file);
  t += ",\"name\":";
  append_json_string(&t, routine_name(r));
  t += ",\"offset\":";
  put_u64(t, r.offset);
  t += ",\"signature\":";
  put_u64(t, r.signature);
  t += ",\"signature_text\":";
  std::string signature = signature_text(r.signature);
  append_json_string(&t, signature.data(), signature.size());
  t += ",\"entries\":[";
  for (uint32_t i = 0; i < r.entry_count; i++) {
    t += i ? ",{\"name\":" : "{\"name\":";
    append_json_string(&t, r.names[i]);
    t += ",\"block\":";
    put_u64(t, dyn_word(r.entry_blocks, i));
    t += "}";
  }
  t += "],\"blocks\":[";
  put_counts(t, r, r.block_counts, r.block_count);
  t += "],\"other\":[";
  put_counts(t, r, r.other_counts, r.other_count);
  t += "]";
  // The key is left out altogether when the record has no line data, which differs from an empty
  // array.
  if (r.line_columns) {
    t += ",\"lines\":[";
    for (uint32_t i = 0; i < r.block_count; i++) {
      t += i ? ",[" : "[";
      // Two words per block: block 3 has its pair in words 6 and 7. The index is widened first so
      // that doubling it does not wrap at 32 bits where size_t is wider.
      put_u64(t, dyn_word(r.line_columns, 2 * size_t(i)));
      t += ",";
      put_u64(t, dyn_word(r.line_columns, 2 * size_t(i) + 1));
      t += "]";
    }
    t += "]";
  }
  t += "}";
  output_put(o);
}

// Begins with a comma, so the object must already hold a member; json_file's path sees to that.
// The offset is omitted when there is none, so that it cannot be mistaken for offset 0.
static void put_error(std::string &t, const show_error &error) {
  t += ",\"error\":{";
  if (error.has_offset) {
    t += "\"offset\":";
    put_u64(t, error.offset);
    t += ",";
  }
  t += "\"message\":";
  append_json_string(&t, error.what.data(), error.what.size());
  t += "}";
}

static void json_summary(show_output *o, const file_summary &s, int status,
                         const show_error &error) {
  std::string &t = output_piece(o);
  // Comes before everything else, because the keys that follow belong to the file's object and not
  // to its routine list.
  if (s.started && s.listing) t += "]";
  if (!s.counted) {
    // Nothing could be read, or memory ran out: only the reason.
    put_error(t, error);
    t += "}";
    output_put(o);
    return;
  }
  t += ",\"records\":";
  put_u64(t, s.records);
  t += ",\"routines\":";
  put_u64(t, s.routines);
  t += ",\"block_total\":";
  append_json_double(&t, s.block_total);
  t += ",\"block_max\":";
  append_json_float(&t, s.block_max);
  t += ",\"hottest\":[";
  for (size_t i = 0; i < s.hottest.size(); i++) {
    const hot_routine &h = s.hottest[i];
    t += i ? ",{\"file\":" : "{\"file\":";
    append_json_string(&t, h.file.data(), h.file.size());
    t += ",\"name\":";
    append_json_string(&t, h.name.data(), h.name.size());
    t += ",\"block_max\":";
    append_json_float(&t, h.block_max);
    t += "}";
  }
  t += "]";
  // A positive status adds the error after the figures, so what was counted is still reported.
  if (status > 0) put_error(t, error);
  t += "}";
  output_put(o);
}

// Leaves the object open: shared routines get their overlap figure next, while routines of one
// side are closed at once.
static void put_routine(std::string &t, const overlap_side &side, const overlap_routine &r,
                        bool first) {
  t += first ? "\n{\"file\":" : ",\n{\"file\":";
  std::string file = overlap_file(side, r), name = overlap_name(side, r);
  append_json_string(&t, file.data(), file.size());
  t += ",\"name\":";
  append_json_string(&t, name.data(), name.size());
}

static void json_overlap(show_output *o, const char *base_path, const char *test_path,
                         const overlap_side &base, const overlap_side &test,
                         const overlap_result &result) {
  std::string &t = output_piece(o);
  t += "{\"base\":";
  append_json_string(&t, base_path, std::strlen(base_path));
  t += ",\"test\":";
  append_json_string(&t, test_path, std::strlen(test_path));
  t += ",\"overlap\":";
  append_json_double(&t, result.overlap);
  t += ",\"routines\":[";
  output_put(o);
  for (size_t i = 0; i < result.shared.size(); i++) {
    // This is the same buffer as t, cleared again, so the head must have been put out before the
    // loop starts.
    std::string &line = output_piece(o);
    put_routine(line, base, base.routines[result.shared[i].base], i == 0);
    line += ",\"overlap\":";
    append_json_double(&line, result.shared[i].overlap);
    line += "}";
    output_put(o);
  }
  // Pairs each list with its own side, since the lists hold indices into that side's routines and
  // would name wrong routines in the other.
  const struct {
    const char *key;
    const std::vector<size_t> *list;
    const overlap_side *side;
  } ONLY[] = {{"only_base", &result.only_base, &base}, {"only_test", &result.only_test, &test}};
  for (const auto &only : ONLY) {
    std::string &head = output_piece(o);
    // Closes the array before it: first that of the shared routines, then only_base. The last one
    // is closed after the loop.
    head += "],\"";
    head += only.key;
    head += "\":[";
    output_put(o);
    for (size_t i = 0; i < only.list->size(); i++) {
      std::string &line = output_piece(o);
      put_routine(line, *only.side, only.side->routines[(*only.list)[i]], i == 0);
      line += "}";
      output_put(o);
    }
  }
  output_piece(o) = "]}\n";
  output_put(o);
}

// The functions are matched to the fields of show_writer by position, so the order here must
// follow the struct.
const show_writer JSON_WRITER = {json_begin,   json_end,     json_file,   json_kind,
                                 json_routine, json_summary, json_overlap};
