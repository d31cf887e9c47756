// The shared helpers of the unit tests, on every host through the standard library and
// the C run time only.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <random>

// A new directory inside `parent` whose name is `prefix` and a random number; empty when
// none can be made. The host layer's own private directories are under test here, so
// the guard makes its directories without them.
static std::string make_unique_directory(const std::filesystem::path &parent, const char *prefix) {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(std::time(nullptr)));
  for (int attempt = 0; attempt < 100; attempt++) {
    std::filesystem::path candidate = parent / (prefix + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
    if (error) break;
  }
  return std::string();
}

scratch_dir::scratch_dir(const char *prefix) {
  std::error_code error;
  std::string name = std::string("ostrel-") + prefix + "-";
  path = make_unique_directory(std::filesystem::temp_directory_path(error), name.c_str());
  if (path.empty()) ADD_FAILURE() << "no scratch directory";
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string scratch_dir::file(const std::string &name) const {
  return path + PATH_SEPARATOR + name;
}

std::string scratch_dir::add_file(const std::string &name, const std::string &text) const {
  std::string made = file(name);
  write_text(made, text);
  return made;
}

std::string scratch_dir::add_dir(const char *prefix) const {
  std::string made = make_unique_directory(path, prefix);
  EXPECT_FALSE(made.empty()) << "no directory in " << path;
  return made;
}

// putenv keeps the very string it is given on POSIX, so every setting lives to the end
// of the process (listed here, so that it is never taken for a leak). The two run times
// remove a variable differently: POSIX given "NAME", Windows given "NAME=".
static void put_env(const std::string &name, const char *value) {
  static std::list<std::string> *settings = new std::list<std::string>;
  if (value && value[0] == '\0' && on_windows()) value = nullptr;
  if (value)
    settings->push_back(name + "=" + value);
  else
    settings->push_back(on_windows() ? name + "=" : name);
  putenv(settings->back().data());
}

scoped_env::scoped_env(const char *name) : name(name) {
  const char *value = std::getenv(name);
  had_value = value != nullptr;
  if (value) old_value = value;
}

scoped_env::scoped_env(const char *name, const char *value) : scoped_env(name) { set(value); }

scoped_env::~scoped_env() { put_env(name, had_value ? old_value.c_str() : nullptr); }

void scoped_env::set(const char *value) { put_env(name, value); }

bool file_exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

std::string read_text(const std::string &path, bool binary) {
  FILE *f = std::fopen(path.c_str(), binary ? "rb" : "r");
  if (!f) return "<missing>";
  std::string text;
  int c;
  while ((c = std::fgetc(f)) != EOF) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  EXPECT_TRUE(ok) << "cannot write " << path;
}

std::string literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[](){}*+?|^$\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<const char *> as_argv(const args &list) {
  std::vector<const char *> argv;
  for (const std::string &arg : list) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return argv;
}

std::string test_program(const char *name) {
  const char *bin = std::getenv("OSTREL_TEST_BIN");
  if (!bin || !bin[0]) return std::string();
  // Absolute, so that a test that changes the current directory still finds it.
  std::filesystem::path path = std::filesystem::absolute(std::string(bin) + PATH_SEPARATOR + name);
  return path.make_preferred().string();
}

std::string executable_name(const std::string &name) { return on_windows() ? name + ".exe" : name; }

bool read_child_report(const std::string &file, args *out) {
  out->clear();
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  unsigned long len = 0;
  while (std::fscanf(f, "%lu:", &len) == 1) {
    std::string arg(len, '\0');
    if ((len > 0 && std::fread(&arg[0], 1, len, f) != len) || std::fgetc(f) != '\n') {
      ok = false;
      break;
    }
    out->push_back(arg);
  }
  ok = ok && std::feof(f);
  std::fclose(f);
  return ok;
}
