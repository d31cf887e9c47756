// Either kind of profile file, told apart by its magic number: .dyn files through the
// .dyn reader, databases through the database reader. Only regular files are read, so
// that a FIFO or a device among the files can neither hang the run nor feed it without
// end.
#include "dynshow.h"

#include "platform.h"
#include "profile_format.h"

#include <cerrno>
#include <cstring>
#include <new>

static void system_error(show_error *error, int number) {
  error->has_offset = false;
  error->offset = 0;
  error->what = number == EINVAL ? "not a regular file" : std::strerror(number ? number : EIO);
}

// The record `d` as dynshow shows it; its entry names, which the file holds one after
// the other, are listed in *names.
static void fill_record(const dpi_record &d, std::vector<dyn_text> *names, show_record *r) {
  names->resize(d.entry_count);
  const char *name = d.names;
  for (uint32_t i = 0; i < d.entry_count; i++) {
    size_t length = std::strlen(name);
    (*names)[i] = {name, length};
    name += length + 1;
  }
  r->offset = d.offset;
  r->signature = d.signature;
  r->float_counts = true;
  r->counts_at = d.offset + DPI_RECORD_FIXED;
  r->file = {d.file, d.file_length};
  r->entry_count = d.entry_count;
  r->block_count = d.block_count;
  r->other_count = d.other_count;
  r->names = names->data();
  r->entry_blocks = d.entry_blocks;
  r->block_counts = d.block_counts;
  r->other_counts = d.other_counts;
  r->line_columns = d.line_columns;
}

static int read_database(FILE *in, profile_info *info, void (*started)(void *context),
                         record_sink sink, void *context, show_error *error) {
  dpi_reader reader;
  dpi_header header;
  int status = dpi_open_stream(&reader, in, &header);
  info->files_opened = status == 0 ? header.files_opened : 0;
  started(context);
  std::vector<dyn_text> names;
  show_record r;
  dpi_record d;
  int result = 0;
  while (status == 0) {
    int next = dpi_next(&reader, &d);
    if (next <= 0) {
      status = next;
      break;
    }
    try {
      fill_record(d, &names, &r);
    } catch (const std::bad_alloc &) {
      *error = {true, d.offset, "out of memory"};
      result = 1;
      break;
    }
    if (!sink(context, &r)) break;
  }
  if (status < 0) {
    if (reader.error[0] == '\0') {
      system_error(error, errno);
      result = -1;
    } else {
      *error = {true, reader.error_offset, reader.error};
      result = 1;
    }
  }
  dpi_close(&reader);
  return result;
}

int profile_read(const char *path, profile_info *info, void (*started)(void *context),
                 record_sink sink, void *context, show_error *error) {
  info->kind = PROFILE_UNKNOWN;
  info->size = 0;
  info->database_name.clear();
  info->files_opened = 0;
  FILE *in = nullptr;
  if (int failed = open_regular_file(path, &in, &info->size)) {
    system_error(error, failed);
    return -1;
  }
  unsigned char magic[4];
  errno = 0;
  size_t got = std::fread(magic, 1, sizeof magic, in);
  if (std::ferror(in) || std::fseek(in, 0, SEEK_SET) != 0) {
    system_error(error, errno);
    std::fclose(in);
    return -1;
  }
  uint32_t number = got == 4 ? dyn_word(magic, 0) : 0;
  int result;
  if (got == 4 && number == DYN_MAGIC) {
    info->kind = PROFILE_DYN;
    result = dyn_source_read(in, info->size, &info->database_name, started, sink, context, error);
    if (result < 0) system_error(error, errno);
  } else if (got == 4 && number == DPI_MAGIC) {
    info->kind = PROFILE_DATABASE;
    result = read_database(in, info, started, sink, context, error);
  } else {
    started(context);
    *error = {true, 0,
              got < 4 ? "too short for a magic number: neither a .dyn file nor a profile database"
                      : "magic number " + std::to_string(number) +
                            ": neither a .dyn file nor a profile database"};
    result = 1;
  }
  std::fclose(in);
  return result;
}
