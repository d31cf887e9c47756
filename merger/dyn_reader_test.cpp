// Tests of the .dyn reader: statuses and messages of whole files, record layouts,
// strings, hostile counts and offsets, and the counting of opened files.
#include "test_dyn.h"
#include "test_support.h"

#include "fuzz_regressions.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// Each case builds its file on demand and states everything the read must leave: the returned
// status, the exact text on stderr and the number of routines stored. A file skipped for its magic
// number or database name still gives DYN_OK, so in those cases the warning and the count of 0 are
// what show the skip.
struct reader_case {
  const char *what;
  std::function<bytes()> file;
  dyn_status status;
  const char *messages;
  uint32_t routines;
};

// One block count makes the offsets patched below fixed. From the record's start the next link is
// at 4, the entry, block and other counts are at 16, 20 and 24, and the file-name offset is at 28.
// The block count follows at 32, which puts the first entry-name offset at 36.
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

// Takes the file by value, so the caller's copy keeps its bytes and one good file can serve as the
// base of several damaged ones.
bytes patched(bytes b, size_t at, uint32_t v) {
  set32(&b, at, v);
  return b;
}

TEST(dyn_reader, whole_file_cases) {
  const reader_case cases[] = {
      {"empty file", [] { return bytes(); }, DYN_CORRUPT_HEADER, "", 0},
      {"three bytes",
       [] {
         // These are the first three bytes of a valid magic number. The size is checked before the
         // word is loaded, so the file counts as corrupt and not as one with a bad magic number.
         return bytes{0x01, 0xDC, 0};
       },
       DYN_CORRUPT_HEADER, "", 0},
      {"bad magic", [] { return patched(one_record(), 0, DYN_MAGIC + 1); }, DYN_OK,
       "WARNING: t.dyn has bad magic number.\n", 0},
      {"magic alone",
       [] {
         // The magic number matches here, so the header check goes on to the name length and finds
         // fewer than 8 bytes.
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
         // A null name stores length 0, for which dyn_reader_header supplies "pgopti.dpi" itself.
         // The record is therefore merged as if the name had been written out.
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
         // Dropping the NUL and setting the length to 10 leaves a name field without a terminator,
         // so the length itself ends the name. Records would start at 8 + 10 = 18, which is also
         // the file's size, and reading ends normally.
         bytes b = header_only("pgopti.dpi");
         b.pop_back();
         set32(&b, 4, 10);
         return b;
       },
       DYN_OK, "", 0},
      {"stored name ends at its first NUL",
       [] {
         // The field is 11 + 3 = 14 bytes, but the name compared is the part before the first NUL.
         // The first record is still looked for after the whole field, at 8 + 14 = 22, where this
         // file ends.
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
         // A signature takes 4 bytes. With 1 to 3 left the reader reports the header status,
         // whereas a record that is cut after its signature gives DYN_CORRUPT.
         return with_tail(header_only("pgopti.dpi"), {1, 0, 0});
       },
       DYN_CORRUPT_HEADER, "", 0},
      {"header cut short",
       [] {
         // One byte less than the 32-byte header. SIG_FIRST_ARCH is set so that 32 is the length
         // that counts; without either layout bit the reader needs 36 bytes, because the file-name
         // offset then lies in the following word.
         bytes b = header_only("pgopti.dpi");
         b.resize(b.size() + 31, 0);
         set32(&b, FIRST, SIG_FIRST_ARCH);
         return b;
       },
       DYN_CORRUPT, "", 0},
      {"wide header cut short",
       [] {
         // A wide header takes 40 bytes. No signature warning is expected, though the same
         // signature is warned about in the wrapping case below: the length check fails before
         // has_signature is set.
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
         // In 32 bits 0x20000000 * 8 wraps to 0, and the name offsets would seem to take no room.
         // In 64 bits the two entry arrays need 12 * 0x20000000 = 0x180000000 bytes, far more than
         // the file has. The header is complete, so the signature is known and the warning comes
         // first.
         test_record r;
         r.signature = SIG_FIRST_ARCH | SIG_WIDE;
         return patched(make_dyn({r}), FIRST + 16, 0x20000000);
       },
       DYN_CORRUPT, "WARNING: Signatures do not match\n", 0},
      {"debug pairs beyond the end",
       [] {
         // The arrays need 8 bytes of block counts, 4 of name offsets, 4 of entry blocks and 16 of
         // debug pairs, 32 in all. The cut leaves 28 after the header, so the record fails through
         // its debug pairs alone; the other arrays would fit.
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
         // The last valid offset is size - 1. An offset equal to the size has no byte to start a
         // string with and is refused like one beyond it.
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
         // has_signature is set once the header length is known to suffice, before the counts are
         // checked. That order lets the caller warn about a record whose arrays then prove
         // corrupt.
         bytes b = patched(one_record(), FIRST + 20, 1000);
         return patched(b, FIRST, SIG_FIRST_ARCH | 0x100);
       },
       DYN_CORRUPT, "WARNING: Signatures do not match\n", 0},
      {"next past the end",
       [] {
         // A link beyond the end does not spoil the record that carries it. dyn_reader_next hands
         // the record out, keeps the error in pending and returns it at the next call, hence one
         // routine together with DYN_CORRUPT.
         bytes b = one_record();
         return patched(b, FIRST + 4, uint32_t(b.size() + 1));
       },
       DYN_CORRUPT, "", 1},
      {"next at the end",
       [] {
         // A link equal to the size is a regular end: the next call finds its offset at the end of
         // the file and returns DYN_END.
         bytes b = one_record();
         return patched(b, FIRST + 4, uint32_t(b.size()));
       },
       DYN_OK, "", 1},
  };
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The routine table and the options are global, so each case starts from a reset; otherwise
    // the counts of one case would carry over into the next.
    reset_merger();
    bytes b = c.file();
    testing::internal::CaptureStderr();
    dyn_status status = read_bytes(b);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(routine_table_count(), c.routines);
  }
  reset_merger();
}

