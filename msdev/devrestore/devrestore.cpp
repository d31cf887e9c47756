// devrestore: takes the product back out of the IDE's per-user settings (tool paths,
// directory lists, Tools menu entry, the product's own key), then hands over to the
// program named on the command line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "dir_list.h"
#include "platform.h"
#include "registry.h"

#define PLATFORM_KEY \
  "Software\\Microsoft\\Developer\\Build System\\Components\\Platforms\\Win32 (x86)"
#define COMPILER_TOOL_KEY    PLATFORM_KEY "\\Tools\\32-bit C/C++ Compiler for 80x86"
#define LINKER_TOOL_KEY      PLATFORM_KEY "\\Tools\\COFF Linker for 80x86"
#define DIRECTORIES_KEY      PLATFORM_KEY "\\Directories"
#define TOOLS_KEY            "Software\\Microsoft\\Developer\\Tools"
#define SELECT_COMPILER_NAME "&Select Compiler"
#define NAME_BUFFER_SIZE     256

#define MSG_OPEN_IDE_KEY "failed to open MSDEV registry key"
#define MSG_GET_STRING   "failed to get MSDEV compiler component string"
#define MSG_SET_STRING   "failed to set MSDEV compiler component string"

enum tool_value_type { TOOL_NUMBER, TOOL_STRING };

struct tool_value {
  const char *format;
  tool_value_type type;
};

// The eleven values of one Tools menu entry, in the order an entry is copied.
static const tool_value TOOL_VALUES[] = {
    {"AskArgument#%u", TOOL_NUMBER},      {"CloseWindow#%u", TOOL_NUMBER},
    {"DefaultArguments#%u", TOOL_STRING}, {"DialogName#%u", TOOL_STRING},
    {"GUITool#%u", TOOL_NUMBER},          {"InitialDirectory#%u", TOOL_STRING},
    {"MenuName#%u", TOOL_STRING},         {"OutputRedirect#%u", TOOL_NUMBER},
    {"PathName#%u", TOOL_STRING},         {"ReloadNoPrompt#%u", TOOL_NUMBER},
    {"UseSearchPath#%u", TOOL_NUMBER},
};

// Sets the tool key's "Executable Path" to `value`; 1 when it was written.
static int set_executable_path(const char *value, const char *tool_key) {
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, tool_key, &key)) {
    print_error("%s.", MSG_OPEN_IDE_KEY);
    return 0;
  }
  const int written = reg_write_string(key, "Executable Path", value);
  if (!written) print_error("%s.", MSG_SET_STRING);
  reg_close_key(key);
  return written;
}

// Reads one string value of `subkey` into *text; 1 on success.
static int read_string_value(const char *subkey, const char *name, std::string *text) {
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, subkey, &key)) return 0;
  char *data;
  const int ok = reg_read_string(key, name, &data);
  // Copied at once: the next registry call reuses value_buffer.
  if (ok) *text = data;
  reg_close_key(key);
  return ok;
}

// Takes the product's directory (product value `product_name`) out of the IDE's list
// `list_name`. Only a whole entry is removed; the list is written back lower-cased.
static void remove_product_directory(const char *product_name, const char *list_name) {
  bool missing = false;
  std::string dir, list;
  if (read_string_value(PRODUCT_KEY, product_name, &dir)) {
    lowercase_in_place(&dir);
  } else {
    print_error("%s.", "There was no path for the Brisal compiler");
    missing = true;
  }
  if (read_string_value(DIRECTORIES_KEY, list_name, &list)) {
    lowercase_in_place(&list);
  } else {
    print_error("%s.", "There was no path for the MSDEV compiler");
    missing = true;
  }
  if (missing) return;

  std::string rebuilt;
  if (!dir_list_remove(list, dir, &rebuilt)) return;
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, DIRECTORIES_KEY, &key)) return;
  // Not reported: the tool has no message for a list that could not be written back.
  reg_write_string(key, list_name, rebuilt.c_str());
  reg_close_key(key);
}

