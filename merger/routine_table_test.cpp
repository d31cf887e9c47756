// Tests of the routine table: the tree's shape and invariants, key order, and the merge
// rules with their messages.
#include "test_dyn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// Builds small .dyn images from test records, merges them through the pipeline, and checks the
// resulting tree, the stored counts and the text on stderr. The tests reach the table through
// read_bytes, mostly by way of insert_keys or merge, and then inspect it by dump, by key or by
// walking the nodes. The last test drives lookup, claim, add, place and finish itself, in that
// order, to compare sharded runs with a one-shard run. Names get a leading underscore here that
// the table's keys lack: file "a.c" with name "f" is found as "a.c(f)".
test_record named(const std::string &file, const std::string &name) {
  test_record r;
  r.file = file;
  r.names = {"_" + name};
  return r;
}

// The node lines of the dump: the tree's shape and colours without the records.
std::string shape(const merge_run *run) {
  // Leading spaces are kept in the result, so the expected strings check the depth of each node as
  // well as its colour and key.
  std::istringstream lines(dump_text(run));
  std::string line, out;
  while (std::getline(lines, line)) {
    size_t text = line.find_first_not_of(' ');
    // The npos test must come first: on a blank line, compare would throw for a start position
    // past the end.
    if (text != std::string::npos &&
        (line.compare(text, 6, "BLACK:") == 0 || line.compare(text, 4, "RED:") == 0))
      out += line + "\n";
  }
  return out;
}

// All the names go into one image, in the order given, so that order is the insertion order. A
// failed ASSERT leaves only this helper; the calling test carries on.
void insert_keys(merge_run *run, const std::vector<std::string> &names) {
  std::vector<test_record> records;
  for (const std::string &n : names) records.push_back(named("a.c", n));
  ASSERT_EQ(read_bytes(run, make_dyn(records)), DYN_OK);
}

TEST(routine_table, three_keys_in_any_order_give_a_black_root_with_red_children) {
  const std::string expected =
      "BLACK:  a.c(b)\n"
      "  RED:    a.c(a)\n"
      "    BLACK: nil\n"
      "    BLACK: nil\n"
      "  RED:    a.c(c)\n"
      "    BLACK: nil\n"
      "    BLACK: nil\n";
  // In textbook insertion these orders cover the different repairs: a-b-c and c-b-a need a single
  // rotation, a-c-b and c-a-b a double one, and b-a-c none.
  for (const std::vector<std::string> &order : {std::vector<std::string>{"a", "b", "c"},
                                                {"c", "b", "a"},
                                                {"a", "c", "b"},
                                                {"c", "a", "b"},
                                                {"b", "a", "c"}}) {
    SCOPED_TRACE(order[0] + order[1] + order[2]);
    test_run run;
    insert_keys(&run, order);
    EXPECT_EQ(shape(&run), expected);
    EXPECT_EQ(routine_count(&run), 3u);
  }
}

TEST(routine_table, ascending_insertions_rotate_left) {
  test_run run;
  // Traced by the usual rules: 3 rotates 1 left, so 2 becomes the root; 4 finds a red uncle and
  // only recolours; 5 rotates 3 left beneath 4; 6 recolours again, leaving 4 red above black 3 and
  // 5.
  insert_keys(&run, {"1", "2", "3", "4", "5", "6"});
  EXPECT_EQ(shape(&run),
            "BLACK:  a.c(2)\n"
            "  BLACK:  a.c(1)\n"
            "    BLACK: nil\n"
            "    BLACK: nil\n"
            "  RED:    a.c(4)\n"
            "    BLACK:  a.c(3)\n"
            "      BLACK: nil\n"
            "      BLACK: nil\n"
            "    BLACK:  a.c(5)\n"
            "      BLACK: nil\n"
            "      RED:    a.c(6)\n"
            "        BLACK: nil\n"
            "        BLACK: nil\n");
}

