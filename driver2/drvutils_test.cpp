// Unit tests of the driver utilities: message and report texts, paths and suffixes,
// allocation, the string pool, word splitting, traced deletion and exit.
#include "drvutils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

// Lets the out-of-memory test see a null from malloc in the sanitizer build too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Every message begins with prog_name, so it is fixed here for the expected texts. trace_level is
// put back afterwards so that a test raising it cannot make later deletions print.
class drv_utils : public testing::Test {
 protected:
  void SetUp() override { prog_name = "ipodrive"; }
  void TearDown() override { trace_level = 0; }
};

TEST_F(drv_utils, messages_carry_the_prefix) {
  // The final newline comes from the message functions, not from the formats passed in.
  testing::internal::CaptureStderr();
  drv_error("could not find '%s'", "link");
  drv_warning("%d objects", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ipodrive: error: could not find 'link'\n"
            "ipodrive: warning: 3 objects\n");
}

using drv_utils_death = drv_utils;

// The alias gives the process-ending tests a suite name of their own with the same fixture.
// EXPECT_EXIT runs its statement in a child process, so drv_exit does not end the test run.
TEST_F(drv_utils_death, report_forms_end_with_status_one) {
  EXPECT_EXIT(drv_internal_error("bad call", "driver2/linker.cpp", 42), testing::ExitedWithCode(1),
              literal("ipodrive: Internal error:\n  bad call\n  (driver2/linker.cpp, line 42)\n"));
  // Unlike the internal error, which spreads over three lines, this report stays on one, with two
  // blanks before the module.
  EXPECT_EXIT(drv_fatal_error("out of memory", "driver2/linker.cpp", 7), testing::ExitedWithCode(1),
              literal("ipodrive: Fatal error: out of memory  (driver2/linker.cpp, line 7)\n"));
}

// The checks of this module, each reported with its message and the module's path.
TEST_F(drv_utils_death, broken_call_rules_are_internal_errors) {
  // SUFLEN + 1 is 64 characters, one more than has_suffix accepts.
  std::string long_suffix(SUFLEN + 1, 'x');
  std::string long_name = "a." + long_suffix;
  // Builds the report up to "line ", leaving the number out so that edits to drvutils.cpp do not
  // break the match.
  auto internal = [](const char *message) {
    return literal(std::string("ipodrive: Internal error:\n  ") + message +
                   "\n  (driver2/drvutils.cpp, line ");
  };
  EXPECT_EXIT(basename(nullptr), testing::ExitedWithCode(1),
              internal("basename got a NULL fullname"));
  // The suffix passed in is measured first, before the path is looked at.
  EXPECT_EXIT(has_suffix("a.obj", long_suffix.c_str()), testing::ExitedWithCode(1),
              internal("suffix len > SUFLEN"));
  // Here "obj" is short enough, but the path's own suffix has 64 characters. That check comes
  // before the comparison of lengths, which would otherwise just answer 0.
  EXPECT_EXIT(has_suffix(long_name.c_str(), "obj"), testing::ExitedWithCode(1),
              internal("actual suffix len > SUFLEN"));
  EXPECT_EXIT(drv_malloc(0), testing::ExitedWithCode(1), internal("drv_malloc got size <= 0"));
  EXPECT_EXIT(drv_strdup(nullptr), testing::ExitedWithCode(1),
              internal("drv_strdup got a NULL str"));
}

TEST_F(drv_utils_death, exhausted_memory_is_fatal) {
  // The size is not zero, so it passes the first check, yet no allocator can supply it; malloc
  // returns null and the fatal report follows.
  EXPECT_EXIT(drv_malloc(SIZE_MAX - 64), testing::ExitedWithCode(1),
              literal("ipodrive: Fatal error: out of memory  (driver2/drvutils.cpp, line "));
}

TEST_F(drv_utils_death, exit_runs_handlers_and_flushes) {
  // Full buffering holds "buffered " back until drv_exit flushes it, and the handler's text
  // appears only if the process ends through exit. A process ended without handlers and flushing
  // would lose one or both parts. The buffer is static because stderr still uses it while exit
  // runs.
  EXPECT_EXIT(
      {
        static char buffer[256];
        setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        atexit([] { fputs("handler ran\n", stderr); });
        fputs("buffered ", stderr);
        drv_exit(3);
      },
      testing::ExitedWithCode(3), literal("buffered handler ran\n"));
}

