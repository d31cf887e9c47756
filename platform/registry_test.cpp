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

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#endif

namespace {

const std::string scratch = "Software\\OstrelTest\\host-" + std::to_string(std::random_device{}());

#ifndef _WIN32
std::string store_file;

void use_store(const std::string &text) {
  store_file = "/tmp/ostrel-host-reg-" + std::to_string(getpid()) + ".reg";
  setenv("OSTREL_REGISTRY", store_file.c_str(), 1);
  std::remove((store_file + ".lock").c_str());
  std::remove(store_file.c_str());
  if (!text.empty()) std::ofstream(store_file, std::ios::binary) << text;
}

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
    ASSERT_EQ(host_reg_create(host_reg_current_user(), scratch.c_str(), &key), 0);
  }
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

TEST_F(host_registry, query_reports_size_type_and_more_data) {
  std::string data(1500, 'q');
  ASSERT_EQ(host_reg_set(key, "Big", HOST_REG_BINARY,
                         reinterpret_cast<const unsigned char *>(data.data()), 1500),
            0);
  unsigned char buffer[1024];
  uint32_t type = 0, size = sizeof buffer;
  EXPECT_EQ(host_reg_query(key, "big", &type, buffer, &size), HOST_REG_MORE_DATA);
  EXPECT_EQ(size, 1500u);
  size = 0;
  EXPECT_EQ(host_reg_query(key, "BIG", &type, nullptr, &size), HOST_REG_OK);
  EXPECT_EQ(size, 1500u);
  EXPECT_EQ(type, static_cast<uint32_t>(HOST_REG_BINARY));
  size = sizeof buffer;
  EXPECT_EQ(host_reg_query(key, "absent", &type, buffer, &size), HOST_REG_NOT_FOUND);
  EXPECT_EQ(host_reg_delete_value(key, "absent"), HOST_REG_NOT_FOUND);
  // The default value is the empty name.
  ASSERT_EQ(host_reg_set(key, "", HOST_REG_SZ, reinterpret_cast<const unsigned char *>("d"), 2), 0);
  size = sizeof buffer;
  EXPECT_EQ(host_reg_query(key, nullptr, &type, buffer, &size), HOST_REG_OK);
  EXPECT_EQ(size, 2u);
}

TEST_F(host_registry, keys_open_without_creating_and_delete_only_when_empty) {
  host_key other;
  std::string upper = scratch;
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(
      host_reg_open(host_reg_current_user(), upper.c_str(), HOST_KEY_READ | HOST_KEY_WRITE, &other),
      0);
  host_reg_close(other);
  EXPECT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), HOST_REG_NOT_FOUND);
  EXPECT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), HOST_REG_NOT_FOUND);

  ASSERT_EQ(host_reg_create(key, "Sub\\Deeper", &other), 0);
  host_reg_close(other);
  // The intermediate key exists though only its subkey was created.
  ASSERT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), 0);
  host_reg_close(other);
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_ACCESS_DENIED);
  EXPECT_EQ(host_reg_delete_key(key, "Sub\\Deeper"), HOST_REG_OK);
  // Deleting the last subkey leaves its parent in place.
  ASSERT_EQ(host_reg_open(key, "Sub", HOST_KEY_READ, &other), 0);
  host_reg_close(other);
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_OK);
  EXPECT_EQ(host_reg_delete_key(key, "Sub"), HOST_REG_NOT_FOUND);
}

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
  static_cast<std::vector<std::string> *>(context)->push_back(name);
}

std::vector<std::string> names_of(host_key key, int subkeys) {
  std::vector<std::string> names;
  EXPECT_EQ(host_reg_enum(key, subkeys, collect_name, &names), HOST_REG_OK);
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
  for (const char *path : {"Sub\\Deeper", "Sub", "Sub2"}) {
    ASSERT_EQ(host_reg_create(key, path, &sub), 0);
    host_reg_close(sub);
  }
  EXPECT_EQ(names_of(key, 0), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(names_of(key, 1), (std::vector<std::string>{"Sub", "Sub2"}));
  EXPECT_EQ(host_reg_delete_key(key, "Sub2"), HOST_REG_OK);
}

#ifndef _WIN32

#define KEY_LINE "[HKEY_CURRENT_USER\\Software\\T]\n"

TEST(registry_store, path_comes_from_the_environment) {
  struct {
    const char *registry, *config, *home, *expected;
  } cases[] = {
      {"/tmp/ostrel-path-test/r.reg", "/tmp/ostrel-path-test/cfg", "/tmp/ostrel-path-test/home",
       "/tmp/ostrel-path-test/r.reg"},
      {"", "/tmp/ostrel-path-test/cfg", "/tmp/ostrel-path-test/home",
       "/tmp/ostrel-path-test/cfg/ostrel/registry.reg"},
      {nullptr, nullptr, "/tmp/ostrel-path-test/home",
       "/tmp/ostrel-path-test/home/.config/ostrel/registry.reg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    std::system("rm -rf /tmp/ostrel-path-test");
    c.registry ? setenv("OSTREL_REGISTRY", c.registry, 1) : unsetenv("OSTREL_REGISTRY");
    c.config ? setenv("XDG_CONFIG_HOME", c.config, 1) : unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", c.home, 1);
    host_key key;
    // A missing file is an empty registry.
    EXPECT_EQ(host_reg_open(host_reg_current_user(), "Software", HOST_KEY_READ, &key),
              HOST_REG_NOT_FOUND);
    ASSERT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), 0);
    host_reg_close(key);
    EXPECT_EQ(access(c.expected, R_OK), 0);
  }
  std::system("rm -rf /tmp/ostrel-path-test");
  unsetenv("OSTREL_REGISTRY");
}

TEST(registry_store, a_change_keeps_everything_else_as_written) {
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
  ASSERT_EQ(host_reg_delete_value(key, "xycl_use_ycl"), 0);
  EXPECT_EQ(store_text(), text);
  host_reg_close(key);
}

TEST(registry_store, a_corrupt_file_is_never_overwritten) {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n" KEY_LINE "\"a\"=dword:1\n\"b\"=wrong\n";
  use_store(text);
  host_key key;
  testing::internal::CaptureStderr();
  EXPECT_EQ(host_reg_open(host_reg_current_user(), "Software\\T", HOST_KEY_READ, &key),
            HOST_REG_CORRUPT);
  EXPECT_EQ(host_reg_create(host_reg_current_user(), "Software\\T", &key), HOST_REG_CORRUPT);
  EXPECT_EQ(host_reg_delete_key(host_reg_current_user(), "Software\\T"), HOST_REG_CORRUPT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            store_file +
                ":5: registry store cannot be parsed (unknown value data); it is left unchanged\n");
  EXPECT_EQ(store_text(), text);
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
