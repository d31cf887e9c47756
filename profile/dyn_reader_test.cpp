// Tests of the .dyn reader alone: records complete in themselves, a file read through
// small windows and by position as its bytes in memory read, files cut while read, and
// part readers that read what the whole reader reads.
#include "profile_format.h"
#include "test_dyn_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(dyn_reader, status_messages_keep_their_full_stops) {
  EXPECT_STREQ(dyn_status_message(DYN_CORRUPT_HEADER), "ERROR: corrupt .dyn file.\n");
  EXPECT_STREQ(dyn_status_message(DYN_CORRUPT), "ERROR: corrupt .dyn file\n");
  EXPECT_STREQ(dyn_status_message(DYN_DEBUG_MISMATCH),
               "ERROR: Both files or neither file must have debug\n");
}

TEST(dyn_reader, records_come_complete_in_themselves) {
  // What another program sees of a file: every piece of each record, and where a
  // damaged file stops.
  test_record a, b;
  a.names = {"_main", "_alt"};
  a.entry_blocks = {0, 3};
  a.blocks = {7, 8, 9};
  a.others = {4};
  b.signature = SIG_FIRST_ARCH | SIG_DEBUG | 0x100;
  b.file = "b.c";
  b.blocks = {1};
  b.lines = {12, 34};
  std::vector<size_t> starts;
  bytes file = make_dyn({a, b}, "x.dpi", &starts, STRINGS_BESIDE);
  dyn_reader reader;
  dyn_reader_open_bytes(&reader, file.data(), file.size());
  dyn_header header;
  ASSERT_EQ(dyn_reader_header(&reader, &header), DYN_OK);
  EXPECT_EQ(header.name_length, 6u);
  EXPECT_EQ(std::string(header.database.text, header.database.length), "x.dpi");

  dyn_record rec;
  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  EXPECT_EQ(rec.offset, starts[0]);
  EXPECT_EQ(rec.signature, SIG_FIRST_ARCH);
  EXPECT_EQ(std::string(rec.file.text, rec.file.length), "a.c");
  ASSERT_EQ(rec.entry_count, 2u);
  EXPECT_EQ(std::string(rec.names[0].text, rec.names[0].length), "main");
  EXPECT_EQ(std::string(rec.names[1].text, rec.names[1].length), "alt");
  EXPECT_EQ(dyn_word(rec.entry_blocks, 1), 3u);
  ASSERT_EQ(rec.block_count, 3u);
  EXPECT_EQ(dyn_word(rec.block_counts, 2), 9u);
  ASSERT_EQ(rec.other_count, 1u);
  EXPECT_EQ(dyn_word(rec.other_counts, 0), 4u);
  EXPECT_EQ(rec.line_columns, nullptr);

  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  EXPECT_EQ(rec.offset, starts[1]);
  EXPECT_EQ(rec.next, 0u);
  ASSERT_NE(rec.line_columns, nullptr);
  EXPECT_EQ(dyn_word(rec.line_columns, 0), 12u);
  EXPECT_EQ(dyn_word(rec.line_columns, 1), 34u);
  EXPECT_EQ(dyn_reader_next(&reader, &rec), DYN_END);

  // Cut inside the second record's arrays: the first still comes whole.
  bytes cut(file.begin(), file.begin() + long(starts[1]) + 36);
  dyn_reader_open_bytes(&reader, cut.data(), cut.size());
  ASSERT_EQ(dyn_reader_header(&reader, &header), DYN_OK);
  ASSERT_EQ(dyn_reader_next(&reader, &rec), DYN_OK);
  EXPECT_EQ(dyn_reader_next(&reader, &rec), DYN_CORRUPT);
  EXPECT_EQ(rec.offset, starts[1]);
  EXPECT_TRUE(rec.has_signature);
  EXPECT_EQ(rec.signature, b.signature);
}

// What a record holds, as a line that starts with its offset.
std::string record_line(const dyn_record &rec) {
  std::string line = std::to_string(rec.offset) + " " + std::to_string(rec.signature) + " " +
                     std::string(rec.file.text, rec.file.length) + "(" +
                     std::string(rec.names[0].text, rec.names[0].length) + ") " +
                     std::to_string(rec.block_count) + " " + std::to_string(rec.entry_count);
  for (uint32_t i = 0; i < rec.block_count; i++)
    line += " " + std::to_string(dyn_word(rec.block_counts, i));
  for (uint32_t i = 1; i < rec.entry_count; i++)
    line += " " + std::string(rec.names[i].text, rec.names[i].length);
  return line;
}

