// Unit tests of finding the Tools menu entries from value names.
#include "tool_list.h"

#include <gtest/gtest.h>

namespace {

const char *const STEMS[] = {"MenuName", "DialogName"};

struct entries_case {
  std::vector<std::string> names;
  uint32_t count;
  std::vector<uint32_t> entries;
};

TEST(tool_list, finds_the_entries_the_names_hold) {
  const entries_case cases[] = {
      {{}, 5, {}},
      // Ascending and once, whichever values an entry has.
      {{"MenuName#2", "DialogName#0", "dialogname#2", "MENUNAME#1"}, 5, {0, 1, 2}},
      // Entries at or beyond the count are not part of the list.
      {{"MenuName#0", "MenuName#3", "MenuName#4"}, 4, {0, 3}},
      {{"MenuName#0"}, 0, {}},
      // Far apart, up to the largest index a 32-bit count allows.
      {{"MenuName#4294967294", "MenuName#7", "MenuName#4294967295"}, 0xFFFFFFFFu, {7, 4294967294u}},
      // Names no "%u" index gives, and stems that are not entry values.
      {{"MenuName#01", "MenuName#", "MenuName#1x", "MenuName#-1", "MenuName#99999999999",
        "MenuName1", "Menu#1", "MenuNames#1", "NumTools", "PathName#1", "#1"},
       0xFFFFFFFFu,
       {}},
  };
  for (const entries_case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(tool_list_entries(c.names, STEMS, 2, c.count), c.entries);
  }
}

}  // namespace
