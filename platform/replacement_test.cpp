// Tests of replacing a file whole, on every host.
#include "replacement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

// The names in `dir`, sorted.
std::vector<std::string> names(const scratch_dir &dir) {
  std::vector<std::string> found;
  list_directory(dir.path.c_str(), "*", &found);
  return found;
}

// The discard pass runs first, while the old contents are still there to be checked; the install
// pass then replaces them.
TEST(replacement, installs_the_new_file_whole_or_leaves_the_old_one) {
  scratch_dir dir("repl");
  std::string target = dir.file("kept.dat");
  // Being longer than "new", the old text would leave a visible tail if the file were overwritten
  // in place.
  write_text(target, "old contents, longer than the new");
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "discarded");
    replacement r;
    ASSERT_EQ(replacement_open(target.c_str(), 0666, &r), 0);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and thus that the temporary file lies beside the target.
    EXPECT_EQ(r.temp.rfind(target + ".tmp.", 0), 0u) << r.temp;
    std::fputs("new", r.file);
    if (install) {
      ASSERT_EQ(replacement_close(&r), 0);
      ASSERT_EQ(replacement_install(&r), 0);
    } else {
      replacement_discard(&r);
    }
    EXPECT_EQ(read_text(target, true), install ? "new" : "old contents, longer than the new");
    EXPECT_EQ(names(dir), std::vector<std::string>{"kept.dat"});
  }
}

// Two replacements at once never share a temporary file, and neither is a name anyone
// could have made beforehand.
TEST(replacement, each_temporary_file_is_new_and_its_own) {
  scratch_dir dir("repl");
  std::string target = dir.file("db");
  replacement a, b;
  ASSERT_EQ(replacement_open(target.c_str(), 0666, &a), 0);
  // Opened while the first is still pending, so both temporary files exist at once.
  ASSERT_EQ(replacement_open(target.c_str(), 0666, &b), 0);
  EXPECT_NE(a.temp, b.temp);
  std::fputs("a", a.file);
  std::fputs("b", b.file);
  ASSERT_EQ(replacement_close(&a), 0);
  ASSERT_EQ(replacement_close(&b), 0);
  ASSERT_EQ(replacement_install(&a), 0);
  EXPECT_EQ(read_text(target, true), "a");
  // The second rename replaces the file the first one installed, so the last install wins.
  ASSERT_EQ(replacement_install(&b), 0);
  EXPECT_EQ(read_text(target, true), "b");
  EXPECT_EQ(names(dir), std::vector<std::string>{"db"});
}

// A directory is refused before any temporary file is created. With a missing parent, creating the
// temporary file itself fails with ENOENT, which ends the retries at once since only a name
// collision is tried again.
TEST(replacement, refuses_what_it_cannot_replace) {
  scratch_dir dir("repl");
  std::string sub;
  ASSERT_EQ(make_private_directory(dir.path.c_str(), "sub", &sub), 0);
  struct {
    std::string path;
    int error;
  } cases[] = {
      {sub, EISDIR},
      {dir.file("missing") + PATH_SEPARATOR + "db", ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    replacement r;
    EXPECT_EQ(replacement_open(c.path.c_str(), 0666, &r), c.error);
    EXPECT_EQ(r.file, nullptr);
  }
  // The one entry is "sub", so neither refusal left a temporary file behind.
  EXPECT_EQ(names(dir).size(), 1u);
}

}  // namespace
