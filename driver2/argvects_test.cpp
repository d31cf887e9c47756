// Unit tests of argument vectors: growth, null termination, copying, printing, deletion.
#include "argvects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drvutils.h"
#include "test_support.h"

namespace {

// Every entry, kind and tag of v, checked against the expected ones, plus the terminator.
void expect_entries(const argvect &v, const std::vector<std::string> &strings,
                    const std::vector<int> &kinds, const std::vector<int> &tags) {
  // A count mismatch ends this helper here, so the loop below never indexes past the arrays.
  // ASSERT_EQ only returns from the helper, though: the calling test carries on with its next
  // statement.
  ASSERT_EQ(argvect_count(&v), static_cast<int>(strings.size()));
  for (size_t i = 0; i < strings.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.strings[i], strings[i]);
    EXPECT_EQ(v.kinds[i], kinds[i]);
    EXPECT_EQ(v.tags[i], tags[i]);
  }
  // Reading the terminator needs the arrays to exist, so this helper must not be given a vector
  // that never held an entry; such cases check argvect_items for null instead.
  EXPECT_EQ(v.strings[v.count], nullptr);
}

TEST(argvect, fresh_vector_has_no_arrays) {
  argvect v;
  memset(&v, 0x5a, sizeof v);  // whatever it held before
  argvect_init(&v);
  EXPECT_EQ(v.capacity, 0);
  EXPECT_EQ(argvect_count(&v), 0);
  EXPECT_EQ(argvect_items(&v), nullptr);
  EXPECT_EQ(v.kinds, nullptr);
  EXPECT_EQ(v.tags, nullptr);
}

TEST(argvect, null_and_empty_strings_are_ignored) {
  argvect v;
  argvect_init(&v);
  argvect_add(&v, nullptr, KIND_FILE);
  argvect_add(&v, "", KIND_FILE);
  EXPECT_EQ(argvect_items(&v), nullptr);

  // The tag 5 makes a stray write visible: an ignored append that still reset the last entry's tag
  // to -1 would fail the check below.
  argvect_add(&v, "a", KIND_OPTION);
  argvect_set_tag(&v, 5);
  const char **strings = v.strings;
  argvect_add(&v, nullptr, KIND_FILE);
  argvect_add(&v, "", KIND_FILE);
  EXPECT_EQ(v.strings, strings);
  expect_entries(v, {"a"}, {KIND_OPTION}, {5});
  argvect_free(&v);
}

TEST(argvect, grows_by_hundred_keeping_entries_and_terminator) {
  std::vector<std::string> names;
  // All names are built before the first c_str() is taken. The vector borrows the pointers, and a
  // later push_back could move the std::string objects and leave earlier entries dangling.
  for (int i = 0; i < 250; i++) names.push_back("arg" + std::to_string(i));
  argvect v;
  argvect_init(&v);
  for (int i = 0; i < 250; i++) {
    // i % 13 runs through 0 to 12, which covers the KIND_ constants and also values that have no
    // constant, since the vector stores any code unchanged.
    argvect_add(&v, names[i].c_str(), i % 13);
    argvect_set_tag(&v, i);
    ASSERT_EQ(v.strings[v.count], nullptr) << "after entry " << i;
    // 99 entries and the terminator fill 100 elements; the 100th entry needs more.
    int expected = i < 99 ? 100 : i < 199 ? 200 : 300;
    // Capacity grows when count + 2 exceeds it: entry 198 is added at count 198 and just fits 200,
    // while entry 199 needs 201 and moves the capacity to 300.
    ASSERT_EQ(v.capacity, expected) << "after entry " << i;
  }
  std::vector<int> kinds, tags;
  for (int i = 0; i < 250; i++) {
    kinds.push_back(i % 13);
    tags.push_back(i);
  }
  // The arrays have grown twice by now (100 to 200 to 300), so this shows that strings, kinds and
  // tags all survived each move.
  expect_entries(v, names, kinds, tags);
  argvect_free(&v);
}