TEST(dyn_reader, status_messages_keep_their_full_stops) {
  EXPECT_STREQ(dyn_status_message(DYN_CORRUPT_HEADER), "ERROR: corrupt .dyn file.\n");
  EXPECT_STREQ(dyn_status_message(DYN_CORRUPT), "ERROR: corrupt .dyn file\n");
  EXPECT_STREQ(dyn_status_message(DYN_DEBUG_MISMATCH),
               "ERROR: Both files or neither file must have debug\n");
}

// The compared signatures differ in single groups of bits. 0xE0 covers bits 5 to 7 and gives no
// warning, while 0x6 against 0x2 differs in bit 2, 0x100 sets bit 8 and 0x80000000 sets bit 31,
// and each of those does.
TEST(dyn_reader, signature_warning_ignores_bits_four_to_seven) {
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
    reset_merger();
    option_signature = c.options;
    test_record r;
    r.signature = c.record;
    r.blocks = {1};
    // One pair of words for the single block; a record with SIG_DEBUG needs 8 bytes for each
    // block, or its arrays would not match its counts.
    r.lines = {1, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_bytes(make_dyn({r})), DYN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warned ? "WARNING: Signatures do not match\n" : "");
    EXPECT_EQ(routine_table_count(), 1u);  // merged whether or not it was warned about
  }
  reset_merger();
}

// The count check does not stop the test, so an empty table gives a null pointer here and callers
// must assert on the result before they use it.
const routine_record *only_record() {
  EXPECT_EQ(routine_table_count(), 1u);
  return routine_table_root() ? routine_node_record(routine_table_root()) : nullptr;
}

// The same content is written in six layouts and must come back equal, except for what the layout
// itself changes. SIG_FIRST_ARCH drops the first character of entry names and moves the counts one
// word forwards in the header, SIG_WIDE makes the header 40 bytes and the name offsets 8 bytes
// apart, and SIG_DEBUG adds the line pairs.
TEST(dyn_reader, each_record_is_read_with_its_own_layout) {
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
    reset_merger();
    option_signature = c.signature;
    test_record r;
    r.signature = c.signature;
    r.file = "_src.c";
    r.names = {"_main", "_alt"};
    r.entry_blocks = {0, 3};
    r.blocks = {10, 20, 30, 40};
    r.others = {7, 8};
    r.lines = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes b = make_dyn({r});
    ASSERT_EQ(read_bytes(b), DYN_OK);
    const routine_record *s = only_record();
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
    // The last count shows that just the first word is shared with the file-name offset: the array
    // still starts at 32 and the counts after the first are not shifted.
    EXPECT_EQ(s->block_counts[3], 40.0f);
    ASSERT_EQ(s->other_count, 2u);
    EXPECT_EQ(s->other_counts[1], 8.0f);
    if (c.signature & SIG_DEBUG) {
      ASSERT_TRUE(s->line_columns);
      EXPECT_EQ(s->line_columns[0], 1u);
      // Four blocks have eight words, two to a block, so index 7 is the second word of the last
      // block. Reading it right needs the correct size for every array that comes before the
      // pairs.
      EXPECT_EQ(s->line_columns[7], 8u);
    } else {
      EXPECT_FALSE(s->line_columns);
    }
  }
  reset_merger();
}

