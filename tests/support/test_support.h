// What the unit tests share: a scratch directory and an environment variable that undo
// themselves when the test ends, whole-file reading and writing, and the programs built
// for the tests (the reporting child, the recording stub) that tests run as children.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.h"

using args = std::vector<std::string>;

// A fresh directory for one test (in the temporary directory), removed with everything in it when the guard
// ends, whatever the test's outcome.
struct scratch_dir {
  std::string path;

  explicit scratch_dir(const char *prefix = "test");
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  // The path of `name` inside the directory (nothing is made).
  std::string file(const std::string &name) const;
  // Writes `text` to the file `name` inside the directory and returns its path.
  std::string add_file(const std::string &name, const std::string &text = "x") const;
  // Makes a private directory whose name starts with `prefix` inside this one and
  // returns its path.
  std::string add_dir(const char *prefix) const;
};

// Sets or removes an environment variable for as long as the guard lives; the value it
// had before (or its absence) comes back when the guard ends. Windows cannot hold an
// empty value: there an empty value removes the variable.
struct scoped_env {
  explicit scoped_env(const char *name);  // only saves, for a test that sets it later
  scoped_env(const char *name, const char *value);
  scoped_env(const char *name, const std::string &value) : scoped_env(name, value.c_str()) {}
  ~scoped_env();
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

  // A null value removes the variable.
  void set(const char *value);
  void set(const std::string &value) { set(value.c_str()); }

  std::string name;
  bool had_value;
  std::string old_value;
};

bool file_exists(const std::string &path);

// The whole file, read in text mode (binary when asked); "<missing>" when it cannot be
// opened.
std::string read_text(const std::string &path, bool binary = false);

// Writes `text` to `path` in binary mode; a failure fails the test.
void write_text(const std::string &path, const std::string &text);

// A death-test pattern that matches `text` literally, with both regular expression
// dialects GoogleTest uses (POSIX extended natively, its own simple one on Windows).
std::string literal(const std::string &text);

// Whether the tests run as a Windows program.
inline bool on_windows() { return PATH_SEPARATOR == '\\'; }

// ---- child programs ---------------------------------------------------------------

// A null-terminated argument array pointing into `list`.
std::vector<const char *> as_argv(const args &list);

// The absolute path of a program built for the tests (platform_child, recorder), without
// the ".exe" that the spawn search adds on Windows; empty when OSTREL_TEST_BIN, the
// folder CTest names, is not set.
std::string test_program(const char *name);

// `name` as the file system holds a program: with ".exe" on Windows.
std::string executable_name(const std::string &name);

// Reads the report that platform_child writes: one "LENGTH:BYTES\n" record per argument.
bool read_child_report(const std::string &file, args *out);
