// Editing of the IDE's ';'-separated directory lists: pure string work, no registry.
#pragma once

#include <string>

// Replaces each character of `text` by its tolower() form in the default locale:
// A to Z become a to z, every other byte stays.
void lowercase_in_place(std::string *text);

// Takes the directory `dir` out of the directory list `list`. Both are lower-cased
// first; `dir` is removed only where it is a whole entry, that is, an occurrence
// bounded on each side by a ';' or an end of the list; the first such occurrence is
// removed together with one separator (the one before it, or for the first entry the
// one after it). Returns 1 and stores the lower-cased rest in *result when an entry
// was removed; returns 0 and leaves *result alone when `dir` is empty or not an entry.
int dir_list_remove(const std::string &list, const std::string &dir, std::string *result);
