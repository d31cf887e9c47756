// Tests of the host registry: its semantics on every host (under a scratch key), and
// natively the store file itself (path, rewrites, corrupt files, concurrent writers).
#include "host_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>
#endif

namespace {

// The random number gives each test process a key of its own, so runs side by side on a registry
// they share don't delete each other's keys. The fixture creates and removes this path.
const std::string scratch = "Software\\OstrelTest\\host-" + std::to_string(std::random_device{}());

#ifndef _WIN32
// Set by use_store and empty before its first call. Tests that point OSTREL_REGISTRY elsewhere
// themselves leave it alone, so store_text and TearDown still mean the file of the last use_store.
std::string store_file;

// Starts a test from a known store. The directory and the variable are static, so they are made on
// the first call and shared by later ones. Empty text leaves no file at all, which the store reads
// as an empty registry.
void use_store(const std::string &text) {
  static scratch_dir dir("hostreg");
  static scoped_env variable("OSTREL_REGISTRY");
  store_file = dir.file("store.reg");
  // Set on each call, not just the first, because some tests change or unset OSTREL_REGISTRY
  // directly and would otherwise leave later tests on the wrong file.
  variable.set(store_file);
  std::remove((store_file + ".lock").c_str());
  std::remove(store_file.c_str());
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
  // before the first registry call looks at the file.
  if (!text.empty()) std::ofstream(store_file, std::ios::binary) << text;
}

// Returns the raw bytes on disk, past the process's cache. A missing file and an empty one both
// give an empty string.
std::string store_text() {
  std::ifstream in(store_file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

class host_registry : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    use_store("");
#endif
    // A fatal failure here skips the test body, so the tests may use key without checking it.
    // TearDown still runs then, with key null.
    ASSERT_EQ(host_reg_create(host_reg_current_user(), scratch.c_str(), &key), 0);
  }
  // Deletes the deepest key first, since a key that still has subkeys is refused. The results are
  // ignored because most tests never make Sub or Sub\Deeper.
  void TearDown() override {
    host_reg_close(key);
    host_reg_delete_key(host_reg_current_user(), (scratch + "\\Sub\\Deeper").c_str());
    host_reg_delete_key(host_reg_current_user(), (scratch + "\\Sub").c_str());
    host_reg_delete_key(host_reg_current_user(), scratch.c_str());
#ifndef _WIN32
    std::remove((store_file + ".lock").c_str());
    std::remove(store_file.c_str());
#endif
  }
  host_key key = nullptr;
};

// Size goes in as the room in the buffer and comes out as the size of the value: 1500 bytes
// offered to a 1024-byte buffer give HOST_REG_MORE_DATA and a size of 1500. The lookups use other
// spellings of "Big" to show that case doesn't matter.
TEST_F(host_registry, query_reports_size_type_and_more_data) {
  std::string data(1500, 'q');
  ASSERT_EQ(host_reg_set(key, "Big", HOST_REG_BINARY,
                         reinterpret_cast<const unsigned char *>(data.data()), 1500),
            0);
  unsigned char buffer[1024];
  uint32_t type = 0, size = sizeof buffer;
  EXPECT_EQ(host_reg_query(key, "big", &type, buffer, &size), HOST_REG_MORE_DATA);
  EXPECT_EQ(size, 1500u);
  // With a null buffer the incoming size is ignored, so 0 still succeeds and only the type and
  // size come back.
  size = 0;
  EXPECT_EQ(host_reg_query(key, "BIG", &type, nullptr, &size), HOST_REG_OK);
  EXPECT_EQ(size, 1500u);
  EXPECT_EQ(type, static_cast<uint32_t>(HOST_REG_BINARY));
  // Size must be set again before the buffer is passed: it now holds 1500, which would claim more
  // room than the 1024 bytes there are.
  size = sizeof buffer;
  EXPECT_EQ(host_reg_query(key, "absent", &type, buffer, &size), HOST_REG_NOT_FOUND);
  EXPECT_EQ(host_reg_delete_value(key, "absent"), HOST_REG_NOT_FOUND);
  // The default value is the empty name.
  ASSERT_EQ(host_reg_set(key, "", HOST_REG_SZ, reinterpret_cast<const unsigned char *>("d"), 2), 0);
  size = sizeof buffer;
  // A null name and an empty one select the same value. The size of 2 counts the terminating NUL
  // stored after "d".
  EXPECT_EQ(host_reg_query(key, nullptr, &type, buffer, &size), HOST_REG_OK);
  EXPECT_EQ(size, 2u);
}

TEST_F(host_registry, keys_open_without_creating_and_delete_only_when_empty) {
  host_key other;
  std::string upper = scratch;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(
      host_reg_open(host_reg_current_user(), upper.c_str(), HOST_KEY_READ | HOST_KEY_WRITE, &other),
      0);
  host_reg_close(other);
  EXPECT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), HOST_REG_NOT_FOUND);
  // The same open again: had the first one created the key as a side effect, this one would
  // succeed.
  EXPECT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), HOST_REG_NOT_FOUND);

  ASSERT_EQ(host_reg_create(key, "Sub\\Deeper", &other), 0);
  host_reg_close(other);
  // The intermediate key exists though only its subkey was created.
  ASSERT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), 0);
  host_reg_close(other);
  // Sub has no section of its own here. The refusal comes from finding Sub\Deeper below it.
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_ACCESS_DENIED);
  EXPECT_EQ(host_reg_delete_key(key, "Sub\\Deeper"), HOST_REG_OK);
