// One run of the back end, in the order the data flows: command, inputs, checks,
// optimization, outputs.
#include "backend_main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend_outputs.h"
#include "bitcode_check.h"
#include "ccback_command.h"
#include "ccback_lto.h"
#include "link_inputs.h"
#include "link_options.h"
#include "llvm_guard.h"
#include "module_def.h"
#include "platform.h"
#include "profile_gen.h"
#include "profile_use.h"

static void print_help(const char *tool) {
  bool fortran = strcmp(tool, "ftback") == 0;
  printf(
      "Usage: %s [-m<option>...] OBJECT...\n"
      "       %s @FILE\n"
      "The multi-file optimizer that ipodrive -qipo%s runs: optimizes the\n"
      "LLVM bitcode objects, and the bitcode members of the link's libraries, together\n"
      "into code for 32-bit x86 Windows, passes the other objects through and writes\n"
      "the object list.\n"
      "\n"
      "  -mGLOB_obj_output_file=FILE        write the optimized object to FILE\n"
      "  -mGLOB_as_output_file=FILE         or write assembly to FILE\n"
      "  -mIPOPT_object_files=FILE          write the object list to FILE\n"
      "  -mIPOPT_obj_output_file_name=FILE  the optimized object's name in the list\n"
      "  -mIPOPT_linker_args=FILE           the arguments of the link that follows\n"
      "  -mIPOPT_keep_symbols=NAME[,NAME]   keep only these symbols visible\n"
      "  -mIPOPT_partitions=N               make code in N partitions on as many threads\n"
      "  -mIPOPT_report_times               tell how long each step took\n"
      "  --help                             show this text\n"
      "  --version                          show the version\n",
      tool, tool, fortran ? " -qipo_src_type=f" : "");
}

