// Tests of the registry routines and the flag operations, against the host registry:
// natively a private store file, on Windows the real registry under a scratch key.
#include "registry.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host_registry.h"
#include "test_support.h"

namespace {

// Points the Linux store at a file in a private directory of this process; the Windows
// registry ignores the variable.
std::string private_store() {
  // Both statics are made on the first call and last until the process ends, so every caller gets
  // the same path.
  static scratch_dir dir("regtest");
  static const std::string path = dir.file("registry.reg");
  return path;
}

// The ".lock" file beside the store goes too; a file that is not there is no error, as the results
// are ignored.
void remove_private_store() {
  std::remove(private_store().c_str());
  std::remove((private_store() + ".lock").c_str());
}

void use_private_store() {
  // The variable is set on the first call only and stays set between tests; the removal runs on
  // every call, so each test starts without a store file.
  static scoped_env variable("OSTREL_REGISTRY", private_store());
  remove_private_store();
}

// The random number is drawn once per process: SetUp, TearDown and the tests name the same key,
// while another process will hardly ever meet it.
std::string scratch_path() {
  static const std::string path =
      "Software\\OstrelTest\\scratch-" + std::to_string(std::random_device{}());
  return path;
}

// Stores exactly the bytes given, with or without a terminator, which reg_write_string could not
// do.
void set_raw(host_key key, const char *name, uint32_t type, const std::string &data) {
  ASSERT_EQ(host_reg_set(key, name, type, reinterpret_cast<const unsigned char *>(data.data()),
                         static_cast<uint32_t>(data.size())),
            0);
}

// Gives each test a fresh scratch key whose values cover the sizes around VALUE_BUFFER_SIZE.
// Values are planted and inspected through the host handle `scratch`, while the routines under
// test use a separate handle from open_scratch.
class registry : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_store();
    ASSERT_EQ(host_reg_create(host_reg_current_user(), scratch_path().c_str(), &scratch), 0);
    // The explicit length matters: without it the string would end at the first zero byte and one
    // byte would be stored instead of four.
    set_raw(scratch, "dword", HOST_REG_DWORD, std::string("\x05\0\0\0", 4));
    set_raw(scratch, "string", HOST_REG_SZ, std::string("0\0", 2));
    set_raw(scratch, "short", HOST_REG_BINARY, "\x34\x12");
    set_raw(scratch, "unterminated", HOST_REG_BINARY, "abc");
    // 1023 characters and the terminator make 1024 bytes, exactly VALUE_BUFFER_SIZE. "full" has
    // the same size but no terminator, and "long" is 1101 bytes.
    set_raw(scratch, "fits", HOST_REG_SZ, std::string(1023, 'x') + '\0');
    set_raw(scratch, "full", HOST_REG_BINARY, std::string(1024, 'y'));
    set_raw(scratch, "long", HOST_REG_SZ, std::string(1100, 'z') + '\0');
  }
  void TearDown() override {
    host_reg_close(scratch);
    std::string sub = scratch_path() + "\\sub";
    // The subkey goes first, because a key with subkeys cannot be deleted. Results are ignored: a
    // test may have deleted either key already.
    host_reg_delete_key(host_reg_current_user(), sub.c_str());
    host_reg_delete_key(host_reg_current_user(), scratch_path().c_str());
    remove_private_store();
  }
  // The caller closes the returned key; it is null if the open failed.
  reg_key open_scratch() {
    reg_key key = nullptr;
    EXPECT_EQ(reg_open_key(REG_CURRENT_USER, scratch_path().c_str(), &key), 1);
    return key;
  }
  host_key scratch = nullptr;
};

