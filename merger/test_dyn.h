// Test fixtures of the merger: a run set up as "-ta -ilp32" sets it up, the merge of
// .dyn images through the pipeline, and ways into the table for the tests.
#pragma once

#include "merger.h"
#include "test_dyn_file.h"

// A run with the options of "-ta -ilp32", which test_record's default signature matches.
struct test_run : merge_run {
  test_run() { option_signature = SIG_FIRST_ARCH; }
};

// Parts small enough that the pipeline cuts a test's files into many of them.
inline merge_tuning small_parts() {
  merge_tuning t;
  t.part_min = 256;
  t.segment_max = 4096;
  t.find_reach = 1024;
  t.alone_max = 2048;
  return t;
}

// Merges the images as the files of the run, named "t.dyn", "t1.dyn", ... (or `names`),
// with `threads` threads (more than one: cut into small parts); prints no "merging"
// lines. The routines merged go into the tree even when the run failed, so that a test
// sees what was merged before the failure.
inline dyn_status merge_images(merge_run *run, const std::vector<bytes> &images,
                               unsigned threads = 1, const std::vector<std::string> &names = {}) {
  std::vector<merge_source> sources(images.size());
  for (size_t i = 0; i < images.size(); i++) {
    sources[i].path = i < names.size() ? names[i]
                      : i == 0         ? "t.dyn"
                                       : "t" + std::to_string(i) + ".dyn";
    sources[i].in_memory = true;
    sources[i].bytes = images[i].data();
    sources[i].size = images[i].size();
  }
  dyn_status status =
      merge_files(run, nullptr, sources, threads, threads > 1 ? small_parts() : merge_tuning());
  if (status != DYN_OK) routine_table_finish(&run->table);
  return status;
}

// Merges `b` as the only file of the run.
inline dyn_status read_bytes(merge_run *run, const bytes &b, const char *path = "t.dyn") {
  return merge_images(run, {b}, 1, {path});
}

inline std::string dump_text(const merge_run *run) {
  out_buffer out;
  dump_tree(&out, routine_table_root(&run->table), 0);
  return out.data;
}

// The stored record of the routine whose key is `key`, or null.
inline const routine_record *find_routine(const merge_run *run, const char *key) {
  const routine_node *n = routine_table_root(&run->table);
  while (n) {
    int c = std::strcmp(key, routine_node_key(n));
    if (c == 0) return routine_node_record(n);
    n = c < 0 ? routine_node_left(n) : routine_node_right(n);
  }
  return nullptr;
}

inline uint32_t routine_count(const merge_run *run) { return routine_table_count(&run->table); }
