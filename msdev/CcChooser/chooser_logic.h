// The chooser dialog's decisions, free of any window toolkit: which radio button the
// dialog starts on, what OK stores, when the error box shows, and the small sums of
// the window code (help file name, centred minimized icon).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CHOOSER_MAX_RADIOS = 8;

// The radio group as data exchange sees it: the check state of each automatic radio
// button of the group, in tab order (other controls of the group are not counted).
struct chooser_group {
  int count;
  int checked[CHOOSER_MAX_RADIOS];
};

// The index the dialog opens with: the flag from get_use_ycl taken as a signed index,
// so 0 (or no key, no value) selects the first button, 1 the second, others none.
int32_t chooser_initial_choice();

// On entry: checks the button whose index equals `choice` and clears the others.
void chooser_load_group(chooser_group *group, int32_t choice);

// On OK: the index of the checked button, or -1 when none is checked.
int32_t chooser_save_group(const chooser_group *group);

// How the modal dialog ended.
enum { CHOOSER_ENDED_CANCEL = 0, CHOOSER_ENDED_OK = 1 };

// After the dialog: on OK stores `choice` with set_use_ycl; Cancel stores nothing.
// Returns 1 when the error box must be shown (the store failed), else 0.
int chooser_finish(int ended, int32_t choice);

// Where an icon of `icon` pixels starts so that it sits centred in `client` pixels:
// (client - icon + 1) / 2, truncated towards zero even when the client is smaller.
int chooser_icon_offset(int client, int icon);

// The help file of the program at `module_path`: the same path with its extension
// (if the last component has one) replaced by ".HLP". Returns 1, or 0 when the
// result and its terminator do not fit in `size` bytes (out is then empty).
int chooser_help_path(const char *module_path, char *out, size_t size);
