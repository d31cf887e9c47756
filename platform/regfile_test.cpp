// Tests of the .reg text parser and writer.
#include "regfile.h"

#include <cstring>
#include <iterator>

#include <gtest/gtest.h>

// Feeds small .reg texts to the parser and checks the resulting keys, types and bytes, the line
// numbers of faults, and what the writer makes of them. Cases that should parse go through one
// helper that reports a failure with its line and reason, and look values up by name ignoring
// case. The last two tests cover the two ways of writing: values that carry source text must come
// out byte for byte, and values without it must survive being written and read again.
static regfile parse_ok(const std::string &text) {
  regfile file;
  int line = 0;
  std::string reason;
  // An EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
  // test goes on with whatever was parsed. Passing the size lets the text contain NUL bytes, as
  // UTF-16 input does.
  EXPECT_EQ(regfile_parse(text.data(), text.size(), &file, &line, &reason), 0)
      << "line " << line << ": " << reason;
  return file;
}

// The pointer leads into `file`, so that must be a named object that outlives its use. Null means
// the key or the value is absent.
static const regfile_value *value_of(const regfile &file, const char *key, const char *name) {
  for (const auto &k : file.keys)
    if (regfile_same_name(k.path, key))
      for (const auto &v : k.values)
        if (regfile_same_name(v.name, name)) return &v;
  return nullptr;
}

// A macro: the cases join it with other literals into whole files.
#define KEY "HKEY_CURRENT_USER\\Software\\T"

