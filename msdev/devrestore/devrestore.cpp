// devrestore: takes the product back out of the IDE's per-user settings (tool paths,
// directory lists, Tools menu entry, the product's own key), then hands over to the
// program named on the command line. With --dry-run it prints those changes instead.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "dir_list.h"
#include "platform.h"
#include "registry.h"
#include "terminal_text.h"
#include "tool_list.h"

// A macro, not a constant: the preprocessor joins it with the literals below.
#define PLATFORM_KEY \
  "Software\\Microsoft\\Developer\\Build System\\Components\\Platforms\\Win32 (x86)"
constexpr char COMPILER_TOOL_KEY[] = PLATFORM_KEY "\\Tools\\32-bit C/C++ Compiler for 80x86";
constexpr char LINKER_TOOL_KEY[] = PLATFORM_KEY "\\Tools\\COFF Linker for 80x86";
constexpr char DIRECTORIES_KEY[] = PLATFORM_KEY "\\Directories";
constexpr char TOOLS_KEY[] = "Software\\Microsoft\\Developer\\Tools";
constexpr char SELECT_COMPILER_NAME[] = "&Select Compiler";
constexpr int NAME_BUFFER_SIZE = 256;

constexpr char MSG_OPEN_IDE_KEY[] = "failed to open MSDEV registry key";
constexpr char MSG_GET_STRING[] = "failed to get MSDEV compiler component string";
constexpr char MSG_SET_STRING[] = "failed to set MSDEV compiler component string";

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

static const char USAGE[] =
    "Usage: %s [--dry-run] [--] [program [argument]]\n"
    "Takes the Ostrel compiler back out of the current user's settings of the development\n"
    "environment (compiler and linker paths, directory lists, the \"&Select Compiler\"\n"
    "Tools entry, the product's key), then starts program with argument in its place.\n"
    "\n"
    "  --dry-run   print every change the run would make, and change nothing\n"
    "  --help      print this text\n"
    "  --version   print the version\n"
    "  --          the next argument is the program, even when it begins with \"--\"\n";

// With --dry-run every change below is printed on standard output instead of made, and
// counts as made; the messages are those the run itself would print.
static bool dry_run = false;
static bool preview_escaped = false;  // the preview goes to a terminal
static std::string shown_key;         // the key the preview named last

static void show_key(const char *path) {
  if (shown_key == path) return;
  shown_key = path;
  printf("[HKEY_CURRENT_USER\\%s]\n", path);
}

// Registry data or a name as the preview prints it: on a terminal with its control
// bytes escaped, since they could act on the terminal or forge a line.
static std::string shown(const char *text, size_t length) {
  if (!preview_escaped) return std::string(text, length);
  std::string escaped;
  append_terminal_text(&escaped, text, length);
  return escaped;
}

static std::string shown(const char *text) { return shown(text, strlen(text)); }

// The value just read into value_buffer as a .reg file gives it: a string with its
// terminator in quotes, a four-byte DWORD as its number, anything else as hex(type):
// and its bytes.
static std::string stored_form(uint32_t type, uint32_t size) {
  const char *data = value_buffer;
  if (type == REG_STRING && size > 0 && memchr(data, '\0', size) == data + size - 1)
    return "\"" + shown(data, size - 1) + "\"";
  if (type == REG_NUMBER && size == 4) {
    uint32_t number = 0;
    for (int i = 0; i < 4; i++) number |= uint32_t(uint8_t(data[i])) << (8 * i);
    return std::to_string(number);
  }
  char hex[16];
  snprintf(hex, sizeof hex, "hex(%x):", (unsigned)type);
  std::string form = hex;
  for (uint32_t i = 0; i < size; i++) {
    snprintf(hex, sizeof hex, i ? ",%02x" : "%02x", (unsigned)(unsigned char)data[i]);
    form += hex;
  }
  return form;
}

