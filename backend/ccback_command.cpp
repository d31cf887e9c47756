// The back end's command line, its argument files and its object list names.
#include "ccback_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "object_list.h"
#include "platform.h"
#include "winargs.h"

// Bytes go after whatever *text already holds, and a read that fails partway leaves the bytes read
// so far in it. A caller should use the text only when 0 comes back.
int ccback_read_file(const char *path, std::string *text) {
  FILE *in = nullptr;
  uint64_t size = 0;
  if (int error = open_regular_file(path, &in, &size)) return error;
  // The size serves only to reserve memory. The loop below reads until fread returns nothing, so
  // the amount appended does not depend on it.
  text->reserve(text->size() + size);
  char buffer[65536];
  size_t n;
  // Cleared so that a stale value from an earlier call cannot be reported as the cause of a read
  // error here.
  errno = 0;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text->append(buffer, n);
  // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. EIO
  // stands in when errno was not set, so that a failed read can never return 0, which means
  // success.
  int error = ferror(in) ? (errno ? errno : EIO) : 0;
  fclose(in);
  return error;
}

// These two codes get their own wording because the system's text for EINVAL speaks of an invalid
// argument, which would not tell the user what is wrong with the file.
std::string ccback_read_failure(const std::string &name, int error) {
  if (error == EINVAL || error == EISDIR) return name + ": not a regular file";
  return name + ": " + strerror(error);
}

std::vector<std::string> ccback_split_arg_file(const std::string &text) {
  std::string lines;
  lines.reserve(text.size());
  // Only a carriage return directly before a line feed is dropped: "a\r\nb" becomes "a\nb", while
  // a lone one, or one that ends the text, stays.
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') lines += text[i];
  return split_windows_args(lines.c_str());
}

int ccback_read_arg_file(const std::string &path, std::vector<std::string> *args,
                         std::string *error) {
  std::string text;
  if (int failure = ccback_read_file(path.c_str(), &text)) {
    *error = ccback_read_failure(path, failure);
    return 1;
  }
  // This must come before the split, which hands the text on as a C string: everything after a NUL
  // would be lost without a message.
  if (text.find('\0') != std::string::npos) {
    *error = path + ": holds a NUL byte, which no argument file does";
    return 1;
  }
  *args = ccback_split_arg_file(text);
  return 0;
}

int ccback_expand_arg_files(const std::vector<std::string> &args, std::vector<std::string> *out,
                            std::vector<std::string> *files, std::string *error) {
  for (const std::string &arg : args) {
    // A lone "@" names no file and passes through as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '@') {
      out->push_back(arg);
      continue;
    }
    std::vector<std::string> words;
    if (ccback_read_arg_file(arg.substr(1), &words, error) != 0) return 1;
    files->push_back(arg.substr(1));
    // Words from a file are not examined for "@" again, so argument files do not nest and a file
    // that names itself cannot cause a loop.
    for (std::string &word : words) out->push_back(std::move(word));
  }
  return 0;
}

// *value is written only on a match. The keys end in "=", so "-mIPOPT_prof_use" without a value
// does not match "-mIPOPT_prof_use=".
static bool option_value(const std::string &arg, const char *key, std::string *value) {
  size_t n = strlen(key);
  if (arg.compare(0, n, key) != 0) return false;
  *value = arg.substr(n);
  return true;
}

// The names of a keep list, separated by commas; an empty one makes the list malformed.
static bool split_names(const std::string &text, std::vector<std::string> *names) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // Catches an empty list, a doubled comma and a trailing one. For "a," the second round starts
    // at 2, the end of the text, and substr yields an empty name.
    if (name.empty()) return false;
    names->push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Enough for every core of a large machine; each partition is an object of the link.
constexpr int PARTITIONS_MAX = 256;

// A decimal number from 1 to `max`, digits only.
static bool parse_count(const std::string &text, int max, int *count) {
  // Four digits at most keep n within 9999, so the sum below cannot overflow. Leading zeros count
  // towards the length: "0256" gives 256, "00256" is refused.
  if (text.empty() || text.size() > 4) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > max) return false;
  *count = n;
  return true;
}

