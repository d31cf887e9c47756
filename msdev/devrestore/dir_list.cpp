// Editing of the IDE's ';'-separated directory lists: pure string work, no registry.
#include "dir_list.h"

#include <cctype>

void lowercase_in_place(std::string *text) {
  for (char &c : *text) c = (char)tolower((unsigned char)c);
}

// The first occurrence of `dir` in `list` that starts and ends at an entry boundary,
// or npos. A plain substring match would cut into a longer entry ("d:\x" inside
// "d:\x2") and leave a corrupted list behind.
static size_t find_whole_entry(const std::string &list, const std::string &dir) {
  const size_t length = dir.size();
  for (size_t at = list.find(dir); at != std::string::npos; at = list.find(dir, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ';';
    const bool ends = at + length == list.size() || list[at + length] == ';';
    if (starts && ends) return at;
  }
  return std::string::npos;
}

int dir_list_remove(const std::string &list, const std::string &dir, std::string *result) {
  // An empty directory would "match" the empty string at the front of every list.
  if (dir.empty()) return 0;
  std::string lower_list = list;
  std::string lower_dir = dir;
  lowercase_in_place(&lower_list);
  lowercase_in_place(&lower_dir);
  const size_t at = find_whole_entry(lower_list, lower_dir);
  if (at == std::string::npos) return 0;
  const size_t length = lower_dir.size();
  if (at > 0) {
    // Drop the separator in front; keep the one after (if any) as the new joint.
    *result = lower_list.substr(0, at - 1) + lower_list.substr(at + length);
  } else if (length < lower_list.size()) {
    // First entry: drop it and the separator after it.
    *result = lower_list.substr(length + 1);
  } else {
    result->clear();
  }
  return 1;
}