TEST(basename, components) {
  // With both kinds of separator the later one counts. A colon is tried only when there is
  // neither, so "c:name.obj" is cut at the colon and "c:\dir\link.exe" at its last backslash. A
  // trailing separator gives an empty string, not null.
  struct row {
    const char *path;
    const char *expected;
  } rows[] = {
      {"dir\\sub/name.obj", "name.obj"},
      {"dir/sub\\name.obj", "name.obj"},
      {"c:name.obj", "name.obj"},
      {"c:\\dir\\link.exe", "link.exe"},
      {"name", "name"},
      {"dir/", ""},
      {"dir\\", ""},
      {"", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_STREQ(basename(r.path), r.expected);
  }
  const char *bare = "bare.obj";
  EXPECT_EQ(basename(bare), bare);  // a position inside the argument, not a copy
}

TEST(has_suffix, cases) {
  // Exactly SUFLEN (63) characters on both sides is the longest accepted case; q against Q checks
  // that letter case is ignored up to the end.
  std::string longest = "a." + std::string(SUFLEN, 'q');
  std::string longest_suffix(SUFLEN, 'Q');
  // In "dir.obj/a" the walk back from the end meets the slash before the dot, so the directory's
  // dot does not count. "a." has a suffix of length 0, which equals "", whereas "a.obj" has one of
  // length 3, which does not.
  struct row {
    const char *path, *suffix;
    int expected;
  } rows[] = {
      {"a.obj", "obj", 1},
      {"A.OBJ", "obj", 1},
      {"a.Obj", "OBJ", 1},
      {"a.objx", "obj", 0},
      {"a.ob", "obj", 0},
      {"a", "obj", 0},
      {"dir.obj/a", "obj", 0},
      {"dir.obj\\a", "obj", 0},
      {"dir.x/a.obj", "obj", 1},
      {"a.", "", 1},
      {"a.obj", "", 0},
      {"a.tar.obj", "obj", 1},
      {longest.c_str(), longest_suffix.c_str(), 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.path) + " / " + r.suffix);
    EXPECT_EQ(has_suffix(r.path, r.suffix), r.expected);
  }
}