// Previews writing `size` bytes of `data` as `type`, as the run's write would store
// them: nothing when the value holds exactly those, else the change and the old value.
static void preview_set(reg_key key, const char *path, const char *name, uint32_t type,
                        const void *data, uint32_t size, const std::string &new_form) {
  uint32_t old_type, old_size;
  const int had = reg_read_raw(key, name, &old_type, &old_size);
  if (had && old_type == type && old_size == size && memcmp(value_buffer, data, size) == 0) return;
  show_key(path);
  printf("  set \"%s\" to %s", shown(name).c_str(), new_form.c_str());
  if (had) printf(" (was %s)", stored_form(old_type, old_size).c_str());
  printf("\n");
}

static bool same_name(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

struct name_search {
  const char *wanted;
  bool found;
};

static void match_name(const char *name, void *context) {
  name_search *search = static_cast<name_search *>(context);
  if (!search->wanted || same_name(name, search->wanted)) search->found = true;
}

// Whether `key` has the value `name` (with a null name: any subkey).
static bool has_name(reg_key key, int subkeys, const char *name) {
  name_search search = {name, false};
  return reg_enum_names(key, subkeys, match_name, &search) && search.found;
}

static int change_string(reg_key key, const char *path, const char *name, const char *text) {
  if (!dry_run) return reg_write_string(key, name, text);
  // What reg_write_string stores: the string with its terminator, as REG_SZ.
  preview_set(key, path, name, REG_STRING, text, uint32_t(strlen(text) + 1),
              "\"" + shown(text) + "\"");
  return 1;
}

static int change_dword(reg_key key, const char *path, const char *name, uint32_t number) {
  if (!dry_run) return reg_write_dword(key, name, number);
  const unsigned char bytes[4] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16),
                                  uint8_t(number >> 24)};
  preview_set(key, path, name, REG_NUMBER, bytes, 4, std::to_string(number));
  return 1;
}

static int remove_value(reg_key key, const char *path, const char *name) {
  if (!dry_run) return reg_delete_value(key, name);
  if (!has_name(key, 0, name)) return 0;
  show_key(path);
  printf("  delete \"%s\"\n", shown(name).c_str());
  return 1;
}

// Deletes the key `path` with its values; it must exist and have no subkeys.
static int remove_key(const char *path) {
  if (!dry_run) return reg_delete_key(REG_CURRENT_USER, path);
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, path, &key)) return 0;
  const bool nested = has_name(key, 1, nullptr);
  reg_close_key(key);
  if (nested) return 0;
  printf("delete key [HKEY_CURRENT_USER\\%s]\n", path);
  shown_key.clear();
  return 1;
}

// Sets the tool key's "Executable Path" to `value`; 1 when it was written.
static int set_executable_path(const char *value, const char *tool_key) {
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, tool_key, &key)) {
    print_error("%s.", MSG_OPEN_IDE_KEY);
    return 0;
  }
  const int written = change_string(key, tool_key, "Executable Path", value);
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
  change_string(key, DIRECTORIES_KEY, list_name, rebuilt.c_str());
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
      written = change_dword(key, TOOLS_KEY, name, number);
    } else {
      char *data;
      if (!reg_read_string(key, name, &data)) {
        *recorded = MSG_GET_STRING;
        continue;
      }
      const std::string text = data;
      tool_value_name(name, value, to);
      written = change_string(key, TOOLS_KEY, name, text.c_str());
    }
    if (!written) *recorded = MSG_SET_STRING;
  }
}

static void collect_name(const char *name, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(name);
}

// The entries below `count` that hold any of the eleven values, ascending. The list is
// walked over these only, so that a huge or garbled count costs nothing.
static std::vector<uint32_t> existing_entries(reg_key key, uint32_t count) {
  std::vector<std::string> names;
  reg_enum_names(key, 0, collect_name, &names);
  const char *stems[sizeof TOOL_VALUES / sizeof TOOL_VALUES[0]];
  std::vector<std::string> stem_text;
  for (const tool_value &value : TOOL_VALUES) {
    std::string format = value.format;
    stem_text.push_back(format.substr(0, format.find('#')));
  }
  for (size_t i = 0; i < stem_text.size(); i++) stems[i] = stem_text[i].c_str();
  return tool_list_entries(names, stems, stem_text.size(), count);
}

