// Tests of the chooser's portable decisions: radio-group exchange, icon centring and
// the help file name.
#include "chooser_logic.h"

#include <gtest/gtest.h>

#include <string>

// Runs the decisions as plain functions over tables of cases: a choice loaded into check marks,
// marks saved back to a choice, the icon offset and the help file name. The cases work on local
// groups and buffers, so the stored flag is neither read nor written.
TEST(chooser_group, entry_checks_the_button_at_the_choice_only) {
  struct entry_case {
    int32_t choice;
    int first, second;
  } cases[] = {{0, 1, 0}, {1, 0, 1}, {3, 0, 0}, {-1, 0, 0}, {2, 0, 0}, {INT32_MIN, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.choice);
    // Both marks start set, so a load that only set its own button and left the other alone would
    // fail.
    chooser_group group = {2, {1, 1}};
    chooser_load_group(&group, c.choice);
    EXPECT_EQ(group.checked[0], c.first);
    EXPECT_EQ(group.checked[1], c.second);
  }
}

TEST(chooser_group, save_gives_the_checked_index_or_minus_one) {
  struct save_case {
    int count;
    int checked[3];
    int32_t choice;
  } cases[] = {
      {2, {0, 0}, -1},   {2, {1, 0}, 0},
      {2, {0, 1}, 1},    {2, {1, 1}, 1},  // a group walked in order: the later button wins
      {3, {0, 0, 1}, 2}, {0, {}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.count << ": " << c.checked[0] << c.checked[1] << c.checked[2]);
    chooser_group group = {c.count, {c.checked[0], c.checked[1], c.checked[2]}};
    EXPECT_EQ(chooser_save_group(&group), c.choice);
  }
}

TEST(chooser_group, save_after_load_gives_the_choice_back_only_for_a_button_index) {
  for (int32_t choice : {-1, 0, 1, 2, 3}) {
    SCOPED_TRACE(choice);
    chooser_group group = {2, {}};
    chooser_load_group(&group, choice);
    // Choices 2 and 3 lie past the two buttons, so the load checks nothing and the save gives -1.
    EXPECT_EQ(chooser_save_group(&group), choice == 0 || choice == 1 ? choice : -1);
  }
}

// The added 1 rounds an odd gap up: 33 and 32 give 2 / 2 = 1, and 101 and 32 give 70 / 2 = 35.
TEST(chooser_icon, offset_centres_and_truncates_towards_zero) {
  struct offset_case {
    int client, icon, offset;
  } cases[] = {
      {32, 32, 0},
      {100, 32, 34},
      {101, 32, 35},
      {33, 32, 1},
      // A client area smaller than the icon: -11 / 2 is -5, not the floor -6.
      {20, 32, -5},
      {21, 32, -5},
      {0, 32, -15},
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.client << " " << c.icon);
    EXPECT_EQ(chooser_icon_offset(c.client, c.icon), c.offset);
  }
}

// Only the last dot of "b.c.exe" is cut, and a path without an extension, even an empty one, just
// gains the suffix.
TEST(chooser_help, replaces_the_extension_of_the_last_component_only) {
  struct help_case {
    const char *module, *help;
  } cases[] = {
      {"C:\\Program Files\\Ostrel\\CcChooser.exe", "C:\\Program Files\\Ostrel\\CcChooser.HLP"},
      {"C:\\tools.d\\CcChooser", "C:\\tools.d\\CcChooser.HLP"},
      {"C:\\a\\b.c.exe", "C:\\a\\b.c.HLP"},
      {"/opt/x.y/chooser", "/opt/x.y/chooser.HLP"},
      {"C:chooser.exe", "C:chooser.HLP"},
      {"chooser.", "chooser.HLP"},
      {"", ".HLP"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.module);
    char out[260];
    ASSERT_EQ(chooser_help_path(c.module, out, sizeof out), 1);
    EXPECT_STREQ(out, c.help);
  }
}

TEST(chooser_help, refuses_a_result_that_does_not_fit) {
  const std::string module = "C:\\x\\CcChooser.exe";  // gives 18 characters
  char out[32];
  // 18 characters and the NUL make 19 the smallest size accepted.
  EXPECT_EQ(chooser_help_path(module.c_str(), out, 19), 1);
  EXPECT_STREQ(out, "C:\\x\\CcChooser.HLP");
  // Keeps the buffer non-empty, so the empty string expected below must come from the refused
  // call.
  out[0] = 'x';
  EXPECT_EQ(chooser_help_path(module.c_str(), out, 18), 0);
  EXPECT_STREQ(out, "");
  // With size 0 there is no room even for the NUL, so the function returns before it touches the
  // buffer.
  EXPECT_EQ(chooser_help_path(module.c_str(), out, 0), 0);
}