TEST(regfile, reads_every_value_form) {
  struct {
    const char *line;
    const char *name;
    // Decimal here but hexadecimal in the text, so hex(b) is expected as 11.
    uint32_t type;
    // Expected bytes include the terminator of a string. Literals with a NUL inside need an
    // explicit length, or std::string would stop at the first one.
    std::string data;
  } cases[] = {
      {"\"s\"=\"a \\\"b\\\" c:\\\\d\"", "s", 1, std::string("a \"b\" c:\\d\0", 11)},
      {"\"empty\"=\"\"", "empty", 1, std::string("\0", 1)},
      {"@=\"default\"", "", 1, std::string("default\0", 8)},
      {"\"d\"=dword:0000000a", "d", 4, std::string("\x0a\0\0\0", 4)},
      {"\"big\"=dword:FFFFFFFE", "big", 4, std::string("\xfe\xff\xff\xff", 4)},
      {"\"b\"=hex:01,ff,00", "b", 3, std::string("\x01\xff\x00", 3)},
      {"\"none\"=hex:", "none", 3, ""},
      {"\"x\"=hex(2):25,00,00,00", "x", 2, std::string("%\0\0\0", 4)},
      {"\"q\"=hex(b):01,02,03,04,05,06,07,08", "q", 11, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"\"m\"=hex(7):61,00,\\\n  62,00,\\\n  00,00", "m", 7, std::string("a\0b\0\0\0", 6)},
      {"\"eq=in name\" = dword:1", "eq=in name", 4, std::string("\x01\0\0\0", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The header must not change how a value is read, so each form is tried under both.
    for (const char *header : {REGFILE_HEADER_4, REGFILE_HEADER_5}) {
      // These line ends are \r\n while the wrapped hex(7) case has bare \n inside, so both kinds
      // occur in one text.
      regfile file = parse_ok(std::string(header) + "\r\n\r\n[" KEY "]\r\n" + c.line + "\r\n");
      const regfile_value *v = value_of(file, KEY, c.name);
      // Stops the test here, as the checks below dereference the pointer.
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->type, c.type);
      EXPECT_EQ(v->data, c.data);
      EXPECT_EQ(file.header, header);
    }
  }
}

TEST(regfile, reports_the_line_of_a_fault) {
  struct {
    const char *text;
    int line;
  } cases[] = {
      {"REGEDIT5\n", 1},
      {"[" KEY "]\n\"a\"=\"b\"\n", 1},
      {REGFILE_HEADER_5 "\n\n\"a\"=\"b\"\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=\"unterminated\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=dword:123456789\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=dword:\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=hex:0g\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=hex:01,\\\n  zz\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\"=str\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\"a\" \"b\"\n", 3},
      {REGFILE_HEADER_5 "\n[" KEY "\n", 2},
      {REGFILE_HEADER_5 "\n[" KEY "]\ngarbage\n", 3},
      {REGFILE_HEADER_5 "\n[HKEY_CURRENT_USER\\\\x]\n", 2},
      {REGFILE_HEADER_5 "\n[" KEY "]\n\n[HKCU\\Software]\n", 4},
      {REGFILE_HEADER_5 "\n[-HKEY_CURRENT_USR\\Software]\n", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    regfile file;
    // Starts at 0, which no case expects, so a parser that left it unset would be noticed.
    int line = 0;
    std::string reason;
    EXPECT_EQ(regfile_parse(c.text, std::strlen(c.text), &file, &line, &reason), -1);
    EXPECT_EQ(line, c.line);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(regfile, empty_input_is_an_empty_file) {
  regfile file = parse_ok("");
  EXPECT_TRUE(file.keys.empty());
  // A header with nothing after it is as valid as no text at all.
  file = parse_ok(REGFILE_HEADER_4 "\n");
  EXPECT_TRUE(file.keys.empty());
}

TEST(regfile, reads_utf16_with_a_byte_order_mark) {
  std::string text = REGFILE_HEADER_5 "\r\n\r\n[" KEY "]\r\n\"n\"=\"\xc3\xa9t\xc3\xa9\"\r\n";
  // Encode the UTF-8 text above as UTF-16LE by hand: only ASCII and U+00E9 occur.
  std::string wide = "\xff\xfe";
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xc3) {
      // Folds the two UTF-8 bytes into one unit: c3 a9 gives 0xc0 | 0x29 = 0xe9. The ++i steps
      // over the second byte.
      wide.push_back(static_cast<char>(0xc0 | (text[++i] & 0x3f)));
    } else {
      wide.push_back(static_cast<char>(c));
    }
    // The high byte is zero because both kinds of character lie below U+0100.
    wide.push_back('\0');
  }
  regfile file = parse_ok(wide);
  // Asked for as "N" though the text says "n", so the lookup by name must ignore case.
  const regfile_value *v = value_of(file, KEY, "N");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, std::string("\xc3\xa9t\xc3\xa9\0", 6));
  // If the UTF-8 mark were left in place, the first line would not match a header and parse_ok
  // would fail.
  EXPECT_EQ(parse_ok("\xef\xbb\xbf" + text).keys.size(), 1u);
}

TEST(regfile, merges_repeats_and_applies_removals) {
  regfile file = parse_ok(REGFILE_HEADER_5 "\n[" KEY
                                           "]\n\"a\"=dword:1\n\"b\"=dword:2\n"
                                           "[hkey_current_user\\software\\t]\n\"A\"=dword:3\n"
                                           "[" KEY
                                           "\\Sub]\n\"c\"=\"x\"\n"
                                           "[" KEY
                                           "\\Gone]\n\"d\"=\"y\"\n"
                                           "[-" KEY
                                           "\\Gone]\n"
                                           "[" KEY "]\n\"b\"=-\n");
  // Left are the first key and \Sub. \Gone was read and then removed, and the section in lower
  // case was merged into the first key instead of adding one.
  ASSERT_EQ(file.keys.size(), 2u);
  ASSERT_EQ(file.keys[0].values.size(), 1u);
  // The first spelling stays while the data comes from the later "A"=dword:3; "b" was taken out by
  // the last section.
  EXPECT_EQ(file.keys[0].values[0].name, "a");
  EXPECT_EQ(file.keys[0].values[0].data, std::string("\3\0\0\0", 4));
  EXPECT_EQ(file.keys[1].path, KEY "\\Sub");
}

// Whatever was read is written back as it stood, so values of any type and form
// survive the store's rewrites; new values get the standard form.
TEST(regfile, rewrite_keeps_read_values_byte_exact) {
  // Holds forms the writer would not produce itself, such as mixed-case dword digits and a hex
  // list wrapped early, so a match shows the source text was used. The header and key lines are
  // written anew, so they must already have the writer's layout, with a blank line before each
  // key.
  std::string text = REGFILE_HEADER_5 "\n\n[" KEY
                                      "]\n"
                                      "\"s\"=\"quote \\\" and \\\\\"\n"
                                      "\"odd\"=dword:00000A0b\n"
                                      "@=hex(2):25,00,50,00,41,00,\\\n"
                                      "  54,00,48,00,25,00,00,00\n"
                                      "\"q\"=hex(b):ff,ff,ff,ff,ff,ff,ff,7f\n"
                                      "\"n\"=hex(0):\n"
                                      "\n[" KEY "\\Empty]\n";
  EXPECT_EQ(regfile_format(parse_ok(text)), text);
}

TEST(regfile, written_values_read_back_the_same) {
  std::string long_data(300, '\0');
  // 300 bytes are enough to wrap over several lines, and since 7 is odd the products run through
  // all 256 byte values.
  for (size_t i = 0; i < long_data.size(); i++) long_data[i] = static_cast<char>(i * 7);
  // The empty last field means no source text, which forces the writer to build each line from
  // type and data.
  regfile_value values[] = {
      {"plain", 1, std::string("C:\\Program Files\\\"x\"\0", 22), ""},
      {"", 1, std::string("default\0", 8), ""},
      {"no terminator", 1, "abc", ""},
      {"inner nul", 1, std::string("a\0b\0", 4), ""},
      {"line break", 1, std::string("a\nb\0", 4), ""},
      {"n", 4, std::string("\x78\x56\x34\x12", 4), ""},
      {"short dword", 4, "\x01", ""},
      {"bin", 3, long_data, ""},
      {"\"quoted\\name\"", 0x20, "\x01\x02", ""},
      // A "=" in the name must not hide the continued lines of wrapped data.
      {"a=b", 3, long_data, ""},
  };
  regfile file{REGFILE_HEADER_5, {{KEY, {}}}};
  for (const auto &v : values) file.keys[0].values.push_back(v);
  std::string text = regfile_format(file);
  regfile back = parse_ok(text);
  ASSERT_EQ(back.keys.size(), 1u);
  // Guards the indexing in the loop below.
  ASSERT_EQ(back.keys[0].values.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); i++) {
    SCOPED_TRACE(values[i].name);
    EXPECT_EQ(back.keys[0].values[i].name, values[i].name);
    // The one-byte dword shows why the type is compared: it is written as hex(4):01 and must not
    // come back as binary.
    EXPECT_EQ(back.keys[0].values[i].type, values[i].type);
    EXPECT_EQ(back.keys[0].values[i].data, values[i].data);
  }
  // Read and written again, the text does not change.
  EXPECT_EQ(regfile_format(back), text);
  // The stored bytes 78 56 34 12 are low byte first, so the digits appear in reverse byte order.
  EXPECT_EQ(regfile_format_value(values[5]), "\"n\"=dword:12345678");
  EXPECT_EQ(regfile_format_value(values[1]), "@=\"default\"");
}
