// The debug dump: the routine table in pre-order with colours and depths, and every
// stored record with its counts, entries and line/column pairs.
#include "merger.h"

static void dump_indent(out_buffer *out, int n) {
  for (int i = 0; i < n; i++) out_write(out, "  ", 2);
}

// Four values to a line. After each full line the indentation of the next one is
// printed at once, so a list that ends on a full line leaves that indentation in front
// of whatever follows; readers of the dump have always seen it that way.
static void dump_record(out_buffer *out, const routine_record *r, int depth) {
  int level = depth + 1;
  dump_indent(out, level);
  out_printf(out, "----------------\n");
  dump_indent(out, level);
  out_printf(out, "FILE:         %s\n", r->file);
  dump_indent(out, level);
  out_printf(out, "SIGNATURE:    %x\n", unsigned(r->signature));
  dump_indent(out, level);
  out_printf(out, "ENTRIES:      %d\n", int(r->entry_count));
  for (uint32_t i = 0; i < r->entry_count; i++) {
    dump_indent(out, level);
    out_printf(out, "    (%4d) %s\n", int(r->entry_blocks[i]), r->entry_names[i]);
  }
  out_printf(out, "\n");

  dump_indent(out, level);
  out_printf(out, "BLOCKS:       %d\n", int(r->block_count));
  dump_indent(out, level);
  for (uint32_t i = 0; i < r->block_count; i++) {
    out_printf(out, "    %4d(%8f)", int(i), double(r->block_counts[i]));
    if (i % 4 == 3) {
      out_printf(out, "\n");
      dump_indent(out, level);
    }
  }
  if (r->block_count % 4 != 0) out_printf(out, "\n");
  out_printf(out, "\n");

  dump_indent(out, level);
  out_printf(out, "OTHER:        %d\n", int(r->other_count));
  if (r->other_count != 0) dump_indent(out, level);
  for (uint32_t i = 0; i < r->other_count; i++) {
    out_printf(out, "    %4d(%8f)", int(i), double(r->other_counts[i]));
    if (i % 4 == 3) {
      out_printf(out, "\n");
      dump_indent(out, level);
    }
  }
  if (r->other_count % 4 != 0) out_printf(out, "\n");

  if (r->signature & SIG_DEBUG) {
    out_printf(out, "\n");
    dump_indent(out, level);
    out_printf(out, "LINE/COLUMN INFO:        %d\n", int(r->block_count));
    if (r->block_count != 0) dump_indent(out, level);
    for (uint32_t i = 0; i < r->block_count; i++) {
      out_printf(out, " %4d(%6d/%6d)", int(i), int(r->line_columns[2 * i]),
                 int(r->line_columns[2 * i + 1]));
      if (i % 4 == 3) {
        out_printf(out, "\n");
        dump_indent(out, level);
      }
    }
    if (r->block_count % 4 != 0) out_printf(out, "\n");
  }
  dump_indent(out, level);
  out_printf(out, "----------------\n\n");
}

void dump_tree(out_buffer *out, const routine_node *node, int depth) {
  dump_indent(out, depth);
  if (!node) {
    out_printf(out, "BLACK: nil\n");
  } else {
    out_printf(out, "%s %s\n",
               routine_node_is_red(node) ? "RED:   " : "BLACK: ", routine_node_key(node));
    dump_record(out, routine_node_record(node), depth);
    dump_tree(out, routine_node_left(node), depth + 1);
    dump_tree(out, routine_node_right(node), depth + 1);
  }
  if (depth == 0) out_printf(out, "\n\n");
}