// Each record a reader hands out from here on, as its line, and the status that ends
// the reading with where it found the file wanting.
std::vector<std::string> read_on(dyn_reader *r) {
  std::vector<std::string> lines;
  dyn_record rec;
  dyn_status status;
  while ((status = dyn_reader_next(r, &rec)) == DYN_OK) lines.push_back(record_line(rec));
  lines.push_back("status " + std::to_string(status) + " at " + std::to_string(rec.offset) +
                  " wanting at " + std::to_string(r->fail_offset));
  return lines;
}

// A whole file as a reader of `open` reads it: its header's status, then read_on.
std::vector<std::string> read_all(dyn_reader *r) {
  dyn_header h;
  dyn_status status = dyn_reader_header(r, &h);
  if (status != DYN_OK)
    return {"header " + std::to_string(status) + " at " + std::to_string(r->fail_offset)};
  std::vector<std::string> lines = {"database " + std::string(h.database.text, h.database.length)};
  std::vector<std::string> rest = read_on(r);
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

bytes beside(const std::vector<test_record> &records, std::vector<size_t> *starts = nullptr) {
  return make_dyn(records, "pgopti.dpi", starts, STRINGS_BESIDE);
}

// Files of every layout the reader meets: strings beside their records or in a pool
// far behind them, names shared far away, links that lead back (with and without a
// loop) or far ahead, records larger than any window, and damage.
std::vector<std::pair<std::string, bytes>> files_of_every_layout() {
  std::vector<std::pair<std::string, bytes>> files = {
      {"strings beside their records", beside(many_records(400, 60))},
      {"strings in a pool at the end", make_dyn(many_records(400, 60))},
      {"records larger than a window", beside(many_records(40, 40, 3000))},
      {"header only", make_dyn({})},
      {"empty", bytes()},
  };
  std::vector<size_t> starts;
  bytes b = beside(many_records(300, 300), &starts);
  set32(&b, starts[250] + 4, uint32_t(starts[40]));
  files.push_back({"a link back into a loop", b});
  starts.clear();
  b = make_dyn(many_records(300, 300), "pgopti.dpi", &starts);
  set32(&b, starts[10] + 4, uint32_t(starts[290]));
  set32(&b, starts[290] + 4, uint32_t(starts[11]));
  set32(&b, starts[289] + 4, uint32_t(starts[291]));
  files.push_back({"a link far ahead and back, without a loop", b});
  starts.clear();
  // Every entry of every record names the same stretch of a pool: one copy of it.
  std::vector<test_record> shared = many_records(50, 50);
  for (test_record &r : shared) r.names.assign(200, std::string(600, 'n'));
  b = make_dyn(shared, "pgopti.dpi", &starts);
  files.push_back({"many names in one far stretch", b});
  b = beside(many_records(400, 400));
  b.resize(b.size() - 10);
  files.push_back({"last record cut short", b});
  b = beside(many_records(400, 400));
  set32(&b, b.size() / 2, 0xFFFFFFFF);
  files.push_back({"a count beyond the file", b});
  return files;
}

TEST(dyn_reader, a_file_read_through_windows_and_by_position_reads_as_its_bytes) {
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &[what, b] : files_of_every_layout()) {
    dyn_reader in_memory;
    dyn_reader_open_bytes(&in_memory, b.data(), b.size());
    std::vector<std::string> expected = read_all(&in_memory);
    std::string path = dir.add_file("t.dyn", std::string(b.begin(), b.end()));
    for (size_t window : {size_t(64), size_t(4096), DYN_WINDOW, size_t(0)}) {
      SCOPED_TRACE(what + ", window " + std::to_string(window));
      dyn_reader reader;
      int error = 0;
      ASSERT_EQ(dyn_reader_open(&reader, path.c_str(), window, &error), 0) << error;
      EXPECT_EQ(read_all(&reader), expected);
    }
  }
}

