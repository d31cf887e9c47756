// Tests of the merge of .dyn files into the table: statuses and messages of whole files,
// record layouts, strings, hostile counts and offsets, the counting of opened files, and
// the same results on any number of threads.
#include "test_dyn.h"
#include "test_support.h"

#include "fuzz_regressions.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

struct reader_case {
  const char *what;
  std::function<bytes()> file;
  dyn_status status;
  const char *messages;
  uint32_t routines;
};

bytes one_record() {
  test_record r;
  r.blocks = {5};
  return make_dyn({r});
}

bytes with_tail(const bytes &b, std::initializer_list<unsigned char> tail) {
  bytes out = b;
  out.insert(out.end(), tail);
  return out;
}

bytes header_only(const char *name) { return make_dyn({}, name); }

// The offset of the first record of a file made by make_dyn with the default name.
constexpr size_t FIRST = 8 + 11;

bytes patched(bytes b, size_t at, uint32_t v) {
  set32(&b, at, v);
  return b;
}

TEST(merge_files, whole_file_cases) {
  const reader_case cases[] = {
      {"empty file", [] { return bytes(); }, DYN_CORRUPT_HEADER, "", 0},
      {"three bytes",
       [] {
         return bytes{0x01, 0xDC, 0};
       },
       DYN_CORRUPT_HEADER, "", 0},
      {"bad magic", [] { return patched(one_record(), 0, DYN_MAGIC + 1); }, DYN_OK,
       "WARNING: t.dyn has bad magic number.\n", 0},
      {"magic alone",
       [] {
         return bytes{0x01, 0xDC, 0, 0};
       },
       DYN_CORRUPT_HEADER, "", 0},
      {"name length cut", [] { return bytes{0x01, 0xDC, 0, 0, 11, 0}; }, DYN_CORRUPT_HEADER, "", 0},
      {"name longer than the file", [] { return patched(header_only("pgopti.dpi"), 4, 12); },
       DYN_CORRUPT_HEADER, "", 0},
      {"name length 0xFFFFFFFF", [] { return patched(header_only("pgopti.dpi"), 4, 0xFFFFFFFF); },
       DYN_CORRUPT_HEADER, "", 0},
      {"ends after the name", [] { return header_only("pgopti.dpi"); }, DYN_OK, "", 0},
      {"no stored name means the default",
       [] {
         test_record r;
         return make_dyn({r}, nullptr);
       },
       DYN_OK, "", 1},
      {"another database",
       [] {
         test_record r;
         return make_dyn({r}, "other.dpi");
       },
       DYN_OK, "WARNING: t.dyn prof_dpi difference.\n", 0},
      {"names compare case-sensitively",
       [] {
         test_record r;
         return make_dyn({r}, "PGOPTI.DPI");
       },
       DYN_OK, "WARNING: t.dyn prof_dpi difference.\n", 0},
      {"stored name without NUL is its N bytes",
       [] {
         bytes b = header_only("pgopti.dpi");
         b.pop_back();
         set32(&b, 4, 10);
         return b;
       },
       DYN_OK, "", 0},
      {"stored name ends at its first NUL",
       [] {
         bytes b = header_only("pgopti.dpi");
         b.insert(b.end(), {'x', 'y', 0});
         set32(&b, 4, 14);
         return b;
       },
       DYN_OK, "", 0},
      {"one byte of a signature", [] { return with_tail(header_only("pgopti.dpi"), {1}); },
       DYN_CORRUPT_HEADER, "", 0},
      {"three bytes of a signature",
       [] {
         return with_tail(header_only("pgopti.dpi"), {1, 0, 0});
       },
       DYN_CORRUPT_HEADER, "", 0},
      {"header cut short",
       [] {
         bytes b = header_only("pgopti.dpi");
         b.resize(b.size() + 31, 0);
         set32(&b, FIRST, SIG_FIRST_ARCH);
         return b;
       },
       DYN_CORRUPT, "", 0},
      {"wide header cut short",
       [] {
         bytes b = header_only("pgopti.dpi");
         b.resize(b.size() + 39, 0);
         set32(&b, FIRST, SIG_FIRST_ARCH | SIG_WIDE);
         return b;
       },
       DYN_CORRUPT, "", 0},
      {"block count 0xFFFFFFFF", [] { return patched(one_record(), FIRST + 20, 0xFFFFFFFF); },
       DYN_CORRUPT, "", 0},
      {"other count 0xFFFFFFFF", [] { return patched(one_record(), FIRST + 24, 0xFFFFFFFF); },
       DYN_CORRUPT, "", 0},
      {"entry count 0xFFFFFFFF", [] { return patched(one_record(), FIRST + 16, 0xFFFFFFFF); },
       DYN_CORRUPT, "", 0},
      {"entry count whose 8-byte offsets wrap 32 bits",
       [] {
         test_record r;
         r.signature = SIG_FIRST_ARCH | SIG_WIDE;
         return patched(make_dyn({r}), FIRST + 16, 0x20000000);
       },
       DYN_CORRUPT, "WARNING: Signatures do not match\n", 0},
      {"debug pairs beyond the end",
       [] {
         test_record r;
         r.signature = SIG_FIRST_ARCH | SIG_DEBUG;
         r.blocks = {1, 2};
         r.lines = {1, 1, 2, 2};
         bytes b = make_dyn({r});
         b.resize(FIRST + 32 + 8 + 4 + 4 + 12);
         return b;
       },
       DYN_CORRUPT, "", 0},
      {"no entries", [] { return patched(one_record(), FIRST + 16, 0); }, DYN_CORRUPT, "", 0},
      {"file name at the end of the file",
       [] {
         bytes b = one_record();
         return patched(b, FIRST + 28, uint32_t(b.size()));
       },
       DYN_CORRUPT, "", 0},
      {"file name past the end", [] { return patched(one_record(), FIRST + 28, 0xFFFFFFF0); },
       DYN_CORRUPT, "", 0},
      {"entry name past the end", [] { return patched(one_record(), FIRST + 36, 0x7FFFFFFF); },
       DYN_CORRUPT, "", 0},
      {"mismatch is warned before a corrupt array",
       [] {
         bytes b = patched(one_record(), FIRST + 20, 1000);
         return patched(b, FIRST, SIG_FIRST_ARCH | 0x100);
       },
       DYN_CORRUPT, "WARNING: Signatures do not match\n", 0},
      {"next past the end",
       [] {
         bytes b = one_record();
         return patched(b, FIRST + 4, uint32_t(b.size() + 1));
       },
       DYN_CORRUPT, "", 1},
      {"next at the end",
       [] {
         bytes b = one_record();
         return patched(b, FIRST + 4, uint32_t(b.size()));
       },
       DYN_OK, "", 1},
  };
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.what);
    test_run run;
    bytes b = c.file();
    testing::internal::CaptureStderr();
    dyn_status status = read_bytes(&run, b);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(routine_count(&run), c.routines);
  }
}