// The layout must be taken from each record's own signature and not from the options or the record
// before. The two expected warnings belong to b and c. The name "b" stays whole because its record
// lacks SIG_FIRST_ARCH, while "_a" and "_c" lose their first character.
TEST(dyn_reader, layouts_may_change_from_record_to_record) {
  reset_merger();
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
  ASSERT_EQ(read_bytes(make_dyn({a, b, c})), DYN_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Signatures do not match\nWARNING: Signatures do not match\n");
  EXPECT_EQ(routine_table_count(), 3u);
  EXPECT_TRUE(find_routine("a.c(a)"));
  EXPECT_TRUE(find_routine("a.c(b)"));
  const routine_record *n = find_routine("a.c(c)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->line_columns[2], 8u);
  reset_merger();
}

// The limit is applied first and the NUL and newline are searched for within it. So "ab\ncd" gives
// 3 characters, newline included, while 515 characters followed by a newline give 515, because the
// newline lies outside the range searched. The file name is used since it is never shortened.
TEST(dyn_reader, strings_are_taken_as_the_run_time_wrote_them) {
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
    reset_merger();
    test_record r;
    r.file = c.stored;
    ASSERT_EQ(read_bytes(make_dyn({r})), DYN_OK);
    const routine_record *s = only_record();
    ASSERT_TRUE(s);
    EXPECT_EQ(std::string(s->file), c.read);
  }
  reset_merger();
}

TEST(dyn_reader, edge_strings_of_entry_names) {
  reset_merger();
  // An empty stored name under SIG_FIRST_ARCH has nothing to drop.
  test_record r;
  r.names = {""};
  ASSERT_EQ(read_bytes(make_dyn({r})), DYN_OK);
  EXPECT_TRUE(find_routine("a.c()"));

  // A last string without its NUL runs to the end of the file.
  reset_merger();
  r.names = {"_tail"};
  bytes b = make_dyn({r});
  // The name now has 5 bytes up to the end of the file and no NUL among them, so those 5 are its
  // length. Dropping the first character leaves "tail".
  b.pop_back();
  ASSERT_EQ(read_bytes(b), DYN_OK);
  EXPECT_TRUE(find_routine("a.c(tail)"));

  // Two records may share a string; each routine has the name.
  reset_merger();
  test_record x, y;
  x.file = "x.c";
  y.file = "y.c";
  std::vector<size_t> starts;
  b = make_dyn({x, y}, "pgopti.dpi", &starts);
  // These records have no block or other counts, so the first entry-name offset directly follows
  // the 32-byte header. Copying it makes both records point at the same stored string.
  set32(&b, starts[1] + 32, get32(b, starts[0] + 32));
  ASSERT_EQ(read_bytes(b), DYN_OK);
  EXPECT_TRUE(find_routine("x.c(f)"));
  EXPECT_TRUE(find_routine("y.c(f)"));
  reset_merger();
}

TEST(dyn_reader, counts_become_nearest_single_precision) {
  reset_merger();
  test_record r;
  // A float holds 24 significant bits. 0xFFFFFFFF rounds up to 2^32, and 16777217, which is 2^24 +
  // 1, lies halfway between two floats and goes to the even one, 16777216. Small counts such as 3
  // stay exact.
  r.blocks = {0xFFFFFFFF, 16777217, 3};
  r.others = {0x7FFFFFFF};
  ASSERT_EQ(read_bytes(make_dyn({r})), DYN_OK);
  const routine_record *s = only_record();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->block_counts[0], std::ldexp(1.0f, 32));
  EXPECT_EQ(s->block_counts[1], 16777216.0f);
  EXPECT_EQ(s->block_counts[2], 3.0f);
  EXPECT_EQ(s->other_counts[0], std::ldexp(1.0f, 31));
  reset_merger();
}

