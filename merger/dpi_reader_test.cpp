// Tests of the database reader: what the writer writes reads back field for field, from
// memory and from a stream, and each kind of damage is named at its offset.
#include "profile_format.h"
#include "test_dyn.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The database the writer makes of one .dyn file holding `records`.
bytes database_of(const std::vector<test_record> &records) {
  // The records go the whole way a merge takes them, from .dyn bytes through the routine table to
  // the writer, so names, counts and order are those the table holds and not those of `records`.
  test_run run;
  EXPECT_EQ(read_bytes(&run, make_dyn(records)), DYN_OK);
  // Reading a file counts it; the header then says a run of three files made it.
  run.files_opened = 3;
  // With no file set, the buffer keeps what is written in `data`, which becomes the database
  // image.
  out_buffer out;
  write_dpi_records(&run, &out);
  return bytes(out.data.begin(), out.data.end());
}

// Owns copies of everything, because the pointers in a dpi_record stay valid only until the next
// call on the reader.
struct read_back {
  std::string file;
  std::vector<std::string> names;
  std::vector<uint32_t> entry_blocks;
  std::vector<float> blocks, others;
  std::vector<uint32_t> lines;
  uint32_t signature;
  uint64_t offset;
};

// Reads every record; returns dpi_next's last result (0 at a sound end).
int read_all(dpi_reader *reader, std::vector<read_back> *records) {
  dpi_record d;
  int status;
  // Records read before a failure stay in `records`, so a caller can check both the -1 and how far
  // the reader came.
  while ((status = dpi_next(reader, &d)) == 1) {
    read_back r;
    r.file.assign(d.file, d.file_length);
    const char *name = d.names;
    for (uint32_t i = 0; i < d.entry_count; i++) {
      r.names.emplace_back(name);
      // The names lie back to back, so the next one starts one past this one's NUL: in
      // "main\0main_alt\0" the second is 5 bytes after the first.
      name += r.names.back().size() + 1;
      r.entry_blocks.push_back(dpi_entry_block(&d, i));
    }
    for (uint32_t i = 0; i < d.block_count; i++) r.blocks.push_back(dpi_block_count(&d, i));
    for (uint32_t i = 0; i < d.other_count; i++) r.others.push_back(dpi_other_count(&d, i));
    // line_columns is null without SIG_DEBUG, and `lines` then stays empty. Otherwise it gets line
    // and column in turn, two numbers per block.
    for (uint32_t i = 0; d.line_columns && i < d.block_count; i++) {
      r.lines.push_back(dpi_line_column(&d, i, 0));
      r.lines.push_back(dpi_line_column(&d, i, 1));
    }
    r.signature = d.signature;
    r.offset = d.offset;
    records->push_back(r);
  }
  return status;
}

// The records are deliberately not in key order: the database holds `second` first, then `narrow`,
// then `wide`.
std::vector<test_record> every_layout() {
  test_record narrow;  // SIG_FIRST_ARCH, 32-byte header
  narrow.file = "src/a.c";
  // The leading underscore is gone once the record is stored, so these read back as "main" and
  // "main_alt".
  narrow.names = {"_main", "_main_alt"};
  narrow.entry_blocks = {0, 2};
  // The last two counts have no exact float and show the rounding on the way into the database.
  narrow.blocks = {1, 0xFFFFFFFF, 16777217};
  narrow.others = {7};
  test_record wide;
  wide.signature = SIG_FIRST_ARCH | SIG_WIDE | SIG_DEBUG;
  // A byte above 0x7F must come back unchanged. The '.' ends the hex escape, as it is not a hex
  // digit.
  wide.file = "w\xe9.c";
  wide.names = {"_g"};
  wide.blocks = {5, 6};
  wide.lines = {10, 1, 11, 2};
  test_record second;  // neither layout bit: the file-name word follows the header
  second.signature = 0x0C;
  second.file = "b.f";
  second.names = {"sub"};
  second.blocks = {9};
  return {narrow, wide, second};
}

