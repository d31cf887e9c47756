// Tests of the database writer: the bytes of records and header, and the replacement of
// the old database only by a complete new one.
#include "test_dyn.h"
#include "test_support.h"

#include "platform.h"

#include <gtest/gtest.h>

namespace {

// Appends the string with its NUL, as the database stores it.
void put_text(bytes *b, const char *s) { b->insert(b->end(), s, s + std::strlen(s) + 1); }

// The bit pattern of a float, to compare with a raw database word. memcpy takes it without
// breaking the aliasing rules.
uint32_t float_bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// Unlike a real merge of several files, this reads exactly one .dyn, so the header's file count is
// 1.
bytes database_of(const std::vector<test_record> &records) {
  test_run run;
  EXPECT_EQ(read_bytes(&run, make_dyn(records)), DYN_OK);
  out_buffer out;
  write_dpi_records(&run, &out);
  return bytes(out.data.begin(), out.data.end());
}

TEST(dpi_writer, empty_table_is_the_header_alone) {
  bytes expected;
  put32(&expected, DPI_MAGIC);
  put32(&expected, 1);
  put32(&expected, 0);
  EXPECT_EQ(database_of({}), expected);
}

// The sixty-four is the size of the whole file: 12 for the header, 28 + 2 * 4 + 8 = 44 fixed bytes
// and 6 of strings end at 62, and two zeros follow. The record's own length is 52.
TEST(dpi_writer, record_of_forty_four_fixed_bytes_is_padded_to_sixty_four) {
  test_record r;
  r.file = "a.c";
  r.names = {"_f"};  // "f" in memory and in the database
  r.entry_blocks = {0};
  r.blocks = {3, 0xFFFFFFFF};
  bytes expected;
  put32(&expected, DPI_MAGIC);
  put32(&expected, 1);
  put32(&expected, 1);
  put32(&expected, SIG_FIRST_ARCH);  // at 12
  put32(&expected, 52);              // length
  put32(&expected, 1);
  put32(&expected, 2);
  put32(&expected, 0);
  put32(&expected, 56);  // file name at P + S
  put32(&expected, 60);  // routine's name
  put32(&expected, float_bits(3.0f));
  // 2^32 - 1 has no exact float and rounds up to 2^32.
  put32(&expected, float_bits(4294967296.0f));
  put32(&expected, 60);  // entry-name offsets
  put32(&expected, 0);   // entry block numbers
  put_text(&expected, "a.c");
  put_text(&expected, "f");
  // The writer pads to a multiple of 4 in file offsets, here from 62 to 64.
  expected.insert(expected.end(), {0, 0});
  // Checks the hand-built bytes themselves, so a slip in them shows before the comparison.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(database_of({r}), expected);
}

// `b` is passed in first but must come out second, since "ab.c(fg)" sorts below "ab.c(zz)". Both
// share a file name, and each record must still carry its own copy.
TEST(dpi_writer, records_follow_in_key_order_with_their_own_strings) {
  test_record b, a;
  b.file = "ab.c";
  b.names = {"_zz", "_y"};
  b.entry_blocks = {0, 7};
  b.others = {9};
  b.signature = SIG_FIRST_ARCH | SIG_DEBUG;
  b.blocks = {1};
  b.lines = {12, 34};
  a.file = "ab.c";
  a.names = {"_fg"};
  bytes d = database_of({b, a});
  ASSERT_GE(d.size(), 12u);
  EXPECT_EQ(get32(d, 8), 2u);

  // "ab.c(fg)": S = 28 + 8, strings "ab.c\0fg\0" end on 12 + 36 + 8 = 56, no padding.
  EXPECT_EQ(get32(d, 12 + 4), 44u);
  EXPECT_EQ(get32(d, 12 + 20), 48u);
  EXPECT_EQ(get32(d, 12 + 24), 53u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[48])), "ab.c");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[53])), "fg");

  // "ab.c(zz)" at 56: S = 28 + 4 + 4 + 16 + 8 = 60; "ab.c\0zz\0y\0" is 10 bytes.
  size_t p = 56;
  EXPECT_EQ(get32(d, p), SIG_FIRST_ARCH | SIG_DEBUG);
  EXPECT_EQ(get32(d, p + 4), 72u);
  EXPECT_EQ(get32(d, p + 8), 2u);
  EXPECT_EQ(get32(d, p + 12), 1u);
  EXPECT_EQ(get32(d, p + 16), 1u);
  // String offsets count from the start of the file, not of the record, hence the p in each of
  // them.
  EXPECT_EQ(get32(d, p + 20), p + 60);
  // The routine's name follows the 5 bytes of "ab.c\0", and the first entry-name offset at p + 36
  // repeats it.
  EXPECT_EQ(get32(d, p + 24), p + 65);
  EXPECT_EQ(get32(d, p + 28), float_bits(1.0f));
  EXPECT_EQ(get32(d, p + 32), float_bits(9.0f));
  EXPECT_EQ(get32(d, p + 36), p + 65);
  // "zz\0" takes 3 bytes, so "y" starts at p + 68.
  EXPECT_EQ(get32(d, p + 40), p + 68);
  EXPECT_EQ(get32(d, p + 44), 0u);
  EXPECT_EQ(get32(d, p + 48), 7u);
  // The line/column pair comes last of the arrays, straight before the strings, and only because
  // of SIG_DEBUG.
  EXPECT_EQ(get32(d, p + 52), 12u);
  EXPECT_EQ(get32(d, p + 56), 34u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[p + 60])), "ab.c");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[p + 65])), "zz");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[p + 68])), "y");
  EXPECT_EQ(d.size(), p + 72);
  // The strings end at p + 70 = 126, so two zero bytes bring the file to 128.
  EXPECT_EQ(d[p + 70], 0);
  EXPECT_EQ(d[p + 71], 0);
}

