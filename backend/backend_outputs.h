// The back end's outputs: checked against its inputs and each other before anything is
// written, then written whole through the write-then-rename helper, so that a failed run
// never leaves a part of a file and never removes a file it did not make.
#pragma once

#include <string>
#include <vector>

struct output_file {
  std::string path;   // where it goes
  std::string bytes;  // what it holds
};

// Whether `a` and `b` name the same file: the same existing file (links followed), or,
// when either does not exist, the same path once made absolute and normal.
bool ccback_same_file(const std::string &a, const std::string &b);

// Refuses outputs that would replace one of `inputs` or that name the same file as
// another output. Returns 0, or 1 with *error naming both files.
int ccback_check_outputs(const std::vector<std::string> &outputs,
                         const std::vector<std::string> &inputs, std::string *error);

// Writes the files in order, each beside its target and renamed into place once complete
// (so the last one, the object list, appears only when all others are there). Returns 0,
// or 1 with *error naming the file that failed, whose old content is then untouched; the
// files written before it stay.
int ccback_write_outputs(const std::vector<output_file> &files, std::string *error);