TEST(dpi_reader, reads_back_what_the_writer_writes) {
  bytes db = database_of(every_layout());
  dpi_reader reader;
  dpi_header header;
  ASSERT_EQ(dpi_open_buffer(&reader, db.data(), db.size(), &header), 0);
  EXPECT_EQ(header.files_opened, 3u);
  EXPECT_EQ(header.routine_count, 3u);
  std::vector<read_back> got;
  // The 0 also confirms that nothing follows the third record, since dpi_next checks this before
  // it reports the end.
  EXPECT_EQ(read_all(&reader, &got), 0) << reader.error;
  dpi_close(&reader);
  ASSERT_EQ(got.size(), 3u);
  // Key order: "b.f(sub)", "src/a.c(main)", "w\xe9.c(g)".
  EXPECT_EQ(got[0].file, "b.f");
  EXPECT_EQ(got[0].names, std::vector<std::string>{"sub"});
  EXPECT_EQ(got[0].signature, 0x0Cu);
  // The first record starts right behind the header's three 32-bit words.
  EXPECT_EQ(got[0].offset, 12u);
  EXPECT_EQ(got[1].file, "src/a.c");
  EXPECT_EQ(got[1].names, (std::vector<std::string>{"main", "main_alt"}));
  EXPECT_EQ(got[1].entry_blocks, (std::vector<uint32_t>{0, 2}));
  // Counts are stored as 32-bit floats, with 24 significant bits: 0xFFFFFFFF rounds up to 2^32,
  // and 16777217, which is 2^24 + 1, falls to the even neighbour 2^24.
  EXPECT_EQ(got[1].blocks, (std::vector<float>{1.0f, 4294967296.0f, 16777216.0f}));
  EXPECT_EQ(got[1].others, std::vector<float>{7.0f});
  EXPECT_TRUE(got[1].lines.empty());
  EXPECT_EQ(got[2].file, "w\xe9.c");
  EXPECT_EQ(got[2].names, std::vector<std::string>{"g"});
  EXPECT_EQ(got[2].lines, (std::vector<uint32_t>{10, 1, 11, 2}));
  EXPECT_EQ(got[2].signature, SIG_FIRST_ARCH | SIG_WIDE | SIG_DEBUG);
}

TEST(dpi_reader, stream_reads_as_memory_does) {
  bytes db = database_of(every_layout());
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(db.data(), 1, db.size(), f), db.size());
  // The reader expects the stream at its start, and C requires a reposition between writing to a
  // stream and reading from it.
  std::rewind(f);
  dpi_reader reader;
  dpi_header header;
  ASSERT_EQ(dpi_open_stream(&reader, f, &header), 0);
  std::vector<read_back> from_stream;
  EXPECT_EQ(read_all(&reader, &from_stream), 0) << reader.error;
  dpi_close(&reader);
  // The stream belongs to the test, which closes it after the reader is done with it.
  std::fclose(f);
  ASSERT_EQ(dpi_open_buffer(&reader, db.data(), db.size(), &header), 0);
  std::vector<read_back> from_memory;
  EXPECT_EQ(read_all(&reader, &from_memory), 0);
  dpi_close(&reader);
  // This must stop the test on a mismatch, because the loop below indexes both vectors by one
  // size.
  ASSERT_EQ(from_stream.size(), from_memory.size());
  for (size_t i = 0; i < from_stream.size(); i++) {
    EXPECT_EQ(from_stream[i].file, from_memory[i].file);
    EXPECT_EQ(from_stream[i].names, from_memory[i].names);
    EXPECT_EQ(from_stream[i].blocks, from_memory[i].blocks);
    EXPECT_EQ(from_stream[i].lines, from_memory[i].lines);
  }
}

TEST(dpi_reader, bytes_after_the_last_record_of_a_stream_are_counted) {
  bytes db = database_of(every_layout());
  // The message gives the exact number of surplus bytes, so the sizes run from a single byte to
  // far more than the database itself.
  for (size_t extra : {size_t(1), size_t(5), size_t(300000)}) {
    SCOPED_TRACE(extra);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    bytes padded = db;
    // The surplus is all zeros, which must count as trailing bytes and not pass as padding.
    padded.resize(db.size() + extra, 0);
    ASSERT_EQ(std::fwrite(padded.data(), 1, padded.size(), f), padded.size());
    std::rewind(f);
    dpi_reader reader;
    dpi_header header;
    ASSERT_EQ(dpi_open_stream(&reader, f, &header), 0);
    std::vector<read_back> got;
    // All three records are delivered first; only the call after the last one finds the surplus
    // and fails.
    EXPECT_EQ(read_all(&reader, &got), -1);
    EXPECT_EQ(got.size(), 3u);
    // The error points at the first surplus byte, which is where the sound database ended.
    EXPECT_EQ(reader.error_offset, db.size());
    EXPECT_EQ(std::string(reader.error), std::to_string(extra) + " bytes after the last record");
    dpi_close(&reader);
    std::fclose(f);
  }
}