TEST(merge_files, signature_warning_ignores_bits_four_to_seven) {
  const struct {
    uint32_t options, record;
    bool warned;
  } cases[] = {
      {SIG_FIRST_ARCH, SIG_FIRST_ARCH, false},
      {SIG_FIRST_ARCH, SIG_FIRST_ARCH | SIG_DEBUG, false},
      {SIG_FIRST_ARCH, SIG_FIRST_ARCH | 0xE0, false},
      {SIG_FIRST_ARCH, 0, true},
      {SIG_FIRST_ARCH | 0x6, SIG_FIRST_ARCH | 0x2, true},
      {SIG_FIRST_ARCH, SIG_FIRST_ARCH | 0x100, true},
      {SIG_FIRST_ARCH, SIG_FIRST_ARCH | 0x80000000u, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.options << " " << c.record);
    test_run run;
    run.option_signature = c.options;
    test_record r;
    r.signature = c.record;
    r.blocks = {1};
    r.lines = {1, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_bytes(&run, make_dyn({r})), DYN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warned ? "WARNING: Signatures do not match\n" : "");
    EXPECT_EQ(routine_count(&run), 1u);  // merged whether or not it was warned about
  }
}

const routine_record *only_record(const merge_run *run) {
  EXPECT_EQ(routine_count(run), 1u);
  const routine_node *root = routine_table_root(&run->table);
  return root ? routine_node_record(root) : nullptr;
}

