// Tests of the host interface: directories, file times, environment and child programs.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

std::string join(const std::string &dir, const char *name) { return dir + PATH_SEPARATOR + name; }

TEST(make_private_directory, makes_distinct_directories_under_the_parent) {
  scratch_dir parent;
  std::string a, b;
  ASSERT_EQ(make_private_directory(parent.path.c_str(), "run", &a), 0);
  ASSERT_EQ(make_private_directory(parent.path.c_str(), "run", &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.compare(0, parent.path.size() + 4, join(parent.path, "run")), 0) << a;
  // The directory exists and is usable: a file can be made in it.
  std::string file = join(a, "f.txt");
  write_text(file, "data");
  int64_t mtime = 0;
  uint64_t size = 0;
  EXPECT_EQ(file_time_ns(file.c_str(), &mtime, &size), 0);
  EXPECT_NE(mtime, 0);
  EXPECT_EQ(size, 4u);
  // Not empty: removal fails and leaves it in place.
  EXPECT_EQ(remove_directory(a.c_str()), ENOTEMPTY);
  EXPECT_EQ(std::remove(file.c_str()), 0);
}

TEST(make_private_directory, fails_in_a_missing_parent) {
  scratch_dir parent;
  std::string missing = join(parent.path, "missing");
  std::string path = "untouched";
  EXPECT_EQ(make_private_directory(missing.c_str(), "p", &path), ENOENT);
  EXPECT_EQ(path, "untouched");
}

TEST(remove_directory, removes_an_empty_directory_once) {
  scratch_dir parent;
  std::string dir;
  ASSERT_EQ(make_private_directory(parent.path.c_str(), "gone", &dir), 0);
  EXPECT_EQ(remove_directory(dir.c_str()), 0);
  EXPECT_EQ(remove_directory(dir.c_str()), ENOENT);
  std::vector<std::string> names;
  EXPECT_EQ(list_directory(parent.path.c_str(), "*", &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST(list_directory, matches_the_pattern_and_sorts_by_bytes) {
  scratch_dir dir;
  const char *files[] = {"b.dyn", "a.dyn", "C.dyn", "_x.dyn", "c.dpi", "a1.dyn", "zz.txt"};
  for (const char *name : files) dir.add_file(name);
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

TEST(list_directory, fails_for_a_missing_directory) {
  scratch_dir dir;
  std::string missing = join(dir.path, "missing");
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(list_directory(missing.c_str(), "*", &names), ENOENT);
  EXPECT_TRUE(names.empty());
}

TEST(file_time_ns, gives_the_time_of_a_file_or_the_reason_there_is_none) {
  scratch_dir dir;
  std::string file = dir.add_file("t.dyn");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t mtime = 0;
  uint64_t size = 0;
  EXPECT_EQ(file_time_ns(file.c_str(), &mtime, &size), 0);
  EXPECT_LE(std::llabs(mtime / 1000000000 - now), 120) << mtime << " vs " << now;
  int64_t untouched = 42;
  EXPECT_EQ(file_time_ns(join(dir.path, "missing").c_str(), &untouched, &size), ENOENT);
  EXPECT_EQ(untouched, 42);
}

TEST(file_size, gives_the_size_of_a_file_and_refuses_a_directory) {
  scratch_dir dir;
  const struct {
    std::string path;
    int error;
    int64_t size;
  } cases[] = {
      {dir.add_file("five", "12345"), 0, 5},
      {dir.add_file("empty", ""), 0, 0},
      {dir.add_dir("sub"), EISDIR, -1},
      {join(dir.path, "missing"), ENOENT, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    int64_t size = -1;
    EXPECT_EQ(file_size(c.path.c_str(), &size), c.error);
    EXPECT_EQ(size, c.size);
  }
}

TEST(current_pid, is_stable_and_nonzero) {
  EXPECT_NE(current_pid(), 0ul);
  EXPECT_EQ(current_pid(), current_pid());
}

TEST(own_program_path, names_this_test_program_by_its_full_path) {
  std::string path;
  ASSERT_EQ(own_program_path(&path), 0);
  std::filesystem::path own(path);
  EXPECT_TRUE(own.is_absolute()) << path;
  EXPECT_EQ(own.filename().string(), executable_name("platform_test")) << path;
  // The same file as the one the build made, whatever the current directory.
  std::filesystem::path built = executable_name(test_program("platform_test"));
  EXPECT_TRUE(std::filesystem::equivalent(own, built)) << path << " / " << built;
}

// ---- child programs ------------------------------------------------------------

// The reporting child built for the tests. Its absolute path is taken once,
// before any test changes the current directory.
const std::string &child_program() {
  static const std::string path = test_program("platform_child");
  return path;
}

// Waits for a file that a process running on its own is about to write.
bool wait_for_file(const std::string &path) {
  for (int i = 0; i < 600; i++) {
    if (file_exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Runs the child with `argv0` as its name and `extra` after the report arguments;
// checks that it saw exactly that vector and returns its status.
int run_reporting_child(scratch_dir &dir, const char *report_name, const std::string &argv0,
                        const args &extra, const char *status, const std::string &program) {
  std::string report = join(dir.path, report_name);
  args sent = {argv0, "report", report, status};
  sent.insert(sent.end(), extra.begin(), extra.end());
  std::vector<const char *> argv = as_argv(sent);
  int result = -12345;
  EXPECT_EQ(spawn_wait(program.c_str(), argv.data(), &result), 0);
  args received;
  EXPECT_TRUE(read_child_report(report, &received)) << report;
  EXPECT_EQ(received, sent);
  return result;
}

// What spawn_wait gives for a program `name` that cannot be started: its error number.
int start_error(const char *name) {
  const char *argv[] = {name, nullptr};
  int status = -1;
  return spawn_wait(name, argv, &status);
}

// Restores PATH and the current directory after a test that changes them.
struct saved_search_state {
  scoped_env path{"PATH"};
  std::filesystem::path cwd = std::filesystem::current_path();
  ~saved_search_state() { std::filesystem::current_path(cwd); }
};

void copy_child(const std::string &to) {
  std::filesystem::copy_file(executable_name(child_program().c_str()), to);
}

TEST(list_directory, empty_dir_is_the_current_directory) {
  saved_search_state saved;
  scratch_dir dir;
  dir.add_file("here.dyn");
  std::filesystem::current_path(dir.path);
  std::vector<std::string> names;
  EXPECT_EQ(list_directory("", "*.dyn", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"here.dyn"});
}

TEST(spawn_wait, child_receives_its_argv_exactly) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  scratch_dir dir;
  const args cases[] = {
      {},
      {""},
      {"plain", "a b", "tab\there", "new\nline", "vertical\vtab"},
      {"", "between", ""},
      {"quote\"inside", "\"", "\"\"", "\"quoted whole\""},
      {"trailing\\", "blank and trailing\\", "two trailing\\\\", "\\"},
      {"run\\\"quote", "run\\\\\"quote", "\\\\\\\"", "C:\\Program Files\\x"},
      {"\\\\server\\share\\", "-I\"C:\\a b\\\\\"", "@C:\\tmp dir\\1.arg"},
  };
  int n = 0;
  for (const args &extra : cases) {
    std::string name = "report" + std::to_string(n++);
    SCOPED_TRACE(name);
    EXPECT_EQ(run_reporting_child(dir, name.c_str(), "child name", extra, "0", child_program()), 0);
  }
}

TEST(spawn_wait, passes_the_exit_status_back) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  scratch_dir dir;
  const struct {
    const char *status;
    int expected;
  } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    std::string name = std::string("status") + c.status;
    EXPECT_EQ(run_reporting_child(dir, name.c_str(), "child", {}, c.status, child_program()),
              c.expected);
  }
}

TEST(spawn_wait, reports_a_program_that_cannot_be_found) {
  scratch_dir dir;
  const std::string missing_path = join(dir.path, "missing");
  const std::string names[] = {"ostrel_no_such_program", missing_path, ""};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const char *argv[] = {"x", nullptr};
    int status = -12345;
    EXPECT_EQ(spawn_wait(name.c_str(), argv, &status), ENOENT);
    EXPECT_EQ(status, -12345);
    EXPECT_EQ(spawn_replace(name.c_str(), argv), ENOENT);
  }
}

TEST(spawn_wait, searches_path_in_order) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  saved_search_state saved;
  scratch_dir dir;
  std::string empty_dir = dir.add_dir("empty");
  std::string bin_dir = dir.add_dir("bin");
  std::string copy = join(bin_dir, executable_name("probe").c_str());
  copy_child(copy);
  char list_separator = PATH_SEPARATOR == '\\' ? ';' : ':';
  saved.path.set(empty_dir + list_separator + bin_dir);
  EXPECT_EQ(run_reporting_child(dir, "found", "probe", {"x"}, "4", "probe"), 4);
}

// This test program's own file.
std::string this_program() {
#ifdef _WIN32
  return _pgmptr;
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// A wrapper installed under the name of the program it wraps must not find itself.
// Should the search take this program, it runs with a filter that runs no test, so a
// regression fails here instead of starting the tests again and again.
TEST(spawn_wait, search_passes_over_this_program) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  saved_search_state saved;
  scratch_dir dir;
  std::string self_dir = dir.add_dir("self");
  std::string other_dir = dir.add_dir("other");
  std::string here = dir.add_dir("here");
  std::string wrapped = executable_name("wrapped");
  std::string self_copy = join(self_dir, wrapped.c_str());
  std::filesystem::copy_file(this_program(), self_copy);
  std::string real = join(other_dir, wrapped.c_str());
  copy_child(real);
  char list_separator = PATH_SEPARATOR == '\\' ? ';' : ':';
  const args no_tests = {"--gtest_filter=-*"};

  std::vector<std::string> first_dirs = {self_dir};
  if (PATH_SEPARATOR == '/') {
    // The same file under another name.
    std::string linked_dir = dir.add_dir("linked");
    std::string link = join(linked_dir, "wrapped");
    std::filesystem::create_symlink(this_program(), link);
    first_dirs.push_back(linked_dir);
  } else {
    // The Windows search looks in the current directory first.
    std::string in_cwd = join(here, wrapped.c_str());
    std::filesystem::copy_file(this_program(), in_cwd);
    std::filesystem::current_path(here);
  }
  int n = 0;
  for (const std::string &first : first_dirs) {
    SCOPED_TRACE(first);
    saved.path.set(first + list_separator + other_dir);
    std::string report = "passed" + std::to_string(n++);
    EXPECT_EQ(run_reporting_child(dir, report.c_str(), "wrapped", no_tests, "3", "wrapped"), 3);

    // Nothing but this program: not found.
    saved.path.set(first);
    const char *argv[] = {"wrapped", "report", "none", "0", no_tests[0].c_str(), nullptr};
    int status = -12345;
    EXPECT_EQ(spawn_wait("wrapped", argv, &status), ENOENT);
    EXPECT_EQ(status, -12345);
  }
  // Named with its directory, the program is run as asked.
  const char *argv[] = {"wrapped", no_tests[0].c_str(), nullptr};
  int status = -1;
  EXPECT_EQ(spawn_wait(self_copy.c_str(), argv, &status), 0);
  EXPECT_EQ(status, 0);
}

TEST(make_private_directory, names_are_unpredictable) {
  scratch_dir parent;
  std::vector<std::string> suffixes;
  for (int i = 0; i < 8; i++) {
    std::string dir;
    ASSERT_EQ(make_private_directory(parent.path.c_str(), "same", &dir), 0);
    std::string suffix = dir.substr(dir.rfind("same") + 4);
    SCOPED_TRACE(dir);
    // Six random characters from 62 on POSIX, sixteen hexadecimal digits on Windows;
    // a name derived from the clock and the process id would repeat its first half.
    EXPECT_GE(suffix.size(), PATH_SEPARATOR == '/' ? 6u : 16u);
    for (const std::string &earlier : suffixes)
      EXPECT_NE(earlier.substr(0, suffix.size() / 2), suffix.substr(0, suffix.size() / 2));
    suffixes.push_back(suffix);
  }
}

TEST(short_path_name, names_the_same_directory_without_blanks_where_the_host_can) {
  scratch_dir parent;
  std::string blank = join(parent.path, "with blank");
  ASSERT_TRUE(std::filesystem::create_directory(blank));
  std::string short_form;
  ASSERT_EQ(short_path_name(blank.c_str(), &short_form), 0);
  if (PATH_SEPARATOR == '/') {
    EXPECT_EQ(short_form, blank);
  } else {
    EXPECT_EQ(short_form.find(' '), std::string::npos) << short_form;
    std::string file = join(short_form, "seen");
    write_text(file, "x");
    EXPECT_TRUE(file_exists(join(blank, "seen")));
  }
  EXPECT_EQ(short_path_name(join(parent.path, "missing").c_str(), &short_form), ENOENT);
}

TEST(spawn_replace, hands_over_to_the_program) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  scratch_dir dir;
  std::string report = join(dir.path, "handed");
  const args successor = {"successor", "report", report, "7", "a b", "", "trailing\\"};
  args sent = {"child", "replace", child_program()};
  sent.insert(sent.end(), successor.begin(), successor.end());
  std::vector<const char *> argv = as_argv(sent);
  int result = -1;
  EXPECT_EQ(spawn_wait(child_program().c_str(), argv.data(), &result), 0);
  if (PATH_SEPARATOR == '/') {
    // The process became its successor: its status is the successor's.
    EXPECT_EQ(result, 7);
  } else {
    // The successor was started and runs on its own; the caller ended at once.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(wait_for_file(report));
  }
  args received;
  EXPECT_TRUE(read_child_report(report, &received));
  EXPECT_EQ(received, successor);
}

TEST(spawn_replace, returns_the_error_when_the_program_cannot_start) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  const char *argv[] = {"child", "replace", "ostrel_no_such_program", "x", nullptr};
  int status = -1;
  EXPECT_EQ(spawn_wait(child_program().c_str(), argv, &status), 0);
  EXPECT_EQ(status, 200 + ENOENT);
}

#ifndef _WIN32

char marker_path[512];

// A cleanup that is safe in a signal handler: it leaves an empty file behind.
void leave_marker() {
  int fd = open(marker_path, O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
}

TEST(on_termination_death, posix_cleanup_runs_then_the_signal_ends_the_process) {
  scratch_dir dir;
  std::string marker = join(dir.path, "cleaned");
  std::snprintf(marker_path, sizeof marker_path, "%s", marker.c_str());
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          on_termination(leave_marker);
          raise(signal_number);
          _exit(0);
        },
        testing::KilledBySignal(signal_number), "");
    EXPECT_TRUE(file_exists(marker));
    std::remove(marker.c_str());
  }
  // A signal that was ignored when the program started stays ignored.
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        on_termination(leave_marker);
        raise(SIGHUP);
        _exit(7);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_FALSE(file_exists(marker));
}