// A file that can't be opened gives an empty result, the same as an empty file.
bytes read_file(const std::string &path) {
  bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back(uint8_t(c));
  std::fclose(f);
  return b;
}

// A scratch directory and a run whose database path points into it.
struct database_dir : scratch_dir {
  test_run run;
  database_dir() : scratch_dir("dpiwr") { run.dpi_path = file("pgopti.dpi"); }
};

TEST(dpi_writer, new_database_replaces_the_old_one_whole) {
  database_dir dir;
  const std::string &dpi_path = dir.run.dpi_path;
  FILE *old = std::fopen(dpi_path.c_str(), "wb");
  ASSERT_TRUE(old);
  // Writing over this in place would leave its tail behind the 12 bytes of the new database.
  std::fputs("an old database, longer than the new one will be", old);
  std::fclose(old);
  dir.run.files_opened = 2;
  EXPECT_EQ(write_dpi_file(&dir.run), 0);
  bytes expected;
  put32(&expected, DPI_MAGIC);
  put32(&expected, 2);
  put32(&expected, 0);
  EXPECT_EQ(read_file(dpi_path), expected);
  std::vector<std::string> names;
  list_directory(dir.path.c_str(), "*", &names);
  // The temporary file must be gone too, leaving the database alone in its directory.
  EXPECT_EQ(names, std::vector<std::string>{"pgopti.dpi"});
}

TEST(dpi_writer, failure_keeps_the_old_database_and_reports_it) {
  database_dir dir;
  std::string &dpi_path = dir.run.dpi_path;
  // A name so long that the temporary name beside it exceeds what the system takes: a
  // component of 255 bytes on POSIX, a path of 260 characters on Windows.
  size_t length = PATH_SEPARATOR == '/' ? 250 : 250 - dir.path.size();
  dpi_path = dir.path + PATH_SEPARATOR + std::string(length, 'd');
  FILE *old = std::fopen(dpi_path.c_str(), "wb");
  ASSERT_TRUE(old);
  std::fputs("old", old);
  std::fclose(old);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_dpi_file(&dir.run), 1);
  std::string messages = testing::internal::GetCapturedStderr();
  // perror starts its line with the path and ": "; rfind from position 0 tests for just that
  // prefix, as the system's message text varies.
  EXPECT_EQ(messages.rfind(dpi_path + ": ", 0), 0u) << messages;
  EXPECT_EQ(messages.back(), '\n');
  EXPECT_EQ(read_file(dpi_path), (bytes{'o', 'l', 'd'}));
}

TEST(dpi_writer, missing_directory_is_a_failure) {
  test_run run;
  run.dpi_path = std::string("no-such-directory-here") + PATH_SEPARATOR + "pgopti.dpi";
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_dpi_file(&run), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(run.dpi_path + ": ", 0), 0u);
}

TEST(dpi_writer, failed_write_is_remembered) {
  // On Linux this device takes an open but fails writes with "no space left".
  FILE *full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full on this system";
  out_buffer out;
  out.file = full;
  std::string chunk(100000, 'x');
  // The result isn't checked here, just as write_dpi_records doesn't check its writes; a failure
  // must be kept until out_flush reports it.
  out_write(&out, chunk.data(), chunk.size());
  EXPECT_EQ(out_flush(&out), -1);
  // write_dpi_file passes this value on as errno for its message, so it must not be 0.
  EXPECT_NE(out.error, 0);
  std::fclose(full);
}

}  // namespace
