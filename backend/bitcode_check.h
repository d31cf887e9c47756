// Damaged bitcode is found before optimization starts, where the file at fault is known.
// The optimizer trusts what it reads and runs on many threads, so it never reads an input
// file itself: it reads what this module wrote afresh from modules that parsed and
// verified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ccback_lto.h"

// What is wrong with the symbol table stored in the bitcode `bytes`, which the readers of
// a file's symbols take unchecked: "" when it lies where it claims to, or when it is from
// another LLVM (and so built afresh by every reader); else the problem.
std::string ccback_stored_table_problem(std::string_view bytes);

// Reads every input whole, on several threads and guarded against crashes: each module
// must parse and verify, be for 32-bit x86 Windows with that target's data layout, and
// match the symbol table stored beside it. (*prepared)[i] gets the bitcode the optimizer
// is to read for inputs[i], written afresh: full modules as full ones; ThinLTO modules
// with a summary built anew when `split` (one object per module), else as full ones.
// Returns 0, or 1 with *error "NAME: what is wrong" for the first damaged input in order.
int ccback_prepare_bitcode(const std::vector<lto_input> &inputs, bool split,
                           std::vector<std::string> *prepared, std::string *error);