TEST(spawn_wait, posix_signal_death_gives_128_plus_the_signal) {
  const char *argv[] = {"sh", "-c", "kill -TERM $$", nullptr};
  int status = -1;
  EXPECT_EQ(spawn_wait("/bin/sh", argv, &status), 0);
  EXPECT_EQ(status, 128 + 15);
}

TEST(spawn_wait, posix_bare_name_is_never_taken_from_the_current_directory) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  saved_search_state saved;
  scratch_dir dir;
  std::string here = dir.add_dir("here");
  std::string copy = join(here, "probe_here");
  copy_child(copy);
  std::string empty_dir = dir.add_dir("empty");
  std::filesystem::current_path(here);
  // Empty entries of PATH would mean the current directory to a shell.
  const std::string paths[] = {empty_dir, ":" + empty_dir, empty_dir + ":",
                               empty_dir + "::" + empty_dir};
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    saved.path.set(path);
    const char *argv[] = {"probe_here", "report", "r", "0", nullptr};
    int status = -1;
    EXPECT_EQ(spawn_wait("probe_here", argv, &status), ENOENT);
    EXPECT_FALSE(file_exists(join(here, "r")));
  }
  // With a directory part the name is used as it is.
  saved.path.set(empty_dir);
  EXPECT_EQ(run_reporting_child(dir, "direct", "probe_here", {}, "5", "./probe_here"), 5);
}