TEST(merge_files, each_record_is_read_with_its_own_layout) {
  const struct {
    uint32_t signature;
    const char *name;  // in memory
  } cases[] = {
      {SIG_FIRST_ARCH, "main"},
      {SIG_FIRST_ARCH | SIG_WIDE, "main"},
      {SIG_WIDE, "_main"},
      {SIG_FIRST_ARCH | SIG_DEBUG, "main"},
      {SIG_WIDE | SIG_DEBUG | 0xC, "_main"},
      {0, "_main"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.signature);
    test_run run;
    run.option_signature = c.signature;
    test_record r;
    r.signature = c.signature;
    r.file = "_src.c";
    r.names = {"_main", "_alt"};
    r.entry_blocks = {0, 3};
    r.blocks = {10, 20, 30, 40};
    r.others = {7, 8};
    r.lines = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes b = make_dyn({r});
    ASSERT_EQ(read_bytes(&run, b), DYN_OK);
    const routine_record *s = only_record(&run);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->signature, c.signature);
    EXPECT_STREQ(s->file, "_src.c");  // the file name is never shortened
    ASSERT_EQ(s->entry_count, 2u);
    EXPECT_STREQ(s->entry_names[0], c.name);
    EXPECT_STREQ(s->entry_names[1], (c.signature & SIG_FIRST_ARCH) ? "alt" : "_alt");
    EXPECT_EQ(s->entry_blocks[1], 3u);
    ASSERT_EQ(s->block_count, 4u);
    // Without either layout bit the word after the header is both the file-name
    // offset and the first block count.
    float first = c.signature & (SIG_FIRST_ARCH | SIG_WIDE) ? 10.0f : float(get32(b, FIRST + 32));
    EXPECT_EQ(s->block_counts[0], first);
    EXPECT_EQ(s->block_counts[3], 40.0f);
    ASSERT_EQ(s->other_count, 2u);
    EXPECT_EQ(s->other_counts[1], 8.0f);
    if (c.signature & SIG_DEBUG) {
      ASSERT_TRUE(s->line_columns);
      EXPECT_EQ(s->line_columns[0], 1u);
      EXPECT_EQ(s->line_columns[7], 8u);
    } else {
      EXPECT_FALSE(s->line_columns);
    }
  }
}

