// The assembler's command line.
#include "ipoasm_command.h"

#include <strings.h>

int ipoasm_parse(const std::vector<std::string> &args, ipoasm_command *command,
                 std::string *error) {
  // Starting with one field means fields[0] and back() exist even without arguments; n commas give
  // n + 1 fields.
  std::vector<std::vector<std::string>> fields(1);
  for (const std::string &arg : args) {
    if (arg == ",")
      fields.emplace_back();
    else
      fields.back().push_back(arg);
  }
  std::vector<std::string> &first = fields[0];
  if (first.empty()) {
    *error = "no source file named";
    return 1;
  }
  // An absolute source on this host begins with "/", so only the last word is the source.
  for (size_t i = 0; i + 1 < first.size(); i++) {
    if (strcasecmp(first[i].c_str(), "/Ml") != 0 && strcasecmp(first[i].c_str(), "/t") != 0) {
      *error = "unknown option '" + first[i] + "'";
      return 1;
    }
  }
  command->source = first.back();
  // A fifth field is allowed only when empty, which is what a comma closing the fourth field
  // produces.
  if (fields.size() > 5 || (fields.size() == 5 && !fields[4].empty())) {
    *error = "too many fields";
    return 1;
  }
  for (size_t i = 1; i < fields.size(); i++) {
    // Messages count fields from 1, so index 1, the object, is reported as field 2.
    if (fields[i].size() > 1) {
      *error = "more than one name in field " + std::to_string(i + 1);
      return 1;
    }
  }
  if (fields.size() > 1 && !fields[1].empty()) {
    command->object = fields[1][0];
  } else {
    std::string base = command->source;
    size_t slash = base.find_last_of('/');
    size_t dot = base.find_last_of('.');
    // Only a dot after the last slash starts a suffix: "dir.v1/x.asm" is cut to "dir.v1/x", while
    // "dir.v1/x" stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
    command->object = base + ".obj";
  }
  // Covers the listing and cross-reference fields, indices 2 and 3; each holds at most one name by
  // now.
  for (size_t i = 2; i < fields.size() && i < 4; i++) {
    if (!fields[i].empty() && strcasecmp(fields[i][0].c_str(), "nul") != 0) {
      *error = "cannot write '" + fields[i][0] + "': listings are not made; name nul";
      return 1;
    }
  }
  return 0;
}
