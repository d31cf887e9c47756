// Tests of the overlap figure: alike, scaled, disjoint and partly shared profiles.
#include "dynshow.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Turns short lists of routines into overlap sides and checks the figures and lists
// overlap_compute gives for pairs of them. side_of takes test data through overlap_add, once per
// record, and then overlap_finish; the sides it returns are compared or inspected directly. Most
// expected figures are exact, so rounding in the shares would show.
struct routine {
  const char *file;
  const char *name;
  std::vector<float> blocks;
};

overlap_side side_of(const std::vector<routine> &routines) {
  overlap_side side;
  for (const routine &r : routines) {
    // As a database holds the counts: single-precision values, little-endian.
    std::vector<unsigned char> words(4 * r.blocks.size());
    // An empty vector may give null from data(), which memcpy does not allow even for a size of 0.
    if (!words.empty()) std::memcpy(words.data(), r.blocks.data(), words.size());
    // The record only points at name and words, and both end with this pass of the loop.
    const dyn_text name = {r.name, std::strlen(r.name)};
    show_record record{};
    record.float_counts = true;
    record.file = {r.file, std::strlen(r.file)};
    record.entry_count = 1;
    record.names = &name;
    record.block_count = uint32_t(r.blocks.size());
    record.block_counts = words.data();
    overlap_add(&side, record);
  }
  overlap_finish(&side);
  return side;
}

const std::vector<routine> PROFILE = {
    {"a.c", "main", {10, 20, 0}}, {"b.c", "f", {3}}, {"a.c", "g", {7, 1}}};

TEST(overlap, a_profile_and_any_scaled_copy_are_alike) {
  std::vector<routine> scaled = PROFILE;
  for (routine &r : scaled)
    for (float &c : r.blocks) c *= 3;
  for (const auto &test : {PROFILE, scaled}) {
    // PROFILE totals 41 and the scaled copy 123, so a block of 10 becomes 30 and keeps its share:
    // 10/41 = 30/123.
    overlap_result result = overlap_compute(side_of(PROFILE), side_of(test));
    EXPECT_EQ(result.overlap, 1.0);
    ASSERT_EQ(result.shared.size(), 3u);
    for (const overlap_match &m : result.shared) EXPECT_EQ(m.overlap, 1.0);
    EXPECT_TRUE(result.only_base.empty());
    EXPECT_TRUE(result.only_test.empty());
  }
}

TEST(overlap, disjoint_profiles_have_nothing_in_common) {
  overlap_side base = side_of(PROFILE);
  // main2 has the file and the counts of PROFILE's main, so only the name keeps the two apart.
  overlap_side test = side_of({{"c.c", "h", {5}}, {"a.c", "main2", {10, 20, 0}}});
  overlap_result result = overlap_compute(base, test);
  EXPECT_EQ(result.overlap, 0.0);
  EXPECT_TRUE(result.shared.empty());
  ASSERT_EQ(result.only_base.size(), 3u);
  ASSERT_EQ(result.only_test.size(), 2u);
  // In key order: "a.c(g)" < "a.c(main)" < "b.c(f)".
  EXPECT_EQ(overlap_name(base, base.routines[result.only_base[0]]), "g");
  EXPECT_EQ(overlap_file(base, base.routines[result.only_base[0]]), "a.c");
  EXPECT_EQ(overlap_name(test, test.routines[result.only_test[0]]), "main2");
}

TEST(overlap, shares_are_taken_of_each_profiles_total) {
  // Base total 40: shares 0.25, 0.25, 0.5. Test total 20: shares 0.5, 0.5, 0.
  overlap_side base = side_of({{"a.c", "f", {10, 10}}, {"b.c", "g", {20}}});
  overlap_side test = side_of({{"a.c", "f", {10, 10}}, {"b.c", "g", {0}}});
  overlap_result result = overlap_compute(base, test);
  // The smaller share of each block, summed: 0.25 + 0.25 + 0 = 0.5. The routine figures below do
  // not use these shares: f gets 1.0 although its blocks weigh 0.25 in one profile and 0.5 in the
  // other.
  EXPECT_DOUBLE_EQ(result.overlap, 0.5);
  ASSERT_EQ(result.shared.size(), 2u);
  EXPECT_EQ(result.shared[0].overlap, 1.0);  // a.c(f): the same counts
  EXPECT_EQ(result.shared[1].overlap, 0.0);  // b.c(g): counted in the base only
}

TEST(overlap, records_of_one_routine_are_summed_and_uncounted_profiles_compare) {
  // The second record has a block more than the first. The sums are 1 + 1 and 2 + 2; the 9 enters
  // neither the counts nor the total.
  overlap_side twice = side_of({{"a.c", "f", {1, 2}}, {"a.c", "f", {1, 2, 9}}});
  ASSERT_EQ(twice.routines.size(), 1u);
  const overlap_routine &once = twice.routines[0];
  EXPECT_EQ(std::vector<float>(twice.counts.begin() + once.blocks_at,
                               twice.counts.begin() + once.blocks_at + once.block_count),
            (std::vector<float>{2, 4}));
  EXPECT_EQ(twice.total, 6.0);

  // A total of 0 leaves nothing to divide by, so the result rests on the routines and on whether
  // the other side is counted too.
  overlap_side zero = side_of({{"a.c", "f", {0}}});
  EXPECT_EQ(overlap_compute(zero, zero).overlap, 1.0);
  EXPECT_EQ(overlap_compute(zero, side_of({{"a.c", "f", {1}}})).overlap, 0.0);
  EXPECT_EQ(overlap_compute(zero, side_of({{"b.c", "f", {0}}})).overlap, 0.0);
}

}  // namespace