TEST(merge_files, layouts_may_change_from_record_to_record) {
  test_run run;
  test_record a, b, c;
  a.signature = SIG_FIRST_ARCH;
  a.names = {"_a"};
  b.signature = SIG_WIDE;
  b.names = {"b"};
  b.blocks = {4};
  c.signature = SIG_FIRST_ARCH | SIG_WIDE | SIG_DEBUG;
  c.names = {"_c"};
  c.blocks = {1, 2};
  c.lines = {9, 9, 8, 8};
  testing::internal::CaptureStderr();
  ASSERT_EQ(read_bytes(&run, make_dyn({a, b, c})), DYN_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Signatures do not match\nWARNING: Signatures do not match\n");
  EXPECT_EQ(routine_count(&run), 3u);
  EXPECT_TRUE(find_routine(&run, "a.c(a)"));
  EXPECT_TRUE(find_routine(&run, "a.c(b)"));
  const routine_record *n = find_routine(&run, "a.c(c)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->line_columns[2], 8u);
}

TEST(merge_files, strings_are_taken_as_the_run_time_wrote_them) {
  const struct {
    const char *what;
    std::string stored;
    std::string read;
  } cases[] = {
      {"whole", "plain.c", "plain.c"},
      {"cut to 515 bytes", std::string(600, 'x'), std::string(515, 'x')},
      {"exactly 515 bytes", std::string(515, 'y'), std::string(515, 'y')},
      {"ends after a newline", "ab\ncd", "ab\n"},
      {"newline past the cut", std::string(515, 'z') + "\n", std::string(515, 'z')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run run;
    test_record r;
    r.file = c.stored;
    ASSERT_EQ(read_bytes(&run, make_dyn({r})), DYN_OK);
    const routine_record *s = only_record(&run);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(s->file), c.read);
  }
}

TEST(merge_files, edge_strings_of_entry_names) {
  test_run run;
  // An empty stored name under SIG_FIRST_ARCH has nothing to drop.
  test_record r;
  r.names = {""};
  ASSERT_EQ(read_bytes(&run, make_dyn({r})), DYN_OK);
  EXPECT_TRUE(find_routine(&run, "a.c()"));

  // A last string without its NUL runs to the end of the file.
  r.names = {"_tail"};
  bytes b = make_dyn({r});
  b.pop_back();
  ASSERT_EQ(read_bytes(&run, b), DYN_OK);
  EXPECT_TRUE(find_routine(&run, "a.c(tail)"));

  // Two records may share a string; each routine has the name.
  test_record x, y;
  x.file = "x.c";
  y.file = "y.c";
  std::vector<size_t> starts;
  b = make_dyn({x, y}, "pgopti.dpi", &starts);
  set32(&b, starts[1] + 32, get32(b, starts[0] + 32));
  ASSERT_EQ(read_bytes(&run, b), DYN_OK);
  EXPECT_TRUE(find_routine(&run, "x.c(f)"));
  EXPECT_TRUE(find_routine(&run, "y.c(f)"));
}

TEST(merge_files, counts_become_nearest_single_precision) {
  test_run run;
  test_record r;
  r.blocks = {0xFFFFFFFF, 16777217, 3};
  r.others = {0x7FFFFFFF};
  ASSERT_EQ(read_bytes(&run, make_dyn({r})), DYN_OK);
  const routine_record *s = only_record(&run);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->block_counts[0], std::ldexp(1.0f, 32));
  EXPECT_EQ(s->block_counts[1], 16777216.0f);
  EXPECT_EQ(s->block_counts[2], 3.0f);
  EXPECT_EQ(s->other_counts[0], std::ldexp(1.0f, 31));
}

// Three records whose links are rewired: (from, to) pairs of record numbers, -1 for 0.
bytes chained(std::vector<std::pair<int, int>> links, std::vector<size_t> *starts) {
  std::vector<test_record> records(3);
  const char *names[] = {"_r0", "_r1", "_r2"};
  for (int i = 0; i < 3; i++) {
    records[i].names = {names[i]};
    records[i].blocks = {5};
  }
  bytes b = make_dyn(records, "pgopti.dpi", starts);
  for (auto [from, to] : links)
    set32(&b, (*starts)[from] + 4, to < 0 ? 0 : uint32_t((*starts)[to]));
  return b;
}

TEST(merge_files, next_chain_that_comes_back_ends_the_file) {
  const struct {
    const char *what;
    std::vector<std::pair<int, int>> links;
    dyn_status status;
    uint32_t routines;
  } cases[] = {
      {"forward", {}, DYN_OK, 3},
      {"backward without a loop", {{0, 2}, {2, 1}, {1, -1}}, DYN_OK, 3},
      {"record links to itself", {{0, 0}}, DYN_CORRUPT, 1},
      {"back to the first", {{2, 0}}, DYN_CORRUPT, 3},
      {"back to the middle", {{2, 1}}, DYN_CORRUPT, 3},
      {"backward into a loop", {{0, 2}, {2, 1}, {1, 2}}, DYN_CORRUPT, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run run;
    std::vector<size_t> starts;
    bytes b = chained(c.links, &starts);
    EXPECT_EQ(read_bytes(&run, b), c.status);
    EXPECT_EQ(routine_count(&run), c.routines);
    // Each record was merged once: no count was added twice.
    for (const char *key : {"a.c(r0)", "a.c(r1)", "a.c(r2)"}) {
      if (const routine_record *n = find_routine(&run, key)) {
        EXPECT_EQ(n->block_counts[0], 5.0f) << key;
      }
    }
  }
}

// Writes `b` to the file `name` in `dir` and returns its path.
std::string write_dyn(const scratch_dir &dir, const std::string &name, const bytes &b) {
  return dir.add_file(name, std::string(b.begin(), b.end()));
}

// The sources of a run of the files at `paths`.
std::vector<merge_source> files_at(const std::vector<std::string> &paths) {
  std::vector<merge_source> sources(paths.size());
  for (size_t i = 0; i < paths.size(); i++) sources[i].path = paths[i];
  return sources;
}

TEST(merge_files, files_opened_counts_skipped_files_but_not_unreadable_ones) {
  test_run run;
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  bytes good = one_record();
  bytes bad = patched(good, 0, 1);
  bytes other;
  {
    test_record r;
    other = make_dyn({r}, "x.dpi");
  }
  std::string missing = dir.file("missing.dyn");
  std::string sub = dir.file("sub.dyn");
  make_private_directory(dir.path.c_str(), "sub", &sub);

  std::vector<std::string> paths = {write_dyn(dir, "good.dyn", good),
                                    write_dyn(dir, "bad.dyn", bad),
                                    write_dyn(dir, "other.dyn", other), missing, sub};
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge_files(&run, "dynfold", files_at(paths), 1), DYN_OK);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.files_opened, 3u);
  EXPECT_EQ(routine_count(&run), 1u);
  EXPECT_NE(messages.find(dir.file("bad.dyn") + " has bad magic number.\n"), std::string::npos);
  EXPECT_NE(messages.find(dir.file("other.dyn") + " prof_dpi difference.\n"), std::string::npos);
  // The C library's report: the path, a colon and a blank, the system's text.
  EXPECT_NE(messages.find(missing + ": "), std::string::npos);
  EXPECT_NE(messages.find(sub + ": "), std::string::npos);

  // An empty file is counted before it is found corrupt.
  test_run again;
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge_files(&again, "dynfold", files_at({write_dyn(dir, "empty.dyn", bytes())}), 1),
            DYN_CORRUPT_HEADER);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.files_opened, 1u);
}

