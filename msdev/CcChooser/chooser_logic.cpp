// The chooser dialog's decisions, shared by the Windows program and its tests.
#include "chooser_logic.h"

#include <cstring>

#include "registry.h"

// Turns the stored flag into check marks, turns the marks back into the number that OK stores, and
// does two small sums for the window code. No state is kept here between calls.
int32_t chooser_initial_choice() { return static_cast<int32_t>(get_use_ycl()); }

void chooser_load_group(chooser_group *group, int32_t choice) {
  for (int i = 0; i < group->count; i++) group->checked[i] = choice == i;
}

int32_t chooser_save_group(const chooser_group *group) {
  int32_t choice = -1;
  // No early exit: with several marks set, the highest index wins.
  for (int i = 0; i < group->count; i++)
    if (group->checked[i]) choice = i;
  return choice;
}

int chooser_finish(int ended, int32_t choice) {
  if (ended != CHOOSER_ENDED_OK) return 0;
  return set_use_ycl(choice) == 0;
}

int chooser_icon_offset(int client, int icon) {
  // C++ division truncates towards zero, which is the rounding wanted here.
  return (client - icon + 1) / 2;
}

int chooser_help_path(const char *module_path, char *out, size_t size) {
  static const char HELP_SUFFIX[] = ".HLP";
  if (size == 0) return 0;
  out[0] = '\0';
  size_t length = strlen(module_path);
  size_t stem = length;
  for (size_t i = length; i > 0; i--) {
    char c = module_path[i - 1];
    // A separator met before a dot ends the search, so "C:\tools.d\CcChooser" keeps its whole
    // length as the stem.
    if (c == '\\' || c == '/' || c == ':') break;
    if (c == '.') {
      stem = i - 1;
      break;
    }
  }
  // sizeof counts the NUL: a stem of 14 needs 14 + 5 = 19 bytes.
  if (stem + sizeof HELP_SUFFIX > size) return 0;
  memcpy(out, module_path, stem);
  memcpy(out + stem, HELP_SUFFIX, sizeof HELP_SUFFIX);
  return 1;
}