TEST(spawn_wait, posix_start_failures_keep_their_error_numbers) {
  saved_search_state saved;
  scratch_dir dir;
  std::string bin = dir.add_dir("bin");
  std::string unreadable = join(bin, "no_exec_bit");
  std::string junk = join(bin, "junk");
  write_text(unreadable, "#!/bin/sh\nexit 0\n");
  write_text(junk, "\x01\x02 not a program\n");
  chmod(unreadable.c_str(), 0600);
  chmod(junk.c_str(), 0700);
  saved.path.set(bin);
  const struct {
    const char *name;
    int error;
  } cases[] = {{"no_exec_bit", EACCES}, {"junk", ENOEXEC}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_error(c.name), c.error);
  }
}

#else

// The temporary directory comes from TMP first; one that names a file must not leave
// the process without a place for its files.
TEST(make_private_directory, windows_passes_over_a_tmp_that_is_no_directory) {
  scratch_dir dir;
  std::string not_dir = dir.add_file("plain");
  std::string path;
  int result;
  {
    scoped_env tmp("TMP", not_dir);
    result = make_private_directory(nullptr, "fallback", &path);
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(path.find(not_dir), std::string::npos) << path;
  EXPECT_EQ(remove_directory(path.c_str()), 0) << path;
}

TEST(make_private_directory, windows_access_list_names_only_the_user) {
  scratch_dir parent;
  std::string dir;
  ASSERT_EQ(make_private_directory(parent.path.c_str(), "acl", &dir), 0);
  DWORD needed = 0;
  GetFileSecurityA(dir.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u);
  std::vector<char> descriptor(needed);
  ASSERT_TRUE(
      GetFileSecurityA(dir.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed));
  BOOL present = FALSE, defaulted = FALSE;
  ACL *acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char user[256];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &needed));
  CloseHandle(token);
  PSID user_sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
  char system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));

  // Each entry allows the user, or the system that may do anything anyway (Wine shows
  // its file modes so), and none is inherited from the parent.
  bool user_allowed = false;
  for (DWORD i = 0; i < acl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void **>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_FALSE(ace->Header.AceFlags & INHERITED_ACE);
    PSID sid = &ace->SidStart;
    EXPECT_TRUE(EqualSid(sid, user_sid) || EqualSid(sid, system)) << i;
    if (EqualSid(sid, user_sid)) user_allowed = true;
  }
  EXPECT_TRUE(user_allowed);
}

