// The entries of the Tools menu list, found from the value names of the Tools key.
#include "tool_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>

static bool same_letters(const char *a, const char *b, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The index of "<stem>#<index>" for one of the stems, or false.
static bool entry_index(const std::string &name, const char *const *stems, size_t stem_count,
                        uint64_t *index) {
  const size_t hash = name.find('#');
  if (hash == std::string::npos) return false;
  bool known = false;
  for (size_t i = 0; i < stem_count && !known; i++)
    known = std::strlen(stems[i]) == hash && same_letters(name.c_str(), stems[i], hash);
  if (!known) return false;
  const std::string digits = name.substr(hash + 1);
  // At most ten digits, no leading zero: the form "%u" gives a 32-bit index.
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *index = value;
  return true;
}

std::vector<uint32_t> tool_list_entries(const std::vector<std::string> &names,
                                        const char *const *stems, size_t stem_count,
                                        uint32_t count) {
  std::vector<uint32_t> entries;
  for (const std::string &name : names) {
    uint64_t index;
    if (entry_index(name, stems, stem_count, &index) && index < count)
      entries.push_back(static_cast<uint32_t>(index));
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}