// Three records whose links are rewired: (from, to) pairs of record numbers, -1 for 0.
bytes chained(std::vector<std::pair<int, int>> links, std::vector<size_t> *starts) {
  std::vector<test_record> records(3);
  const char *names[] = {"_r0", "_r1", "_r2"};
  for (int i = 0; i < 3; i++) {
    records[i].names = {names[i]};
    records[i].blocks = {5};
  }
  // make_dyn links the records in order, and the pairs overwrite single links in the word 4 bytes
  // after a record's start. A record that no pair names keeps its forward link, so {2, 1} alone
  // gives 0, 1, 2, 1 and so on.
  bytes b = make_dyn(records, "pgopti.dpi", starts);
  for (auto [from, to] : links)
    set32(&b, (*starts)[from] + 4, to < 0 ? 0 : uint32_t((*starts)[to]));
  return b;
}

// A chain that loops must end in DYN_CORRUPT after each distinct record has been handed out once.
// For {2, 1} one record leads into a cycle of two, so the limit is 1 + 2 = 3, and the error is set
// when the third record is visited. A link from a record to itself gives a limit of 1. Going
// backwards is no error in itself: 0, 2, 1 ends and is read in full.
TEST(dyn_reader, next_chain_that_comes_back_ends_the_file) {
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
    reset_merger();
    std::vector<size_t> starts;
    bytes b = chained(c.links, &starts);
    EXPECT_EQ(read_bytes(b), c.status);
    EXPECT_EQ(routine_table_count(), c.routines);
    // Each record was merged once: no count was added twice.
    for (const char *key : {"a.c(r0)", "a.c(r1)", "a.c(r2)"}) {
      if (const routine_record *n = find_routine(key)) {
        // Every record carries a single count of 5, so a record merged twice would show here as
        // 10.
        EXPECT_EQ(n->block_counts[0], 5.0f) << key;
      }
    }
  }
  reset_merger();
}

// Writes `b` to the file `name` in `dir` and returns its path.
std::string write_dyn(const scratch_dir &dir, const std::string &name, const bytes &b) {
  return dir.add_file(name, std::string(b.begin(), b.end()));
}

// Of five paths, three can be opened and count: the good file and the two skipped for their magic
// number or database name. The missing file and the directory are reported but not counted, and
// none of the four bad paths makes merge_files return an error.
TEST(dyn_reader, files_opened_counts_skipped_files_but_not_unreadable_ones) {
  reset_merger();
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
  EXPECT_EQ(merge_files("dynfold", paths, 1), DYN_OK);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(files_opened, 3u);
  EXPECT_EQ(routine_table_count(), 1u);
  EXPECT_NE(messages.find(dir.file("bad.dyn") + " has bad magic number.\n"), std::string::npos);
  EXPECT_NE(messages.find(dir.file("other.dyn") + " prof_dpi difference.\n"), std::string::npos);
  // The C library's report: the path, a colon and a blank, the system's text.
  EXPECT_NE(messages.find(missing + ": "), std::string::npos);
  EXPECT_NE(messages.find(sub + ": "), std::string::npos);

  // An empty file is counted before it is found corrupt.
  files_opened = 0;
  testing::internal::CaptureStderr();
  // An empty regular file opens without error, with nothing held. The header check then finds
  // fewer than 4 bytes, and that status is returned by merge_files.
  EXPECT_EQ(merge_files("dynfold", {write_dyn(dir, "empty.dyn", bytes())}, 1), DYN_CORRUPT_HEADER);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(files_opened, 1u);
  reset_merger();
}

TEST(dyn_reader, large_file_is_read_whole) {
  // Its strings lie behind all records, far beyond the window: it is read whole, into a
  // buffer that has to grow.
  reset_merger();
  scratch_dir dir;
  std::vector<test_record> records(3000);
  for (size_t i = 0; i < records.size(); i++) {
    records[i].names = {"_r" + std::to_string(i % 1000)};
    records[i].blocks.assign(100, 1);
  }
  bytes b = make_dyn(records);
  // Guards the premise of the test. Each record takes 32 + 400 + 8 = 440 bytes before strings, so
  // 3000 of them make about 1.3 million bytes, above the 1048576 required.
  ASSERT_GT(b.size(), size_t(1) << 20);
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge_files("dynfold", {write_dyn(dir, "big.dyn", b)}, 1), DYN_OK);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(routine_table_count(), 1000u);
  const routine_record *n = find_routine("a.c(r999)");
  ASSERT_TRUE(n);
  // Names repeat every 1000 records, so each routine occurs three times with counts of 1, and the
  // sum must be 3 up to the last block.
  EXPECT_EQ(n->block_counts[99], 3.0f);
  reset_merger();
}