#ifdef _WIN32
  // Deleting the last subkey leaves its parent in place.
  ASSERT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), 0);
  host_reg_close(other);
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_OK);
#endif
  // The store keeps no empty section for a key that only its subkey implied.
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_NOT_FOUND);
}

// A handle outlives its key, as it holds only a path and each call looks the key up again. The set
// must fail before it adds a section, or writing through an old handle would bring the deleted key
// back.
TEST_F(host_registry, a_deleted_key_stays_deleted) {
  EXPECT_EQ(host_reg_delete_key(host_reg_current_user(), scratch.c_str()), HOST_REG_OK);
  uint32_t size = 4;
  unsigned char buffer[4] = {1, 0, 0, 0};
  EXPECT_NE(host_reg_set(key, "v", HOST_REG_DWORD, buffer, 4), HOST_REG_OK);
  EXPECT_NE(host_reg_query(key, "v", nullptr, buffer, &size), HOST_REG_OK);
  host_key other;
  EXPECT_EQ(host_reg_open(host_reg_current_user(), scratch.c_str(), HOST_KEY_READ, &other),
            HOST_REG_NOT_FOUND);
}

void collect_name(const char *name, void *context) {
  // The name is copied into the vector because the pointer is good only during the callback:
  // host_reg_enum's own list of names is gone once it returns.
  static_cast<std::vector<std::string> *>(context)->push_back(name);
}

