// Test fixture of the profile formats: the one builder of .dyn files from readable
// tables, for the readers' tests and the merger's.
#pragma once

#include "profile_format.h"

#include <cstring>
#include <string>
#include <vector>

// One routine record as a .dyn file stores it. Names are given as stored, that is with
// the character that SIG_FIRST_ARCH drops.
struct test_record {
  uint32_t signature = SIG_FIRST_ARCH;
  std::string file = "a.c";
  std::vector<std::string> names = {"_f"};
  std::vector<uint32_t> blocks;
  std::vector<uint32_t> others;
  std::vector<uint32_t> entry_blocks;  // one per name; zeros when left empty
  std::vector<uint32_t> lines;         // line, column per block, with SIG_DEBUG
};

using bytes = std::vector<unsigned char>;

inline void put32(bytes *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}

inline void set32(bytes *b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  for (int i = 0; i < 4; i++) (*b)[at + i] = uint8_t(v >> (8 * i));
}

inline uint32_t get32(const bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Where make_dyn puts the strings: after all records, or each record's right behind it
// (as the run time writes them; only the SIG_FIRST_ARCH layout).
enum string_place { STRINGS_AT_END, STRINGS_BESIDE };

// A .dyn file: magic, the stored database name (with its NUL; none when `name` is null),
// the records one after another linked by `next`, and their strings. *starts receives
// each record's offset.
inline bytes make_dyn(const std::vector<test_record> &records, const char *name = "pgopti.dpi",
                      std::vector<size_t> *starts = nullptr, string_place place = STRINGS_AT_END) {
  bytes b;
  put32(&b, DYN_MAGIC);
  if (name) {
    put32(&b, uint32_t(std::strlen(name) + 1));
    b.insert(b.end(), name, name + std::strlen(name) + 1);
  } else {
    put32(&b, 0);
  }
  struct patch {
    size_t at;
    std::string text;
  };
  std::vector<patch> strings;
  std::vector<size_t> next_fields;
  auto place_strings = [&b, &strings] {
    for (const patch &p : strings) {
      uint32_t at = uint32_t(b.size());
      b.insert(b.end(), p.text.begin(), p.text.end());
      b.push_back(0);
      // Without either layout bit the file-name word is also the first array word, which
      // thus holds the string's offset.
      set32(&b, p.at, at);
    }
    strings.clear();
  };
  for (const test_record &r : records) {
    if (starts) starts->push_back(b.size());
    bool first = r.signature & SIG_FIRST_ARCH;
    bool wide = r.signature & SIG_WIDE;
    size_t start = b.size();
    b.resize(start + (wide ? 40 : 32), 0xEE);  // uninterpreted bytes hold anything
    set32(&b, start, r.signature);
    next_fields.push_back(start + 4);
    size_t counts = start + (first ? 16 : 20);
    set32(&b, counts, uint32_t(r.names.size()));
    set32(&b, counts + 4, uint32_t(r.blocks.size()));
    set32(&b, counts + 8, uint32_t(r.others.size()));
    if (first || wide)
      strings.push_back({counts + 12, r.file});
    else
      strings.push_back({start + 32, r.file});  // the word after the header
    for (uint32_t v : r.blocks) put32(&b, v);
    for (uint32_t v : r.others) put32(&b, v);
    for (const std::string &n : r.names) {
      strings.push_back({b.size(), n});
      put32(&b, 0);
      if (wide) put32(&b, 0xDDDDDDDD);
    }
    for (size_t i = 0; i < r.names.size(); i++)
      put32(&b, i < r.entry_blocks.size() ? r.entry_blocks[i] : 0);
    if (r.signature & SIG_DEBUG)
      for (uint32_t v : r.lines) put32(&b, v);
    if (place == STRINGS_BESIDE) {
      place_strings();
      b.resize((b.size() + 3) / 4 * 4, 0);
    }
  }
  for (size_t i = 0; i < next_fields.size(); i++)
    set32(&b, next_fields[i], i + 1 < next_fields.size() ? uint32_t(next_fields[i + 1] - 4) : 0);
  place_strings();
  return b;
}

// `count` records of `distinct` routines, with a debug routine among them.
inline std::vector<test_record> many_records(size_t count, size_t distinct, size_t blocks = 9) {
  std::vector<test_record> records(count);
  for (size_t i = 0; i < count; i++) {
    test_record &r = records[i];
    size_t routine = i % distinct;
    r.file = "src/m" + std::to_string(routine % 7) + ".c";
    r.names = {"_r" + std::to_string(routine), "_r" + std::to_string(routine) + "_alt"};
    r.blocks.assign(3 + routine % blocks, uint32_t(i));
    r.others.assign(routine % 3, 7);
    if (routine == 1) {
      r.signature |= SIG_DEBUG;
      r.lines.assign(2 * r.blocks.size(), 9);
    }
  }
  return records;
}