TEST(merge_files, strings_far_from_their_records_are_read_by_position) {
  // Its strings lie behind all records, far beyond the window and beyond every part.
  scratch_dir dir;
  std::vector<test_record> records(3000);
  for (size_t i = 0; i < records.size(); i++) {
    records[i].names = {"_r" + std::to_string(i % 1000)};
    records[i].blocks.assign(100, 1);
  }
  bytes b = make_dyn(records);
  ASSERT_GT(b.size(), size_t(1) << 20);
  std::string path = write_dyn(dir, "big.dyn", b);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    test_run run;
    testing::internal::CaptureStderr();
    EXPECT_EQ(merge_files(&run, "dynfold", files_at({path}), threads), DYN_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(routine_count(&run), 1000u);
    const routine_record *n = find_routine(&run, "a.c(r999)");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->block_counts[99], 3.0f);
  }
}

// Records as the run time writes them, each followed by its own strings.
bytes local_dyn(const std::vector<test_record> &records) {
  return make_dyn(records, "pgopti.dpi", nullptr, STRINGS_BESIDE);
}

// Three records whose links are rewired, with strings beside them.
bytes chained_beside(std::vector<std::pair<int, int>> links) {
  std::vector<test_record> records = many_records(3, 3);
  std::vector<size_t> starts;
  bytes b = make_dyn(records, "pgopti.dpi", &starts, STRINGS_BESIDE);
  for (auto [from, to] : links) set32(&b, starts[from] + 4, to < 0 ? 0 : uint32_t(starts[to]));
  return b;
}

// All that a run leaves behind: its status, its messages, the dump of its table and
// its database.
struct run_outcome {
  dyn_status status = DYN_OK;
  std::string messages;
  std::string dump;
  std::string database;
  bool operator==(const run_outcome &o) const {
    return status == o.status && messages == o.messages && dump == o.dump && database == o.database;
  }
};

std::ostream &operator<<(std::ostream &out, const run_outcome &o) {
  return out << "status " << o.status << "\nmessages:\n"
             << o.messages << "dump: " << o.dump.size() << " bytes, database: " << o.database.size()
             << " bytes";
}

run_outcome outcome_of(const std::vector<merge_source> &sources, unsigned threads,
                       const merge_tuning &tuning, uint32_t options = SIG_FIRST_ARCH) {
  test_run run;
  run.option_signature = options;
  run_outcome o;
  testing::internal::CaptureStderr();
  o.status = merge_files(&run, "dynfold", sources, threads, tuning);
  o.messages = testing::internal::GetCapturedStderr();
  if (o.status == DYN_OK) {
    o.dump = dump_text(&run);
    out_buffer out;
    write_dpi_records(&run, &out);
    o.database = out.data;
  }
  return o;
}

std::vector<merge_source> sources_of(const std::vector<std::pair<std::string, bytes>> &files) {
  std::vector<merge_source> sources(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    sources[i].path = files[i].first;
    sources[i].in_memory = true;
    sources[i].bytes = files[i].second.data();
    sources[i].size = files[i].second.size();
  }
  return sources;
}

// The thread counts and part sizes a merge is tried with: one thread, and several with
// parts small enough that every file of a test is cut into many.
struct cut {
  unsigned threads;
  uint64_t part_min, part_max, reach;
};
const cut CUTS[] = {{1, 256, 1024, 1024},
                    {2, 256, 1024, 1024},
                    {3, 64, 256, 256},
                    {5, 200, 700, 64},
                    {16, 128, 512, 512}};

