// Helpers shared by the support library's unit tests: a scratch directory, whole-file
// reading, and regular expressions that match a text literally in death tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform.h"

// A fresh directory for one test, removed with everything in it when the test ends.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    if (int error = make_private_directory(nullptr, "drvtest", &path))
      ADD_FAILURE() << "no scratch directory, error " << error;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string &name) const { return path + PATH_SEPARATOR + name; }
};

inline bool file_exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The whole file, read in text mode (binary when asked); "<missing>" when it cannot be opened.
inline std::string read_text(const std::string &path, bool binary = false) {
  FILE *f = fopen(path.c_str(), binary ? "rb" : "r");
  if (!f) return "<missing>";
  std::string text;
  int c;
  while ((c = fgetc(f)) != EOF) text += static_cast<char>(c);
  fclose(f);
  return text;
}

inline void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// A death-test pattern that matches `text` literally, with both regular expression
// dialects GoogleTest uses (POSIX extended natively, its own simple one on Windows).
inline std::string literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[](){}*+?|^$\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether the tests run as a Windows program.
inline bool on_windows() { return PATH_SEPARATOR == '\\'; }
