// The optimizer of the back end: LLVM bitcode modules in, COFF objects or an assembly
// file for 32-bit x86 Windows out. Full and ThinLTO modules are taken alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ccback_command.h"

struct lto_input {
  std::string name;        // the object or "library(member)", for messages
  std::string_view bytes;  // its bitcode, alive until the optimization ends
};

struct lto_result {
  std::vector<std::string> outputs;   // objects (or one assembly text), in task order
  std::vector<std::string> warnings;  // the optimizer's warnings, in the order given
};

// Registers the 32-bit x86 target, once; before anything reads bitcode.
void ccback_lto_init();

// The bitcode of a module with nothing in it, for 32-bit x86 Windows, written by this
// LLVM.
std::string ccback_empty_module();

// Links `inputs` (bitcode that ccback_prepare_bitcode wrote) into one program, optimizes it across all of them and generates code
// for the linker: assembly text when `assembly`, else objects. The full modules give one
// object; each ThinLTO module gives its own, made on several threads, when `split`
// (without it, only full modules may be given). Every defined symbol stays visible to
// the linker's other inputs unless `command` has a keep list, which then names the only
// ones that stay; the rest may be dropped or internalized. No inputs give an object with
// no code. Returns 0, or 1 with *error naming the file or symbol at fault.
int ccback_optimize(const std::vector<lto_input> &inputs, const ccback_command &command,
                    bool assembly, bool split, lto_result *result, std::string *error);
