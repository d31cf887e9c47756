// The one place where dynshow meets the merger's .dyn reader: each record the reader
// hands out becomes a show_record, and a damaged file is described from the reader's
// own status and the offset where it found the file wanting.
#include "dynshow.h"

#include "profile_format.h"

#include <cerrno>

static void set_error(show_error *error, uint64_t offset, std::string what) {
  error->has_offset = true;
  error->offset = offset;
  error->what = std::move(what);
}

static void fill_record(const dyn_record *rec, show_record *r) {
  r->offset = rec->offset;
  r->signature = rec->signature;
  r->file.assign(rec->file.text, rec->file.length);
  r->entry_names.resize(rec->entry_count);
  r->entry_blocks.resize(rec->entry_count);
  for (uint32_t i = 0; i < rec->entry_count; i++) {
    r->entry_names[i].assign(rec->names[i].text, rec->names[i].length);
    r->entry_blocks[i] = dyn_word(rec->entry_blocks, i);
  }
  // Counts are 32-bit integers in the file and single-precision values in memory.
  r->block_counts.resize(rec->block_count);
  for (uint32_t i = 0; i < rec->block_count; i++)
    r->block_counts[i] = float(dyn_word(rec->block_counts, i));
  r->other_counts.resize(rec->other_count);
  for (uint32_t i = 0; i < rec->other_count; i++)
    r->other_counts[i] = float(dyn_word(rec->other_counts, i));
  r->has_lines = rec->line_columns != nullptr;
  r->line_columns.resize(r->has_lines ? 2 * size_t(rec->block_count) : 0);
  for (size_t i = 0; i < r->line_columns.size(); i++)
    r->line_columns[i] = dyn_word(rec->line_columns, i);
}

// What the reader's status means where it stopped. A fault in the next-record link of
// the last record handed out comes back with that record's offset; `last` is that
// record, when one was handed out.
static std::string failure_text(dyn_status status, const dyn_record *rec, const dyn_record *last,
                                uint64_t size) {
  if (status == DYN_NO_MEMORY) return "out of memory";
  if (last && rec->offset == last->offset) {
    if (last->next > size) return "the next-record link points past the end of the file";
    return "the next-record link leads back to offset " + std::to_string(last->next) +
           ", a record already read";
  }
  if (status == DYN_CORRUPT_HEADER) return "fewer than 4 bytes left for a record's signature";
  if (!rec->has_signature) return "the record's header runs past the end of the file";
  return "the record does not fit in the file (header, counts, string offsets) or has no "
         "entries";
}

int dyn_source_read(const char *path, uint64_t size, std::string *database_name,
                    void (*started)(void *context), record_sink sink, void *context,
                    show_error *error) {
  dyn_reader reader;
  int open_error = 0;
  if (dyn_reader_open(&reader, path, DYN_WINDOW, &open_error) != 0) {
    errno = open_error;
    return -1;
  }
  dyn_header header;
  dyn_status status = dyn_reader_header(&reader, &header);
  database_name->clear();
  if (status == DYN_OK) database_name->assign(header.database.text, header.database.length);
  started(context);
  if (status != DYN_OK) {
    uint64_t at = reader.fail_offset;
    dyn_reader_close(&reader);
    if (status == DYN_NO_MEMORY)
      set_error(error, at, "out of memory");
    else if (at <= 4)
      set_error(error, at, "the file ends inside its header");
    else
      set_error(error, at, "the database name runs past the end of the file");
    return 1;
  }

  show_record shown;
  dyn_record rec = {}, last = {};
  bool handed_out = false;
  while ((status = dyn_reader_next(&reader, &rec)) == DYN_OK) {
    fill_record(&rec, &shown);
    last = rec;
    handed_out = true;
    if (!sink(context, &shown)) {
      status = DYN_END;
      break;
    }
  }
  uint64_t at = reader.fail_offset;
  dyn_reader_close(&reader);
  if (status == DYN_END) return 0;
  set_error(error, at, failure_text(status, &rec, handed_out ? &last : nullptr, size));
  return 1;
}
