// Tests of the object list: what fits, the text written, and names read back.
#include "object_list.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(object_list_fits, refuses_white_space_empty_names_and_names_past_the_limit) {
  const struct {
    std::string name;
    bool fits;
  } cases[] = {
      {"a.obj", true},
      {"C:\\dir\\file.obj", true},
      {"/tmp/drv1-x/12.3.obj", true},
      {std::string(259, 'n'), true},
      {std::string(260, 'n'), false},
      {"", false},
      {"a b.obj", false},
      {"a\tb.obj", false},
      {"a\nb.obj", false},
      {"a\rb.obj", false},
      {"a\vb.obj", false},
      {"a\fb.obj", false},
      {"\"quoted\".obj", true},  // no quoting exists: the quote is part of the name
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(object_list_fits(c.name), c.fits);
  }
}

TEST(object_list_read, splits_at_white_space_of_any_kind) {
  const struct {
    std::string text;
    args names;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a.obj\n", {"a.obj"}},
      {"a.obj b.obj\tc.obj\r\nd.obj\ve.obj\ff.obj",
       {"a.obj", "b.obj", "c.obj", "d.obj", "e.obj", "f.obj"}},
      {"\n\n  a.obj  \n\n", {"a.obj"}},
      {"no-final-line-end", {"no-final-line-end"}},
      {std::string(300, 'x'), {std::string(300, 'x')}},  // read whole, judged by the caller
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(object_list_read(c.text), c.names);
  }
}

TEST(object_list_write, round_trips_every_name_that_fits_and_names_the_first_that_does_not) {
  const args lists[] = {
      {"ipo.obj"},
      {"/tmp/drv7-Ab3/71.obj", "/tmp/drv7-Ab3/71.1.obj", "/tmp/drv7-Ab3/71.2.obj", "lib/b.obj"},
      {"C:\\Temp\\drv7-1\\71.obj", "..\\out\\x.obj", std::string(259, 'n')},
      {"a\"b.obj", "\\\\server\\share\\c.obj", "d.obj\\"},
  };
  for (const args &names : lists) {
    std::string text;
    size_t bad = 99;
    ASSERT_EQ(object_list_write(names, &text, &bad), 0);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(names.size()));
    EXPECT_EQ(object_list_read(text), names);
  }
  std::string text = "unchanged";
  size_t bad = 99;
  EXPECT_EQ(object_list_write({"a.obj", "b c.obj", "d e.obj"}, &text, &bad), 1);
  EXPECT_EQ(bad, 1u);
  EXPECT_EQ(text, "unchanged");
}

// The driver reads the list from the file, in text mode: the same names as from the text.
TEST(object_list_next, reads_the_file_as_the_text_reads) {
  scratch_dir dir("object_list");
  const std::string bytes = "a.obj\r\nb.obj  c.obj\n\n" + std::string(300, 'y') + "\t";
  std::string path = dir.add_file("list.txt", bytes);
  FILE *f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  args read;
  std::string name;
  while (object_list_next(f, &name)) read.push_back(name);
  fclose(f);
  EXPECT_EQ(read, object_list_read(bytes));
  EXPECT_EQ(read, (args{"a.obj", "b.obj", "c.obj", std::string(300, 'y')}));
}

}  // namespace