// Records as the run time writes them, each followed by its own strings.
bytes local_dyn(const std::vector<test_record> &records) {
  return make_dyn(records, "pgopti.dpi", nullptr, STRINGS_BESIDE);
}

// `count` records of `distinct` routines, with a debug routine among them.
std::vector<test_record> many_records(size_t count, size_t distinct) {
  std::vector<test_record> records(count);
  for (size_t i = 0; i < count; i++) {
    test_record &r = records[i];
    // The numbers of blocks and other counts, the file, the names and the debug bit depend on the
    // routine number alone, so repeats of a routine agree in shape and can be merged. The block
    // counts are the record's own index, so a lost or doubled record changes the sums.
    size_t routine = i % distinct;
    r.file = "src/m" + std::to_string(routine % 7) + ".c";
    r.names = {"_r" + std::to_string(routine), "_r" + std::to_string(routine) + "_alt"};
    r.blocks.assign(3 + routine % 9, uint32_t(i));
    r.others.assign(routine % 3, 7);
    if (routine == 1) {
      r.signature |= SIG_DEBUG;
      r.lines.assign(2 * r.blocks.size(), 9);
    }
  }
  return records;
}

// What one read leaves behind: its result, messages and the table it filled.
struct read_outcome {
  int result = 0;
  dyn_status status = DYN_OK;
  std::string messages;
  std::string table;
  uint32_t routines = 0;
};

// Gives the reference for the streamed reads, from bytes that are all held from the start. The
// table is dumped before the closing reset, which would empty it.
read_outcome read_buffer_outcome(const bytes &b) {
  reset_merger();
  read_outcome o;
  testing::internal::CaptureStderr();
  o.status = read_bytes(b);
  o.messages = testing::internal::GetCapturedStderr();
  o.table = dump_text();
  o.routines = routine_table_count();
  reset_merger();
  return o;
}

// Reads `b` from a file through a window of `window` bytes, the file being cut to its
// first `kept` bytes once reading has begun, as another process might cut it.
read_outcome read_stream_outcome(const scratch_dir &dir, const bytes &b, size_t window,
                                 size_t kept) {
  reset_merger();
  read_outcome o;
  std::string path = write_dyn(dir, "s.dyn", b);
  dyn_reader reader;
  int error = 0;
  o.result = dyn_reader_open(&reader, path.c_str(), window, &error);
  EXPECT_EQ(o.result, 0) << error;
  if (o.result != 0) return o;
  // The file is rewritten after dyn_reader_open has taken its size and filled the first window.
  // The reader goes on expecting the old size, and the loss shows at a later read.
  if (kept < b.size()) write_dyn(dir, "s.dyn", bytes(b.begin(), b.begin() + kept));
  testing::internal::CaptureStderr();
  // The name passed here is the one that appears in the messages of read_bytes, so the texts of
  // both ways of reading can be compared as they are.
  o.status = merge_open_file(&reader, "t.dyn", 0);
  o.messages = testing::internal::GetCapturedStderr();
  dyn_reader_close(&reader);
  routine_table_finish();
  o.table = dump_text();
  o.routines = routine_table_count();
  reset_merger();
  return o;
}

TEST(dyn_reader, stream_reads_as_the_whole_file_does) {
  // Windows small enough that records straddle them; records whose strings lie far
  // away or behind them make the reader take the whole file.
  std::vector<std::pair<std::string, bytes>> files = {
      {"strings beside their records", local_dyn(many_records(400, 60))},
      {"strings after all records", make_dyn(many_records(400, 60))},
      {"one record", one_record()},
      {"header only", header_only("pgopti.dpi")},
      {"empty", bytes()},
      {"bad magic", patched(local_dyn(many_records(10, 10)), 0, 7)},
  };
  {
    bytes cut = local_dyn(many_records(400, 60));
    cut.resize(cut.size() - 10);
    files.push_back({"last record cut short", cut});
  }
  for (auto links :
       std::vector<std::vector<std::pair<int, int>>>{{{0, 2}, {2, 1}, {1, -1}}, {{2, 1}}}) {
    std::vector<size_t> starts;
    files.push_back({"backward chain", chained(links, &starts)});
  }
  for (const fuzz_regression *r = fuzz_regressions; r->name; r++)
    files.push_back({r->name, bytes(r->data, r->data + r->size)});

  for (size_t i : {0, 1}) {
    // The first two files must read well and give all 60 routines. Without this check, both ways
    // of reading could fail alike and the comparisons below would still hold.
    read_outcome whole = read_buffer_outcome(files[i].second);
    ASSERT_EQ(whole.status, DYN_OK);
    ASSERT_EQ(whole.routines, 60u);
  }
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &[what, b] : files) {
    read_outcome expected = read_buffer_outcome(b);
    // The small window makes the reader move it often or fall back to the whole file; the other is
    // DYN_WINDOW. Neither may change the status, the messages or the table.
    for (size_t window : {size_t(4096), DYN_WINDOW}) {
      SCOPED_TRACE(what + ", window " + std::to_string(window));
      read_outcome got = read_stream_outcome(dir, b, window, b.size());
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.messages, expected.messages);
      EXPECT_EQ(got.routines, expected.routines);
      EXPECT_EQ(got.table, expected.table);
    }
  }
}

