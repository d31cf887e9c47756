// ipoasm: the assembler that ipodrive runs for -quse_asm and -qipo_s (-qasm_name=ipoasm).
// Takes the classic positional command and assembles with LLVM's integrated assembler.
#include <cstdio>
#include <string>
#include <vector>

#include "ipoasm_command.h"
#include "platform.h"

// The assembler of the LLVM whose back end wrote the file.
static const char LLVM_MC[] = "llvm-mc-22";

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ipoasm_command command;
  std::string error;
  if (ipoasm_parse(args, &command, &error) != 0) {
    fprintf(stderr, "ipoasm: error: %s\n", error.c_str());
    return 1;
  }
  std::string output = "-o=" + command.object;
  const char *mc_argv[] = {LLVM_MC, "-triple=i686-pc-windows-msvc", "-filetype=obj", output.c_str(),
                           "--",    command.source.c_str(),         nullptr};
  fflush(stdout);
  fflush(stderr);
  int spawn_error = 0;
  int status = spawn_wait(LLVM_MC, mc_argv, &spawn_error);
  if (status == -1) {
    fprintf(stderr, "ipoasm: error: could not run '%s' (error %d)\n", LLVM_MC, spawn_error);
    return 1;
  }
  // A failed run may leave a partial object behind, which a link would take.
  if (status != 0) remove(command.object.c_str());
  return status;
}