static void tool_value_name(char *name, const tool_value &value, uint32_t entry) {
  snprintf(name, NAME_BUFFER_SIZE, value.format, (unsigned)entry);
}

// Copies the eleven values of entry `from` over those of entry `to`; a value that
// cannot be read is skipped and leaves the target's value as it was.
static void copy_tool_entry(reg_key key, uint32_t from, uint32_t to, const char **recorded) {
  char name[NAME_BUFFER_SIZE];
  for (const tool_value &value : TOOL_VALUES) {
    tool_value_name(name, value, from);
    int written;
    if (value.type == TOOL_NUMBER) {
      uint32_t number;
      if (!reg_read_dword(key, name, &number)) {
        *recorded = MSG_GET_STRING;
        continue;
      }
      tool_value_name(name, value, to);
      written = reg_write_dword(key, name, number);
    } else {
      char *data;
      if (!reg_read_string(key, name, &data)) {
        *recorded = MSG_GET_STRING;
        continue;
      }
      const std::string text = data;
      tool_value_name(name, value, to);
      written = reg_write_string(key, name, text.c_str());
    }
    if (!written) *recorded = MSG_SET_STRING;
  }
}

// Removes the "&Select Compiler" entry from the Tools menu list, closing the gap,
// then deletes the product's values and key. Only the last failure is reported.
static void remove_tool_and_settings() {
  const char *recorded = nullptr;
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, TOOLS_KEY, &key)) {
    recorded = MSG_OPEN_IDE_KEY;
  } else {
    uint32_t count;
    if (!reg_read_dword(key, "NumTools", &count)) {
      recorded = MSG_OPEN_IDE_KEY;
    } else {
      bool found = false;
      uint32_t match = 0;
      char name[NAME_BUFFER_SIZE];
      for (uint32_t i = 0; i < count && !found; i++) {
        snprintf(name, sizeof name, "DialogName#%u", (unsigned)i);
        char *data;
        if (!reg_read_string(key, name, &data)) {
          recorded = MSG_GET_STRING;
        } else if (strcmp(data, SELECT_COMPILER_NAME) == 0) {
          found = true;
          match = i;
        }
      }
      if (found) {
        uint32_t to = 0;
        for (uint32_t from = 0; from < count; from++) {
          if (from == match) continue;
          copy_tool_entry(key, from, to, &recorded);
          to++;
        }
        if (!reg_write_dword(key, "NumTools", count - 1)) recorded = MSG_SET_STRING;
      }
    }
    reg_close_key(key);
  }

  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) {
    recorded = "failed to open Ostrel Reference Compiler registry key";
  } else {
    if (!reg_delete_value(key, "Saved_compiler_path") || !reg_delete_value(key, USE_YCL_VALUE))
      recorded = "failed to delete the value in the registry key";
    reg_close_key(key);
  }
  if (!reg_delete_key(REG_CURRENT_USER, PRODUCT_KEY))
    recorded = "failed to delete the Brisal compiler key";

  if (recorded) print_error("%s.", recorded);
}

int main(int argc, char **argv) {
  prog_name = argv[0];

  if (!set_executable_path("cl.exe", COMPILER_TOOL_KEY))
    print_error("Executable not returned to original correctly");
  if (!set_executable_path("link.exe", LINKER_TOOL_KEY))
    print_error("Linker not returned to original correctly");
  remove_product_directory("Include_directory", "Include Dirs");
  remove_product_directory("Binary_directory", "Path Dirs");
  remove_product_directory("Lib_directory", "Library Dirs");
  remove_tool_and_settings();

  // Without a successor there is nothing to hand over to.
  if (argc < 2) return 0;
  const char *successor[3] = {argv[1], argc > 2 ? argv[2] : nullptr, nullptr};
  fflush(stdout);
  fflush(stderr);
  int error = spawn_replace(argv[1], successor);
  if (error == 0) return 0;
  report_spawn_failure(error, argv[1]);
  return 0;
}
