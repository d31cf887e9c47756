// The chooser's dialog logic against the Linux registry store: what the dialog opens
// with, what OK stores after the user's clicks, when the error box shows, and that
// Cancel writes nothing. The store is a private .reg file named by OSTREL_REGISTRY.
#include "chooser_logic.h"
#include "registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char HEADER[] = "Windows Registry Editor Version 5.00\n\n";
const char KEY_LINE[] = "[HKEY_CURRENT_USER\\Software\\Ostrel\\Ostrel Compiler 2.4]\n";

// A private store file, named by OSTREL_REGISTRY while the test runs.
struct store_file {
  scratch_dir dir{"chooser-store"};
  std::string path = dir.file("registry.reg");
  scoped_env variable{"OSTREL_REGISTRY", path};
  void write(const std::string &text) const { std::ofstream(path, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Runs one use of the dialog: open (data exchange on entry), the user's clicks on
// automatic radio buttons (each checks itself and clears the other), then OK or
// Cancel. Returns the check marks shown on entry as "10", "01" or "00".
std::string use_dialog(const char *clicks, int ended, int *error_box) {
  chooser_group group = {2, {}};
  chooser_load_group(&group, chooser_initial_choice());
  std::string shown = {char('0' + group.checked[0]), char('0' + group.checked[1])};
  for (const char *c = clicks; *c; c++)
    for (int i = 0; i < group.count; i++) group.checked[i] = i == *c - '0';
  *error_box = chooser_finish(ended, chooser_save_group(&group));
  return shown;
}

// The flag afterwards: "no key", "no value", or the number stored as a DWORD.
std::string flag_after() {
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) return "no key";
  uint32_t number = 0;
  int found = reg_read_dword(key, USE_YCL_VALUE, &number);
  reg_close_key(key);
  return found ? std::to_string(number) : "no value";
}

}  // namespace

TEST(chooser_store, dialog_cases_read_and_store_the_flag) {
  const int OK = CHOOSER_ENDED_OK, CANCEL = CHOOSER_ENDED_CANCEL;
  struct dialog_case {
    const char *seed;    // the product key's lines, or null for no key at all
    const char *clicks;  // radio indexes clicked in order
    int ended;
    const char *shown;  // check marks on entry
    const char *after;
    int error_box;
  } cases[] = {
      {nullptr, "", OK, "10", "no key", 1},
      {nullptr, "1", OK, "10", "no key", 1},
      {nullptr, "", CANCEL, "10", "no key", 0},
      {"", "", OK, "10", "0", 0},
      {"", "1", OK, "10", "1", 0},
      {"", "", CANCEL, "10", "no value", 0},
      {"\"XYCL_use_ycl\"=dword:00000000\n", "", OK, "10", "0", 0},
      {"\"XYCL_use_ycl\"=dword:00000000\n", "1", OK, "10", "1", 0},
      {"\"XYCL_use_ycl\"=dword:00000001\n", "", OK, "01", "1", 0},
      {"\"XYCL_use_ycl\"=dword:00000001\n", "0", OK, "01", "0", 0},
      {"\"XYCL_use_ycl\"=dword:00000001\n", "0", CANCEL, "01", "1", 0},
      // Neither button for 3: OK without a click stores the negation of the flag.
      {"\"XYCL_use_ycl\"=dword:00000003\n", "", OK, "00", "0", 0},
      {"\"XYCL_use_ycl\"=dword:00000003\n", "1", OK, "00", "1", 0},
      {"\"XYCL_use_ycl\"=dword:00000003\n", "10", OK, "00", "0", 0},
      {"\"XYCL_use_ycl\"=dword:00000003\n", "", CANCEL, "00", "3", 0},
      {"\"XYCL_use_ycl\"=dword:ffffffff\n", "", OK, "00", "0", 0},
      // A string "0" reads as its character codes, so it counts as set.
      {"\"XYCL_use_ycl\"=\"0\"\n", "", OK, "00", "0", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.seed ? c.seed : "no key ") << "clicks \"" << c.clicks
                                    << "\" " << (c.ended == OK ? "OK" : "Cancel"));
    store_file store;
    std::string seed = std::string(HEADER) + (c.seed ? std::string(KEY_LINE) + c.seed : "");
    store.write(seed);
    int error_box = -1;
    EXPECT_EQ(use_dialog(c.clicks, c.ended, &error_box), c.shown);
    EXPECT_EQ(error_box, c.error_box);
    EXPECT_EQ(flag_after(), c.after);
    if (c.ended == CANCEL || c.error_box) {
      EXPECT_EQ(store.read(), seed) << "the store was written";
    }
  }
}

TEST(chooser_store, an_unreadable_flag_opens_on_the_first_button) {
  // A value longer than the read buffer cannot be read and counts as 0: the first
  // button is checked, and OK stores 0 over it.
  store_file store;
  store.write(std::string(HEADER) + KEY_LINE + "\"XYCL_use_ycl\"=\"" +
              std::string(VALUE_BUFFER_SIZE + 10, '7') + "\"\n");
  int error_box = -1;
  EXPECT_EQ(use_dialog("", CHOOSER_ENDED_OK, &error_box), "10");
  EXPECT_EQ(error_box, 0);
  EXPECT_EQ(flag_after(), "0");
}
