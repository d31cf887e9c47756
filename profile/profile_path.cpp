// Paths in the profile directory.
#include "platform.h"
#include "profile_format.h"

std::string profile_path(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  std::string path = dir;
  path += PATH_SEPARATOR;
  path += name;
  return path;
}
