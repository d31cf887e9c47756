// Instrumented programs (-mIPOPT_prof_gen): every profiled routine counts how often each
// of its blocks runs, and the profile's run time, linked into the program, writes the
// counts to a .dyn file when the program ends.
#pragma once

#include <string>
#include <vector>

#include "ccback_lto.h"

namespace llvm {
class Module;
}

// Adds the counters to every profiled routine of `module`, with the records that name
// them for the run time, and sends its calls of ExitProcess through the run time.
// Returns 0, or 1 with *error naming the routine that cannot be instrumented.
int profile_instrument(llvm::Module &module, std::string *error);

// The run time's bitcode, one more input of an instrumented program (built into ccback,
// alive for the whole run).
lto_input profile_runtime_input();
