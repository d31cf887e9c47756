// Fuzz target of the registry store's text: any bytes parsed as a .reg file; what parses
// is written back and parsed again, and must give the same keys and values, and then the
// same text again.
#include <cstdlib>
#include <string>

#include "regfile.h"

// Paths and names compare as the registry compares them, case ignored: a repeated value
// spelled otherwise replaces the data but may keep either spelling.
static bool same_registry(const regfile &a, const regfile &b) {
  if (a.header != b.header || a.keys.size() != b.keys.size()) return false;
  for (size_t k = 0; k < a.keys.size(); k++) {
    const regfile_key &x = a.keys[k], &y = b.keys[k];
    if (!regfile_same_name(x.path, y.path) || x.values.size() != y.values.size()) return false;
    for (size_t v = 0; v < x.values.size(); v++)
      if (!regfile_same_name(x.values[v].name, y.values[v].name) ||
          x.values[v].type != y.values[v].type || x.values[v].data != y.values[v].data)
        return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  regfile first;
  int line = 0;
  std::string reason;
  if (regfile_parse(reinterpret_cast<const char *>(data), size, &first, &line, &reason) != 0) {
    if (line < 1 || reason.empty()) std::abort();  // a refusal always says where and why
    return 0;
  }
  std::string text = regfile_format(first);
  regfile second;
  if (regfile_parse(text.data(), text.size(), &second, &line, &reason) != 0) std::abort();
  if (!same_registry(first, second)) std::abort();
  // Values that were never changed keep their source text: a second pass is a fixed point.
  if (regfile_format(second) != text) std::abort();
  // Values set since they were read are written in the store's own form.
  for (auto &key : second.keys)
    for (auto &value : key.values) value.text.clear();
  std::string rewritten = regfile_format(second);
  regfile third;
  if (regfile_parse(rewritten.data(), rewritten.size(), &third, &line, &reason) != 0) std::abort();
  if (!same_registry(first, third)) std::abort();
  return 0;
}
