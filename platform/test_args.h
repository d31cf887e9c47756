// Helpers shared by the host layer's tests.
#pragma once

#include <string>
#include <vector>

using args = std::vector<std::string>;

// A null-terminated argument array pointing into `list`.
inline std::vector<const char *> as_argv(const args &list) {
  std::vector<const char *> argv;
  for (const std::string &arg : list) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return argv;
}
