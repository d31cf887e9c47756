// Unit tests of the linker driver's own pieces that a command line cannot reach alone:
// the case-insensitive comparisons with their null-pointer reports, and the word reader
// working in place.
#include "linker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drvutils.h"
#include "test_support.h"

namespace {

struct compare_case {
  const char *a, *b;
  int n;  // -1: lnk_stricmp
  int expected;
};

TEST(LinkerCompare, SignFollowsTheFirstLoweredDifferenceOrTheLongerString) {
  const compare_case cases[] = {
      {"ipo", "IPO", -1, 0},       {"IPO_C", "ipo", -1, 1},   {"ipo", "ipo_c", -1, -1},
      {"", "", -1, 0},             {"a", "B", -1, -1},        {"b", "A", -1, 1},
      {"[", "a", -1, -1},  // '[' sorts below 'a' once the letters are lowered
      {"LINK_NAME=x", "link_name=", 10, 0}, {"link_nam", "link_name=", 10, -1},
      {"ipo_out=a", "ipo_opts=", 9, 1},     {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},                 {"ab", "abc", 5, -1},
      {"abc", "ab", 5, 1},
  };
  for (const compare_case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    int got = c.n < 0 ? lnk_stricmp(c.a, c.b) : lnk_strnicmp(c.a, c.b, c.n);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LinkerCompare, OptionValueIsTheRestAsTyped) {
  const char *value = nullptr;
  EXPECT_TRUE(lnk_option_value("IPO_LIST=Out.TXT", "ipo_list=", &value));
  EXPECT_STREQ(value, "Out.TXT");
  EXPECT_TRUE(lnk_option_value("ipo_out=", "ipo_out=", &value));
  EXPECT_STREQ(value, "");
  EXPECT_FALSE(lnk_option_value("ipo_ou", "ipo_out=", &value));
  EXPECT_TRUE(lnk_option_is("TraceX", "tracex"));
  EXPECT_FALSE(lnk_option_is("trace", "tracex"));
}

TEST(LinkerCompareDeath, NullArgumentsAreInternalErrors) {
  prog_name = "ipodrive";
  const std::string head = "ipodrive: Internal error:\n  ";
  EXPECT_EXIT(lnk_stricmp(nullptr, "a"), testing::ExitedWithCode(1),
              literal(head + "lnk_stricmp got null ptr\n  (driver2/linker.cpp, line "));
  EXPECT_EXIT(lnk_stricmp("a", nullptr), testing::ExitedWithCode(1),
              literal(head + "lnk_stricmp got null ptr\n"));
  EXPECT_EXIT(lnk_strnicmp(nullptr, "a", 1), testing::ExitedWithCode(1),
              literal(head + "lnk_strnicmp got null ptr\n  (driver2/linker.cpp, line "));
}

std::vector<std::string> split(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  argvect v;
  argvect_init(&v);
  lnk_split_words(buffer.data(), &v);
  std::vector<std::string> words;
  for (int i = 0; i < argvect_count(&v); i++) {
    words.push_back(argvect_items(&v)[i]);
    EXPECT_EQ(v.kinds[i], KIND_PLAIN);
    // Each word is a NUL-terminated piece of the caller's own buffer.
    EXPECT_GE(argvect_items(&v)[i], buffer.data());
    EXPECT_LT(argvect_items(&v)[i], buffer.data() + buffer.size());
  }
  argvect_free(&v);
  return words;
}

TEST(LinkerWords, UnquotedInPlace) {
  using words = std::vector<std::string>;
  EXPECT_EQ(split("a\"b c\"d"), words({"ab cd"}));
  EXPECT_EQ(split("x\\\\\"y z\""), words({"x\\\"y", "z"}));
  EXPECT_EQ(split("\"a\\\"b\" c"), words({"a\"b", "c"}));
  EXPECT_EQ(split("\"one\ntwo"), words({"one", "two"}));
  EXPECT_EQ(split("a\rb\vc d"), words({"a\rb\vc", "d"}));
  EXPECT_EQ(split(" \"\" \t\n"), words({}));
  EXPECT_EQ(split(std::string(5000, 'w') + " \"" + std::string(300, 'q') + " q\""),
            words({std::string(5000, 'w'), std::string(300, 'q') + " q"}));
}

TEST(LinkerWords, NextWordMovesPastTheEndingCharacter) {
  char text[] = "ab\"c d\"e\tnext";
  int position = 0;
  lnk_next_word(text, &position);
  EXPECT_STREQ(text, "abc de");
  EXPECT_EQ(position, 9);  // just past the tab
  EXPECT_STREQ(text + position, "next");
}

}  // namespace
