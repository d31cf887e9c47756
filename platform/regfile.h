// The registry editor's export format (.reg text): parse it into keys and typed values
// and write it back. Portable; the Linux registry store keeps its data in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct regfile_value {
  std::string name;  // "" is the key's default value ("@")
  uint32_t type;
  std::string data;  // the value's bytes as the registry holds them
  std::string text;  // the value's source text as read (continued lines included);
                     // written back unchanged, so values never rewritten keep their form.
                     // Empty for a value set since it was read.
};

struct regfile_key {
  std::string path;  // full path from the root, e.g. "HKEY_CURRENT_USER\Software\Ostrel"
  std::vector<regfile_value> values;
};

struct regfile {
  std::string header;  // "REGEDIT4" or "Windows Registry Editor Version 5.00"
  std::vector<regfile_key> keys;
};

// Macros, not constants: tests join them with other literals into whole files.
#define REGFILE_HEADER_4 "REGEDIT4"
#define REGFILE_HEADER_5 "Windows Registry Editor Version 5.00"

// Parses `size` bytes of .reg text: UTF-8 or plain bytes, or UTF-16LE after a byte-order
// mark. Empty input is an empty file. A repeated section adds to the first one (names
// compare without regard to case), a repeated value replaces the earlier one, and the
// import forms "[-key]" and "name"=- remove what was read before them. A key whose path
// does not begin with one of the registry's roots (HKEY_CURRENT_USER and the others,
// spelt out) is a fault. Returns 0, or -1 with the 1-based *line and a short *reason.
// Takes time in proportion to the size of the text.
int regfile_parse(const char *bytes, size_t size, regfile *file, int *line, std::string *reason);

// The file's text: the header, then each key as "[path]" and its value lines, with a
// blank line before each key. regfile_parse of the result gives the same keys and values.
std::string regfile_format(const regfile &file);

// One value's line(s) as regfile_format writes a value without source text.
std::string regfile_format_value(const regfile_value &value);

// Whether two key paths or value names are the same, case ignored (ASCII letters).
bool regfile_same_name(const std::string &a, const std::string &b);
