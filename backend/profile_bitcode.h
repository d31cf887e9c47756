// The bitcode inputs as modules, for the profile steps that change them before the
// optimizer sees them.
#pragma once

#include <functional>
#include <string>

#include "ccback_lto.h"

namespace llvm {
class Module;
}

// Reads `input` into a module, lets `change` alter it (0, or 1 with *error set) and
// writes the module back as input->bytes. Returns 0, or 1 with *error naming the input.
int profile_rewrite(ccback_bitcode *input,
                    const std::function<int(llvm::Module &, std::string *)> &change,
                    std::string *error);
