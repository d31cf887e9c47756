// The one place where dynshow meets the .dyn reader: each record the reader hands out
// is shown as it lies in the reader's bytes, and a damaged file is described from the
// reader's own status and the offset where it found the file wanting.
#include "dynshow.h"

#include "profile_format.h"

#include <cerrno>
#include <new>

// The record as dynshow shows it: views of the reader's bytes. Counts are 32-bit
// integers in a .dyn file; they follow the record's header.
static void fill_record(const dyn_record *rec, show_record *r) {
  r->offset = rec->offset;
  r->signature = rec->signature;
  r->float_counts = false;
  r->counts_at = rec->offset + dyn_header_size(rec->signature);
  r->file = rec->file;
  r->entry_count = rec->entry_count;
  r->block_count = rec->block_count;
  r->other_count = rec->other_count;
  r->names = rec->names;
  r->entry_blocks = rec->entry_blocks;
  r->block_counts = rec->block_counts;
  r->other_counts = rec->other_counts;
  r->line_columns = rec->line_columns;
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

int dyn_source_read(FILE *in, uint64_t size, std::string *database_name,
                    void (*started)(void *context), record_sink sink, void *context,
                    show_error *error) {
  dyn_reader reader;
  int open_error = 0;
  if (dyn_reader_open_stream(&reader, in, size, DYN_WINDOW, &open_error) != 0) {
    errno = open_error;
    return -1;
  }
  dyn_header header;
  dyn_status status = dyn_reader_header(&reader, &header);
  database_name->clear();
  if (status == DYN_OK) {
    try {
      database_name->assign(header.database.text, header.database.length);
    } catch (const std::bad_alloc &) {
      status = DYN_NO_MEMORY;
    }
  }
  started(context);
  if (status != DYN_OK) {
    uint64_t at = reader.fail_offset;
    dyn_reader_close(&reader);
    if (status == DYN_NO_MEMORY)
      *error = {true, at, "out of memory"};
    else if (at <= 4)
      *error = {true, at, "the file ends inside its header"};
    else
      *error = {true, at, "the database name runs past the end of the file"};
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
  *error = {true, at, failure_text(status, &rec, handed_out ? &last : nullptr, size)};
  return 1;
}