// Options that take a file name or text set `target` and share the check for an empty value at the
// end of the loop; the others finish in their own branch. A repeated option of the first kind
// replaces the earlier value, while keep lists and objects accumulate. Conflicts are judged after
// the loop, so the order of arguments does not matter there.
int ccback_parse(const std::vector<std::string> &args, ccback_command *command,
                 std::string *error) {
  for (const std::string &arg : args) {
    std::string value;
    std::string *target = nullptr;
    if (arg.empty() || arg[0] != '-') {
      command->objects.push_back(arg);
      continue;
    }
    if (arg.compare(0, 2, "-m") != 0) {
      *error = "unknown option '" + arg + "'";
      return 1;
    }
    if (option_value(arg, "-mGLOB_obj_output_file=", &value)) {
      target = &command->obj_output;
    } else if (option_value(arg, "-mGLOB_as_output_file=", &value)) {
      target = &command->asm_output;
    } else if (option_value(arg, "-mIPOPT_obj_output_file_name=", &value)) {
      target = &command->obj_name;
    } else if (option_value(arg, "-mIPOPT_object_files=", &value)) {
      target = &command->object_list;
    } else if (arg == "-mIPOPT_report_times") {
      command->report_times = true;
      continue;
    } else if (arg == "-mIPOPT_prof_gen") {
      command->prof_gen = true;
      continue;
    } else if (arg == "-mIPOPT_prof_use") {
      command->prof_use = true;
      continue;
    } else if (option_value(arg, "-mIPOPT_prof_use=", &value)) {
      command->prof_use = true;
      target = &command->prof_use_file;
    } else if (option_value(arg, "-mIPOPT_linker_args=", &value)) {
      target = &command->linker_args;
    } else if (option_value(arg, "-mIPOPT_partitions=", &value)) {
      if (!parse_count(value, PARTITIONS_MAX, &command->partitions)) {
        *error = "malformed option '" + arg + "': expected a number of partitions from 1 to " +
                 std::to_string(PARTITIONS_MAX);
        return 1;
      }
      continue;
    } else if (option_value(arg, "-mIPOPT_keep_symbols=", &value)) {
      if (!split_names(value, &command->keep)) {
        *error = "malformed option '" + arg + "': expected names separated by commas";
        return 1;
      }
      continue;
    } else {
      continue;  // another back end's option, or one with no meaning here
    }
    if (value.empty()) {
      *error = "malformed option '" + arg + "': the file name is missing";
      return 1;
    }
    *target = value;
  }
  // Equal means both are empty or both are set; exactly one output must be named.
  if (command->obj_output.empty() == command->asm_output.empty()) {
    *error = command->obj_output.empty()
                 ? "no output named: -mGLOB_obj_output_file= or -mGLOB_as_output_file= is needed"
                 : "both -mGLOB_obj_output_file= and -mGLOB_as_output_file= given";
    return 1;
  }
  if (command->prof_gen && command->prof_use) {
    *error = "-mIPOPT_prof_gen and -mIPOPT_prof_use cannot be given together";
    return 1;
  }
  if (command->objects.empty()) {
    *error = "no objects to optimize";
    return 1;
  }
  // The link uses the object the assembler makes of the assembly file, when there is one.
  if (command->obj_name.empty()) command->obj_name = command->obj_output;
  return 0;
}

// The work is purely on the text of the paths, so symbolic links are not resolved. With `cwd` "/my
// dir/p", the name "/my dir/lib/b.obj" becomes "../lib/b.obj".
std::string ccback_list_name(const std::string &name, const std::string &cwd) {
  if (object_list_fits(name)) return name;
  // A blank in a directory that the current directory shares is left out by the
  // relative form ("a.obj", "../lib/b.obj").
  std::filesystem::path path(name);
  // A relative name is first anchored at `cwd`, since a relative path cannot be expressed relative
  // to an absolute one.
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  std::string relative = path.lexically_normal().lexically_relative(cwd).string();
  return object_list_fits(relative) ? relative : "";
}

// `bitcode` must have an entry for each object. With a.obj, bitcode b.obj and c.obj, then d.obj,
// and optimized o.obj and o.1.obj, the order is a.obj, o.obj, o.1.obj, d.obj: later bitcode
// objects simply drop out.
int ccback_object_list(const std::vector<std::string> &objects, const std::vector<bool> &bitcode,
                       const std::vector<std::string> &optimized, const std::string &cwd,
                       std::string *text, std::string *error) {
  std::vector<std::string> names;
  bool optimized_placed = false;
  for (size_t i = 0; i < objects.size(); i++) {
    if (!bitcode[i]) {
      names.push_back(objects[i]);
    } else if (!optimized_placed) {
      names.insert(names.end(), optimized.begin(), optimized.end());
      optimized_placed = true;
    }
  }
  if (!optimized_placed) names.insert(names.begin(), optimized.begin(), optimized.end());
  // Kept parallel to `names`, so that the index of a refused entry leads back to the name as
  // given; the listed form may be empty.
  std::vector<std::string> listed;
  for (const std::string &name : names) listed.push_back(ccback_list_name(name, cwd));
  size_t bad = 0;
  if (object_list_write(listed, text, &bad) != 0) {
    *error = "object '" + names[bad] +
             "' cannot go in the object list: its name holds white space or is longer than " +
             std::to_string(OBJECT_LIST_NAME_MAX) +
             " characters, also relative to the current directory";
    return 1;
  }
  return 0;
}

bool ccback_keeps(const ccback_command &command, const std::string &linker_name,
                  const std::string &source_name) {
  // split_names refuses empty names, so an empty list can only mean that the option was not given,
  // and then every symbol is kept.
  if (command.keep.empty()) return true;
  for (const std::string &name : command.keep)
    if (name == linker_name || name == source_name) return true;
  return false;
}

std::string ccback_extra_object_name(const std::string &name, int n) {
  size_t base = name.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = name.rfind('.');
  std::string number = "." + std::to_string(n);
  // A dot in a directory or at the very start of the last component begins no suffix: "d.x/a"
  // becomes "d.x/a.1", and "d/.obj" becomes "d/.obj.1".
  if (dot == std::string::npos || dot <= base) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}