TEST(dyn_reader, file_cut_while_read_is_corrupt) {
  // The file ends before the size it had when reading began, as when another process
  // truncates it meanwhile: the records before the cut are merged, then the reader
  // stops with an error instead of reading what is no longer there.
  bytes local = local_dyn(many_records(400, 400));
  bytes far = make_dyn(many_records(400, 400));
  // Records already in the window survive the cut. Even one missing byte is found, because the
  // last string may reach to the end of the file and its range is worked out from the size taken
  // at opening. In the last case the strings lie beyond the window, so the whole file is read and
  // comes out short.
  const struct {
    const char *what;
    const bytes *file;
    size_t kept;
  } cases[] = {
      {"within the first window", &local, 2000},
      {"in a later window", &local, local.size() / 2},
      {"one byte short", &local, local.size() - 1},
      {"while the whole file is read", &far, far.size() - 1},
  };
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    read_outcome got = read_stream_outcome(dir, *c.file, 4096, c.kept);
    EXPECT_EQ(got.result, 0);
    // Both statuses are possible because it depends on where the bytes run out: at a signature the
    // reader gives the header status, anywhere later in the record DYN_CORRUPT.
    EXPECT_TRUE(got.status == DYN_CORRUPT || got.status == DYN_CORRUPT_HEADER) << got.status;
    // Each of the 400 records is a routine of its own, so fewer than 400 in the table means that
    // at least the last record was not merged.
    EXPECT_LT(got.routines, 400u);
  }
}

// What a record holds, as a line that starts with its offset.
std::string record_line(const dyn_record &rec) {
  // The offset comes first and ends at the first blank, which is how the test below gets it back
  // from a line. Using names[0] needs no check, since the reader refuses a record without entries.
  std::string line = std::to_string(rec.offset) + " " + std::to_string(rec.signature) + " " +
                     std::string(rec.file.text, rec.file.length) + "(" +
                     std::string(rec.names[0].text, rec.names[0].length) + ") " +
                     std::to_string(rec.block_count) + " " + std::to_string(rec.entry_count);
  for (uint32_t i = 0; i < rec.block_count; i++)
    line += " " + std::to_string(dyn_word(rec.block_counts, i));
  for (uint32_t i = 1; i < rec.entry_count; i++)
    line += " " + std::string(rec.names[i].text, rec.names[i].length);
  return line;
}

// Each record a reader hands out from here on, as its line, and the status that ends
// the reading.
std::vector<std::string> read_on(dyn_reader *r) {
  std::vector<std::string> lines;
  dyn_record rec;
  dyn_status status;
  while ((status = dyn_reader_next(r, &rec)) == DYN_OK) lines.push_back(record_line(rec));
  // dyn_reader_next sets the offset before it can fail, so it is valid here for any status. After
  // the last link it is 0; after a link out of the file it is still the offset of the record
  // handed out last.
  lines.push_back("status " + std::to_string(status) + " at " + std::to_string(rec.offset));
  return lines;
}