merge_tuning tuning_of(const cut &c) {
  merge_tuning t;
  t.part_min = c.part_min;
  t.segment_max = c.threads * c.part_max;
  t.find_reach = c.reach;
  t.alone_max = 4 * c.part_max;
  return t;
}

// Every cut gives the run of one thread with the default parts.
void expect_same_on_every_cut(const std::vector<merge_source> &sources, uint32_t options) {
  run_outcome serial = outcome_of(sources, 1, merge_tuning(), options);
  for (const cut &c : CUTS) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, parts " << c.part_min << "-"
                                    << c.part_max << ", reach " << c.reach);
    EXPECT_EQ(outcome_of(sources, c.threads, tuning_of(c), options), serial);
  }
}

TEST(merge_files, every_layout_and_damage_merges_alike_on_any_cut) {
  // Each file alone, then all of them in one run, so that a file's end meets the next
  // file's start inside the pipeline.
  bytes cut_short = local_dyn(many_records(400, 60));
  cut_short.resize(cut_short.size() - 10);
  bytes big_records = local_dyn(many_records(30, 30));
  {
    std::vector<test_record> big(12);
    for (size_t i = 0; i < big.size(); i++) {
      big[i].names = {"_big" + std::to_string(i % 5)};
      big[i].blocks.assign(i % 3 == 0 ? 600 : 3, uint32_t(i));  // larger than a part
    }
    big_records = local_dyn(big);
  }
  bytes corrupt_inside = local_dyn(many_records(500, 90));
  set32(&corrupt_inside, corrupt_inside.size() / 2, 0xFFFFFFFF);
  bytes debug_flip;
  {
    std::vector<test_record> records = many_records(300, 50);
    records[260].signature |= SIG_DEBUG;
    records[260].lines.assign(2 * records[260].blocks.size(), 1);
    debug_flip = local_dyn(records);
  }
  bytes duplicates;
  {
    // The same routines again and again within one file, so that the parts of one
    // segment meet the same routine, with mismatches among them.
    std::vector<test_record> records = many_records(600, 7);
    for (size_t i = 0; i < records.size(); i += 13) records[i].blocks.push_back(1);
    for (size_t i = 5; i < records.size(); i += 17) records[i].signature |= 0x100;
    duplicates = local_dyn(records);
  }
  bytes link_past_end = local_dyn(many_records(200, 200));
  {
    std::vector<size_t> starts;
    link_past_end = make_dyn(many_records(200, 200), "pgopti.dpi", &starts, STRINGS_BESIDE);
    set32(&link_past_end, starts[150] + 4, uint32_t(link_past_end.size() + 1));
  }
  bytes turns_back_late;
  {
    std::vector<size_t> starts;
    turns_back_late = make_dyn(many_records(300, 120), "pgopti.dpi", &starts, STRINGS_BESIDE);
    set32(&turns_back_late, starts[250] + 4, uint32_t(starts[100]));  // loops back
  }
  bytes jumps_ahead;
  {
    std::vector<size_t> starts;
    jumps_ahead = make_dyn(many_records(300, 120), "pgopti.dpi", &starts, STRINGS_BESIDE);
    set32(&jumps_ahead, starts[20] + 4, uint32_t(starts[200]));  // skips records
  }
  const std::vector<std::pair<std::string, bytes>> files = {
      {"beside.dyn", local_dyn(many_records(700, 110))},
      {"far.dyn", make_dyn(many_records(400, 60))},
      {"one.dyn", one_record()},
      {"header.dyn", header_only("pgopti.dpi")},
      {"magic.dyn", patched(local_dyn(many_records(10, 10)), 0, 7)},
      {"other.dyn", make_dyn(many_records(10, 10), "other.dpi")},
      {"big.dyn", big_records},
      {"dups.dyn", duplicates},
      {"back.dyn", chained_beside({{0, 2}, {2, 1}, {1, -1}})},
      {"loop.dyn", turns_back_late},
      {"ahead.dyn", jumps_ahead},
      {"cut.dyn", cut_short},
      {"corrupt.dyn", corrupt_inside},
      {"past.dyn", link_past_end},
      {"debug.dyn", debug_flip},
      {"empty.dyn", bytes()},
  };
  for (const auto &file : files) {
    SCOPED_TRACE(file.first);
    expect_same_on_every_cut(sources_of({file}), SIG_FIRST_ARCH);
  }
  // A run stops at the first file that ends it; those before it are merged first.
  for (size_t stop : {size_t(11), size_t(13), size_t(14), files.size()}) {
    SCOPED_TRACE("files up to " + std::to_string(stop));
    std::vector<std::pair<std::string, bytes>> run(files.begin(), files.begin() + long(stop));
    expect_same_on_every_cut(sources_of(run), SIG_FIRST_ARCH);
  }
}

