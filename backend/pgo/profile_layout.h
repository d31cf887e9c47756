// What a profile records of one routine, as the instrumenting build and the build that
// uses the profile both see it: the routine's key, its blocks in the order the bitcode
// holds them, the edges whose counts the block counts cannot give, and a short digest of
// its control flow. Both builds compute it from the routine as it is read, before any
// optimization, so that a record fits exactly the routine it was made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace llvm {
class Function;
}

// An edge from block `from` to block `to`, as indices into the routine's blocks.
struct profile_edge {
  unsigned from;
  unsigned to;
};

struct routine_layout {
  std::string file;  // the translation unit's source file name, as the compiler was given it
  std::string name;  // the routine's name as the source spells it (C++: as the linker does)
  unsigned blocks = 0;
  // Edges counted by the other counters, in this order. A conditional branch or switch
  // to several blocks needs one for each target that other blocks also lead to, but one:
  // that last count is what remains of the block's own.
  std::vector<profile_edge> counted;
  uint32_t shape = 0;  // 3 bits of a digest of the blocks' successors
  bool debug = false;  // the routine has debug information: line/column pairs are kept
};

// The longest source file and routine name a record keeps (the stored name carries one
// character more, which the .dyn reader drops); longer ones are cut to this.
constexpr size_t PROFILE_STRING_MAX = 515;

// The shape digest's place in a record's signature: bits 5 to 7, which the merger's
// option check leaves out.
constexpr unsigned PROFILE_SHAPE_SHIFT = 5;
constexpr uint32_t PROFILE_SHAPE_MASK = 0x7;

// Whether `f` is profiled (a definition whose body ends up in the program) and, if so,
// its layout into *layout.
bool profile_routine(const llvm::Function &f, routine_layout *layout);

// The key of the record of routine `name` of source `file`, "file(name)", as the merger
// builds it: how a routine and its database record find each other.
std::string profile_key(std::string_view file, std::string_view name);

// For every block of `f`, the weight of each successor of its terminator, derived from the
// routine's block and other counts (`blocks` and `others`, sized as the layout says); empty
// for a block whose terminator is no conditional branch or switch with two targets or
// more. A target reached through several cases shares its count among them.
std::vector<std::vector<uint64_t>> profile_branch_weights(const llvm::Function &f,
                                                          const routine_layout &layout,
                                                          const std::vector<uint64_t> &blocks,
                                                          const std::vector<uint64_t> &others);