std::vector<std::string> names_of(host_key key, int subkeys) {
  std::vector<std::string> names;
  EXPECT_EQ(host_reg_enum(key, subkeys, collect_name, &names), HOST_REG_OK);
  // Sorted so that the expectations don't depend on the order of enumeration, which natively is
  // the order in the file.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(host_registry, enum_lists_values_and_direct_subkeys_once) {
  const unsigned char one[4] = {1, 0, 0, 0};
  EXPECT_EQ(names_of(key, 0), std::vector<std::string>{});
  ASSERT_EQ(host_reg_set(key, "b", HOST_REG_DWORD, one, 4), 0);
  ASSERT_EQ(host_reg_set(key, "A", HOST_REG_DWORD, one, 4), 0);
  ASSERT_EQ(host_reg_set(key, "a", HOST_REG_DWORD, one, 4), 0);  // the same value as "A"
  host_key sub;
  // Sub is first implied by Sub\Deeper and then gets a section itself, yet must be listed once.
  // Sub2 shares its first letters without lying below it, which a plain prefix match would get
  // wrong.
  for (const char *path : {"Sub\\Deeper", "Sub", "Sub2"}) {
    ASSERT_EQ(host_reg_create(key, path, &sub), 0);
    host_reg_close(sub);
  }
  // The third set changed the value already there, so the first spelling "A" stays.
  EXPECT_EQ(names_of(key, 0), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(names_of(key, 1), (std::vector<std::string>{"Sub", "Sub2"}));
  // TearDown doesn't know Sub2, and while it exists the scratch key can't be deleted.
  EXPECT_EQ(host_reg_delete_key(key, "Sub2"), HOST_REG_OK);
}

#ifndef _WIN32

// A macro: the cases join it with other literals into whole stores.
#define KEY_LINE "[HKEY_CURRENT_USER\\Software\\T]\n"

TEST(registry_store, path_comes_from_the_environment) {
  // Paths below a fresh directory per case; a null variable is unset, an empty one set
  // to nothing.
  struct {
    // The strings are joined to the case's directory. The first case sets all three variables and
    // OSTREL_REGISTRY wins; in the second it is empty, which counts as unset, so XDG_CONFIG_HOME
    // decides.
    const char *registry, *config, *home, *expected;
  } cases[] = {
      {"/r.reg", "/cfg", "/home", "/r.reg"},
      {"", "/cfg", "/home", "/cfg/ostrel/registry.reg"},
      {nullptr, nullptr, "/home", "/home/.config/ostrel/registry.reg"},
  };
  scratch_dir base;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    std::string dir = base.add_dir("case");
    // An empty string stays empty instead of becoming the directory itself, or the case of a
    // variable set to nothing would be lost.
    auto at = [&](const char *path) { return path[0] ? dir + path : std::string(); };
    scoped_env registry("OSTREL_REGISTRY", c.registry ? at(c.registry).c_str() : nullptr);
    scoped_env config("XDG_CONFIG_HOME", c.config ? at(c.config).c_str() : nullptr);
    scoped_env home("HOME", at(c.home));
    host_key key;
    // A missing file is an empty registry.
    EXPECT_EQ(host_reg_open(host_reg_current_user(), "Software", HOST_KEY_READ, &key),
              HOST_REG_NOT_FOUND);
    // The first change also has to make the missing directories, for example cfg and then
    // cfg/ostrel.
    ASSERT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), 0);
    host_reg_close(key);
    EXPECT_EQ(access(at(c.expected).c_str(), R_OK), 0);
  }
}

TEST(registry_store, a_change_keeps_everything_else_as_written) {
  // Holds spellings that a rewrite from parsed values could alter: another root, upper-case hex
  // digits, data folded over two lines and an escaped default value. The key under test comes
  // last, so a new value lands at the very end of the text.
  std::string text =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kept]\n\"m\"=hex(7):61,00,00\n"
      "\n" KEY_LINE
      "\"odd\"=dword:0000ABCD\n\"x\"=hex(2):25,00,\\\n  00,00\n"
      "@=\"default \\\"value\\\"\"\n";
  use_store(text);
  host_key key;
  ASSERT_EQ(
      host_reg_open(host_reg_current_user(), "software\\t", HOST_KEY_READ | HOST_KEY_WRITE, &key),
      0);
  unsigned char one[4] = {1, 0, 0, 0};
  ASSERT_EQ(host_reg_set(key, "XYCL_use_ycl", HOST_REG_DWORD, one, 4), 0);
  EXPECT_EQ(store_text(), text + "\"XYCL_use_ycl\"=dword:00000001\n");
  // Deleting under another spelling must bring back the starting text byte for byte.
  ASSERT_EQ(host_reg_delete_value(key, "xycl_use_ycl"), 0);
  EXPECT_EQ(store_text(), text);
  host_reg_close(key);
}