// Returns a negative, zero or positive number. memcmp takes bytes as unsigned and looks only at
// the common length; when that part is equal, the shorter string comes first.
int compare_bytes(const std::string &a, const std::string &b) {
  return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) != 0
             ? std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()))
             : (a.size() < b.size() ? -1 : a.size() > b.size());
}

// Black height of the subtree, or -1 where a rule of the tree is broken.
// The black height of the subtree at `n`, or -1 when it breaks a red-black rule.
int check_subtree(const routine_node *n, std::vector<std::string> *keys) {
  // A nil child counts as one black level, so a lone black node has height 2 and a valid subtree
  // never returns less than 1.
  if (!n) return 1;
  const routine_node *l = routine_node_left(n), *r = routine_node_right(n);
  // This exit comes before the key is stored, so `keys` is complete only when no such pair was
  // met.
  if (routine_node_is_red(n) && ((l && routine_node_is_red(l)) || (r && routine_node_is_red(r))))
    return -1;
  int left = check_subtree(l, keys);
  // Storing the key between the two descents makes `keys` an in-order list, which the callers rely
  // on to check the sorting.
  keys->push_back(routine_node_key(n));
  int right = check_subtree(r, keys);
  // The sign tests are needed besides the comparison: two broken sides both return -1 and would
  // pass as equal.
  if (left < 0 || right < 0 || left != right) return -1;
  return left + !routine_node_is_red(n);
}

TEST(routine_table, many_insertions_keep_the_red_black_rules) {
  test_run run;
  std::vector<std::string> names;
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; i++) {
    // The unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same names on every
    // run. With 3000 draws from 2000 possible values, at least 1000 are repeats.
    seed = seed * 1103515245u + 12345u;
    names.push_back(std::to_string(seed % 2000));  // with repeats, which merge
  }
  insert_keys(&run, names);
  std::vector<std::string> keys;
  const routine_node *root = routine_table_root(&run.table);
  ASSERT_TRUE(root);
  EXPECT_FALSE(routine_node_is_red(root));
  EXPECT_GT(check_subtree(root, &keys), 0);
  EXPECT_EQ(keys.size(), routine_count(&run));
  // The strict comparison rules out duplicate keys as well as wrong order, and checking neighbours
  // is enough to order the whole list.
  for (size_t i = 1; i < keys.size(); i++)
    EXPECT_LT(compare_bytes(keys[i - 1], keys[i]), 0) << keys[i - 1] << " " << keys[i];
}

TEST(routine_table, keys_compare_as_unsigned_bytes) {
  test_run run;
  std::vector<test_record> records = {named("a.c", "zeta"), named("a.c", "\xE9t\xE9"),
                                      named("a.c", "Zeta"), named("a", "b)"), named("a", "b")};
  ASSERT_EQ(read_bytes(&run, make_dyn(records)), DYN_OK);
  std::vector<std::string> keys;
  ASSERT_GT(check_subtree(routine_table_root(&run.table), &keys), 0);
  // Byte E9 is 233 unsigned and sorts after "z" (7A); as a signed char it would be negative and
  // come first. "a(b)" is a prefix of "a(b))" and so precedes it, and "(" (28) puts both before
  // "a.c".
  EXPECT_EQ(keys, (std::vector<std::string>{"a(b)", "a(b))", "a.c(Zeta)", "a.c(zeta)",
                                            "a.c(\xE9t\xE9)"}));
}

