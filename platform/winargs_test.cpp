// Tests of Windows command-line quoting and splitting.
#include "winargs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds quoting and splitting of Windows command lines to each other. Literal tables fix each
// direction on its own, then argument lists are joined, split again and must come back equal. The
// tables are needed beside the round trip, which would still pass if both directions shared the
// same mistake.
TEST(quote_windows_arg, quotes_only_what_the_splitter_would_change) {
  struct {
    const char *arg;
    const char *quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\file.obj", "C:\\dir\\file.obj"},
      {"trailing\\", "trailing\\"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"dir name\\", "\"dir name\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"-DX=\"1\"", "\"-DX=\\\"1\\\"\""},
  };
  for (const auto &c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which input each failure
    // belongs to.
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted);
  }
}

// Backslashes are special only in front of a quote: a\\b keeps both, while a\\"b c" halves them to
// one and the quote opens a group, giving a\b c. With three, one backslash and a literal quote
// remain. A doubled quote inside a group yields one quote, and an unclosed group runs to the end.
TEST(split_windows_args, decodes_known_command_lines) {
  struct {
    const char *line;
    args expected;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\" x \"\"", {"", "x", ""}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"a\\\"b", {"a\"b"}},
      {"\"C:\\Program Files\\\\\" next", {"C:\\Program Files\\", "next"}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"link.exe /out:x.exe @\"C:\\tmp dir\\1.arg\"",
       {"link.exe", "/out:x.exe", "@C:\\tmp dir\\1.arg"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_windows_args(c.line), c.expected);
  }
}

TEST(join_windows_command_line, round_trips_through_the_splitter) {
  const args cases[] = {
      {"prog"},
      {"prog", "a b", "c\td", "e\nf", "g\vh"},
      {"prog", "", "x", ""},
      {"prog", "\"", "\"\"", "a\"b", "\"quoted\""},
      {"prog", "trailing\\", "two\\\\", "with blank\\", "with blank\\\\"},
      {"prog", "a\\\"b", "a\\\\\"b", "\\\\\\\"", "\\"},
      {"prog", "C:\\Program Files\\x", "\\\\server\\share\\", "-I\"C:\\a b\\\""},
      {"C:\\dir with blank\\prog.exe", "arg"},
  };
  for (const args &list : cases) {
    std::vector<const char *> argv = as_argv(list);
    std::string line = join_windows_command_line(argv.data());
    SCOPED_TRACE(line);
    EXPECT_EQ(split_windows_args(line.c_str()), list);
  }
}

TEST(join_windows_command_line, joins_with_single_blanks) {
  // The null pointer ends the list, since the join is given no count.
  const char *argv[] = {"link", "a.obj", "b c.obj", "", nullptr};
  EXPECT_EQ(join_windows_command_line(argv), "link a.obj \"b c.obj\" \"\"");
}

}  // namespace