TEST(dyn_reader, a_file_cut_while_read_is_corrupt) {
  // The file ends before the size it had when reading began, as when another process
  // truncates it meanwhile: the records before the cut are read, then the reader stops
  // with an error instead of reading what is no longer there.
  std::vector<size_t> starts;
  bytes local = beside(many_records(400, 400), &starts);
  bytes far = make_dyn(many_records(400, 400));
  const struct {
    const char *what;
    const bytes *file;
    size_t kept;
  } cases[] = {
      {"within the first window", &local, 2000},
      {"in a later window", &local, local.size() / 2},
      {"in the last record's arrays", &local, starts[399] + 36},
      {"in the pool of strings", &far, far.size() - 1},
  };
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.add_file("s.dyn", std::string(c.file->begin(), c.file->end()));
    dyn_reader reader;
    int error = 0;
    ASSERT_EQ(dyn_reader_open(&reader, path.c_str(), 4096, &error), 0) << error;
    dir.add_file("s.dyn", std::string(c.file->begin(), c.file->begin() + long(c.kept)));
    dyn_header h;
    ASSERT_EQ(dyn_reader_header(&reader, &h), DYN_OK);
    dyn_record rec;
    dyn_status status;
    size_t records = 0;
    while ((status = dyn_reader_next(&reader, &rec)) == DYN_OK) records++;
    EXPECT_TRUE(status == DYN_CORRUPT || status == DYN_CORRUPT_HEADER) << status;
    EXPECT_LT(records, 400u);
  }
}

TEST(dyn_reader, parts_read_what_the_whole_reader_reads) {
  // A part opened at any record reads, forwards, what the whole reader reads from there
  // on, and stops where the chain leaves its stretch or turns back; a part that looks
  // for its first record finds the next record of the chain.
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const auto &[what, b] : files_of_every_layout()) {
    SCOPED_TRACE(what);
    dyn_reader serial;
    dyn_reader_open_bytes(&serial, b.data(), b.size());
    std::vector<std::string> lines = read_all(&serial);
    if (lines.size() < 3) continue;  // no record
    std::vector<uint64_t> offsets;
    for (size_t i = 1; i + 1 < lines.size(); i++)
      offsets.push_back(std::stoull(lines[i].substr(0, lines[i].find(' '))));

    std::string path = dir.add_file("p.dyn", std::string(b.begin(), b.end()));
    dyn_reader file;
    int error = 0;
    ASSERT_EQ(dyn_reader_open(&file, path.c_str(), 4096, &error), 0) << error;
    dyn_header h;
    ASSERT_EQ(dyn_reader_header(&file, &h), DYN_OK);
    for (size_t i = 0; i < offsets.size(); i += offsets.size() / 9 + 1) {
      SCOPED_TRACE("from record " + std::to_string(i));
      // To the end of the file: forwards until the chain turns back or ends.
      dyn_reader part;
      ASSERT_EQ(dyn_reader_open_part(&part, &file, offsets[i], b.size()), DYN_OK);
      std::vector<std::string> got = read_on(&part);
      size_t n = got.size() - 1;
      ASSERT_LE(i + n, offsets.size());
      EXPECT_EQ(
          std::vector<std::string>(got.begin(), got.begin() + long(n)),
          std::vector<std::string>(lines.begin() + 1 + long(i), lines.begin() + 1 + long(i + n)));
      if (part.turned_back) {
        EXPECT_LE(part.at, offsets[i + n - 1]);
      }
      // Up to the next record of the chain at or past a stretch's end.
      uint64_t end = offsets[i] + 1;
      ASSERT_EQ(dyn_reader_open_part(&part, &file, offsets[i], end), DYN_OK);
      got = read_on(&part);
      EXPECT_EQ(got.size(), 2u);
      if (i + 1 < offsets.size() && offsets[i + 1] > offsets[i]) {
        EXPECT_EQ(part.at, offsets[i + 1]);
        // A part that begins just after this record finds the next one itself, unless
        // that is the last (a guess needs a record that links on).
        ASSERT_EQ(dyn_reader_open_part(&part, &file, offsets[i] + 1, b.size()), DYN_OK);
        if (i + 2 < offsets.size() && what.find("far ahead") == std::string::npos &&
            what.find("cut") == std::string::npos && what.find("beyond") == std::string::npos) {
          ASSERT_TRUE(dyn_reader_find_record(&part, 1 << 20));
          EXPECT_EQ(part.at, offsets[i + 1]);
        }
      }
    }
  }
}

}  // namespace