TEST(dyn_reader, parts_read_what_the_whole_reader_reads) {
  // Files larger than the steps in which the chain is followed while the file is read,
  // with strings beside or after their records, cut, and with chains that lead back or
  // out of the file (which are not split).
  bytes cut = local_dyn(many_records(4000, 300));
  cut.resize(cut.size() - 10);
  std::vector<size_t> starts;
  bytes beyond = make_dyn(many_records(50, 50), "pgopti.dpi", &starts);
  // The link of record 20 points past the end. The serial reader hands out records 0 to 20 and
  // then stops with an error at the offset of record 20, one that was itself read without trouble.
  set32(&beyond, starts[20] + 4, uint32_t(beyond.size() + 8));
  std::vector<size_t> three;
  const struct {
    const char *what;
    bytes file;
    bool forward;
  } cases[] = {
      {"strings beside their records", local_dyn(many_records(4000, 300)), true},
      {"strings after all records", make_dyn(many_records(4000, 300)), true},
      {"last record cut short", cut, true},
      {"one record", make_dyn(many_records(1, 1)), true},
      {"header only", make_dyn({}), true},
      {"a link past the end", beyond, false},
      {"a chain that leads back", chained({{0, 2}, {2, 1}, {1, -1}}, &three), false},
  };
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dyn_reader serial;
    dyn_reader_open_bytes(&serial, c.file.data(), c.file.size());
    dyn_header header;
    ASSERT_EQ(dyn_reader_header(&serial, &header), DYN_OK);
    std::vector<std::string> expected = read_on(&serial);

    std::string path = write_dyn(dir, "p.dyn", c.file);
    dyn_reader whole;
    int error = 0;
    ASSERT_EQ(dyn_reader_open(&whole, path.c_str(), 4096, &error), 0) << error;
    ASSERT_EQ(dyn_reader_header(&whole, &header), DYN_OK);
    std::vector<uint64_t> offsets;
    // Starts as the opposite of the expected value, so that the check below also fails if
    // dyn_reader_hold_all leaves it unset.
    bool forward = !c.forward;
    ASSERT_EQ(dyn_reader_hold_all(&whole, &offsets, &forward), DYN_OK);
    // Closing gives up the stream but not the buffer. The readers opened from this one below point
    // into its bytes without copying them, so it has to outlive them.
    dyn_reader_close(&whole);
    EXPECT_EQ(forward, c.forward);

    // Each record read whole reads the same alone at its offset, in any order; the
    // record that reading stopped at, when it was not read whole, fails alike.
    dyn_reader again;
    dyn_reader_open_part(&again, &whole, whole.first);
    std::vector<std::string> offsets_read;
    // Goes from the last record to the first, leaving out the status line at the end. Reading
    // against the chain's order shows that dyn_reader_record_at depends on no position left by an
    // earlier call. With just a status line, the loop does not run.
    for (size_t i = expected.size() - 1; i-- > 0;) {
      std::string at = expected[i].substr(0, expected[i].find(' '));
      offsets_read.push_back(at);
      dyn_record rec;
      ASSERT_EQ(dyn_reader_record_at(&again, std::stoull(at), &rec), DYN_OK) << at;
      EXPECT_EQ(record_line(rec), expected[i]);
    }
    std::string stop = expected.back();
    std::string stop_at = stop.substr(stop.rfind(' ') + 1);
    // Status 1 is the regular end, where there is no failing record to read. The search leaves out
    // a stop caused by a link: its offset belongs to a record that reads well alone, so it could
    // not give the same status.
    if (stop.rfind("status 1 ", 0) != 0 &&
        std::find(offsets_read.begin(), offsets_read.end(), stop_at) == offsets_read.end()) {
      dyn_record rec;
      dyn_status status = dyn_reader_record_at(&again, std::stoull(stop_at), &rec);
      EXPECT_EQ("status " + std::to_string(status) + " at " + std::to_string(rec.offset), stop);
    }

    dyn_reader part;
    // A chain that leads back or out of the file cannot be divided by its list of offsets. One
    // part opened at the first record must then behave exactly like the serial reader, the final
    // status included.
    if (!forward) {
      dyn_reader_open_part(&part, &whole, whole.first);
      EXPECT_EQ(read_on(&part), expected);
      continue;
    }
    // Every record the serial reader reached is listed, the one it failed at included.
    std::vector<std::string> listed;
    for (uint64_t o : offsets) listed.push_back(std::to_string(o));
    std::vector<std::string> reached;
    for (size_t i = 0; i + 1 < expected.size(); i++)
      reached.push_back(expected[i].substr(0, expected[i].find(' ')));
    // With a forward chain an error comes from a record that could not be read, so its offset is
    // not yet among those reached and is added once.
    if (expected.back().rfind("status 1 ", 0) != 0)
      reached.push_back(expected.back().substr(expected.back().rfind(' ') + 1));
    EXPECT_EQ(listed, reached);
    // Tries at most seven starting points: 4000 offsets give a step of 572 and the starts 0, 572
    // and so on up to 3432. The added 1 keeps the step above zero for short lists.
    for (size_t i = 0; i < offsets.size(); i += offsets.size() / 7 + 1) {
      dyn_reader_open_part(&part, &whole, offsets[i]);
      // A part follows the chain from its start to the end of the file, not to the start of the
      // next part, so it must give all remaining lines and the same closing status.
      EXPECT_EQ(read_on(&part),
                std::vector<std::string>(expected.begin() + long(i), expected.end()))
          << "from record " << i;
    }
  }
}

}  // namespace

