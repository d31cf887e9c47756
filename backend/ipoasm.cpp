// ipoasm: the assembler that ipodrive runs for -quse_asm and -qipo_s (by default on Linux).
// Takes the classic positional command and assembles with LLVM's integrated assembler.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipoasm_command.h"
#include "platform.h"

// The assembler of the LLVM whose back end wrote the file.
static const char LLVM_MC[] = "llvm-mc-22";

static void print_help() {
  std::printf(
      "Usage: ipoasm [/Ml] [/t] SOURCE [, [OBJECT] [, [LISTING] [, [CROSS-REFERENCE] [,]]]]\n"
      "Assembles the 32-bit x86 Windows assembly of ccback into a COFF object with %s.\n"
      "\n"
      "Each comma is an argument of its own. An empty or missing OBJECT is SOURCE with the\n"
      "suffix .obj; no listing or cross-reference file is written, so those fields must\n"
      "be empty or nul. /Ml and /t are accepted, since that is how it always works.\n",
      LLVM_MC);
}

// A failed run must not leave an object behind for the link to take: neither a partial
// one nor the one an earlier run wrote. The source is never removed, even when the
// command names it as the object too.
static void remove_object(const ipoasm_command &command) {
  if (command.object != command.source) std::remove(command.object.c_str());
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ipoasm (ostrel-tools) %s\n", OSTREL_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  ipoasm_command command;
  std::string error;
  if (ipoasm_parse(args, &command, &error) != 0) {
    std::fprintf(stderr, "ipoasm: error: %s\n", error.c_str());
    return 1;
  }
  std::string output = "-o=" + command.object;
  const char *mc_argv[] = {LLVM_MC, "-triple=i686-pc-windows-msvc", "-filetype=obj", output.c_str(),
                           "--",    command.source.c_str(),         nullptr};
  std::fflush(stdout);
  std::fflush(stderr);
  int status = 0;
  int spawn_error = spawn_wait(LLVM_MC, mc_argv, &status);
  if (spawn_error != 0) {
    remove_object(command);
    std::fprintf(stderr, "ipoasm: error: could not run '%s': %s\n", LLVM_MC,
                 std::strerror(spawn_error));
    return 1;
  }
  if (status != 0) remove_object(command);
  return status;
}
