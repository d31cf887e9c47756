// The optimizer of the back end: LLVM bitcode objects in, one COFF object or assembly
// file for 32-bit x86 Windows out.
#pragma once

#include <string>
#include <vector>

#include "ccback_command.h"

struct ccback_bitcode {
  std::string name;   // the object's name as the command gave it, for messages
  std::string bytes;  // its content
};

// Whether `bytes` are an LLVM bitcode file (plain or with the wrapper header).
bool ccback_is_bitcode(const std::string &bytes);

// Links `inputs` into one program, optimizes it across all of them and generates code:
// an object when `assembly` is false, else assembly text, into *output. Every defined
// symbol stays visible to the linker's other inputs unless `command` has a keep list,
// which then names the only ones that stay; the rest may be dropped or internalized.
// No inputs give an object with no code. Returns 0, or 1 with *error naming the file
// or symbol at fault.
int ccback_optimize(const std::vector<ccback_bitcode> &inputs, const ccback_command &command,
                    bool assembly, std::string *output, std::string *error);
