// Damaged bitcode is found before optimization starts, where the file at fault is known.
// The optimizer trusts what it reads and runs on many threads, so it never reads an input
// file itself: it reads what this module wrote afresh from modules that parsed and
// verified.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ccback_lto.h"

namespace llvm {
class Module;
}

// A change made to each input's module once it is known sound, before it is written
// afresh (the profile steps): called with the input's index, on any thread; returns 0, or
// 1 with *error saying what failed.
using module_step = std::function<int(size_t index, llvm::Module &module, std::string *error)>;

struct bitcode_symbol {
  std::string name;  // as the linker names it
  bool undefined, weak, common;
};

// The symbols of the bitcode `bytes` as the optimizer sees them, and their linker
// options (directives). The table stored in the file is taken when it is this LLVM's and
// lies where it claims to; a table from another LLVM is built afresh, with every error
// of its reading (as of module-level assembly) reported here. Returns 0, or 1 with
// *error saying what is wrong.
int ccback_bitcode_symbols(std::string_view bytes, std::vector<bitcode_symbol> *symbols,
                           std::string *linker_options, std::string *error);

// Reads every input whole, on several threads and guarded against crashes: each module
// must parse and verify, be for 32-bit x86 Windows with that target's data layout, and
// match the symbol table stored beside it. (*prepared)[i] gets the bitcode the optimizer
// is to read for inputs[i], written afresh: full modules as full ones; ThinLTO modules
// with a summary built anew when `split` (one object per module), else as full ones.
// A `step`, when given, changes each sound module first; the module must still verify
// after it. *instructions gets the number of instructions in the modules that join the
// full program (all but the ThinLTO modules that make objects of their own). Returns 0,
// or 1 with *error "NAME: what is wrong" for the first damaged input in order.
int ccback_prepare_bitcode(const std::vector<lto_input> &inputs, bool split,
                           const module_step &step, std::vector<std::string> *prepared,
                           uint64_t *instructions, std::string *error);