TEST(dpi_reader, empty_database_is_its_header) {
  bytes db = database_of({});
  ASSERT_EQ(db.size(), 12u);
  dpi_reader reader;
  dpi_header header;
  ASSERT_EQ(dpi_open_buffer(&reader, db.data(), db.size(), &header), 0);
  EXPECT_EQ(header.routine_count, 0u);
  dpi_record d;
  // With no records counted and nothing behind the header, the very first call reports the end.
  EXPECT_EQ(dpi_next(&reader, &d), 0);
  dpi_close(&reader);
}

// Two one-block records: "a.c(f)" at 12 (file name at 52, name at 56, length 48) and
// "b.c(f)" at 60.
TEST(dpi_reader, damage_is_named_at_its_offset) {
  test_record a, b;
  a.blocks = {1};
  b.file = "b.c";
  b.blocks = {2};
  const bytes sound = database_of({a, b});
  // The offsets in the table below hold only for this layout. Each record has 28 + 4 + 8 = 40
  // bytes before its strings, then "a.c\0f\0" makes 46 and two padding bytes make 48, so 12 + 2 *
  // 48 = 108.
  ASSERT_EQ(sound.size(), 108u);
  // One way to spoil the sound database, with the exact offset and text the reader must give for
  // it.
  struct damage {
    const char *name;
    std::function<void(bytes *)> apply;
    uint64_t offset;
    const char *message;
  };
  // Offsets count from the start of the file. In the first record the length is at 16, the block
  // count at 24, the file-name offset at 32, the routine-name offset at 36 and the entry-name
  // offset at 44. Overwriting the NUL at 55 joins the strings into "a.cxf", which ends at 57, so
  // the routine name is expected at 58. Byte 100 is the 'b' of the second file name; as 'a' it
  // makes both keys "a.c(f)", and equal keys are refused too.
  const damage cases[] = {
      {"cut in the header", [](bytes *d) { d->resize(10); }, 0, "database header cut short"},
      {"magic", [](bytes *d) { set32(d, 0, DYN_MAGIC); }, 0, "bad magic number 56321"},
      {"one record more counted", [](bytes *d) { set32(d, 8, 3); }, 108,
       "file ends where 1 more records should be"},
      {"one record less counted", [](bytes *d) { set32(d, 8, 1); }, 60,
       "48 bytes after the last record"},
      {"cut in a record's fields", [](bytes *d) { d->resize(70); }, 60, "record cut short"},
      {"cut in a record's strings", [](bytes *d) { d->resize(104); }, 64,
       "record length 48 runs past the end of the file"},
      {"length not a multiple of 4", [](bytes *d) { set32(d, 16, 50); }, 16,
       "record length 50 does not fit its 1 entries, 1 blocks and 0 other counts"},
      {"length beyond the strings", [](bytes *d) { set32(d, 16, 52); }, 16,
       "record length 52, its strings end at 58"},
      {"block count that does not fit", [](bytes *d) { set32(d, 24, 100); }, 16,
       "record length 48 does not fit its 1 entries, 100 blocks and 0 other counts"},
      {"file-name offset", [](bytes *d) { set32(d, 32, 53); }, 32,
       "file-name offset 53, expected 52"},
      {"routine-name offset", [](bytes *d) { set32(d, 36, 57); }, 36,
       "routine-name offset 57, expected 56"},
      {"entry-name offset", [](bytes *d) { set32(d, 44, 57); }, 44,
       "entry 0 name offset 57, expected 56"},
      {"file name without its NUL", [](bytes *d) { (*d)[55] = 'x'; }, 36,
       "routine-name offset 56, expected 58"},
      {"padding", [](bytes *d) { (*d)[59] = 1; }, 59, "padding byte is not zero"},
      {"key order", [](bytes *d) { (*d)[100] = 'a'; }, 60,
       "routine key not above the one before it"},
  };
  for (const damage &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not add up from one to the next.
    bytes db = sound;
    c.apply(&db);
    dpi_reader reader;
    dpi_header header;
    std::vector<read_back> got;
    int status = dpi_open_buffer(&reader, db.data(), db.size(), &header);
    // A spoiled header already fails in the open call, and no record may be read then; the other
    // cases fail in dpi_next.
    if (status == 0) status = read_all(&reader, &got);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(reader.error_offset, c.offset);
    EXPECT_STREQ(reader.error, c.message);
    // The reader is closed after a failed open as well.
    dpi_close(&reader);
  }
}

}  // namespace
