// Unit tests of the linker driver's own pieces that a command line cannot reach alone:
// the case-insensitive comparisons with their null-pointer reports, and the word reader
// working in place.
#include "linker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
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

TEST(linker_compare, sign_follows_the_first_lowered_difference_or_the_longer_string) {
  const compare_case cases[] = {
      {"ipo", "IPO", -1, 0},
      {"IPO_C", "ipo", -1, 1},
      {"ipo", "ipo_c", -1, -1},
      {"", "", -1, 0},
      {"a", "B", -1, -1},
      {"b", "A", -1, 1},
      {"[", "a", -1, -1},  // '[' sorts below 'a' once the letters are lowered
      {"LINK_NAME=x", "link_name=", 10, 0},
      {"link_nam", "link_name=", 10, -1},
      {"ipo_out=a", "ipo_opts=", 9, 1},
      {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},
      {"ab", "abc", 5, -1},
      {"abc", "ab", 5, 1},
  };
  for (const compare_case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    int got = c.n < 0 ? lnk_stricmp(c.a, c.b) : lnk_strnicmp(c.a, c.b, c.n);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(linker_compare, option_value_is_the_rest_as_typed) {
  const char *value = nullptr;
  EXPECT_TRUE(lnk_option_value("IPO_LIST=Out.TXT", "ipo_list=", &value));
  EXPECT_STREQ(value, "Out.TXT");
  EXPECT_TRUE(lnk_option_value("ipo_out=", "ipo_out=", &value));
  EXPECT_STREQ(value, "");
  EXPECT_FALSE(lnk_option_value("ipo_ou", "ipo_out=", &value));
  EXPECT_TRUE(lnk_option_is("TraceX", "tracex"));
  EXPECT_FALSE(lnk_option_is("trace", "tracex"));
}

TEST(linker_compare_death, null_arguments_are_internal_errors) {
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

TEST(linker_words, unquoted_in_place) {
  using words = std::vector<std::string>;
  EXPECT_EQ(split("a\"b c\"d"), words({"ab cd"}));
  EXPECT_EQ(split("x\\\\\"y z\""), words({"x\\\"y", "z"}));
  EXPECT_EQ(split("\"a\\\"b\" c"), words({"a\"b", "c"}));
  EXPECT_EQ(split("\"one\ntwo"), words({"one", "two"}));
  EXPECT_EQ(split("a\rb\vc d"), words({"a\rb\vc", "d"}));
  // A carriage return ends a word only as part of a line end, quoted or not.
  EXPECT_EQ(split("a.obj\r\nb.obj\r\n"), words({"a.obj", "b.obj"}));
  EXPECT_EQ(split("\"x y\r\nz\r"), words({"x y", "z\r"}));
  EXPECT_EQ(split("a\r\r\nb"), words({"a\r", "b"}));
  EXPECT_EQ(split(" \"\" \t\n"), words({}));
  EXPECT_EQ(split(std::string(5000, 'w') + " \"" + std::string(300, 'q') + " q\""),
            words({std::string(5000, 'w'), std::string(300, 'q') + " q"}));
}

TEST(linker_words, backslashes_quote_only_before_a_quote) {
  using words = std::vector<std::string>;
  struct row {
    const char *text;
    words expected;
  } rows[] = {
      {"\\\"", {"\""}},                           // at the start of a word
      {"\"\\\"\"", {"\""}},                       // inside quotes, right after the opening one
      {"\"a b\\\" c\"", {"a b\" c"}},             // the literal quote keeps the quotes open
      {"dir\\sub\\a.obj", {"dir\\sub\\a.obj"}},   // ordinary backslashes stay
      {"a\\ b\\\tc\\\n", {"a\\", "b\\", "c\\"}},  // before a blank, tab or line end
      {"a\\\\\\\"b", {"a\\\\\"b"}},               // three backslashes: two stay
      {"a\\\"\"b c\"", {"a\"b c"}},               // literal quote, then a grouping one
      {"\\", {"\\"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(split(r.text), r.expected);
  }
}

// The reading rules one character at a time, as plainly as they can be written.
std::vector<std::string> split_by_the_rules(const std::string &text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (isspace(static_cast<unsigned char>(text[i]))) {
      i++;
      continue;
    }
    std::string word;
    bool in_quotes = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (c == '"') {
        in_quotes = !in_quotes;
      } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        i++;
      } else if (((c == ' ' || c == '\t') && !in_quotes) || c == '\n' ||
                 (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        break;
      } else {
        word += c;
      }
    }
    i++;
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

TEST(linker_words, every_short_text_splits_by_the_rules) {
  // Every text of up to six characters over the characters that matter.
  const char alphabet[] = {'a', '"', '\\', ' ', '\t', '\n', '\r'};
  const int n = sizeof alphabet;
  for (int length = 0; length <= 6; length++) {
    int combinations = 1;
    for (int i = 0; i < length; i++) combinations *= n;
    for (int k = 0; k < combinations; k++) {
      std::string text;
      for (int i = 0, rest = k; i < length; i++, rest /= n) text += alphabet[rest % n];
      std::vector<std::string> got = split(text), expected = split_by_the_rules(text);
      if (got != expected) {
        ADD_FAILURE() << "text " << testing::PrintToString(text);
        return;
      }
    }
  }
}

TEST(linker_words, next_word_moves_past_the_ending_character) {
  char text[] = "ab\"c d\"e\tnext";
  int position = 0;
  lnk_next_word(text, &position);
  EXPECT_STREQ(text, "abc de");
  EXPECT_EQ(position, 9);  // just past the tab
  EXPECT_STREQ(text + position, "next");
}

// Stands for the file system in the classification table: only these names exist.
bool listed_file(const char *path) {
  return strcmp(path, "/a.obj") == 0 || strcmp(path, "/OUT:odd.obj") == 0 ||
         strcmp(path, "/vmlinuz") == 0;
}

TEST(linker_classify, kinds_of_arguments_on_either_kind_of_host) {
  struct row {
    const char *arg;
    int posix;    // '/' begins absolute paths, and "o" names objects too
    int windows;  // '/' begins only options, and only "obj" names objects
  } rows[] = {
      {"a.obj", KIND_OBJECT, KIND_OBJECT},
      {"dir/B.OBJ", KIND_OBJECT, KIND_OBJECT},
      {"lib.lib", KIND_FILE, KIND_FILE},
      {"-c.obj", KIND_OPTION, KIND_OPTION},
      {"-", KIND_OPTION, KIND_OPTION},
      // A compiler's default object name on POSIX; only the whole suffix counts.
      {"a.o", KIND_OBJECT, KIND_FILE},
      {"dir\\M.O", KIND_OBJECT, KIND_FILE},
      {"/home/me/build/a.o", KIND_OBJECT, KIND_OPTION},
      {"a.obj.o", KIND_OBJECT, KIND_FILE},
      {"a.o.bak", KIND_FILE, KIND_FILE},
      {"a.out", KIND_FILE, KIND_FILE},
      {"a.so", KIND_FILE, KIND_FILE},
      {"x.o/plain", KIND_FILE, KIND_FILE},
      {"-o", KIND_OPTION, KIND_OPTION},
      // Absolute objects, libraries and other files.
      {"/home/me/build/a.obj", KIND_OBJECT, KIND_OPTION},
      {"/home/me/lib dir/m.LIB", KIND_FILE, KIND_OPTION},
      {"/tmp/x:y/c.obj", KIND_OBJECT, KIND_OPTION},
      {"//server/share/d.obj", KIND_OBJECT, KIND_OPTION},
      {"/usr/lib/", KIND_FILE, KIND_OPTION},
      // Linker options with paths in their values.
      {"/OUT:/tmp/x.exe", KIND_OPTION, KIND_OPTION},
      {"/LIBPATH:/usr/lib", KIND_OPTION, KIND_OPTION},
      {"/out:x.exe", KIND_OPTION, KIND_OPTION},
      {"/NODEFAULTLIB", KIND_OPTION, KIND_OPTION},
      {"/d.obj", KIND_OPTION, KIND_OPTION},
      // The driver's own options, also with a path as their value.
      {"/qipo", KIND_OPTION, KIND_OPTION},
      {"/QIPO_OUT=/tmp/out", KIND_OPTION, KIND_OPTION},
      {"/qipo_list=/home/me/list.txt", KIND_OPTION, KIND_OPTION},
      // Files in "/" itself count as paths only when they exist.
      {"/a.obj", KIND_OBJECT, KIND_OPTION},
      {"/vmlinuz", KIND_FILE, KIND_OPTION},
      {"/OUT:odd.obj", KIND_OBJECT, KIND_OPTION},
      {"/b.obj", KIND_OPTION, KIND_OPTION},
      {"/", KIND_OPTION, KIND_OPTION},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.arg);
    EXPECT_EQ(lnk_kind_of(r.arg, true, true, listed_file), r.posix);
    EXPECT_EQ(lnk_kind_of(r.arg, false, false, listed_file), r.windows);
  }
}

TEST(linker_options, kept_arguments_grow_as_adding_one_by_one) {
  // Around the boundary of 100 elements: the driver's options are dropped, and the
  // capacity is what adding the kept entries one at a time gives.
  for (int plain : {0, 97, 98, 99, 100, 250}) {
    SCOPED_TRACE(plain);
    std::vector<std::string> names;
    for (int i = 0; i < plain; i++) names.push_back("m" + std::to_string(i) + ".obj");
    argvect *in = static_cast<argvect *>(drv_malloc(sizeof(argvect)));
    argvect_init(in);
    argvect_add(in, "ipodrive", KIND_PLAIN);
    argvect_add(in, "-qipo", KIND_OPTION);
    for (const std::string &name : names) argvect_add(in, name.c_str(), KIND_OBJECT);
    argvect_add(in, "/QIPO", KIND_OPTION);
    argvect_add(in, "/out:a.exe", KIND_OPTION);
    argvect *out = lnk_parse_options(in);  // releases in
    do_ipo = false;

    argvect one_by_one;
    argvect_init(&one_by_one);
    argvect_add(&one_by_one, "ipodrive", KIND_PLAIN);
    for (const std::string &name : names) argvect_add(&one_by_one, name.c_str(), KIND_OBJECT);
    argvect_add(&one_by_one, "/out:a.exe", KIND_OPTION);
    EXPECT_EQ(out->capacity, one_by_one.capacity);
    ASSERT_EQ(argvect_count(out), argvect_count(&one_by_one));
    for (int i = 0; i < out->count; i++) {
      EXPECT_STREQ(out->strings[i], one_by_one.strings[i]);
      EXPECT_EQ(out->kinds[i], one_by_one.kinds[i]);
      EXPECT_EQ(out->tags[i], -1);
    }
    EXPECT_EQ(out->strings[out->count], nullptr);
    argvect_free(&one_by_one);
    argvect_free(out);
    free(out);
  }
}

}  // namespace
