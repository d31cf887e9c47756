// Tests of the debug dump: its text character for character, the indentation left
// behind by full lines of four values included.
#include "test_dyn.h"

#include <gtest/gtest.h>

namespace {

std::string dump_of(const std::vector<test_record> &records) {
  // The dump shows the shared routine table, so it must hold nothing but the given records, and
  // nothing may remain for the next test.
  reset_merger();
  EXPECT_EQ(read_bytes(make_dyn(records)), DYN_OK);
  std::string text = dump_text();
  reset_merger();
  return text;
}

// File and names keep the defaults of test_record, so the routine's key is "a.c(f)" in the tests
// that use this.
test_record blocks_record(std::vector<uint32_t> blocks, std::vector<uint32_t> others = {}) {
  test_record r;
  r.blocks = std::move(blocks);
  r.others = std::move(others);
  return r;
}

// What follows the record of a lone routine: its two missing children at depth 1, then the two
// newlines that dump_tree adds at depth 0.
const char NIL_CHILDREN[] = "  BLACK: nil\n  BLACK: nil\n\n\n";

TEST(dump, empty_table) {
  reset_merger();
  // One newline ends the nil line; the other two are those of depth 0.
  EXPECT_EQ(dump_text(), "BLACK: nil\n\n\n");
}

TEST(dump, one_routine_with_five_blocks) {
  // Five values need one full line and one short one. The fourth value triggers the line break and
  // the next indentation, and the remainder of 1 adds the final newline.
  test_record r = blocks_record({1, 2, 3, 4, 5});
  r.names = {"_f", "_g"};
  r.entry_blocks = {0, 3};
  EXPECT_EQ(
      dump_of({r}),
      std::string("BLACK:  a.c(f)\n"
                  "  ----------------\n"
                  "  FILE:         a.c\n"
                  "  SIGNATURE:    1\n"
                  "  ENTRIES:      2\n"
                  "      (   0) f\n"
                  "      (   3) g\n"
                  "\n"
                  "  BLOCKS:       5\n"
                  "         0(1.000000)       1(2.000000)       2(3.000000)       3(4.000000)\n"
                  "         4(5.000000)\n"
                  "\n"
                  "  OTHER:        0\n"
                  "  ----------------\n"
                  "\n") +
          NIL_CHILDREN);
}

TEST(dump, full_lines_leave_their_indentation_behind) {
  const struct {
    const char *what;
    test_record record;
    // The opening dashes are not part of it, as they stand before the FILE line. With no blocks
    // the indentation is still printed, but an empty OTHER list prints none. After four others the
    // indentation left behind and that of the dashes add up to four spaces.
    const char *middle;  // from the BLOCKS line to the closing dashes
  } cases[] = {
      {"no blocks", blocks_record({}),
       "  BLOCKS:       0\n"
       "  \n"
       "  OTHER:        0\n"
       "  ----------------\n"},
      {"four blocks", blocks_record({1, 2, 3, 4}),
       "  BLOCKS:       4\n"
       "         0(1.000000)       1(2.000000)       2(3.000000)       3(4.000000)\n"
       "  \n"
       "  OTHER:        0\n"
       "  ----------------\n"},
      {"one other", blocks_record({7}, {4294967295u}),
       "  BLOCKS:       1\n"
       "         0(7.000000)\n"
       "\n"
       "  OTHER:        1\n"
       "         0(4294967296.000000)\n"
       "  ----------------\n"},
      {"four others", blocks_record({7}, {1, 2, 3, 16777217}),
       "  BLOCKS:       1\n"
       "         0(7.000000)\n"
       "\n"
       "  OTHER:        4\n"
       "         0(1.000000)       1(2.000000)       2(3.000000)       3(16777216.000000)\n"
       "    ----------------\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = dump_of({c.record});
    size_t from = text.find("  BLOCKS:");
    // The opening dashes have a single newline after them, so the search with two finds the
    // closing ones.
    size_t to = text.find("----------------\n\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // 17 is the 16 dashes and one newline; the blank line after them is left out.
    EXPECT_EQ(text.substr(from, to + 17 - from), c.middle);
  }
}

TEST(dump, line_column_section) {
  const struct {
    const char *what;
    test_record record;
    const char *tail;  // from the OTHER line to the end of the record
  } cases[] = {
      {"no blocks", blocks_record({}),
       "  OTHER:        0\n"
       "\n"
       "  LINE/COLUMN INFO:        0\n"
       "  ----------------\n\n"},
      {"two blocks", blocks_record({1, 2}),
       "  OTHER:        0\n"
       "\n"
       "  LINE/COLUMN INFO:        2\n"
       "      0(    10/     1)    1(    20/     2)\n"
       "  ----------------\n\n"},
      {"four blocks after four others", blocks_record({1, 2, 3, 4}, {5, 6, 7, 8}),
       "  OTHER:        4\n"
       "         0(5.000000)       1(6.000000)       2(7.000000)       3(8.000000)\n"
       "  \n"
       "  LINE/COLUMN INFO:        4\n"
       "      0(    10/     1)    1(    20/     2)    2(    30/     3)    3(    40/     4)\n"
       "    ----------------\n\n"},
  };
  // By value, since the signature and lines are filled in below and the cases themselves are
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    // The signature is printed in hexadecimal, so these two bits appear as "11" in the last check.
    c.record.signature = SIG_FIRST_ARCH | SIG_DEBUG;
    // Different factors for line and column show a swap: block 0 gets 10/1, block 3 gets 40/4.
    // Each block needs its pair, because dump_record reads two words per block.
    for (uint32_t i = 0; i < c.record.blocks.size(); i++)
      c.record.lines.insert(c.record.lines.end(), {10 * (i + 1), i + 1});
    std::string text = dump_of({c.record});
    size_t from = text.find("  OTHER:");
    ASSERT_NE(from, std::string::npos);
    // Compared to the very end of the text, so anything extra after the record would fail as well.
    EXPECT_EQ(text.substr(from), std::string(c.tail) + NIL_CHILDREN);
    EXPECT_NE(text.find("  SIGNATURE:    11\n"), std::string::npos);
  }
}

TEST(dump, deeper_nodes_indent_their_records) {
  test_record a, b;
  a.names = {"_a"};
  b.names = {"_b"};
  // "a.c(a)" is the black root. "a.c(b)" is greater and becomes its red right child at depth 1.
  std::string text = dump_of({a, b});
  EXPECT_EQ(text.find("BLACK:  a.c(a)\n  ----------------\n"), 0u);
  // The node line is indented by its depth, its record by one level more: two spaces and four.
  EXPECT_NE(text.find("\n  RED:    a.c(b)\n    ----------------\n    FILE:         a.c\n"),
            std::string::npos);
  // The children of b are at depth 2, hence four spaces. The root's two newlines come last, after
  // the whole tree has been printed.
  EXPECT_NE(text.find("\n    ----------------\n\n    BLACK: nil\n    BLACK: nil\n\n\n"),
            std::string::npos);
  // Entry values print as signed numbers, as they always have.
  test_record c;
  // dump_record casts the value to int, so all bits set print as -1, padded to four characters.
  c.entry_blocks = {0xFFFFFFFF};
  EXPECT_NE(dump_of({c}).find("      (  -1) f\n"), std::string::npos);
}

}  // namespace