bool same_failures(const std::vector<host_reg_failure> &got,
                   const std::vector<host_reg_failure> &expected) {
  if (got.size() != expected.size()) return false;
  for (size_t i = 0; i < got.size(); i++)
    if (got[i].file != expected[i].file || got[i].line != expected[i].line ||
        got[i].reason != expected[i].reason)
      return false;
  return true;
}

// One "file:line: reason" line per failure, so a failed comparison shows what was recorded and not
// just false.
std::string describe(const std::vector<host_reg_failure> &failures) {
  std::string out;
  for (const auto &f : failures)
    out += f.file + ":" + std::to_string(f.line) + ": " + f.reason + "\n";
  return out;
}

TEST(registry_store, a_fault_in_the_text_fails_every_call_and_is_told_once) {
  struct {
    const char *text;
    int line;
    const char *reason;
  } cases[] = {
      {"Windows Registry Editor Version 5.00\n\n" KEY_LINE "\"a\"=dword:1\n\"b\"=wrong\n", 5,
       "unknown value data"},
      // A misspelt root is no missing key: the key asked for may well be in that section.
      {"REGEDIT4\n\n[HKCU\\Software\\T]\n\"XYCL_use_ycl\"=dword:1\n", 3, "unknown root key 'HKCU'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    use_store(c.text);
    // Drops what earlier tests left pending, so that the comparison below sees this case alone.
    host_reg_take_failures();
    host_key key;
    // Between here and GetCapturedStderr only EXPECT is used: an ASSERT that failed would leave
    // the test with the capture still running.
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key),
              HOST_REG_CORRUPT);
    EXPECT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), HOST_REG_CORRUPT);
    EXPECT_EQ(host_reg_delete_key(host_reg_current_user(), "Software\\T"), HOST_REG_CORRUPT);
    // The store prints nothing: its caller reports what it recorded.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto failures = host_reg_take_failures();
    EXPECT_TRUE(same_failures(failures, {{store_file, c.line, c.reason}})) << describe(failures);
    EXPECT_EQ(store_text(), c.text);
  }
}

TEST(registry_store, a_deleted_key_leaves_no_empty_parent_section) {
  use_store(
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ostrel\\Ostrel Compiler 2.4]\n"
      "\"XYCL_use_ycl\"=dword:00000001\n\n" KEY_LINE);
  ASSERT_EQ(host_reg_delete_key(host_reg_current_user(), "Software\\Ostrel\\Ostrel Compiler 2.4"),
            HOST_REG_OK);
  EXPECT_EQ(store_text(), "REGEDIT4\n\n" KEY_LINE);
}

// Readers take no lock, so a lock held by a stopped writer holds up no reader; a writer
// waits a few seconds for it and then fails, naming the lock file.
TEST(registry_store, reads_take_no_lock_and_writers_wait_a_bounded_time) {
  // alarm and the writer's own wait use the same process timer, so this guard lasts only because
  // lock_store gives back the remaining time when it finishes.
  alarm(60);  // a writer that waits without end must not hold up the whole run
  use_store("REGEDIT4\n\n" KEY_LINE "\"v\"=dword:00000002\n");
  host_key key;
  ASSERT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key), 0);
  unsigned char data[4];
  uint32_t size = 4;
  ASSERT_EQ(host_reg_query(key, "v", nullptr, data, &size), 0);
  EXPECT_NE(access((store_file + ".lock").c_str(), F_OK), 0) << "a reader made the lock file";

  // flock belongs to the open file, not the process, so this second descriptor shuts out the
  // store's own one and the test can play the other writer without a fork.
  int held = open((store_file + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_EQ(host_reg_close(key), 0);
  ASSERT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key), 0);
  size = 4;
  EXPECT_EQ(host_reg_query(key, "v", nullptr, data, &size), 0);
  host_reg_take_failures();
  time_t start = time(nullptr);
  unsigned char one[4] = {1, 0, 0, 0};
  EXPECT_EQ(host_reg_set(key, "v", HOST_REG_DWORD, one, 4), HOST_REG_CANT_WRITE);
  // The wait is 3 seconds, as the store doesn't change meanwhile; the rest is slack for a busy
  // machine.
  EXPECT_LE(time(nullptr) - start, 10);
  auto failures = host_reg_take_failures();
  EXPECT_TRUE(same_failures(failures, {{store_file + ".lock", 0,
                                        "cannot lock: another process has held it for 3 seconds"}}))
      << describe(failures);
  EXPECT_EQ(store_text(), "REGEDIT4\n\n" KEY_LINE "\"v\"=dword:00000002\n");
  // Closing the only descriptor releases the lock, so the same set now succeeds.
  close(held);
  EXPECT_EQ(host_reg_set(key, "v", HOST_REG_DWORD, one, 4), HOST_REG_OK);
  host_reg_close(key);
  alarm(0);
}

