// Tests of the host interface: directories, file times, environment and child programs.
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string join(const std::string &dir, const char *name)
{
    return dir + PATH_SEPARATOR + name;
}

bool write_file(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A private directory for one test, emptied and removed when the test ends, whatever
// its outcome. Only files and directories the test registers are removed.
struct temp_dir {
    std::string path;
    std::vector<std::string> files;
    std::vector<std::string> dirs;

    temp_dir()
    {
        int error = 0;
        EXPECT_EQ(make_private_directory(nullptr, "plat", &path, &error), 0) << error;
    }
    ~temp_dir()
    {
        for (const std::string &file : files)
            std::remove(file.c_str());
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            remove_directory(it->c_str());
        remove_directory(path.c_str());
    }
    std::string add_file(const char *name, const char *text = "x")
    {
        std::string file = join(path, name);
        EXPECT_TRUE(write_file(file, text)) << file;
        files.push_back(file);
        return file;
    }
    std::string add_dir(const char *name)
    {
        std::string dir;
        int error = 0;
        EXPECT_EQ(make_private_directory(path.c_str(), name, &dir, &error), 0) << error;
        dirs.push_back(dir);
        return dir;
    }
};

TEST(make_private_directory, makes_distinct_directories_under_the_parent)
{
    temp_dir parent;
    std::string a = parent.add_dir("run");
    std::string b = parent.add_dir("run");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.compare(0, parent.path.size() + 4, join(parent.path, "run")), 0) << a;
    // The directory exists and is usable: a file can be made in it.
    std::string file = join(a, "f.txt");
    EXPECT_TRUE(write_file(file, "data"));
    EXPECT_NE(file_mtime(file.c_str()), 0);
    // Not empty: removal fails and leaves it in place.
    EXPECT_EQ(remove_directory(a.c_str()), -1);
    EXPECT_EQ(std::remove(file.c_str()), 0);
}

TEST(make_private_directory, fails_in_a_missing_parent)
{
    temp_dir parent;
    std::string missing = join(parent.path, "missing");
    std::string path = "untouched";
    int error = 0;
    EXPECT_EQ(make_private_directory(missing.c_str(), "p", &path, &error), -1);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(path, "untouched");
}

TEST(remove_directory, removes_an_empty_directory_once)
{
    temp_dir parent;
    std::string dir;
    int error = 0;
    ASSERT_EQ(make_private_directory(parent.path.c_str(), "gone", &dir, &error), 0);
    EXPECT_EQ(remove_directory(dir.c_str()), 0);
    EXPECT_EQ(remove_directory(dir.c_str()), -1);
    std::vector<std::string> names;
    EXPECT_EQ(list_directory(parent.path.c_str(), "*", &names), 0);
    EXPECT_TRUE(names.empty());
}

TEST(list_directory, matches_the_pattern_and_sorts_by_bytes)
{
    temp_dir dir;
    const char *files[] = {"b.dyn", "a.dyn", "C.dyn", "_x.dyn", "c.dpi", "a1.dyn", "zz.txt"};
    for (const char *name : files)
        dir.add_file(name);
    dir.add_dir("sub");

    struct {
        const char *pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.dyn", {"C.dyn", "_x.dyn", "a.dyn", "a1.dyn", "b.dyn"}},
        {"?.dyn", {"C.dyn", "a.dyn", "b.dyn"}},
        {"a*", {"a.dyn", "a1.dyn"}},
        {"*.none", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> names = {"stale"};
        EXPECT_EQ(list_directory(dir.path.c_str(), c.pattern, &names), 0);
        EXPECT_EQ(names, c.expected);
    }

    // Letter case counts where the file system says so: on POSIX hosts always.
    std::vector<std::string> upper;
    EXPECT_EQ(list_directory(dir.path.c_str(), "*.DYN", &upper), 0);
    if (PATH_SEPARATOR == '/')
        EXPECT_TRUE(upper.empty());
    else
        EXPECT_EQ(upper.size(), 5u);

    // Every kind of entry matches, "." and ".." never do.
    std::vector<std::string> all;
    EXPECT_EQ(list_directory(dir.path.c_str(), "*", &all), 0);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[6].compare(0, 3, "sub"), 0) << all[6];
    EXPECT_EQ(all[7], "zz.txt");
}

TEST(list_directory, fails_for_a_missing_directory)
{
    temp_dir dir;
    std::string missing = join(dir.path, "missing");
    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(list_directory(missing.c_str(), "*", &names), -1);
    EXPECT_TRUE(names.empty());
}

TEST(file_mtime, gives_the_time_of_a_file_and_zero_without_one)
{
    temp_dir dir;
    std::string file = dir.add_file("t.dyn");
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t mtime = file_mtime(file.c_str());
    EXPECT_LE(std::llabs(mtime - now), 120) << mtime << " vs " << now;
    EXPECT_EQ(file_mtime(join(dir.path, "missing").c_str()), 0);
}

TEST(get_env, reads_the_environment)
{
    EXPECT_NE(get_env("PATH"), nullptr);
    EXPECT_EQ(get_env("OSTREL_SURELY_UNDEFINED_VARIABLE"), nullptr);
}

TEST(current_pid, is_stable_and_nonzero)
{
    EXPECT_NE(current_pid(), 0ul);
    EXPECT_EQ(current_pid(), current_pid());
}

} // namespace