// Removes the "&Select Compiler" entry from the Tools menu list, closing the gap,
// then deletes the product's values and key. Only the last failure is reported.
// Every index below NumTools is part of the list; one that holds no value fails to
// read like a missing value, and records the same failure, in index order.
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
      const std::vector<uint32_t> entries = existing_entries(key, count);
      bool found = false;
      uint32_t match = 0;
      uint32_t next = 0;  // the first index not yet looked at
      char name[NAME_BUFFER_SIZE];
      for (uint32_t i : entries) {
        if (i != next) recorded = MSG_GET_STRING;
        next = i + 1;
        snprintf(name, sizeof name, "DialogName#%u", (unsigned)i);
        char *data;
        if (!reg_read_string(key, name, &data)) {
          recorded = MSG_GET_STRING;
        } else if (strcmp(data, SELECT_COMPILER_NAME) == 0) {
          found = true;
          match = i;
          break;
        }
      }
      if (!found && next < count) recorded = MSG_GET_STRING;
      if (found) {
        next = 0;
        for (uint32_t from : entries) {
          if (from != next) recorded = MSG_GET_STRING;
          next = from + 1;
          if (from == match) continue;
          copy_tool_entry(key, from, from < match ? from : from - 1, &recorded);
        }
        if (next < count) recorded = MSG_GET_STRING;
        if (!change_dword(key, TOOLS_KEY, "NumTools", count - 1)) recorded = MSG_SET_STRING;
      }
    }
    reg_close_key(key);
  }

  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) {
    recorded = "failed to open Ostrel Reference Compiler registry key";
  } else {
    if (!remove_value(key, PRODUCT_KEY, "Saved_compiler_path") ||
        !remove_value(key, PRODUCT_KEY, USE_YCL_VALUE))
      recorded = "failed to delete the value in the registry key";
    reg_close_key(key);
  }
  if (!remove_key(PRODUCT_KEY)) recorded = "failed to delete the Brisal compiler key";

  if (recorded) print_error("%s.", recorded);
}

int main(int argc, char **argv) {
  prog_name = argv[0];
  // A first argument that begins with "--" is an option of devrestore; any other names
  // the program to start, as it always has.
  int first = 1;
  if (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
    const char *option = argv[1];
    first = 2;
    if (strcmp(option, "--help") == 0) {
      printf(USAGE, prog_name);
      return 0;
    }
    if (strcmp(option, "--version") == 0) {
      printf("devrestore (ostrel-tools) %s\n", OSTREL_VERSION);
      return 0;
    }
    if (strcmp(option, "--dry-run") == 0) {
      dry_run = true;
      preview_escaped = stream_is_terminal(stdout);
      if (argc > 2 && strcmp(argv[2], "--") == 0) first = 3;
    } else if (strcmp(option, "--") != 0) {
      // Nothing is changed on a mistyped option: the restore cannot be undone.
      print_error("unknown option '%s'; see '%s --help'.", option, prog_name);
      return 2;
    }
  }

  if (!set_executable_path("cl.exe", COMPILER_TOOL_KEY))
    print_error("Executable not returned to original correctly");
  if (!set_executable_path("link.exe", LINKER_TOOL_KEY))
    print_error("Linker not returned to original correctly");
  remove_product_directory("Include_directory", "Include Dirs");
  remove_product_directory("Binary_directory", "Path Dirs");
  remove_product_directory("Lib_directory", "Library Dirs");
  remove_tool_and_settings();

  // Without a successor there is nothing to hand over to.
  if (argc <= first) return 0;
  const char *program = argv[first];
  const char *successor[3] = {program, argc > first + 1 ? argv[first + 1] : nullptr, nullptr};
  if (dry_run) {
    printf("start \"%s\"", shown(program).c_str());
    if (successor[1]) printf(" with \"%s\"", shown(successor[1]).c_str());
    printf("\n");
    return 0;
  }
  fflush(stdout);
  fflush(stderr);
  report_registry_failures();
  int error = spawn_replace(program, successor);
  if (error == 0) return 0;
  report_spawn_failure(error, program);
  return 0;
}
