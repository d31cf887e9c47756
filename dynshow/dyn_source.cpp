// The one place where dynshow meets dynfold's .dyn reader. The reader hands each record
// to routine_table_add; dynshow builds the reader without the routine table and answers
// that call here, turning each record into a show_record. Everything else of dynshow
// sees only dyn_source_read.
#include "dynshow.h"

#include "merger.h"

#include <cerrno>
#include <cstring>

// The globals the reader consults. The database name is set to the one each file
// stores, so that the reader's name check always passes.
std::string prof_dpi = "pgopti.dpi";
uint32_t option_signature = 0;
FILE *merger_log = nullptr;

static uint32_t load_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The file being read: where the records go and where the last one lay.
struct dyn_session {
  record_sink sink;
  void *context;
  show_record record;
  uint64_t records;
  uint64_t last_offset;
  uint64_t last_next;
  bool stopped;
};

static dyn_session *session = nullptr;

dyn_status routine_table_add(const routine_view *v) {
  show_record *r = &session->record;
  uint64_t header = (v->signature & SIG_WIDE) ? 40 : 32;
  r->offset = v->base + uint64_t(v->block_counts - v->data) - header;
  r->signature = v->signature;
  dyn_string file = view_file(v);
  r->file.assign(file.text, file.length);
  r->entry_names.resize(v->entry_count);
  r->entry_blocks.resize(v->entry_count);
  for (uint32_t i = 0; i < v->entry_count; i++) {
    dyn_string name = view_name(v, i);
    r->entry_names[i].assign(name.text, name.length);
    r->entry_blocks[i] = load_u32(v->entry_blocks + 4 * size_t(i));
  }
  // Counts are 32-bit integers in the file and single-precision values in memory.
  r->block_counts.resize(v->block_count);
  for (uint32_t i = 0; i < v->block_count; i++)
    r->block_counts[i] = float(load_u32(v->block_counts + 4 * size_t(i)));
  r->other_counts.resize(v->other_count);
  for (uint32_t i = 0; i < v->other_count; i++)
    r->other_counts[i] = float(load_u32(v->other_counts + 4 * size_t(i)));
  r->has_lines = v->line_columns != nullptr;
  r->line_columns.resize(r->has_lines ? 2 * size_t(v->block_count) : 0);
  for (size_t i = 0; i < r->line_columns.size(); i++)
    r->line_columns[i] = load_u32(v->line_columns + 4 * i);

  session->records++;
  session->last_offset = r->offset;
  session->last_next = load_u32(v->data + (r->offset + 4 - v->base));
  if (!session->sink(session->context, r)) {
    session->stopped = true;
    return DYN_NO_MEMORY;  // any status but DYN_OK ends the reading
  }
  return DYN_OK;
}

static void set_error(show_error *error, uint64_t offset, std::string what) {
  error->has_offset = true;
  error->offset = offset;
  error->what = std::move(what);
}

// Where and why the reader stopped, from its status and the last record it handed out.
static void locate_failure(const dyn_session *s, dyn_status status, uint64_t size, uint64_t first,
                           show_error *error) {
  if (status == DYN_NO_MEMORY) {
    set_error(error, s->records ? s->last_next : first, "out of memory");
    return;
  }
  uint64_t at = first;
  if (s->records) {
    uint64_t link = s->last_offset + 4;
    if (s->last_next > size) {
      set_error(error, link, "the next-record link points past the end of the file");
      return;
    }
    if (s->last_next <= s->last_offset && status == DYN_CORRUPT) {
      set_error(error, link,
                "the next-record link leads back to offset " + std::to_string(s->last_next) +
                    ", where the chain loops or the record is damaged");
      return;
    }
    at = s->last_next;
  }
  if (status == DYN_CORRUPT_HEADER)
    set_error(error, at, "fewer than 4 bytes left for a record's signature");
  else
    set_error(error, at,
              "the record does not fit in the file (header, counts, string offsets) or has no "
              "entries");
}

int dyn_source_read(const char *path, FILE *in, uint64_t size, std::string *database_name,
                    void (*started)(void *context), record_sink sink, void *context,
                    show_error *error) {
  // The header, read here only to learn the database name the reader will compare.
  unsigned char head[8];
  size_t got = std::fread(head, 1, sizeof head, in);
  if (std::ferror(in)) return -1;
  uint64_t name_length = got == 8 ? load_u32(head + 4) : 0;
  bool header_sound = got == 8 && name_length <= size - 8;
  database_name->clear();
  if (header_sound && name_length == 0) *database_name = "pgopti.dpi";
  for (uint64_t i = 0; header_sound && i < name_length; i++) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return -1;
      header_sound = false;
    } else if (c == '\0') {
      break;
    } else {
      database_name->push_back(char(c));
    }
  }
  if (std::fseek(in, 0, SEEK_SET) != 0) return -1;
  started(context);
  if (!header_sound) {
    if (got < 8)
      set_error(error, 4, "the file ends inside its header");
    else
      set_error(
          error, 4,
          "database name length " + std::to_string(name_length) + " runs past the end of the file");
    return 1;
  }
  prof_dpi = *database_name;

  // The reader warns of records whose signature differs from the merger's options; that
  // check is the merger's, not ours. A stream open only for reading takes those warnings
  // and drops them.
  merger_log = std::fopen(path, "rb");
  if (!merger_log) return -1;

  dyn_session s = {};
  s.sink = sink;
  s.context = context;
  session = &s;
  dyn_status status = DYN_OK;
  int outcome = read_dyn_stream(path, in, size, DYN_WINDOW, &status);
  int saved = errno;
  session = nullptr;
  std::fclose(merger_log);
  merger_log = nullptr;
  errno = saved;
  if (outcome != 0) return -1;
  if (status == DYN_OK || s.stopped) return 0;
  locate_failure(&s, status, size, 8 + name_length, error);
  return 1;
}
