// The entry point and the decorated names of routines, as lld-link finds them.
#include "link_entry.h"

std::string link_find_decorated(const std::string &name, const std::set<std::string> &names) {
  if (names.count(name)) return name;
  if (name.size() < 2 || name[0] != '_') return "";
  std::string c_name = name.substr(1);
  // In the linker's order of calling conventions.
  const std::string prefixes[] = {name + "@", "@" + c_name + "@", c_name + "@@",
                                  "?" + c_name + "@@Y"};
  for (const std::string &prefix : prefixes) {
    auto at = names.lower_bound(prefix);
    if (at != names.end() && at->compare(0, prefix.size(), prefix) == 0) return *at;
  }
  return "";
}

static bool defines(const std::set<std::string> &names, const char *c_name) {
  return !link_find_decorated(std::string("_") + c_name, names).empty();
}

std::string link_entry_symbol(const link_options &options, const std::set<std::string> &names) {
  if (!options.entry.empty()) return "_" + options.entry;
  if (options.dll) return options.no_entry ? "" : "__DllMainCRTStartup@12";
  if (options.driver_wdm) return "__NtProcessStartup";
  std::string subsystem = options.subsystem;
  if (subsystem.empty()) {
    // Told by the routines the program defines, also where they are never called.
    if (defines(names, "main") || defines(names, "wmain"))
      subsystem = "console";
    else if (defines(names, "WinMain") || defines(names, "wWinMain"))
      subsystem = "windows";
    else
      return "";
  }
  // Of both forms the narrow one wins.
  if (subsystem == "windows")
    return defines(names, "wWinMain") && !defines(names, "WinMain") ? "_wWinMainCRTStartup"
                                                                    : "_WinMainCRTStartup";
  return defines(names, "wmain") && !defines(names, "main") ? "_wmainCRTStartup"
                                                            : "_mainCRTStartup";
}
