// Fuzz target of the .dyn reader: any bytes as one file, merged into the routine table
// on one thread and, cut into small parts, on three, then the dump and the database of
// whatever the table received, so that every stored record is walked.
#include "merger.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  std::vector<merge_source> sources(1);
  sources[0].path = "fuzz.dyn";
  sources[0].in_memory = true;
  sources[0].bytes = data;
  sources[0].size = size;
  merge_tuning small;
  small.part_min = 64;
  small.segment_max = 768;
  small.find_reach = 256;
  for (unsigned threads : {1u, 3u}) {
    merge_run run;
    run.option_signature = SIG_FIRST_ARCH;
    if (merge_files(&run, nullptr, sources, threads, small) != DYN_OK) continue;
    out_buffer out;
    dump_tree(&out, routine_table_root(&run.table), 0);
    out.data.clear();
    write_dpi_records(&run, &out);
  }
  return 0;
}
