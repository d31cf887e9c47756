// Unit tests of the directory-list editing.
#include "dir_list.h"

#include <gtest/gtest.h>

namespace {

struct removal_case {
  const char *list;
  const char *dir;
  int removed;
  const char *result;  // the list written back when removed
};

TEST(dir_list, removes_whole_entries_only) {
  const removal_case cases[] = {
      // Middle, first, last and only entry; the match ignores letter case and the
      // rest comes back lower-cased.
      {"C:\\A;D:\\Prod\\Include;C:\\B", "D:\\PROD\\INCLUDE", 1, "c:\\a;c:\\b"},
      {"D:\\Prod\\Include;C:\\B", "d:\\prod\\include", 1, "c:\\b"},
      {"C:\\A;D:\\Prod\\Include", "d:\\prod\\include", 1, "c:\\a"},
      {"D:\\Prod\\Include", "d:\\prod\\include", 1, ""},
      // Only the first whole entry goes.
      {"d:\\p;c:\\a;d:\\p", "d:\\p", 1, "c:\\a;d:\\p"},
      // A user's entry that merely contains the directory is not touched...
      {"C:\\A;D:\\Prod\\Include2", "D:\\Prod\\Include", 0, nullptr},
      {"C:\\A;X:D:\\Prod\\Include", "D:\\Prod\\Include", 0, nullptr},
      {"D:\\Prod\\Include\\Sub;C:\\B", "D:\\Prod\\Include", 0, nullptr},
      // ...but a whole entry later in the same list still is.
      {"D:\\Prod\\Include2;D:\\Prod\\Include;C:\\B", "D:\\Prod\\Include", 1,
       "d:\\prod\\include2;c:\\b"},
      {"xd:\\p;d:\\p", "d:\\p", 1, "xd:\\p"},
      // Empty entries and a trailing separator keep their places.
      {"c:\\a;d:\\p;", "d:\\p", 1, "c:\\a;"},
      {";d:\\p", "d:\\p", 1, ""},
      {"d:\\p;;c:\\b", "d:\\p", 1, ";c:\\b"},
      // Not present, empty list, empty directory.
      {"C:\\A;C:\\B", "D:\\Prod", 0, nullptr},
      {"", "D:\\Prod", 0, nullptr},
      {"C:\\A;;C:\\B", "", 0, nullptr},
      // Only A to Z change case; other bytes stay as they are.
      {"\xC4:\\Prod;C:\\B", "\xC4:\\PROD", 1, "c:\\b"},
      {"\xC4:\\A;d:\\p", "D:\\P", 1, "\xC4:\\a"},
  };
  for (const removal_case &c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\" dir \"" + c.dir + "\"");
    std::string result = "untouched";
    EXPECT_EQ(dir_list_remove(c.list, c.dir, &result), c.removed);
    EXPECT_EQ(result, c.removed ? c.result : "untouched");
  }
}

TEST(dir_list, handles_lists_beyond_any_fixed_buffer) {
  // Entries far longer than a 255-byte buffer are cut neither in the directory nor
  // in the list around it.
  const std::string dir = "d:\\" + std::string(600, 'p');
  const std::string before = "c:\\" + std::string(700, 'a');
  const std::string after = "c:\\" + std::string(900, 'b');
  std::string result;
  ASSERT_EQ(dir_list_remove(before + ";" + dir + ";" + after, dir, &result), 1);
  EXPECT_EQ(result, before + ";" + after);
}

TEST(dir_list, lowercase_changes_only_ascii_letters) {
  std::string text = "AZaz09@[`{\\;\xC4\xE4\x80\xFF";
  lowercase_in_place(&text);
  EXPECT_EQ(text, "azaz09@[`{\\;\xC4\xE4\x80\xFF");
}

}  // namespace