// A message quotes names and bytes of the inputs, which may hold line ends or terminal
// controls: those are shown as \xNN, so that each message stays one plain line.
static std::string one_line(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

static void warn(const char *tool, const std::string &message) {
  fprintf(stderr, "%s: warning: %s\n", tool, one_line(message).c_str());
}

static int fail(const char *tool, const std::string &message) {
  fprintf(stderr, "%s: error: %s\n", tool, one_line(message).c_str());
  if (llvm_guard_tripped()) {
    // LLVM's state after a crash is not to be taken apart by its exit handlers.
    fflush(stderr);
    std::_Exit(1);
  }
  return 1;
}

// The symbols that the exports of the .def file `path` need, added to *exports. Returns
// 0, or 1 with *error naming the file.
static int read_def_exports(const std::string &path, std::vector<std::string> *exports,
                            std::string *error) {
  std::string text, why;
  if (int failure = ccback_read_file(path.c_str(), &text)) {
    *error = ccback_read_failure(path, failure);
    return 1;
  }
  if (module_def_exports(text, exports, &why) != 0) {
    *error = path + ": " + why;
    return 1;
  }
  return 0;
}

// The names of the keep list that no input defines (a keep list names a symbol as in
// the source or as the linker sees it).
static std::vector<std::string> undefined_keep_names(const ccback_command &command,
                                                     const link_inputs &inputs) {
  std::vector<std::string> missing;
  for (const std::string &name : command.keep)
    if (!inputs.definer.count(name) && !inputs.definer.count("_" + name)) missing.push_back(name);
  return missing;
}

// The time each step of a run took, told on standard error when asked.
struct step_times {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> steps;

  void end(const char *step) {
    auto now = std::chrono::steady_clock::now();
    steps.emplace_back(step, std::chrono::duration<double>(now - last).count());
    last = now;
  }
  void add(const char *step, double seconds) {
    steps.emplace_back(step, seconds);
    last = std::chrono::steady_clock::now();
  }
  void report(const char *tool) const {
    for (const auto &[step, seconds] : steps)
      fprintf(stderr, "%s: time: %-20s %8.3f s\n", tool, step.c_str(), seconds);
  }
};

int backend_main(const char *tool, int argc, char **argv) {
  step_times times;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    if (args[0] == "--help")
      print_help(tool);
    else
      printf("%s (ostrel-tools) %s\n", tool, OSTREL_VERSION);
    return fflush(stdout) == 0 ? 0 : 1;
  }

  // The command, and the files read for it.
  std::vector<std::string> expanded, read_files;
  std::string error;
  ccback_command command;
  if (ccback_expand_arg_files(args, &expanded, &read_files, &error) != 0 ||
      ccback_parse(expanded, &command, &error) != 0)
    return fail(tool, error);
  link_options options;
  bool linking = !command.linker_args.empty();
  // With the link's arguments, the link decides which symbols stay visible, unless it
  // holds what cannot be read here.
  bool link_decides = linking;
  if (linking) {
    std::vector<std::string> words;
    if (ccback_read_arg_file(command.linker_args, &words, &error) != 0) return fail(tool, error);
    read_files.push_back(command.linker_args);
    link_options_add(words, true, SLASH_BEGINS_PATHS, &options);
    if (!options.def_file.empty()) {
      if (read_def_exports(options.def_file, &options.exports, &error) == 0) {
        read_files.push_back(options.def_file);
      } else {
        warn(tool, error + "; every symbol stays visible");
        link_decides = false;
      }
    }
  }

  // The inputs of the link.
  llvm_guard_init(tool);
  ccback_lto_init();
  link_inputs inputs;
  if (read_link_inputs(command.objects, linking ? &options : nullptr, getenv("LIB"), &inputs,
                       &error) != 0)
    return fail(tool, error);
  for (const link_input &input : inputs.inputs)
    if (input.library < 0) read_files.push_back(input.name);
  read_files.insert(read_files.end(), inputs.libraries.begin(), inputs.libraries.end());
  if (inputs.unread_library) {
    warn(tool,
         "a thin archive among the libraries is left to the linker; every symbol stays "
         "visible");
    link_decides = false;
  }
  for (const std::string &name : undefined_keep_names(command, inputs))
    warn(tool, "-mIPOPT_keep_symbols= names '" + name + "', which no object defines");
  times.end("reading the inputs");
  lto_visibility visibility;
  if (linking) {
    for (const auto &[symbol, input] : inputs.definer)
      if (inputs.inputs[input].kind != INPUT_BITCODE) visibility.taken_elsewhere.insert(symbol);
    visibility.from_link = link_decides;
    if (link_decides) visibility.regular = link_regular_symbols(inputs);
  }

  // The database is an input too: no output may replace it.
  std::string database_path;
  if (command.prof_use) {
    database_path = profile_database_path(command.prof_use_file);
    read_files.push_back(database_path);
  }

  bool assembly = !command.asm_output.empty();
  std::vector<std::string> outputs = {assembly ? command.asm_output : command.obj_output};
  if (!command.object_list.empty()) outputs.push_back(command.object_list);
  if (ccback_check_outputs(outputs, read_files, &error) != 0) return fail(tool, error);

  // The bitcode, checked whole, then optimized. A link that follows can take one object
  // per ThinLTO module; a single output takes them as full modules.
  bool split = linking && !assembly;
  std::vector<lto_input> bitcode;
  for (const link_input &input : inputs.inputs)
    if (input.kind == INPUT_BITCODE) bitcode.push_back({input.name, input.bytes});
  // The profile steps change each module as it is checked: counters and their records,
  // or the counts of the database.
  module_step step;
  profile_database database;
  std::vector<std::vector<std::string>> profile_warnings(bitcode.size());
  if (command.prof_gen) {
    step = [](size_t, llvm::Module &m, std::string *why) { return profile_instrument(m, why); };
  } else if (command.prof_use) {
    if (profile_read_database(database_path, &database, &error) != 0) return fail(tool, error);
    step = [&database, &profile_warnings](size_t i, llvm::Module &m, std::string *) {
      return profile_annotate(m, database, &profile_warnings[i]);
    };
  }
  std::vector<std::string> prepared;
  uint64_t instructions = 0;
  if (ccback_prepare_bitcode(bitcode, split, step, &prepared, &instructions, &error) != 0)
    return fail(tool, error);
  for (size_t i = 0; i < bitcode.size(); i++) bitcode[i].bytes = prepared[i];
  times.end("checking the bitcode");
  for (const std::vector<std::string> &lines : profile_warnings)
    for (const std::string &warning : lines) warn(tool, warning);
  if (command.prof_gen) bitcode.push_back(profile_runtime_input());
  lto_result result;
  // A single output holds the whole program.
  int partitions = 1;
  if (split)
    partitions = command.partitions ? command.partitions : ccback_default_partitions(instructions);
  int status = ccback_optimize(bitcode, command, visibility, assembly, partitions, &result, &error);
  for (const std::string &warning : result.warnings) warn(tool, warning);
  if (status != 0) return fail(tool, error);
  times.add("optimization", result.optimization_seconds);
  times.add("code generation", result.code_generation_seconds);

  // The outputs: the optimized object or assembly, further objects beside it, the list.
  std::vector<output_file> files;
  std::vector<std::string> listed = {command.obj_name};
  files.push_back({outputs.front(), std::move(result.outputs.front())});
  for (size_t k = 1; k < result.outputs.size(); k++) {
    std::string name = ccback_extra_object_name(command.obj_output, static_cast<int>(k));
    listed.push_back(name);
    outputs.push_back(name);
    files.push_back({name, std::move(result.outputs[k])});
  }
  if (ccback_check_outputs(outputs, read_files, &error) != 0) return fail(tool, error);
  if (!command.object_list.empty()) {
    std::vector<bool> is_bitcode;
    for (size_t i = 0; i < inputs.objects; i++)
      is_bitcode.push_back(inputs.inputs[i].kind == INPUT_BITCODE);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string text;
    if (ccback_object_list(command.objects, is_bitcode, listed, cwd, &text, &error) != 0)
      return fail(tool, error);
    files.push_back({command.object_list, text});
  }
  if (ccback_write_outputs(files, &error) != 0) return fail(tool, error);
  times.end("writing the outputs");
  if (command.report_times) times.report(tool);
  return 0;
}
