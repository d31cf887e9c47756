// The back end's command: the options it acts on, the objects it is given, and the
// object list it answers with. Pure logic, no LLVM.
#pragma once

#include <string>
#include <vector>

struct ccback_command {
  std::string obj_output;   // -mGLOB_obj_output_file=: write the optimized object here
  std::string asm_output;   // -mGLOB_as_output_file=: or write assembly here
  std::string obj_name;     // -mIPOPT_obj_output_file_name=: the object the link will use
  std::string object_list;  // -mIPOPT_object_files=: where the object list goes (may be empty)
  std::string linker_args;  // -mIPOPT_linker_args=: the arguments of the link that follows
  std::vector<std::string> keep;  // -mIPOPT_keep_symbols= names, in order (none: not given)
  bool prof_gen = false;          // -mIPOPT_prof_gen: instrument the program
  bool prof_use = false;          // -mIPOPT_prof_use[=file]: optimize with a profile
  std::string prof_use_file;      // its database, when named
  bool report_times = false;      // -mIPOPT_report_times: how long each step took, on stderr
  int partitions = 0;  // -mIPOPT_partitions=: objects that code generation makes of the full
                       // modules on as many threads; 0: as the program's size says
  std::vector<std::string> objects;  // the input objects, in command-line order
};

// Appends the bytes of the regular file `path` to *text, never waiting on a FIFO or a
// device. Returns 0, or a C run-time error number (EISDIR, EINVAL: not a regular file).
int ccback_read_file(const char *path, std::string *text);

// The message for a file `name` that ccback_read_file could not read with `error`:
// "NAME: not a regular file", or "NAME: " and the system's text.
std::string ccback_read_failure(const std::string &name, int error);

// The arguments of an argument file's text, split as the driver quotes them (white space
// separates, double quotes group); a carriage return right before a line end belongs to
// the line end, as it does for the driver's own reader.
std::vector<std::string> ccback_split_arg_file(const std::string &text);

// Reads the argument file `path` into *args. Returns 0, or 1 with *error naming it.
int ccback_read_arg_file(const std::string &path, std::vector<std::string> *args,
                         std::string *error);

// `args` with every "@file" replaced by the arguments that file holds, each file's
// name added to *files. Returns 0, or 1 with *error naming the file that cannot be read.
int ccback_expand_arg_files(const std::vector<std::string> &args, std::vector<std::string> *out,
                            std::vector<std::string> *files, std::string *error);

// Reads the expanded arguments (program name excluded) into *command. Options begin
// with "-": the back end's own -m options are acted on, every other -m option is
// ignored, any other option is refused. Every other argument is an object. Returns 0,
// or 1 with *error saying which argument is wrong or what is missing.
int ccback_parse(const std::vector<std::string> &args, ccback_command *command, std::string *error);

// The form of `name` that an object list can carry: the name itself, or failing that
// its path relative to `cwd`; empty when neither fits (object_list_fits).
std::string ccback_list_name(const std::string &name, const std::string &cwd);

// The object list for `objects` (bitcode[i] tells whether objects[i] is bitcode): the
// optimized objects `optimized` where the first bitcode object stood (first when there
// is none), then every other object in order, one name to a line, each as
// ccback_list_name gives it. Returns 0, or 1 with *error naming an object that cannot
// be listed.
int ccback_object_list(const std::vector<std::string> &objects, const std::vector<bool> &bitcode,
                       const std::vector<std::string> &optimized, const std::string &cwd,
                       std::string *text, std::string *error);

// The name of the n-th further optimized object (n = 1, 2, ...) beside `name`: ".n" put
// before the suffix of its last component ("d/x1.obj": "d/x1.1.obj"), or appended.
std::string ccback_extra_object_name(const std::string &name, int n);

// Whether `symbol` (a name as the linker sees it, such as "_main", with its source
// name "main") is kept by a -mIPOPT_keep_symbols= list.
bool ccback_keeps(const ccback_command &command, const std::string &linker_name,
                  const std::string &source_name);
