// The object list's format, written and read in one place.
#include "object_list.h"

namespace {

// The C locale's white space, as the driver has always split the list.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next name from `get` (which returns a byte, or EOF at the end) into *name: white
// space is skipped, then the name runs to the next white space. Returns false at the end.
template <typename Get>
bool next_name(Get get, std::string *name) {
  name->clear();
  int c;
  while ((c = get()) != EOF && is_space(c)) {
  }
  while (c != EOF && !is_space(c)) {
    name->push_back(static_cast<char>(c));
    c = get();
  }
  return !name->empty();
}

}  // namespace

bool object_list_fits(std::string_view name) {
  if (name.empty() || name.size() > OBJECT_LIST_NAME_MAX) return false;
  for (char c : name)
    if (is_space(static_cast<unsigned char>(c))) return false;
  return true;
}

int object_list_write(const std::vector<std::string> &names, std::string *text, size_t *bad) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (!object_list_fits(names[i])) {
      *bad = i;
      return 1;
    }
    out += names[i];
    out += '\n';
  }
  *text = std::move(out);
  return 0;
}

bool object_list_next(FILE *f, std::string *word) {
  return next_name([f] { return getc(f); }, word);
}

std::vector<std::string> object_list_read(std::string_view text) {
  std::vector<std::string> names;
  size_t i = 0;
  auto get = [&text, &i] { return i < text.size() ? static_cast<unsigned char>(text[i++]) : EOF; };
  std::string name;
  while (next_name(get, &name)) names.push_back(name);
  return names;
}