TEST(spawn_wait, windows_command_line_limit) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  scratch_dir dir;
  std::string report = join(dir.path, "long");
  args sent = {"c", "report", report, "0", ""};
  size_t fixed = 0;
  for (size_t i = 0; i + 1 < sent.size(); i++) fixed += sent[i].size() + 1;
  // The longest line CreateProcess takes is 32,766 characters and the null.
  sent.back().assign(32766 - fixed, 'x');
  std::vector<const char *> argv = as_argv(sent);
  int status = -1;
  EXPECT_EQ(spawn_wait(child_program().c_str(), argv.data(), &status), 0);
  EXPECT_EQ(status, 0);
  args received;
  EXPECT_TRUE(read_child_report(report, &received));
  EXPECT_EQ(received, sent);
  std::remove(report.c_str());

  sent.back() += 'x';
  argv = as_argv(sent);
  EXPECT_EQ(spawn_wait(child_program().c_str(), argv.data(), &status), E2BIG);
  EXPECT_FALSE(file_exists(report));
}

TEST(spawn_wait, windows_search_order) {
  ASSERT_FALSE(child_program().empty()) << "OSTREL_TEST_BIN is not set";
  saved_search_state saved;
  scratch_dir dir;
  std::string here = dir.add_dir("here");
  std::string on_path = dir.add_dir("path");
  auto put = [&](const std::string &folder, const char *name, bool real) {
    std::string file = join(folder, name);
    if (real)
      copy_child(file);
    else
      write_text(file, "not a program");
  };
  // The current directory comes before PATH: the copy on PATH would not start.
  put(here, "first.exe", true);
  put(on_path, "first.exe", false);
  // .exe comes before .bat.
  put(here, "order.exe", true);
  put(here, "order.bat", false);
  // Only on PATH.
  put(on_path, "elsewhere.exe", true);
  // A name with an extension is taken as it is.
  put(here, "named.exe", true);
  put(here, "named.tool", false);
  // Batch files are run too, by their command interpreter.
  std::string batch = join(here, "batch.cmd");
  write_text(batch, "@exit /b 6\r\n");
  std::filesystem::current_path(here);
  saved.path.set(on_path);

  EXPECT_EQ(run_reporting_child(dir, "r1", "first", {}, "1", "first"), 1);
  EXPECT_EQ(run_reporting_child(dir, "r2", "order", {}, "2", "order"), 2);
  EXPECT_EQ(run_reporting_child(dir, "r3", "elsewhere", {}, "3", "elsewhere"), 3);
  EXPECT_EQ(run_reporting_child(dir, "r4", "named", {}, "4", "named.exe"), 4);
  const char *batch_argv[] = {"batch", nullptr};
  int batch_status = -1;
  EXPECT_EQ(spawn_wait("batch", batch_argv, &batch_status), 0);
  EXPECT_EQ(batch_status, 6);

  const struct {
    const char *name;
    int error;
  } failures[] = {
      {"named.tool", ENOEXEC},   // found as is, not a program
      {".\\elsewhere", ENOENT},  // a directory part: PATH is not searched
      {"missing", ENOENT},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(start_error(f.name), f.error);
  }
}

#endif

}  // namespace
