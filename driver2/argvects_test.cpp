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
  ASSERT_EQ(argvect_count(&v), static_cast<int>(strings.size()));
  for (size_t i = 0; i < strings.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.strings[i], strings[i]);
    EXPECT_EQ(v.kinds[i], kinds[i]);
    EXPECT_EQ(v.tags[i], tags[i]);
  }
  EXPECT_EQ(v.strings[v.count], nullptr);
}

TEST(Argvect, FreshVectorHasNoArrays) {
  argvect v;
  memset(&v, 0x5a, sizeof v);  // whatever it held before
  argvect_init(&v);
  EXPECT_EQ(v.capacity, 0);
  EXPECT_EQ(argvect_count(&v), 0);
  EXPECT_EQ(argvect_items(&v), nullptr);
  EXPECT_EQ(v.kinds, nullptr);
  EXPECT_EQ(v.tags, nullptr);
}

TEST(Argvect, NullAndEmptyStringsAreIgnored) {
  argvect v;
  argvect_init(&v);
  argvect_add(&v, nullptr, KIND_FILE);
  argvect_add(&v, "", KIND_FILE);
  EXPECT_EQ(argvect_items(&v), nullptr);

  argvect_add(&v, "a", KIND_OPTION);
  argvect_set_tag(&v, 5);
  const char **strings = v.strings;
  argvect_add(&v, nullptr, KIND_FILE);
  argvect_add(&v, "", KIND_FILE);
  EXPECT_EQ(v.strings, strings);
  expect_entries(v, {"a"}, {KIND_OPTION}, {5});
  argvect_free(&v);
}

TEST(Argvect, GrowsByHundredKeepingEntriesAndTerminator) {
  std::vector<std::string> names;
  for (int i = 0; i < 250; i++) names.push_back("arg" + std::to_string(i));
  argvect v;
  argvect_init(&v);
  for (int i = 0; i < 250; i++) {
    argvect_add(&v, names[i].c_str(), i % 13);
    argvect_set_tag(&v, i);
    ASSERT_EQ(v.strings[v.count], nullptr) << "after entry " << i;
    // 99 entries and the terminator fill 100 elements; the 100th entry needs more.
    int expected = i < 99 ? 100 : i < 199 ? 200 : 300;
    ASSERT_EQ(v.capacity, expected) << "after entry " << i;
  }
  std::vector<int> kinds, tags;
  for (int i = 0; i < 250; i++) {
    kinds.push_back(i % 13);
    tags.push_back(i);
  }
  expect_entries(v, names, kinds, tags);
  argvect_free(&v);
}

TEST(Argvect, NewEntriesHaveTagMinusOne) {
  argvect v;
  argvect_init(&v);
  argvect_add(&v, "x", KIND_PLAIN);
  argvect_add(&v, "y", KIND_OBJECT);
  argvect_set_tag(&v, 3);
  expect_entries(v, {"x", "y"}, {KIND_PLAIN, KIND_OBJECT}, {-1, 3});
  argvect_free(&v);
}

TEST(Argvect, AddAllAppendsKindsAndTagsInOrder) {
  argvect src, dst;
  argvect_init(&src);
  argvect_init(&dst);
  argvect_add(&src, "lib.lib", KIND_FILE);
  argvect_add(&src, "a.obj", KIND_OBJECT);
  argvect_set_tag(&src, 7);
  argvect_add(&src, "-out:x", KIND_OPTION);
  argvect_add(&dst, "link", KIND_PLAIN);

  argvect_add_all(&dst, &src);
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

TEST(Argvect, FreeLeavesAReusableEmptyVectorAndKeepsTheStrings) {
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
  EXPECT_EQ(v.capacity, 100);
  expect_entries(v, {"kept"}, {KIND_OBJECT}, {-1});
  argvect_free(&v);
}

TEST(ArgvectDeath, SetTagOnEmptyVectorIsAnInternalError) {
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
  argv.push_back(nullptr);
  print_argv(out, argv.data(), continuation);
  fclose(out);
  return read_text(path, true);
}

TEST(PrintArgv, Layouts) {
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

class DeleteTempFiles : public testing::Test {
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

TEST_F(DeleteTempFiles, DeletesEachListedFileAndPassesOverMissingOnes) {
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
  EXPECT_EQ(trace, "del " + a + "\n\n" + "del " + missing + "\n\n" + "del " + b + "\n\n");
  EXPECT_EQ(argvect_count(temp_files), 3);
}

TEST_F(DeleteTempFiles, SilentAtTraceLevelZero) {
  std::string a = dir.file("a.txt");
  write_text(a, "x");
  argvect_add(temp_files, a.c_str(), KIND_FILE);
  testing::internal::CaptureStderr();
  delete_temp_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(file_exists(a));
}

}  // namespace
