// The object list: the back end's answer to the driver, naming the objects that the link
// takes in place of the command line's. Pure logic, built and tested on every host; the
// back end writes lists and the driver reads them only through this module.
//
// A list is text: object names separated by white space of any kind (blank, tab, line
// end, vertical tab, form feed), in link order, one to a line as written here. There is
// no quoting, so a name cannot hold white space; a name is at most OBJECT_LIST_NAME_MAX
// characters; a list names at least one object, with no limit on how many.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The longest name a list may hold.
constexpr size_t OBJECT_LIST_NAME_MAX = 259;

// Whether `name` can go in a list: not empty, free of white space, at most
// OBJECT_LIST_NAME_MAX characters long.
bool object_list_fits(std::string_view name);

// The list of `names` as text, one name to a line. Returns 0, or 1 with *bad the index
// of the first name that does not fit (*text is then left as it was).
int object_list_write(const std::vector<std::string> &names, std::string *text, size_t *bad);

// Reads the next name of the list open as `f` into *word, however long it is (a reader
// that must refuse a longer name checks object_list_fits). Returns false at the end.
bool object_list_next(FILE *f, std::string *word);

// The names of the list `text`, in order.
std::vector<std::string> object_list_read(std::string_view text);