// A vector of `n` entries named after their index, added one at a time.
void fill(argvect *v, std::vector<std::string> &names, int n) {
  // The new names are pushed first and their pointers taken afterwards. Pointers stored by earlier
  // calls stay valid only while names does not reallocate, so a caller that fills more than once
  // must reserve enough room in names beforehand.
  for (int i = 0; i < n; i++) names.push_back("e" + std::to_string(names.size()));
  for (size_t i = names.size() - n; i < names.size(); i++)
    argvect_add(v, names[i].c_str(), KIND_FILE);
}

TEST(argvect, room_made_at_once_matches_adding_one_by_one) {
  // Vectors that already hold `before` entries, then get `more`: the capacity after the
  // reserve, and after the appends, is what appending alone gives.
  struct row {
    // The pairs sit around the growth steps: 98 + 1 gives 99 entries, which fit 100 with the
    // terminator; 98 + 2 gives 100 and needs 200; 5 + 195 gives 200 and needs 300; 99 + 1000 gives
    // 1099 and fits 1100 exactly.
    int before, more;
  } rows[] = {{0, 0}, {0, 1}, {0, 99}, {0, 100}, {0, 250}, {98, 1}, {98, 2}, {5, 195}, {99, 1000}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.before) + " + " + std::to_string(r.more));
    std::vector<std::string> names;
    // The largest row uses 1099 names, so 2000 rules out a reallocation that would invalidate the
    // pointers both vectors borrow.
    names.reserve(2000);
    argvect one_by_one, reserved;
    argvect_init(&one_by_one);
    argvect_init(&reserved);
    fill(&one_by_one, names, r.before);
    // This reuses the names already made; calling fill again would push further names and upset
    // the indexes used below.
    for (int i = 0; i < r.before; i++) argvect_add(&reserved, names[i].c_str(), KIND_FILE);
    fill(&one_by_one, names, r.more);
    argvect_reserve(&reserved, r.more);
    // Checked twice: here the reserve alone must reach the final capacity, and after the appends
    // it must still be the same, so none of them grew the arrays again.
    EXPECT_EQ(reserved.capacity, one_by_one.capacity);
    for (int i = r.before; i < r.before + r.more; i++)
      argvect_add(&reserved, names[i].c_str(), KIND_FILE);
    EXPECT_EQ(reserved.capacity, one_by_one.capacity);
    // Only the 0 + 0 row leaves names empty. It has no arrays, so expect_entries could not read a
    // terminator there.
    if (names.empty()) {
      EXPECT_EQ(argvect_items(&reserved), nullptr);  // no room was made for nothing
    } else {
      std::vector<int> kinds(names.size(), KIND_FILE), tags(names.size(), -1);
      expect_entries(reserved, names, kinds, tags);
    }
    argvect_free(&one_by_one);
    argvect_free(&reserved);
  }
}

