// The optimizer of the back end: LLVM bitcode modules in, COFF objects or an assembly
// file for 32-bit x86 Windows out. Full and ThinLTO modules are taken alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ccback_command.h"

struct lto_input {
  std::string name;        // the object or "library(member)", for messages
  std::string_view bytes;  // its bitcode, alive until the optimization ends
};

struct lto_result {
  std::vector<std::string> outputs;    // objects (or one assembly text), in task order
  std::vector<std::string> warnings;   // the optimizer's warnings, in the order given
  double optimization_seconds = 0;     // joining and optimizing the full modules
  double code_generation_seconds = 0;  // the rest: code generation, ThinLTO's modules
};

// What the rest of the link needs of the bitcode's symbols, when the link decides it.
struct lto_visibility {
  bool from_link = false;  // without it every defined symbol stays visible (or the keep list's)
  std::unordered_set<std::string> regular;  // symbols other inputs use, as the linker names them
  std::unordered_set<std::string> taken_elsewhere;  // symbols whose definition the link
                                                    // takes from an input that is not bitcode
};

// Registers the 32-bit x86 target, once; before anything reads bitcode.
void ccback_lto_init();

// The bitcode of a module with nothing in it, for 32-bit x86 Windows, written by this
// LLVM.
std::string ccback_empty_module();

// The number of code-generation partitions for `instructions` instructions of full
// modules on this machine: one for a small program, else up to one per core.
int ccback_default_partitions(uint64_t instructions);

// Links `inputs` (bitcode that ccback_prepare_bitcode wrote) into one program, optimizes
// it across all of them with the settings lld-link gives its own link-time optimizer, and
// generates code for the linker: assembly text when `assembly`, else objects. The full
// modules give `partitions` objects, made on as many threads; each ThinLTO module gives
// its own, made on several threads (ccback_prepare_bitcode writes ThinLTO modules as full
// ones where a single output is wanted; `partitions` is then 1). A keep list in `command` names the only symbols
// that stay visible; else `visibility`, when from the link, keeps those the rest of the
// link uses (a weak bitcode definition of a symbol taken elsewhere is dropped); else
// every defined symbol stays visible. The rest may be dropped or internalized. No inputs
// give an object with no code. The same inputs and partitions give the same bytes.
// Returns 0, or 1 with *error naming the file or symbol at fault.
int ccback_optimize(const std::vector<lto_input> &inputs, const ccback_command &command,
                    const lto_visibility &visibility, bool assembly, int partitions,
                    lto_result *result, std::string *error);
