// Tests of the count of distinct routines over blocks of digests.
#include "dynshow.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Adds lists of digests one by one and compares digest_count_distinct with the known number of
// different ones. The cases cover an empty set, a single block, which is counted directly, and
// several blocks, which are merged.
TEST(digest_set, counts_each_digest_once_within_and_across_blocks) {
  using pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // (high, low), as added
  struct {
    const char *name;
    pairs digests;
    uint64_t distinct;
  } cases[] = {
      {"none", {}, 0},
      {"one block", {{5, 0}, {1, 0}, {5, 0}}, 2},
      {"a full block", {{3, 0}, {2, 0}, {1, 0}, {1, 0}}, 3},
      {"the same digest in every block",
       {{7, 0}, {1, 0}, {2, 0}, {7, 0}, {3, 0}, {4, 0}, {7, 0}, {7, 0}, {8, 0}, {7, 0}},
       6},
      {"blocks in falling order",
       {{9, 0},
        {8, 0},
        {7, 0},
        {6, 0},
        {5, 0},
        {4, 0},
        {3, 0},
        {2, 0},
        {1, 0},
        {0, 0},
        {9, 0},
        {0, 0}},
       10},
      {"equal highs, other lows", {{3, 1}, {3, 2}, {6, 1}, {6, 1}, {3, 2}, {3, 0}}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    digest_set set;
    // Needed before the first digest_add, which starts a new block by this size. Ten digests make
    // blocks of 4, 4 and 2, while exactly four stay in one.
    set.block_size = 4;
    for (const auto &[high, low] : c.digests) digest_add(&set, {high, low});
    EXPECT_EQ(digest_count_distinct(&set), c.distinct);
  }
}

}  // namespace