TEST(argvect, add_all_grows_as_adding_one_by_one) {
  struct row {
    // 150 + 150 ends at 300 entries; the last is added at count 299, needs 301 elements and so
    // takes the capacity to 400.
    int dst, src;
  } rows[] = {{0, 0}, {1, 0}, {0, 1}, {98, 1}, {98, 2}, {1, 250}, {150, 150}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.dst) + " + " + std::to_string(r.src));
    std::vector<std::string> names;
    names.reserve(1000);
    argvect dst, src, one_by_one;
    argvect_init(&dst);
    argvect_init(&src);
    argvect_init(&one_by_one);
    fill(&dst, names, r.dst);
    fill(&src, names, r.src);
    // names now holds dst's entries followed by src's, the same order that argvect_add_all has to
    // produce.
    for (const std::string &name : names) argvect_add(&one_by_one, name.c_str(), KIND_FILE);
    argvect_add_all(&dst, &src);
    EXPECT_EQ(dst.capacity, one_by_one.capacity);
    EXPECT_EQ(argvect_count(&dst), r.dst + r.src);
    if (r.dst + r.src == 0) {
      EXPECT_EQ(argvect_items(&dst), nullptr);
    }
    // A vector added to itself, too.
    int count = argvect_count(&src);
    argvect_add_all(&src, &src);
    argvect doubled;
    argvect_init(&doubled);
    // Only the number of entries decides the capacity, so one literal can stand for every string.
    for (int i = 0; i < 2 * count; i++) argvect_add(&doubled, "x", KIND_FILE);
    EXPECT_EQ(src.capacity, doubled.capacity);
    // An assertion rather than an expectation, because the loop below reads up to index 2 * count
    // - 1.
    ASSERT_EQ(argvect_count(&src), 2 * count);
    // Both sides are const char pointers, so this compares addresses: the second half must borrow
    // the very same strings, not copies.
    for (int i = 0; i < count; i++) EXPECT_EQ(src.strings[count + i], src.strings[i]);
    argvect_free(&doubled);
    argvect_free(&dst);
    argvect_free(&src);
    argvect_free(&one_by_one);
  }
}

TEST(argvect, new_entries_have_tag_minus_one) {
  argvect v;
  argvect_init(&v);
  argvect_add(&v, "x", KIND_PLAIN);
  argvect_add(&v, "y", KIND_OBJECT);
  argvect_set_tag(&v, 3);
  expect_entries(v, {"x", "y"}, {KIND_PLAIN, KIND_OBJECT}, {-1, 3});
  argvect_free(&v);
}

TEST(argvect, add_all_appends_kinds_and_tags_in_order) {
  argvect src, dst;
  argvect_init(&src);
  argvect_init(&dst);
  argvect_add(&src, "lib.lib", KIND_FILE);
  argvect_add(&src, "a.obj", KIND_OBJECT);
  argvect_set_tag(&src, 7);
  argvect_add(&src, "-out:x", KIND_OPTION);
  argvect_add(&dst, "link", KIND_PLAIN);

  argvect_add_all(&dst, &src);
  // Tag 7 has to travel with "a.obj" from index 1 in src to index 2 in dst, while its neighbours
  // keep -1.
  expect_entries(dst, {"link", "lib.lib", "a.obj", "-out:x"},
                 {KIND_PLAIN, KIND_FILE, KIND_OBJECT, KIND_OPTION}, {-1, -1, 7, -1});
  // Adding a vector to itself doubles it once rather than running on forever.
  argvect_add_all(&src, &src);
  expect_entries(src, {"lib.lib", "a.obj", "-out:x", "lib.lib", "a.obj", "-out:x"},
                 {KIND_FILE, KIND_OBJECT, KIND_OPTION, KIND_FILE, KIND_OBJECT, KIND_OPTION},
                 {-1, 7, -1, -1, 7, -1});
  argvect_free(&src);
  argvect_free(&dst);
}

TEST(argvect, free_leaves_a_reusable_empty_vector_and_keeps_the_strings) {
  char owned[] = "kept";
  argvect v;
  argvect_init(&v);
  argvect_add(&v, owned, KIND_FILE);
  argvect_free(&v);
  EXPECT_EQ(argvect_items(&v), nullptr);
  EXPECT_EQ(argvect_count(&v), 0);
  EXPECT_EQ(v.capacity, 0);
  EXPECT_STREQ(owned, "kept");

  argvect_add(&v, owned, KIND_OBJECT);
  // After the free, capacity is 0 again, so the first append takes the same first step to 100 as
  // on a fresh vector.
  EXPECT_EQ(v.capacity, 100);
  expect_entries(v, {"kept"}, {KIND_OBJECT}, {-1});
  argvect_free(&v);
}

