// Output checks and writing for the back end.
#include "backend_outputs.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "replacement.h"

// Two existing files are compared by identity, so a hard link or a symbolic link to a file counts
// as that file although its path differs.
bool ccback_same_file(const std::string &a, const std::string &b) {
  std::error_code ec_a, ec_b;
  bool a_exists = std::filesystem::exists(a, ec_a), b_exists = std::filesystem::exists(b, ec_b);
  if (a_exists && b_exists) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
  }
  // Outputs often do not exist yet, and then only their paths can be compared. The part of each
  // path that exists is resolved and the rest tidied as text, so "sub/../out.obj" equals "out.obj"
  // before either is written.
  std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec_a);
  std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec_b);
  if (ec_a || ec_b) return a == b;
  return pa == pb;
}

int ccback_check_outputs(const std::vector<std::string> &outputs,
                         const std::vector<std::string> &inputs, std::string *error) {
  for (size_t i = 0; i < outputs.size(); i++) {
    for (const std::string &input : inputs) {
      if (ccback_same_file(outputs[i], input)) {
        *error = "output '" + outputs[i] + "' is the input '" + input + "': nothing written";
        return 1;
      }
    }
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (size_t j = 0; j < i; j++) {
      if (ccback_same_file(outputs[i], outputs[j])) {
        *error = "outputs '" + outputs[j] + "' and '" + outputs[i] +
                 "' are the same file: nothing written";
        return 1;
      }
    }
  }
  return 0;
}

static std::string write_failure(const std::string &path, int error) {
  return "cannot write '" + path + "': " +
         (error == EINVAL ? std::string("not a regular file") : std::string(strerror(error)));
}

int ccback_write_outputs(const std::vector<output_file> &files, std::string *error) {
  for (const output_file &file : files) {
    replacement r;
    int failure = replacement_open(file.path.c_str(), 0666, &r);
    if (failure == 0) {
      // A short write need not set errno: clearing it first keeps an older error out of the
      // message, and EIO stands in when no reason is given.
      errno = 0;
      if (fwrite(file.bytes.data(), 1, file.bytes.size(), r.file) != file.bytes.size())
        failure = errno ? errno : EIO;
      // The first failure is kept and skips the steps after it, so an incomplete file is never
      // installed.
      failure = failure ? failure : replacement_close(&r);
      failure = failure ? failure : replacement_install(&r);
      replacement_discard(&r);  // nothing left to do once installed
    }
    if (failure != 0) {
      *error = write_failure(file.path, failure);
      return 1;
    }
  }
  return 0;
}
