// Tests of the escaping of control bytes for a terminal.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(terminal_text, escapes_control_bytes_and_keeps_the_rest) {
  struct {
    std::string bytes, shown;
  } cases[] = {
      {"plain name(x)", "plain name(x)"},
      {"", ""},
      // A title set, a screen cleared, a line forged.
      {"a\033]0;owned\007b", "a\\033]0;owned\\ab"},
      {"\033[2J", "\\033[2J"},
      {"f\r\nERROR: forged", "f\\r\\nERROR: forged"},
      {std::string("nul\0in", 6), "nul\\000in"},
      {"\t\v\f\b\x01\x1f\x7f", "\\t\\v\\f\\b\\001\\037\\177"},
      // Windows paths and a literal backslash keep their bytes.
      {"Z:\\tmp\\a.dyn", "Z:\\tmp\\a.dyn"},
      // C1 as single bytes (CSI 0x9B) and in UTF-8 (U+009B, U+0085).
      {"\x9b"
       "31m",
       "\\233"
       "31m"},
      {"\x80\x9f", "\\200\\237"},
      {"\xc2\x9b"
       "x\xc2\x85",
       "\\302\\233x\\302\\205"},
      // UTF-8 text stays whole, continuation bytes in 0x80-0x9F included.
      {"\xc4\x81\xc5\x81\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc4\x81\xc5\x81\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      // Latin-1 and code-page letters above 0x9F stay; a broken sequence is taken byte
      // by byte.
      {"caf\xe9 \xff", "caf\xe9 \xff"},
      {"\xe2\x82", "\xe2\\202"},
      {"\xc2", "\xc2"},
      {"\xc0\x9b", "\xc0\\233"},
      {"\xed\xa0\x80", "\xed\xa0\\200"},
      {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::string shown = "<";
    append_terminal_text(&shown, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(shown, "<" + c.shown);
  }
}

}  // namespace
