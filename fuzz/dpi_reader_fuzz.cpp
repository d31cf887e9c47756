// Fuzz target of the database reader: any bytes as one database, every record read and
// every count, name and line taken, as dynshow takes them.
#include "profile_format.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  dpi_reader reader;
  dpi_header header;
  if (dpi_open_buffer(&reader, data, size, &header) == 0) {
    dpi_record record;
    volatile float sum = 0;
    volatile size_t names = 0;
    while (dpi_next(&reader, &record) == 1) {
      for (uint32_t i = 0; i < record.block_count; i++) sum = sum + dpi_block_count(&record, i);
      for (uint32_t i = 0; i < record.other_count; i++) sum = sum + dpi_other_count(&record, i);
      const char *name = record.names;
      for (uint32_t i = 0; i < record.entry_count; i++) {
        size_t length = std::strlen(name);
        names = names + length + dpi_entry_block(&record, i);
        name += length + 1;
      }
      for (uint32_t i = 0; record.line_columns && i < record.block_count; i++)
        names = names + dpi_line_column(&record, i, 0) + dpi_line_column(&record, i, 1);
      names = names + std::strlen(record.file);
    }
  }
  dpi_close(&reader);
  return 0;
}