namespace {

TEST(dyn_reader, records_come_complete_in_themselves) {
  // What another program sees of a file: every piece of each record, and where a
  // damaged file stops.
  test_record a, b;
  a.names = {"_main", "_alt"};
  a.entry_blocks = {0, 3};
  a.blocks = {7, 8, 9};
  a.others = {4};
  // The extra bit 0x100 must come back unchanged in the record: the reader hands the signature out
  // as stored and does not compare it with any option.
  b.signature = SIG_FIRST_ARCH | SIG_DEBUG | 0x100;
  b.file = "b.c";
  b.blocks = {1};
  b.lines = {12, 34};
  std::vector<size_t> starts;
  bytes file = make_dyn({a, b}, "x.dpi", &starts, STRINGS_BESIDE);
  dyn_reader reader;
  dyn_reader_open_bytes(&reader, file.data(), file.size());
  dyn_header header;
  ASSERT_EQ(dyn_reader_header(&reader, &header), DYN_OK);
  // The header gives the stored length, 5 characters and the NUL, while the database text stops
  // before the NUL.
  EXPECT_EQ(header.name_length, 6u);
  EXPECT_EQ(std::string(header.database.text, header.database.length), "x.dpi");

  dyn_record rec;
  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  EXPECT_EQ(rec.offset, starts[0]);
  EXPECT_EQ(rec.signature, SIG_FIRST_ARCH);
  EXPECT_EQ(std::string(rec.file.text, rec.file.length), "a.c");
  ASSERT_EQ(rec.entry_count, 2u);
  EXPECT_EQ(std::string(rec.names[0].text, rec.names[0].length), "main");
  EXPECT_EQ(std::string(rec.names[1].text, rec.names[1].length), "alt");
  EXPECT_EQ(dyn_word(rec.entry_blocks, 1), 3u);
  ASSERT_EQ(rec.block_count, 3u);
  EXPECT_EQ(dyn_word(rec.block_counts, 2), 9u);
  ASSERT_EQ(rec.other_count, 1u);
  EXPECT_EQ(dyn_word(rec.other_counts, 0), 4u);
  EXPECT_EQ(rec.line_columns, nullptr);

  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  EXPECT_EQ(rec.offset, starts[1]);
  EXPECT_EQ(rec.next, 0u);
  ASSERT_NE(rec.line_columns, nullptr);
  EXPECT_EQ(dyn_word(rec.line_columns, 0), 12u);
  EXPECT_EQ(dyn_word(rec.line_columns, 1), 34u);
  EXPECT_EQ(dyn_reader_next(&reader, &rec), DYN_END);

  // Cut inside the second record's arrays: the first still comes whole.
  bytes cut(file.begin(), file.begin() + starts[1] + 36);
  // Opening again resets the position and any pending status, so one reader can serve several
  // inputs in turn. The bytes are not copied and must stay alive while it reads.
  dyn_reader_open_bytes(&reader, cut.data(), cut.size());
  ASSERT_EQ(dyn_reader_header(&reader, &header), DYN_OK);
  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  // The second record keeps 36 bytes: a full header and 4 bytes of arrays, where its counts call
  // for 4 + 4 + 4 + 8 = 20.
  EXPECT_EQ(dyn_reader_next(&reader, &rec), DYN_CORRUPT);
  EXPECT_EQ(rec.offset, starts[1]);
  // A failed record still tells its offset and signature, which lets a caller say which record was
  // damaged and warn about its signature. The other fields must not be relied on after an error.
  EXPECT_TRUE(rec.has_signature);
  EXPECT_EQ(rec.signature, b.signature);
}

}  // namespace