TEST(routine_table, routines_are_told_apart_by_file_and_first_name) {
  test_run run;
  std::vector<test_record> records = {named("a.c", "f"), named("b.c", "f"), named("a.c", "g"),
                                      named("a.c", "f")};
  // Both records of a.c(f) get the same second name, so they merge as one routine, leaving a.c(f),
  // b.c(f) and a.c(g).
  records[0].names.push_back("_second");
  records[3].names.push_back("_second");
  ASSERT_EQ(read_bytes(&run, make_dyn(records)), DYN_OK);
  EXPECT_EQ(routine_count(&run), 3u);

  // Different pieces that join to the same key are the same routine: the names differ.
  records = {named("x(y", "z"), named("x", "y(z")};
  testing::internal::CaptureStderr();
  ASSERT_EQ(read_bytes(&run, make_dyn(records)), DYN_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: entry name mismatch: x(y(z)\n");
  // The count is 1, not 4: a new merge on the same run does not keep the routines of the one
  // before.
  EXPECT_EQ(routine_count(&run), 1u);
}

// Merges `incoming` into `stored` (both read from one file) and returns the messages.
std::string merge(merge_run *run, const test_record &stored, const test_record &incoming,
                  dyn_status expected = DYN_OK) {
  // Each capture must be ended before the next begins, so the status is checked with EXPECT, which
  // lets the function go on to collect the text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_bytes(run, make_dyn({stored, incoming})), expected);
  return testing::internal::GetCapturedStderr();
}

TEST(routine_table, counts_add_in_single_precision) {
  const struct {
    uint32_t stored, incoming;
    float sum;
  } cases[] = {
      {3, 4, 7.0f},
      {16777216, 1, 16777216.0f},
      {16777216, 3, 16777220.0f},
      {0xFFFFFFFF, 0xFFFFFFFF, std::ldexp(1.0f, 33)},
      {0, 0, 0.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " + " << c.incoming);
    test_run run;
    test_record a = named("a.c", "f"), b = named("a.c", "f");
    a.blocks = {c.stored, 1};
    b.blocks = {c.incoming, 1};
    // The other counters hold the same two values with the sides swapped, so the sum is checked in
    // both directions.
    a.others = {c.incoming};
    b.others = {c.stored};
    EXPECT_EQ(merge(&run, a, b), "");
    const routine_record *n = find_routine(&run, "a.c(f)");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->block_counts[0], c.sum);
    EXPECT_EQ(n->block_counts[1], 2.0f);
    EXPECT_EQ(n->other_counts[0], c.sum);
    EXPECT_EQ(routine_count(&run), 1u);
  }
}

TEST(routine_table, long_count_lists_round_like_single_counts) {
  // Values whose conversion rounds, in lists long enough to be added several at a time.
  const std::vector<uint32_t> stored = {0xFFFFFFFF, 16777217,   16777216,   0x80000001,
                                        0x7FFFFFC0, 1,          0xFFFFFF7F, 33554435,
                                        3,          0x12345678, 0xFFFF,     0x10000};
  const std::vector<uint32_t> incoming = {0xFFFFFFFF, 1,          1,          0x80000041,
                                          64,         0xFFFFFFFF, 0xFFFFFF80, 33554433,
                                          16777216,   0x87654321, 1,          0xFFFF};
  test_run run;
  test_record a = named("a.c", "f"), b = named("a.c", "f");
  a.blocks = stored;
  b.blocks = incoming;
  a.others = incoming;
  b.others = stored;
  EXPECT_EQ(merge(&run, a, b), "");
  const routine_record *n = find_routine(&run, "a.c(f)");
  ASSERT_TRUE(n);
  for (size_t i = 0; i < stored.size(); i++) {
    // Each operand is rounded to float before the addition: 16777217 becomes 16777216, and adding
    // 1 rounds back to 16777216, though the exact sum 16777218 would fit. The volatile variables
    // force each step into a float, so no extra precision is carried along.
    volatile float x = float(stored[i]);
    volatile float y = float(incoming[i]);
    volatile float sum = x + y;
    EXPECT_EQ(n->block_counts[i], sum) << i;
    EXPECT_EQ(n->other_counts[i], sum) << i;
  }
}

TEST(routine_table, mismatches_are_reported_in_order_and_the_stored_record_wins) {
  test_run run;
  test_record a = named("a.c", "f"), b = named("a.c", "f");
  a.signature = SIG_FIRST_ARCH | 0x100;
  a.names = {"_f", "_g"};
  a.entry_blocks = {0, 4};
  a.blocks = {1, 2};
  a.others = {5};
  b.names = {"_f", "_h", "_i"};
  b.entry_blocks = {1, 4, 9};
  b.blocks = {10, 20, 30};
  b.others = {};
  // Each line of numbers belongs to the warning after it, with the stored count on the left. The
  // last two warnings come from the entries both sides have: block 0 against 1, and "g" against
  // "h".
  EXPECT_EQ(merge(&run, a, b),
            "WARNING: Signatures do not match\n"
            "WARNING: signature mismatch: a.c(f)\n"
            "2 != 3\n"
            "WARNING: entry count mismatch: a.c(f)\n"
            "2 != 3\n"
            "WARNING: block count mismatch: a.c(f)\n"
            "1 != 0\n"
            "WARNING: other count mismatch: a.c(f)\n"
            "WARNING: entry block number mismatch: a.c(f)\n"
            "WARNING: entry name mismatch: a.c(f)\n");
  const routine_record *n = find_routine(&run, "a.c(f)");
  ASSERT_TRUE(n);
  const routine_record &s = *n;
  EXPECT_EQ(s.signature, SIG_FIRST_ARCH | 0x100);
  EXPECT_EQ(s.entry_count, 2u);
  EXPECT_STREQ(s.entry_names[1], "g");
  EXPECT_EQ(s.entry_blocks[0], 0u);
  ASSERT_EQ(s.block_count, 2u);
  // Counts add by position, 1 + 10 and 2 + 20; the incoming 30 has no stored counterpart and is
  // dropped.
  EXPECT_EQ(s.block_counts[0], 11.0f);
  EXPECT_EQ(s.block_counts[1], 22.0f);
  // The incoming record had no other counter: the stored one stays as it was.
  EXPECT_EQ(s.other_counts[0], 5.0f);
}

TEST(routine_table, entry_names_of_other_lengths_differ) {
  // Without the underscore these are "gg", "" and "g\n" against the stored "g". A comparison
  // limited to the shorter length would accept all of them.
  for (const char *incoming : {"_gg", "_", "_g\n"}) {
    SCOPED_TRACE(incoming);
    test_run run;
    test_record a = named("a.c", "f"), b = named("a.c", "f");
    a.names = {"_f", "_g"};
    b.names = {"_f", incoming};
    EXPECT_EQ(merge(&run, a, b), "WARNING: entry name mismatch: a.c(f)\n");
  }
}

TEST(routine_table, fewer_incoming_blocks_leave_the_rest_alone) {
  test_run run;
  test_record a = named("a.c", "f"), b = named("a.c", "f");
  a.blocks = {1, 2, 3};
  b.blocks = {10};
  EXPECT_EQ(merge(&run, a, b), "3 != 1\nWARNING: block count mismatch: a.c(f)\n");
  const routine_record *n = find_routine(&run, "a.c(f)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->block_counts[0], 11.0f);
  EXPECT_EQ(n->block_counts[1], 2.0f);
  EXPECT_EQ(n->block_counts[2], 3.0f);
}

TEST(routine_table, debug_on_one_side_only_ends_the_merge) {
  test_run run;
  test_record a = named("a.c", "f"), b = named("a.c", "f");
  a.blocks = {1};
  b.signature = SIG_FIRST_ARCH | SIG_DEBUG;
  b.blocks = {1};
  b.lines = {3, 4};
  EXPECT_EQ(merge(&run, a, b, DYN_DEBUG_MISMATCH), "WARNING: signature mismatch: a.c(f)\n");
  // The count is still 1, so the mismatch stopped the merge before any adding. The lookup works
  // after the failure because merge_images finishes the table in that case too.
  EXPECT_EQ(find_routine(&run, "a.c(f)")->block_counts[0], 1.0f);

  // Both with debug: the stored pairs are kept.
  a.signature = b.signature;
  a.lines = {1, 2};
  EXPECT_EQ(merge(&run, a, b), "");
  const routine_record *n = find_routine(&run, "a.c(f)");
  ASSERT_TRUE(n);
  // The pairs differ, 1,2 against 3,4, yet no warning is expected, while the block counts still
  // add to 2.
  EXPECT_EQ(n->line_columns[0], 1u);
  EXPECT_EQ(n->line_columns[1], 2u);
  EXPECT_EQ(n->block_counts[0], 2.0f);
}

TEST(routine_table, find_needs_a_whole_key) {
  test_run run;
  insert_keys(&run, {"f"});
  EXPECT_TRUE(find_routine(&run, "a.c(f)"));
  // Includes strict prefixes of the stored key and one extension of it, so a match on only part of
  // the key would show up here.
  for (const char *key : {"a.c", "a.c(f", "a.c()", "a.c(f))", "", "()", "a.c(g)"})
    EXPECT_FALSE(find_routine(&run, key)) << key;
}

// Adds the records of `files` (each a .dyn image) into `owners` shards, each routine to
// the owner of its key's hash, placing the routines in the tree after each file as the
// pipeline does; returns the dump.
std::string dump_after_placing_by_file(const std::vector<bytes> &files, unsigned owners) {
  merge_run run;
  routine_table *table = &run.table;
  routine_table_start(table, owners);
  std::string log;
  for (size_t f = 0; f < files.size(); f++) {
    dyn_reader reader;
    dyn_reader_open_bytes(&reader, files[f].data(), files[f].size());
    dyn_header h;
    EXPECT_EQ(dyn_reader_header(&reader, &h), DYN_OK);
    dyn_record rec;
    for (uint32_t k = 0; dyn_reader_next(&reader, &rec) == DYN_OK; k++) {
      routine_lookup found;
      routine_table_lookup(table, 0, &rec, nullptr, &found);
      unsigned owner = routine_table_claim(table, found.hash, unsigned(found.hash % owners));
      // Clears whatever node the lookup found, so add receives the hash but no node, even for a
      // routine stored earlier.
      found.node = nullptr;
      // The file index fills the upper 32 bits and the record index the lower, so record 2 of file
      // 1 gets 0x100000002. These numbers increase in serial reading order, whichever shard takes
      // the record.
      EXPECT_EQ(routine_table_add(table, owner, &rec, &found, uint64_t(f) << 32 | k, &log), DYN_OK);
    }
    std::vector<const routine_node *> newest;
    // Gathered only after the whole file has been added, one entry per shard in shard order.
    for (unsigned s = 0; s < owners; s++) newest.push_back(routine_table_newest(table, s));
    EXPECT_TRUE(routine_table_place(table, newest.data()));
  }
  EXPECT_TRUE(routine_table_finish(table));
  return dump_text(&run);
}

TEST(routine_table, routines_placed_file_by_file_from_shards_give_the_serial_tree) {
  // New routines in every file, some seen again later, so that each placement adds
  // nodes among those already in the tree.
  std::vector<bytes> files;
  for (int f = 0; f < 6; f++) {
    std::vector<test_record> records;
    // Within a file the 40 numbers are distinct, since 97 is prime. Across files they overlap:
    // record 0 of file 0 and record 12 of file 1 (84 + 13 = 97) are both m0.c(0).
    for (int i = 0; i < 40; i++)
      records.push_back(
          named("m" + std::to_string(i % 3) + ".c", std::to_string((i * 7 + f * 13) % 97)));
    files.push_back(make_dyn(records));
  }
  std::string serial = dump_after_placing_by_file(files, 1);
  // Makes sure the reference dump holds a real tree, so that the comparisons below cannot succeed
  // on empty text.
  EXPECT_NE(serial.find("RED:"), std::string::npos);
  for (unsigned owners : {2u, 5u}) EXPECT_EQ(dump_after_placing_by_file(files, owners), serial);
}

}  // namespace
