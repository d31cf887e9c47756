// Either kind of profile file, told apart by its magic number: .dyn files through the
// merger's .dyn reader, databases through the database reader.
#include "dynshow.h"

#include "profile_format.h"

#include <cerrno>
#include <cstring>

static void system_error(show_error *error, int number) {
  error->has_offset = false;
  error->offset = 0;
  error->what = std::strerror(number ? number : EIO);
}

// The size of the open file, which is left at its start; -1 when it cannot be told.
static int64_t stream_size(FILE *in) {
  if (fseeko(in, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(in);
  if (fseeko(in, 0, SEEK_SET) != 0) return -1;
  return int64_t(size);
}

static int read_database(FILE *in, profile_info *info, void (*started)(void *context),
                         record_sink sink, void *context, show_error *error) {
  dpi_reader reader;
  dpi_header header;
  int status = dpi_open_stream(&reader, in, &header);
  info->files_opened = status == 0 ? header.files_opened : 0;
  started(context);
  show_record r;
  dpi_record d;
  while (status == 0) {
    int next = dpi_next(&reader, &d);
    if (next <= 0) {
      status = next;
      break;
    }
    r.offset = d.offset;
    r.signature = d.signature;
    r.file.assign(d.file, d.file_length);
    r.entry_names.resize(d.entry_count);
    r.entry_blocks.resize(d.entry_count);
    const char *name = d.names;
    for (uint32_t i = 0; i < d.entry_count; i++) {
      size_t length = std::strlen(name);
      r.entry_names[i].assign(name, length);
      name += length + 1;
      r.entry_blocks[i] = dpi_entry_block(&d, i);
    }
    r.block_counts.resize(d.block_count);
    for (uint32_t i = 0; i < d.block_count; i++) r.block_counts[i] = dpi_block_count(&d, i);
    r.other_counts.resize(d.other_count);
    for (uint32_t i = 0; i < d.other_count; i++) r.other_counts[i] = dpi_other_count(&d, i);
    r.has_lines = d.line_columns != nullptr;
    r.line_columns.resize(r.has_lines ? 2 * size_t(d.block_count) : 0);
    for (uint32_t i = 0; r.has_lines && i < d.block_count; i++) {
      r.line_columns[2 * size_t(i)] = dpi_line_column(&d, i, 0);
      r.line_columns[2 * size_t(i) + 1] = dpi_line_column(&d, i, 1);
    }
    if (!sink(context, &r)) break;
  }
  int result = 0;
  if (status < 0) {
    if (reader.error[0] == '\0') {
      system_error(error, errno);
      result = -1;
    } else {
      error->has_offset = true;
      error->offset = reader.error_offset;
      error->what = reader.error;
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
  errno = 0;
  FILE *in = std::fopen(path, "rb");
  if (!in) {
    system_error(error, errno);
    return -1;
  }
  int64_t size = stream_size(in);
  unsigned char magic[4];
  size_t got = size < 0 ? 0 : std::fread(magic, 1, sizeof magic, in);
  // A directory opens as a stream on some systems and fails only when read.
  if (size < 0 || std::ferror(in) || std::fseek(in, 0, SEEK_SET) != 0) {
    system_error(error, errno ? errno : EISDIR);
    std::fclose(in);
    return -1;
  }
  info->size = uint64_t(size);
  uint32_t number = got == 4 ? uint32_t(magic[0]) | uint32_t(magic[1]) << 8 |
                                   uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24
                             : 0;
  int result;
  if (got == 4 && number == DYN_MAGIC) {
    info->kind = PROFILE_DYN;
    result = dyn_source_read(path, info->size, &info->database_name, started, sink, context, error);
    if (result < 0) system_error(error, errno);
  } else if (got == 4 && number == DPI_MAGIC) {
    info->kind = PROFILE_DATABASE;
    result = read_database(in, info, started, sink, context, error);
  } else {
    started(context);
    error->has_offset = true;
    error->offset = 0;
    error->what = got < 4 ? "too short for a magic number: neither a .dyn file nor a profile "
                            "database"
                          : "magic number " + std::to_string(number) +
                                ": neither a .dyn file nor a profile database";
    result = 1;
  }
  std::fclose(in);
  return result;
}