TEST_F(registry, reads) {
  struct {
    const char *name;
    int dword_ok;
    // Bytes count from the lowest: "abc" is 61 62 63 in hexadecimal, so it reads as 0x636261, and
    // the two bytes 34 12 as 0x1234. A failed read must give 0.
    uint32_t number;
    int string_ok;
    std::string text;
  } cases[] = {
      {"absent", 0, 0, 0, ""},
      {"dword", 1, 5, 1, "\x05"},
      {"string", 1, '0', 1, "0"},  // a string reads as the codes of its characters
      {"short", 1, 0x1234, 1, "\x34\x12"},
      {"unterminated", 1, 0x636261, 1, "abc"},
      {"fits", 1, 0x78787878, 1, std::string(1023, 'x')},
      {"full", 1, 0x79797979, 0, ""},  // no room left for the terminator
      {"long", 0, 0, 0, ""},           // more than the buffer holds: as if absent
  };
  reg_key key = open_scratch();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Fill the buffer first, so a stale tail or high byte would show.
    uint32_t number = 99;
    // Starts non-null, so that a null after a failed read shows that the routine cleared it.
    char *text = value_buffer;
    reg_read_dword(key, "fits", &number);
    EXPECT_EQ(reg_read_dword(key, c.name, &number), c.dword_ok);
    EXPECT_EQ(number, c.number);
    // The read above put this case's data in the buffer; filling it with 'x' again makes a missing
    // terminator after "abc" visible as extra characters.
    reg_read_dword(key, "fits", &number);
    EXPECT_EQ(reg_read_string(key, c.name, &text), c.string_ok);
    if (c.string_ok) {
      ASSERT_EQ(text, value_buffer);
      EXPECT_EQ(std::string(text), c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
  // Value names compare without regard to case.
  uint32_t number = 0;
  EXPECT_EQ(reg_read_dword(key, "DWORD", &number), 1);
  EXPECT_EQ(number, 5u);
  reg_close_key(key);
}

TEST_F(registry, writes_store_typed_values) {
  reg_key key = open_scratch();
  EXPECT_EQ(reg_write_dword(key, "new", 0x01020304), 1);
  EXPECT_EQ(reg_write_string(key, "text", "C:\\dir with blanks"), 1);
  EXPECT_EQ(reg_write_dword(key, "dword", 0), 1);
  reg_close_key(key);

  unsigned char data[64];
  struct {
    const char *name;
    uint32_t type;
    // The terminator is part of the stored data: the path has 18 characters, hence 19 bytes.
    // Numbers are stored lowest byte first, so 0x01020304 becomes 04 03 02 01.
    std::string bytes;
  } cases[] = {
      {"new", HOST_REG_DWORD, "\x04\x03\x02\x01"},
      {"text", HOST_REG_SZ, std::string("C:\\dir with blanks\0", 19)},
      {"dword", HOST_REG_DWORD, std::string("\0\0\0\0", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // `size` carries the capacity in and the stored size out, so it is set anew for each case.
    uint32_t type = 0, size = sizeof data;
    ASSERT_EQ(host_reg_query(scratch, c.name, &type, data, &size), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), c.bytes);
  }
}

TEST_F(registry, deletes) {
  reg_key key = open_scratch();
  EXPECT_EQ(reg_delete_value(key, "dword"), 1);
  uint32_t number = 7;
  EXPECT_EQ(reg_read_dword(key, "dword", &number), 0);
  // Deleting a value that is already gone counts as a failure.
  EXPECT_EQ(reg_delete_value(key, "dword"), 0);
  reg_close_key(key);

  host_key sub;
  std::string sub_path = scratch_path() + "\\sub";
  ASSERT_EQ(host_reg_create(host_reg_current_user(), sub_path.c_str(), &sub), 0);
  host_reg_close(sub);
  // A key with subkeys stays, with its values.
  EXPECT_EQ(reg_delete_key(REG_CURRENT_USER, scratch_path().c_str()), 0);
  key = open_scratch();
  // Reading "string" shows that the refused deletion did not take the values with it.
  EXPECT_EQ(reg_read_dword(key, "string", &number), 1);
  reg_close_key(key);
  EXPECT_EQ(reg_delete_key(REG_CURRENT_USER, sub_path.c_str()), 1);
  EXPECT_EQ(reg_delete_key(REG_CURRENT_USER, sub_path.c_str()), 0);
  EXPECT_EQ(reg_delete_key(REG_CURRENT_USER, scratch_path().c_str()), 1);
  EXPECT_EQ(reg_open_key(REG_CURRENT_USER, scratch_path().c_str(), &key), 0);
}

TEST_F(registry, never_creates_a_key) {
  reg_key key;
  std::string missing = scratch_path() + "\\missing";
  EXPECT_EQ(reg_open_key(REG_CURRENT_USER, missing.c_str(), &key), 0);
  // The second attempt would succeed if the first had created the key.
  EXPECT_EQ(reg_open_key(REG_CURRENT_USER, missing.c_str(), &key), 0);
  // A write through a handle whose key was deleted fails and brings nothing back.
  key = open_scratch();
  host_reg_close(scratch);
  // Cleared so that TearDown does not close the same handle again if an assertion ends the test
  // early.
  scratch = nullptr;
  const char *names[] = {"dword", "string", "short", "unterminated", "fits", "full", "long"};
  host_key raw;
  ASSERT_EQ(host_reg_open(host_reg_current_user(), scratch_path().c_str(),
                          HOST_KEY_READ | HOST_KEY_WRITE, &raw),
            0);
  for (const char *name : names) host_reg_delete_value(raw, name);
  host_reg_close(raw);
  // `key` is still open here, which gives the writes below a handle to a deleted key.
  ASSERT_EQ(reg_delete_key(REG_CURRENT_USER, scratch_path().c_str()), 1);
  EXPECT_EQ(reg_write_dword(key, "XYCL_use_ycl", 1), 0);
  EXPECT_EQ(reg_write_string(key, "s", "x"), 0);
  reg_close_key(key);
  EXPECT_EQ(reg_open_key(REG_CURRENT_USER, scratch_path().c_str(), &key), 0);
  // Restores what SetUp made, so that TearDown has a handle to close and a key to delete.
  ASSERT_EQ(host_reg_create(host_reg_current_user(), scratch_path().c_str(), &scratch), 0);
}

// The flag operations work on the product key itself. On Windows every test of the
// build shares one registry; the test runner holds the registry lock around each case.
class product_flag : public ::testing::Test {
 protected:
  // The key is removed before as well as after each test, so a flag left by an interrupted run
  // cannot affect the result.
  void SetUp() override {
    use_private_store();
    remove_product_key();
  }
  void TearDown() override {
    remove_product_key();
    remove_private_store();
  }
  // Also works when the key is absent: the open fails and the result of the deletion is ignored.
  // The handle is closed before the key is deleted.
  static void remove_product_key() {
    host_key key;
    if (host_reg_open(host_reg_current_user(), PRODUCT_KEY, HOST_KEY_READ | HOST_KEY_WRITE, &key) ==
        0) {
      host_reg_delete_value(key, USE_YCL_VALUE);
      host_reg_close(key);
    }
    host_reg_delete_key(host_reg_current_user(), PRODUCT_KEY);
  }
  // Uses the host call because reg_open_key opens existing keys only.
  static void make_product_key() {
    host_key key;
    ASSERT_EQ(host_reg_create(host_reg_current_user(), PRODUCT_KEY, &key), 0);
    host_reg_close(key);
  }
  static void set_flag(uint32_t value) {
    make_product_key();
    reg_key key;
    ASSERT_EQ(reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key), 1);
    ASSERT_EQ(reg_write_dword(key, USE_YCL_VALUE, value), 1);
    reg_close_key(key);
  }
  // The stored flag, or -1 when it is absent.
  static long stored_flag() {
    reg_key key;
    uint32_t value = 0;
    if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) return -1;
    int ok = reg_read_dword(key, USE_YCL_VALUE, &value);
    reg_close_key(key);
    // The tests store only small flags, so -1 cannot be mistaken for a stored value.
    return ok ? static_cast<long>(value) : -1;
  }
};

TEST_F(product_flag, key_absent) {
  EXPECT_EQ(get_use_ycl(), 0u);
  for (int choice : {-1, 0, 1, 2}) EXPECT_EQ(set_use_ycl(choice), 0) << choice;
  reg_key key;
  // None of the four choices may have created the key as a side effect.
  EXPECT_EQ(reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key), 0);
}

