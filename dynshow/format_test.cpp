// Tests of dynshow's number, string and signature forms.
#include "dynshow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Checks the text forms against exact strings, and float output also by parsing it back. The tests
// share no state and can run in any order.
float read_float(const std::string &text) { return std::strtof(text.c_str(), nullptr); }

TEST(format, counts_read_back_as_the_same_single_precision_value) {
  // The cases include both sides of a spacing change: from 16777216 (2 to the 24th) the next float
  // is 16777218. They also hold the largest finite float and, with 1e-45, the smallest subnormal.
  const float cases[] = {0.0f,        1.0f,          0.1f,          7.5f,   16777216.0f,
                         16777218.0f, 4294967296.0f, 3.4028235e38f, 1e-45f, 123456.79f};
  for (float value : cases) {
    std::string text;
    append_float(&text, value);
    SCOPED_TRACE(text);
    // Exact equality is meant: a decimal one float off would be a failure, so no tolerance is
    // allowed.
    EXPECT_EQ(read_float(text), value);
  }
  std::string small;
  append_float(&small, 0.1f);
  EXPECT_EQ(small, "0.1");  // the shortest such decimal, not 0.100000001
  std::string whole;
  append_float(&whole, 42.0f);
  EXPECT_EQ(whole, "42");
}

TEST(format, json_numbers_leave_out_what_json_cannot_hold) {
  std::string text;
  append_json_float(&text, 2.5f);
  text += ' ';
  append_json_float(&text, std::strtof("inf", nullptr));
  text += ' ';
  append_json_float(&text, std::strtof("nan", nullptr));
  text += ' ';
  append_json_double(&text, 0.25);
  text += ' ';
  // The sign of a NaN or an infinity must not leak into the output, so both negative forms are
  // expected as plain null.
  append_json_double(&text, std::strtod("-nan", nullptr));
  text += ' ';
  append_json_double(&text, std::strtod("-inf", nullptr));
  EXPECT_EQ(text, "2.5 null null 0.25 null null");
}

TEST(format, json_strings_give_each_byte_as_the_character_of_its_number) {
  struct {
    const char *bytes;
    // The length is given apart from the bytes because the last case holds a null byte, where
    // strlen would stop after one character.
    size_t length;
    const char *json;
  } cases[] = {
      {"main", 4, "\"main\""},
      {"a\"b\\c", 5, "\"a\\\"b\\\\c\""},
      {"line\n", 5, "\"line\\n\""},
      {"\x01\x1f\x7f", 3, "\"\\u0001\\u001f\\u007f\""},
      {"caf\xe9", 4, "\"caf\xc3\xa9\""},  // byte 0xE9 is U+00E9
      // C1 controls (CSI 0x9B) are escaped like C0, so that a terminal shows them.
      {"\x80\x9b\x9f\xa0\xff", 5, "\"\\u0080\\u009b\\u009f\xc2\xa0\xc3\xbf\""},
      {"a\0b", 3, "\"a\\u0000b\""},
  };
  for (const auto &c : cases) {
    std::string text;
    append_json_string(&text, c.bytes, c.length);
    EXPECT_EQ(text, c.json);
  }
}

TEST(format, signature_names_the_flags_it_holds) {
  EXPECT_EQ(signature_text(0), "0x0");
  EXPECT_EQ(signature_text(0x01), "0x1 (SIG_FIRST_ARCH)");
  // 0x13 is 0x10 + 0x02 + 0x01, one bit for each name, and the names come in the order of the
  // table in signature_text.
  EXPECT_EQ(signature_text(0x13), "0x13 (SIG_FIRST_ARCH SIG_WIDE SIG_DEBUG)");
  // 0xe0c has none of those three bits, so no parentheses follow.
  EXPECT_EQ(signature_text(0xE0C), "0xe0c");
}

TEST(format, key_is_the_merger_key) {
  // Two names, to show that the second entry stays out of the key.
  const dyn_text names[] = {{"f", 1}, {"g", 1}};
  show_record r{};
  r.file = {"a.c", 3};
  r.entry_count = 2;
  r.names = names;
  EXPECT_EQ(routine_key(r), "a.c(f)");
  // The names pointer is still set here, so this shows that the count alone decides whether a name
  // is read.
  r.entry_count = 0;
  EXPECT_EQ(routine_key(r), "a.c()");
}

}  // namespace
