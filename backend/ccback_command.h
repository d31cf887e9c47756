// The back end's command: the options it acts on, the objects it is given, and the
// object list it answers with. Pure logic, no LLVM.
#pragma once

#include <string>
#include <vector>

// The longest name the driver reads from an object list.
constexpr size_t OBJECT_LIST_NAME_MAX = 259;

struct ccback_command {
  std::string obj_output;   // -mGLOB_obj_output_file=: write the optimized object here
  std::string asm_output;   // -mGLOB_as_output_file=: or write assembly here
  std::string obj_name;     // -mIPOPT_obj_output_file_name=: the object the link will use
  std::string object_list;  // -mIPOPT_object_files=: where the object list goes (may be empty)
  bool keep_given = false;  // -mIPOPT_keep_symbols= was given at least once
  std::vector<std::string> keep;     // its names, in order
  bool prof_gen = false;             // -mIPOPT_prof_gen: instrument the program
  bool prof_use = false;             // -mIPOPT_prof_use[=file]: optimize with a profile
  std::string prof_use_file;         // its database, when named
  std::vector<std::string> objects;  // the input objects, in command-line order
};

// Appends the bytes of the file `path` to *text. Returns false when it cannot be read.
bool ccback_read_file(const char *path, std::string *text);

// `args` with every "@file" replaced by the arguments that file holds (split as the
// driver's argument files are quoted: white space separates, double quotes group).
// Returns 0, or 1 with *error naming the file that cannot be read.
int ccback_expand_arg_files(const std::vector<std::string> &args, std::vector<std::string> *out,
                            std::string *error);

// Reads the expanded arguments (program name excluded) into *command. Options begin
// with "-": the back end's own -m options are acted on, every other -m option is
// ignored, any other option is refused. Every other argument is an object. Returns 0,
// or 1 with *error saying which argument is wrong or what is missing.
int ccback_parse(const std::vector<std::string> &args, ccback_command *command, std::string *error);

// The form of `name` that an object list can carry: the name itself, or failing that
// its path relative to `cwd`; empty when neither is free of white space and at most
// OBJECT_LIST_NAME_MAX long.
std::string ccback_list_name(const std::string &name, const std::string &cwd);

// The object list for `objects` (bitcode[i] tells whether objects[i] is bitcode): the
// optimized object `obj_name` where the first bitcode object stood (first when there is
// none), then every other object in order, one name to a line, each as
// ccback_list_name gives it. Returns 0, or 1 with *error naming an object that cannot
// be listed.
int ccback_object_list(const std::vector<std::string> &objects, const std::vector<bool> &bitcode,
                       const std::string &obj_name, const std::string &cwd, std::string *text,
                       std::string *error);

// Whether `symbol` (a name as the linker sees it, such as "_main", with its source
// name "main") is kept by a -mIPOPT_keep_symbols= list.
bool ccback_keeps(const ccback_command &command, const std::string &linker_name,
                  const std::string &source_name);