// prog_name is set because the report begins with it. The expected text stops before the line
// number, so edits to argvects.cpp do not disturb it.
TEST(argvect_death, set_tag_on_empty_vector_is_an_internal_error) {
  prog_name = "ipodrive";
  argvect v;
  argvect_init(&v);
  EXPECT_EXIT(argvect_set_tag(&v, 1), testing::ExitedWithCode(1),
              literal("ipodrive: Internal error:\n  argvect_set_tag on an empty vector\n  "
                      "(driver2/argvects.cpp, line "));
}

// print_argv's output for argv, through a real stream.
std::string printed(std::vector<const char *> argv, bool continuation) {
  scratch_dir dir;
  std::string path = dir.file("out.txt");
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return "<no stream>";
  // argv was taken by value, so the terminator print_argv needs is added to a copy and the
  // caller's row stays as it was.
  argv.push_back(nullptr);
  print_argv(out, argv.data(), continuation);
  fclose(out);
  return read_text(path, true);
}

TEST(print_argv, layouts) {
  // argv[0] is never printed. With continuation, each argument gets four blanks in front, " \" and
  // a newline stand between arguments, and the last one's newline is followed by the closing one.
  // The empty row passes a null argv[0], which must also give just "\n".
  struct row {
    std::vector<const char *> argv;
    bool continuation;
    const char *expected;
  } rows[] = {
      {{"link"}, true, "\n"},
      {{"link"}, false, "\n"},
      {{}, false, "\n"},
      {{"link", "a.obj", "my lib.lib"}, true, "    a.obj \\\n    \"my lib.lib\"\n\n"},
      {{"link", "a.obj", "my lib.lib"}, false, " a.obj \"my lib.lib\"\n"},
      {{"link", "f(x)", "g)", "tab\there"}, false, " \"f(x)\" \"g)\" tab\there\n"},
      // Quotes inside are written as they stand: the trace is for reading, not re-parsing.
      {{"link", "say \"hi\"", "q\"uote"}, false, " \"say \"hi\"\" q\"uote\n"},
      {{"ccback", "-a"}, true, "    -a\n\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(printed(r.argv, r.continuation), r.expected);
  }
}

// temp_files is one record shared by the whole process, so each test starts it empty and gives its
// arrays back at the end. The entries borrow strings local to the test body; those are gone by
// TearDown, which is fine because argvect_free releases only the arrays.
class delete_temp_files_test : public testing::Test {
 protected:
  void SetUp() override {
    prog_name = "ipodrive";
    argvect_init(temp_files);
  }
  void TearDown() override {
    argvect_free(temp_files);
    trace_level = 0;
  }
  scratch_dir dir;
};

TEST_F(delete_temp_files_test, deletes_each_listed_file_and_passes_over_missing_ones) {
  // The missing file stands between two real ones, so the deletion of b shows that a failure does
  // not end the pass.
  std::string a = dir.file("a.obj"), missing = dir.file("never.txt"), b = dir.file("b.arg");
  write_text(a, "x");
  write_text(b, "y");
  argvect_add(temp_files, a.c_str(), KIND_FILE);
  argvect_add(temp_files, missing.c_str(), KIND_FILE);
  argvect_add(temp_files, b.c_str(), KIND_FILE);

  trace_level = 1;
  testing::internal::CaptureStderr();
  delete_temp_files();
  std::string trace = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(file_exists(a));
  EXPECT_FALSE(file_exists(b));
  // The trace line is written before the deletion is tried, so the missing file gets one as well.
  EXPECT_EQ(trace, "del " + a + "\n\n" + "del " + missing + "\n\n" + "del " + b + "\n\n");
  // The list is left as it was; emptying it is up to the caller.
  EXPECT_EQ(argvect_count(temp_files), 3);
}

TEST_F(delete_temp_files_test, silent_at_trace_level_zero) {
  std::string a = dir.file("a.txt");
  write_text(a, "x");
  argvect_add(temp_files, a.c_str(), KIND_FILE);
  testing::internal::CaptureStderr();
  delete_temp_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(file_exists(a));
}

}  // namespace
