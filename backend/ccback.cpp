// ccback: the multi-file optimizer that ipodrive -qipo runs. Reads the driver's command,
// optimizes the bitcode objects together into one object or assembly file, passes the
// other objects through and writes the object list for the link.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ccback_command.h"
#include "ccback_lto.h"
#include "profile_gen.h"
#include "profile_use.h"

static int fail(const std::string &message) {
  fprintf(stderr, "ccback: error: %s\n", message.c_str());
  return 1;
}

// A file left half written would be linked: on any failure it is removed.
static bool write_file(const std::string &path, const std::string &bytes) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (fclose(out) != 0) ok = false;
  if (!ok) remove(path.c_str());
  return ok;
}

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc), expanded;
  std::string error;
  ccback_command command;
  if (ccback_expand_arg_files(args, &expanded, &error) != 0 ||
      ccback_parse(expanded, &command, &error) != 0)
    return fail(error);

  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::vector<ccback_bitcode> bitcode;
  std::vector<bool> is_bitcode;
  for (const std::string &object : command.objects) {
    std::string bytes;
    if (!ccback_read_file(object.c_str(), &bytes))
      return fail("cannot read object '" + object + "'");
    is_bitcode.push_back(ccback_is_bitcode(bytes));
    if (is_bitcode.back()) bitcode.push_back({object, std::move(bytes)});
  }
  std::string text;
  if (ccback_object_list(command.objects, is_bitcode, command.obj_name, cwd, &text, &error) != 0)
    return fail(error);

  if (command.prof_gen && profile_gen_inputs(&bitcode, &error) != 0) return fail(error);
  if (command.prof_use &&
      profile_use_inputs(profile_database_path(command.prof_use_file), &bitcode, &error) != 0)
    return fail(error);

  bool assembly = !command.asm_output.empty();
  std::string output;
  if (ccback_optimize(bitcode, command, assembly, &output, &error) != 0) return fail(error);
  const std::string &output_name = assembly ? command.asm_output : command.obj_output;
  if (!write_file(output_name, output)) return fail("cannot write '" + output_name + "'");
  if (!command.object_list.empty() && !write_file(command.object_list, text)) {
    remove(output_name.c_str());
    return fail("cannot write object list '" + command.object_list + "'");
  }
  return 0;
}
