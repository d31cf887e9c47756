// The assembler's classic positional command: options and source, then the object,
// listing and cross-reference files, the fields separated by "," arguments.
#pragma once

#include <string>
#include <vector>

struct ipoasm_command {
  std::string source;  // the assembly file
  std::string object;  // the object to write
};

// Reads the arguments (program name excluded): "/Ml" and "/t" (any letter case) are
// understood, the source is the last word of the first field, the object the second
// field (the source with suffix ".obj" when it is empty or missing), and the listing
// and cross-reference fields must be empty or "nul", since no such file is written.
// Returns 0, or 1 with *error.
int ipoasm_parse(const std::vector<std::string> &args, ipoasm_command *command, std::string *error);