TEST(replace_suffix, cases) {
  // Only the last component is searched for a dot, so "d.dir/plain" gains ".x" and its directory
  // is untouched. The last dot counts ("a.b.c" becomes "a.b.x"), and a leading dot is no suffix,
  // so ".hidden" is extended even without force.
  struct row {
    const char *path, *suffix;
    bool keep_dir, force;
    const char *expected;
  } rows[] = {
      {"c:\\tools\\link.exe", ".arg", false, true, "link.arg"},
      {"c:\\tools\\link.exe", ".arg", true, true, "c:\\tools\\link.arg"},
      {"out/prog", ".obj", true, false, "out/prog.obj"},
      {"out/prog.o", ".obj", true, false, "out/prog.o"},
      {"out/prog.o", ".obj", false, false, "prog.o"},
      {"out/prog", ".obj", false, true, "prog.obj"},
      {"a.b.c", ".x", true, true, "a.b.x"},
      {".hidden", ".x", true, false, ".hidden.x"},
      {"d.dir/.hidden", ".x", true, true, "d.dir/.hidden.x"},
      {"d.dir/plain", ".x", true, true, "d.dir/plain.x"},
      {"link", ".arg", false, true, "link.arg"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    char *result = replace_suffix(r.path, r.suffix, r.keep_dir, r.force);
    EXPECT_STREQ(result, r.expected);
    // The result is a drv_malloc block that belongs to the caller, unlike the strings from the
    // pool, which must not be freed.
    free(result);
  }
}

TEST(replace_suffix, long_paths_are_neither_cut_nor_overrun) {
  std::string dir(300, 'd');
  // The path has 300 + 1 + 200 + 4 = 505 characters, and the result is a block of 506 bytes, sized
  // from the stem and the new suffix.
  std::string path = dir + "/" + std::string(200, 'n') + ".exe";
  char *result = replace_suffix(path.c_str(), ".arg", true, true);
  EXPECT_EQ(std::string(result), dir + "/" + std::string(200, 'n') + ".arg");
  free(result);
}

TEST(memory, malloc_and_strdup_give_usable_copies) {
  char *block = static_cast<char *>(drv_malloc(1));
  block[0] = 'x';
  free(block);
  const char *original = "some text";
  char *copy = drv_strdup(original);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
  free(copy);
}

// The pool carves small requests from 8192-byte blocks; 4096 bytes or more bypass it
// and leave the current block's remainder for the next small request.
TEST(pool, threshold_and_remainder) {
  // Run 4095-byte requests until one starts a fresh block: it then has 4097 bytes left.
  char *prev = drv_pool_alloc(4095);
  char *start = nullptr;
  // 4095 is the largest request still served from a shared block, since twice 4096 reaches 8192. A
  // block holds two of them with 2 bytes to spare, so whatever earlier tests left behind, the
  // second pass at the latest starts a new block, seen by its address not following on from prev.
  for (int i = 0; i < 3 && !start; i++) {
    char *next = drv_pool_alloc(4095);
    if (next != prev + 4095) start = next;
    prev = next;
  }
  ASSERT_NE(start, nullptr) << "no fresh pool block was taken";

  char *small = drv_pool_alloc(2);
  EXPECT_EQ(small, start + 4095);  // 4095 left: too few for the next request
  // This would not fit the 4095 bytes left anyway; what matters is that it also leaves the current
  // block in place, which the next request shows.
  char *large = drv_pool_alloc(4096);
  EXPECT_TRUE(large < start || large >= start + 8192) << "4096 bytes came from the block";
  memset(large, 'L', 4096);
  char *after = drv_pool_alloc(1);
  EXPECT_EQ(after, small + 2);  // the remainder was kept: 4094 left
  // A request equal to the bytes left is still served from the block, so nothing remains and even
  // one byte more opens a new one.
  char *fill = drv_pool_alloc(4094);
  EXPECT_EQ(fill, after + 1);  // served from the block, filling it exactly
  memset(fill, 'F', 4094);
  char *next_block = drv_pool_alloc(1);
  EXPECT_TRUE(next_block < start || next_block >= start + 8192);
}

TEST(pool, strcat_joins_and_treats_null_as_empty) {
  EXPECT_STREQ(drv_strcat("-out:", "a.exe"), "-out:a.exe");
  EXPECT_STREQ(drv_strcat(nullptr, "b"), "b");
  EXPECT_STREQ(drv_strcat("a", nullptr), "a");
  EXPECT_STREQ(drv_strcat(nullptr, nullptr), "");
  const char *b = "copied";
  // A copy is needed even when one side is null: argvect_add_words relies on this to write
  // terminators into the text without touching the caller's string.
  EXPECT_NE(drv_strcat(nullptr, b), b);
  // 5000 + 1 characters and the terminator make 5002 bytes, so this join goes through a block of
  // its own.
  std::string big(5000, 'z');
  EXPECT_EQ(std::string(drv_strcat(big.c_str(), "!")), big + "!");
}

TEST(add_words, splits_at_blanks_only) {
  // Quotes do not group words and a tab does not split them. Leading, repeated and trailing blanks
  // produce no empty entries, and a text of blanks alone adds nothing.
  struct row {
    const char *text;
    std::vector<std::string> words;
  } rows[] = {
      {"  -a  -b   -c ", {"-a", "-b", "-c"}},
      {"-a\t-b -c", {"-a\t-b", "-c"}},
      {"one", {"one"}},
      {"   ", {}},
      {"", {}},
      {"\"x y\"", {"\"x", "y\""}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    argvect v;
    argvect_init(&v);
    // An entry already present shows that words are appended after it, hence the i + 1 below. It
    // also makes sure the arrays exist for the rows without words, where the terminator is read
    // too.
    argvect_add(&v, "prog", KIND_PLAIN);
    std::string before = r.text;
    argvect_add_words(&v, r.text);
    EXPECT_EQ(r.text, before);  // the caller's string is left alone
    ASSERT_EQ(argvect_count(&v), static_cast<int>(r.words.size()) + 1);
    for (size_t i = 0; i < r.words.size(); i++) {
      EXPECT_EQ(v.strings[i + 1], r.words[i]);
      EXPECT_EQ(v.kinds[i + 1], KIND_OPTION);
      EXPECT_EQ(v.tags[i + 1], -1);
    }
    EXPECT_EQ(v.strings[v.count], nullptr);
    argvect_free(&v);
  }
  argvect v;
  argvect_init(&v);
  argvect_add_words(&v, nullptr);
  // A null text leaves a fresh vector without arrays, so there is nothing to free here.
  EXPECT_EQ(argvect_items(&v), nullptr);
}

TEST_F(drv_utils, delete_file_traces_and_deletes_even_when_only_printing) {
  scratch_dir dir;
  std::string path = dir.file("x.arg");
  write_text(path, "data");
  // Level 1 prints child commands without running them, but deletion takes no notice of that: the
  // file must really go.
  trace_level = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(drv_delete_file(path.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "del " + path + "\n\n");
  EXPECT_FALSE(file_exists(path));

  trace_level = 0;
  testing::internal::CaptureStderr();
  // The second attempt fails because the file is gone; the caller learns it only from the -1, as
  // nothing is written.
  EXPECT_EQ(drv_delete_file(path.c_str()), -1);  // already gone
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
