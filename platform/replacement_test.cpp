// Tests of replacing a file whole, on every host.
#include "replacement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

namespace {

struct scratch_dir {
  std::string path;
  scratch_dir() { EXPECT_EQ(make_private_directory(nullptr, "repl", &path), 0); }
  ~scratch_dir() {
    for (const std::string &name : names()) {
      std::string p = file(name.c_str());
      if (std::remove(p.c_str()) != 0) remove_directory(p.c_str());
    }
    remove_directory(path.c_str());
  }
  std::string file(const char *name) const { return path + PATH_SEPARATOR + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    list_directory(path.c_str(), "*", &found);
    return found;
  }
};

void put(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string get(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "(absent)";
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

TEST(replacement, installs_the_new_file_whole_or_leaves_the_old_one) {
  scratch_dir dir;
  std::string target = dir.file("kept.dat");
  put(target, "old contents, longer than the new");
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "discarded");
    replacement r;
    ASSERT_EQ(replacement_open(target.c_str(), 0666, &r), 0);
    EXPECT_EQ(r.temp.rfind(target + ".tmp.", 0), 0u) << r.temp;
    std::fputs("new", r.file);
    if (install) {
      ASSERT_EQ(replacement_close(&r), 0);
      ASSERT_EQ(replacement_install(&r), 0);
    } else {
      replacement_discard(&r);
    }
    EXPECT_EQ(get(target), install ? "new" : "old contents, longer than the new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"kept.dat"});
  }
}

// Two replacements at once never share a temporary file, and neither is a name anyone
// could have made beforehand.
TEST(replacement, each_temporary_file_is_new_and_its_own) {
  scratch_dir dir;
  std::string target = dir.file("db");
  replacement a, b;
  ASSERT_EQ(replacement_open(target.c_str(), 0666, &a), 0);
  ASSERT_EQ(replacement_open(target.c_str(), 0666, &b), 0);
  EXPECT_NE(a.temp, b.temp);
  std::fputs("a", a.file);
  std::fputs("b", b.file);
  ASSERT_EQ(replacement_close(&a), 0);
  ASSERT_EQ(replacement_close(&b), 0);
  ASSERT_EQ(replacement_install(&a), 0);
  EXPECT_EQ(get(target), "a");
  ASSERT_EQ(replacement_install(&b), 0);
  EXPECT_EQ(get(target), "b");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"db"});
}

TEST(replacement, refuses_what_it_cannot_replace) {
  scratch_dir dir;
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
  EXPECT_EQ(dir.names().size(), 1u);
}

}  // namespace
