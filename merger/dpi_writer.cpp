// The database writer: the header and one record per routine in key order, written to a
// temporary file that replaces the old database only when it is complete.
#include "merger.h"

#include "replacement.h"

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>

// ---- records

static_assert(std::endian::native == std::endian::little);

static void put_u32(out_buffer *out, uint32_t v) {
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out_write(out, b, 4);
}

static void write_dpi_header(const merge_run *run, out_buffer *out) {
  put_u32(out, DPI_MAGIC);
  put_u32(out, run->files_opened);
  put_u32(out, routine_table_count(&run->table));
}

// Offsets and the length come from the string lengths alone, before anything is written.
static void write_routine_record(out_buffer *out, const routine_record *r) {
  uint32_t e = r->entry_count, b = r->block_count, o = r->other_count;
  bool debug = r->signature & SIG_DEBUG;
  uint32_t fixed = DPI_RECORD_FIXED + 4 * b + 4 * o + 8 * e + (debug ? 8 * b : 0);
  uint32_t p = uint32_t(out->position);
  uint32_t file_at = p + fixed;
  size_t file_length = std::strlen(r->file);
  uint32_t end = file_at + uint32_t(file_length) + 1;
  uint32_t name_offset = end;
  for (uint32_t i = 0; i < e; i++) end += uint32_t(std::strlen(r->entry_names[i])) + 1;
  uint32_t padding = (4 - end % 4) % 4;
  uint32_t length = end - p + padding;

  put_u32(out, r->signature);
  put_u32(out, length);
  put_u32(out, e);
  put_u32(out, b);
  put_u32(out, o);
  put_u32(out, file_at);
  put_u32(out, name_offset);
  // The arrays are written as they lie in memory: the host is little-endian like the file.
  out_write(out, r->block_counts, 4 * size_t(b));
  out_write(out, r->other_counts, 4 * size_t(o));
  uint32_t name_at = name_offset;
  for (uint32_t i = 0; i < e; i++) {
    put_u32(out, name_at);
    name_at += uint32_t(std::strlen(r->entry_names[i])) + 1;
  }
  out_write(out, r->entry_blocks, 4 * size_t(e));
  if (debug) out_write(out, r->line_columns, 8 * size_t(b));
  out_write(out, r->file, file_length + 1);
  for (uint32_t i = 0; i < e; i++)
    out_write(out, r->entry_names[i], std::strlen(r->entry_names[i]) + 1);
  static const char zeros[4] = {0, 0, 0, 0};
  out_write(out, zeros, padding);
}

// Left subtree, node, right subtree: ascending key order, which the reader insists on. The right
// side is followed by the loop, so recursion deepens only to the left.
static void write_routine_subtree(out_buffer *out, const routine_node *node) {
  while (node) {
    write_routine_subtree(out, routine_node_left(node));
    write_routine_record(out, routine_node_record(node));
    node = routine_node_right(node);
  }
}

void write_dpi_records(const merge_run *run, out_buffer *out) {
  write_dpi_header(run, out);
  write_routine_subtree(out, routine_table_root(&run->table));
}

// ---- the file

static int report_failure(const merge_run *run, int error) {
  errno = error;
  std::perror(run->dpi_path.c_str());
  return 1;
}

int write_dpi_file(merge_run *run) {
  replacement r;
  int error = replacement_open(run->dpi_path.c_str(), 0666, &r);
  if (error != 0) return report_failure(run, error);
  out_buffer out;
  out.file = r.file;
  write_dpi_records(run, &out);
  if (out_flush(&out) != 0) {
    replacement_discard(&r);
    return report_failure(run, out.error);
  }
  error = replacement_close(&r);
  if (error == 0) error = replacement_install(&r);
  if (error != 0) return report_failure(run, error);
  routine_table_clear(&run->table);
  return 0;
}