// Choice -1 turns any non-zero flag into 0, so 5 becomes 0 and not some other number; with no flag
// stored there is nothing to negate and it fails. Choices 0 and 1 do not need an earlier flag. 2
// and -2 are refused and leave the flag as it was.
TEST_F(product_flag, choices) {
  struct {
    long before;  // -1: key present, flag absent
    int choice;
    int result;
    long after;
  } cases[] = {
      {5, -1, 1, 0},   {0, -1, 1, 1}, {1, -1, 1, 0}, {5, 1, 1, 1}, {5, 0, 1, 0},
      {-1, -1, 0, -1}, {-1, 0, 1, 0}, {-1, 1, 1, 1}, {1, 2, 0, 1}, {0, -2, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << c.before << ", choice " << c.choice);
    // Without this, a case that starts with no flag would find the one the case before it stored.
    remove_product_key();
    if (c.before < 0)
      make_product_key();
    else
      set_flag(static_cast<uint32_t>(c.before));
    // Checked before the change: an absent flag reads as 0, and 5 comes back as 5, not reduced to
    // 1.
    EXPECT_EQ(get_use_ycl(), c.before < 0 ? 0u : static_cast<uint32_t>(c.before));
    EXPECT_EQ(set_use_ycl(c.choice), c.result);
    EXPECT_EQ(stored_flag(), c.after);
  }
}

}  // namespace
