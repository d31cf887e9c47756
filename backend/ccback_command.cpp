// The back end's command line, its argument files and its object list names.
#include "ccback_command.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "winargs.h"

bool ccback_read_file(const char *path, std::string *text) {
  FILE *in = fopen(path, "rb");
  if (!in) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text->append(buffer, n);
  bool ok = !ferror(in);
  fclose(in);
  return ok;
}

int ccback_expand_arg_files(const std::vector<std::string> &args, std::vector<std::string> *out,
                            std::string *error) {
  for (const std::string &arg : args) {
    if (arg.size() < 2 || arg[0] != '@') {
      out->push_back(arg);
      continue;
    }
    std::string text;
    if (!ccback_read_file(arg.c_str() + 1, &text) || text.find('\0') != std::string::npos) {
      *error = "cannot read argument file '" + arg.substr(1) + "'";
      return 1;
    }
    for (std::string &word : split_windows_args(text.c_str())) out->push_back(std::move(word));
  }
  return 0;
}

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
    if (name.empty()) return false;
    names->push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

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
    } else if (arg == "-mIPOPT_prof_gen") {
      command->prof_gen = true;
      continue;
    } else if (arg == "-mIPOPT_prof_use") {
      command->prof_use = true;
      continue;
    } else if (option_value(arg, "-mIPOPT_prof_use=", &value)) {
      command->prof_use = true;
      target = &command->prof_use_file;
    } else if (option_value(arg, "-mIPOPT_keep_symbols=", &value)) {
      command->keep_given = true;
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

static bool listable(const std::string &name) {
  return !name.empty() && name.size() <= OBJECT_LIST_NAME_MAX &&
         name.find_first_of(" \t\n\v\f\r") == std::string::npos;
}

std::string ccback_list_name(const std::string &name, const std::string &cwd) {
  if (listable(name)) return name;
  // A blank in a directory that the current directory shares is left out by the
  // relative form ("a.obj", "../lib/b.obj").
  std::filesystem::path path(name);
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  std::string relative = path.lexically_normal().lexically_relative(cwd).string();
  return listable(relative) ? relative : "";
}

int ccback_object_list(const std::vector<std::string> &objects, const std::vector<bool> &bitcode,
                       const std::string &obj_name, const std::string &cwd, std::string *text,
                       std::string *error) {
  std::vector<std::string> names;
  bool optimized_placed = false;
  for (size_t i = 0; i < objects.size(); i++) {
    if (!bitcode[i]) {
      names.push_back(objects[i]);
    } else if (!optimized_placed) {
      names.push_back(obj_name);
      optimized_placed = true;
    }
  }
  if (!optimized_placed) names.insert(names.begin(), obj_name);
  text->clear();
  for (const std::string &name : names) {
    std::string listed = ccback_list_name(name, cwd);
    if (listed.empty()) {
      *error = "object '" + name +
               "' cannot go in the object list: its name holds white space or is longer than " +
               std::to_string(OBJECT_LIST_NAME_MAX) +
               " characters, also relative to the current directory";
      return 1;
    }
    *text += listed + "\n";
  }
  return 0;
}

bool ccback_keeps(const ccback_command &command, const std::string &linker_name,
                  const std::string &source_name) {
  if (!command.keep_given) return true;
  for (const std::string &name : command.keep)
    if (name == linker_name || name == source_name) return true;
  return false;
}