// Only a regular file is read: a device or FIFO would hang the reader or feed it
// without end.
TEST(registry_store, a_store_that_is_not_a_regular_file_is_refused) {
  alarm(60);  // a regression hangs: end the test program rather than the whole run
  std::string fifo = "/tmp/ostrel-store-fifo-" + std::to_string(getpid());
  std::string dir = "/tmp/ostrel-store-dir-" + std::to_string(getpid());
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Each path would fail differently if read: /dev/zero never ends, a FIFO without a writer blocks
  // a plain open, and a directory opens but can't be read.
  for (const std::string &path : {std::string("/dev/zero"), fifo, dir}) {
    SCOPED_TRACE(path);
    setenv("OSTREL_REGISTRY", path.c_str(), 1);
    host_reg_take_failures();
    host_key key;
    EXPECT_EQ(host_reg_open(host_reg_current_user(), "Software", HOST_KEY_READ, &key),
              HOST_REG_CANT_READ);
    // A change would put its lock file beside the store: not in /dev.
    if (path != "/dev/zero") {
      EXPECT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), HOST_REG_CANT_READ);
    }
    // The failed read is not cached, so the create tries again and fails the same way; the repeat
    // is dropped, which leaves one entry per path.
    auto failures = host_reg_take_failures();
    EXPECT_TRUE(same_failures(failures, {{path, 0, "cannot read: not a regular file"}}))
        << describe(failures);
  }
  struct stat st;
  // The refused create must not have renamed a regular file over the FIFO.
  EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  unlink(fifo.c_str());
  unlink((fifo + ".lock").c_str());
  unlink((dir + ".lock").c_str());
  rmdir(dir.c_str());
  alarm(0);
}

// One read serves a program's many calls, yet a change made on disk since (by hand or
// by another program) is what the next call sees.
TEST(registry_store, a_later_call_sees_the_file_as_changed_on_disk) {
  use_store("REGEDIT4\n\n" KEY_LINE "\"v\"=dword:00000002\n");
  host_key key;
  ASSERT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key), 0);
  for (const char *edit : {"in place", "replaced"}) {
    SCOPED_TRACE(edit);
    std::string text = "REGEDIT4\n\n" KEY_LINE "\"v\"=dword:0000000" +
                       std::to_string(std::string(edit) == "in place" ? 3 : 4) + "\n";
    if (std::string(edit) == "in place") {
      // Adding ios::in keeps the file from being truncated, so the inode stays. The new text is as
      // long as the old, so only the file's times tell the versions apart.
      std::ofstream(store_file, std::ios::binary | std::ios::in) << text;
    } else {
      std::ofstream(store_file + ".new", std::ios::binary) << text;
      ASSERT_EQ(rename((store_file + ".new").c_str(), store_file.c_str()), 0);
    }
    unsigned char data[4] = {0, 0, 0, 0};
    uint32_t size = 4;
    ASSERT_EQ(host_reg_query(key, "v", nullptr, data, &size), 0);
    EXPECT_EQ(data[0], std::string(edit) == "in place" ? 3 : 4);
  }
  host_reg_close(key);
}

