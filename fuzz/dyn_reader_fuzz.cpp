// Fuzz target of the .dyn reader: any bytes as one file, then the dump and the database
// of whatever the table received, so that every stored record is walked.
#include "merger.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Warnings would flood the output; crash reports still reach stderr.
  merger_log = std::fopen("/dev/null", "w");
  if (!merger_log) merger_log = stderr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  // The size's parity picks the options (the first bytes are the magic number), so
  // that both outcomes of the signature check are reached.
  option_signature = (size & 1) ? SIG_FIRST_ARCH : 0;
  prof_dpi = "pgopti.dpi";
  files_opened = 1;
  read_dyn_buffer("fuzz.dyn", data, size);
  out_buffer out;
  dump_tree(&out, routine_root, 0);
  out.data.clear();
  write_dpi_records(&out);
  routine_table_clear();
  return 0;
}
