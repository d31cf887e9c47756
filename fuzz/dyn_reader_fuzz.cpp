// Fuzz target of the .dyn reader: any bytes as one file, merged into the routine table,
// then the dump and the database of whatever the table received, so that every stored
// record is walked.
#include "merger.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  routine_table_start(1);
  dyn_reader reader;
  dyn_reader_open_bytes(&reader, data, size);
  dyn_header header;
  if (dyn_reader_header(&reader, &header) == DYN_OK) {
    dyn_record rec;
    std::string log;
    for (uint32_t k = 0; dyn_reader_next(&reader, &rec) == DYN_OK; k++) {
      log.clear();
      if (routine_table_add(0, &rec, k, &log) != DYN_OK) break;
    }
  }
  routine_table_finish();
  files_opened = 1;
  out_buffer out;
  dump_tree(&out, routine_table_root(), 0);
  out.data.clear();
  write_dpi_records(&out);
  routine_table_clear();
  return 0;
}