// A store reached through a symbolic link: the link stays, its target is replaced
// and keeps its mode; a new store and its lock are the user's alone.
TEST(registry_store, a_change_replaces_a_linked_file_and_keeps_modes) {
  std::string dir = "/tmp/ostrel-store-modes-" + std::to_string(getpid());
  // The directory must be missing at the start, as the modes checked below are those the store
  // gives what it creates.
  std::system(("rm -rf " + dir).c_str());
  // With no mask, the modes found are exactly those the store asked for, not ones the user's umask
  // happened to narrow.
  mode_t old_mask = umask(0);
  std::string fresh = dir + "/made/registry.reg";
  setenv("OSTREL_REGISTRY", fresh.c_str(), 1);
  host_key key;
  ASSERT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), 0);
  host_reg_close(key);
  struct stat st;
  ASSERT_EQ(stat((dir + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((fresh + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string target = dir + "/made/real.reg", link = dir + "/made/link.reg";
  std::ofstream(target, std::ios::binary) << "REGEDIT4\n\n" KEY_LINE;
  // 0640 differs from the 0600 of a new store, so a mode that was not carried over shows.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.reg", link.c_str()), 0);
  setenv("OSTREL_REGISTRY", link.c_str(), 1);
  ASSERT_EQ(
      host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ | HOST_KEY_WRITE, &key),
      0);
  unsigned char one[4] = {1, 0, 0, 0};
  ASSERT_EQ(host_reg_set(key, "v", HOST_REG_DWORD, one, 4), 0);
  host_reg_close(key);
  // lstat looks at the link itself, where the stat after it follows to the target.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::ifstream in(target, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "REGEDIT4\n\n" KEY_LINE "\"v\"=dword:00000001\n");
  umask(old_mask);
  std::system(("rm -rf " + dir).c_str());
  unsetenv("OSTREL_REGISTRY");
}

// Writers in separate processes, each setting its own values: the lock around each
// read-modify-write keeps every one.
TEST(registry_store, concurrent_writers_lose_nothing) {
  use_store("REGEDIT4\n\n" KEY_LINE);
  const int writers = 4, values = 40;
  pid_t children[writers];
  for (int w = 0; w < writers; w++) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    // The child reports only by its exit code, 2 for a failed open and 3 for a failed set, as a
    // failed expectation would be recorded in its own copy of the test. _exit skips the exit
    // handlers and static destructors inherited from the parent.
    if (children[w] == 0) {
      host_key key;
      if (host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ | HOST_KEY_WRITE,
                        &key) != 0)
        _exit(2);
      for (int v = 0; v < values; v++) {
        std::string name = "w" + std::to_string(w) + "v" + std::to_string(v);
        unsigned char data[4] = {static_cast<unsigned char>(v), 0, 0, 0};
        if (host_reg_set(key, name.c_str(), HOST_REG_DWORD, data, 4) != 0) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  host_key key;
  ASSERT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key), 0);
  int found = 0;
  for (int w = 0; w < writers; w++)
    for (int v = 0; v < values; v++) {
      std::string name = "w" + std::to_string(w) + "v" + std::to_string(v);
      unsigned char data[4];
      uint32_t size = 4;
      // The data is checked as well as the name: each value must hold its own number v, and 4
      // writers with 40 values make 160 to find.
      if (host_reg_query(key, name.c_str(), nullptr, data, &size) == 0 && data[0] == v) found++;
    }
  host_reg_close(key);
  EXPECT_EQ(found, writers * values);
  // No temporary files are left beside the store.
  EXPECT_EQ(std::system(("test -z \"$(ls " + store_file + ".tmp.* 2>/dev/null)\"").c_str()), 0);
  std::remove((store_file + ".lock").c_str());
  std::remove(store_file.c_str());
}

#endif

}  // namespace
