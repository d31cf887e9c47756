// Which entries of the IDE's Tools menu list exist, from the names of the Tools key's
// values: pure string work, no registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The entries below `count` that hold at least one value named "<stem>#<index>" for one
// of the `stem_count` stems (any letter case, as the registry compares names), with the
// index in decimal without leading zeros, as the entries' names are formatted. Returned
// in ascending order, each once.
std::vector<uint32_t> tool_list_entries(const std::vector<std::string> &names,
                                        const char *const *stems, size_t stem_count,
                                        uint32_t count);