TEST(merge_files, training_runs_merge_alike_on_any_cut) {
  // Runs of one program: the same routines in much the same order, each file touching
  // most of them, with count and name mismatches, signature differences, a few records
  // moved out of place and a few routines twice in a file, so that routines are met in
  // other parts than their owners', before and after them.
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  std::vector<test_record> universe = many_records(900, 900);
  std::vector<std::pair<std::string, bytes>> files;
  for (int f = 0; f < 9; f++) {
    std::vector<test_record> records;
    for (const test_record &base : universe) {
      if (next() % 10 < 2) continue;
      test_record r = base;
      for (uint32_t &v : r.blocks) v = next() << 8 ^ next();  // sums that round, so order shows
      uint32_t roll = next() % 100;
      if (roll < 2)
        r.blocks.push_back(5);
      else if (roll < 3)
        r.names[1] = "_other";
      else if (roll < 4)
        r.signature |= 0x200;
      if (r.signature & SIG_DEBUG) r.lines.assign(2 * r.blocks.size(), next() % 50);
      records.push_back(r);
    }
    for (int k = 0; k < 20; k++)
      std::swap(records[next() % records.size()], records[next() % records.size()]);
    // Some routines twice in a file, the second time anywhere: often in a part before
    // the one of their owner.
    for (int k = 0; k < 40; k++) {
      test_record twice = records[next() % records.size()];
      for (uint32_t &v : twice.blocks) v = next() << 8 ^ next();
      records.insert(records.begin() + long(next() % records.size()), twice);
    }
    files.push_back(
        {"run" + std::to_string(f) + ".dyn", f % 3 == 2 ? make_dyn(records) : local_dyn(records)});
  }
  expect_same_on_every_cut(sources_of(files), SIG_FIRST_ARCH);
  // And with options that warn about every record.
  expect_same_on_every_cut(sources_of(files), 0);
}

TEST(merge_files, a_file_on_disk_merges_as_its_bytes_do) {
  // Read by position from a real file, in parts on several threads, and cut meanwhile.
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<std::pair<std::string, bytes>> files = {
      {"beside", local_dyn(many_records(3000, 300))},
      {"far", make_dyn(many_records(3000, 300))},
      {"back", chained_beside({{0, 2}, {2, 1}, {1, -1}})},
  };
  for (const fuzz_regression *r = fuzz_regressions; r->name; r++)
    files.push_back({r->name, bytes(r->data, r->data + r->size)});
  for (const auto &[name, b] : files) {
    SCOPED_TRACE(name);
    const std::vector<std::pair<std::string, bytes>> image = {{"t.dyn", b}};
    std::vector<merge_source> in_memory = sources_of(image);
    std::vector<merge_source> on_disk = files_at({write_dyn(dir, "t.dyn", b)});
    on_disk[0].path = dir.file("t.dyn");
    in_memory[0].path = on_disk[0].path;
    run_outcome expected = outcome_of(in_memory, 1, merge_tuning());
    for (const cut &c : CUTS) {
      SCOPED_TRACE(c.threads);
      EXPECT_EQ(outcome_of(on_disk, c.threads, tuning_of(c)), expected);
    }
  }
}

TEST(merge_files, more_threads_than_the_files_keep_busy_give_the_same_run) {
  // A small file keeps one worker busy, however many threads are asked for; the merge
  // is the single thread's.
  std::vector<std::pair<std::string, bytes>> files = {{"a.dyn", one_record()}};
  run_outcome serial = outcome_of(sources_of(files), 1, merge_tuning());
  EXPECT_EQ(outcome_of(sources_of(files), 1024, merge_tuning()), serial);
}

}  // namespace
