// A routine's profile layout: its key, its blocks, the edges that need counters of their
// own, and the digest that tells whether a record still fits the routine.
#include "profile_layout.h"

#include <algorithm>
#include <map>
#include <utility>

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

// The distinct targets of a block's two-way or many-way branch, in successor order, and
// for each whether its own count is the edge's: the branching block is then its only
// predecessor. False for any other terminator and for a branch to one block only.
static bool branch_targets(const llvm::BasicBlock &block,
                           std::vector<const llvm::BasicBlock *> *targets,
                           std::vector<bool> *own_count) {
  const llvm::Instruction *terminator = block.getTerminator();
  // A block without a terminator gives null here; the null-tolerant casts turn that into "not a
  // branch" instead of a crash.
  auto *branch = llvm::dyn_cast_or_null<llvm::BranchInst>(terminator);
  bool many =
      (branch && branch->isConditional()) || llvm::isa_and_nonnull<llvm::SwitchInst>(terminator);
  if (!many) return false;
  targets->clear();
  own_count->clear();
  // Repeated successors collapse to their first occurrence, so a switch that names one block in
  // three cases lists it once. A conditional branch with both arms on one block leaves a single
  // target and is refused below.
  for (const llvm::BasicBlock *target : llvm::successors(&block))
    if (std::find(targets->begin(), targets->end(), target) == targets->end())
      targets->push_back(target);
  if (targets->size() < 2) return false;
  // getUniquePredecessor accepts several edges from the same block, so a target reached through
  // two cases of this switch alone still has its own count.
  for (const llvm::BasicBlock *target : *targets)
    own_count->push_back(target->getUniquePredecessor() == &block);
  return true;
}

static std::map<const llvm::BasicBlock *, unsigned> block_numbers(const llvm::Function &f) {
  std::map<const llvm::BasicBlock *, unsigned> numbers;
  // The size is read before the insertion, so the first block gets 0 and the numbers follow the
  // function's block order, the same order that indexes the block counters.
  for (const llvm::BasicBlock &block : f) numbers.emplace(&block, unsigned(numbers.size()));
  return numbers;
}

static uint32_t shape_digest(const llvm::Function &f,
                             const std::map<const llvm::BasicBlock *, unsigned> &numbers) {
  uint32_t h = 2166136261u;  // FNV-1a
  // Takes the word byte by byte, lowest first, so the digest does not depend on the host's byte
  // order.
  auto mix = [&h](uint32_t word) {
    for (int i = 0; i < 4; i++) {
      h ^= (word >> (8 * i)) & 0xFF;
      h *= 16777619u;
    }
  };
  mix(uint32_t(f.size()));
  for (const llvm::BasicBlock &block : f) {
    const llvm::Instruction *terminator = block.getTerminator();
    mix(terminator ? terminator->getOpcode() : 0);
    mix(terminator ? terminator->getNumSuccessors() : 0);
    // Successors go in by block number and in order, so swapping the two arms of a branch changes
    // the hash input. The case values of a switch are not part of it.
    for (const llvm::BasicBlock *target : llvm::successors(&block)) mix(numbers.at(target));
  }
  uint32_t folded = 0;
  // XORs the hash together three bits at a time: binary 101110 folds to 110 ^ 101 = 011. The shift
  // must equal the width of PROFILE_SHAPE_MASK, or bits would be skipped or used twice.
  for (; h; h >>= 3) folded ^= h & PROFILE_SHAPE_MASK;
  return folded;
}

static std::string cut(llvm::StringRef text, size_t max) { return text.substr(0, max).str(); }

bool profile_routine(const llvm::Function &f, routine_layout *layout) {
  // These are refused before *layout is touched. An available_externally body is never emitted
  // from this module, and a naked function has no prologue or epilogue to support added code.
  if (f.isDeclaration() || f.hasAvailableExternallyLinkage() ||
      f.hasFnAttribute(llvm::Attribute::Naked))
    return false;
  llvm::StringRef name = f.getName();
  // A name given with an assembler label keeps the label, without its marker.
  if (name.starts_with("\1")) name = name.drop_front();
  layout->file = cut(f.getParent()->getSourceFileName(), PROFILE_STRING_MAX);
  // One less than the limit, because the instrumenter stores the name with a "_" in front: 514
  // characters become 515.
  layout->name = cut(name, PROFILE_STRING_MAX - 1);
  layout->blocks = unsigned(f.size());
  layout->debug = f.getSubprogram() != nullptr;
  std::map<const llvm::BasicBlock *, unsigned> numbers = block_numbers(f);
  // The position of an edge in this list is its counter's index after the block counters, so the
  // list must start empty and keep the order of this walk.
  layout->counted.clear();
  std::vector<const llvm::BasicBlock *> targets;
  std::vector<bool> own_count;
  for (const llvm::BasicBlock &block : f) {
    if (!branch_targets(block, &targets, &own_count)) continue;
    // Moves `last` just past the final target without a count of its own; that target gets no
    // counter. With own counts {yes, no, no, yes}, `last` stops at 3, target 1 gets a counter and
    // target 2 is left as the remainder.
    size_t last = targets.size();
    while (last > 0 && own_count[last - 1]) last--;
    // Written as i + 1 < last because `last` is 0 when every target has its own count, and last -
    // 1 would wrap around.
    for (size_t i = 0; i + 1 < last; i++)
      if (!own_count[i]) layout->counted.push_back({numbers.at(&block), numbers.at(targets[i])});
  }
  layout->shape = shape_digest(f, numbers);
  return true;
}

std::string profile_key(std::string_view file, std::string_view name) {
  std::string key;
  key.reserve(file.size() + name.size() + 2);
  key.append(file);
  key += '(';
  key.append(name);
  key += ')';
  return key;
}

std::vector<std::vector<uint64_t>> profile_branch_weights(const llvm::Function &f,
                                                          const routine_layout &layout,
                                                          const std::vector<uint64_t> &blocks,
                                                          const std::vector<uint64_t> &others) {
  // Must give the same numbers as when the layout was made, so the blocks of `f` may not be added,
  // removed or reordered in between.
  std::map<const llvm::BasicBlock *, unsigned> numbers = block_numbers(f);
  std::map<std::pair<unsigned, unsigned>, size_t> counter;
  for (size_t k = 0; k < layout.counted.size(); k++)
    counter.emplace(std::make_pair(layout.counted[k].from, layout.counted[k].to), k);

  std::vector<std::vector<uint64_t>> weights(f.size());
  std::vector<const llvm::BasicBlock *> targets;
  std::vector<bool> own_count;
  for (const llvm::BasicBlock &block : f) {
    unsigned from = numbers.at(&block);
    if (!branch_targets(block, &targets, &own_count)) continue;
    std::vector<uint64_t> count(targets.size(), 0);
    std::vector<bool> known(targets.size(), false);
    uint64_t sum = 0;
    // Settles the targets whose count is known, from the target block or from an edge counter. A
    // block run 20 times with known counts 5 and 9 leaves 6 for the remaining target. The indices
    // into `blocks` and `others` are not checked, so the caller must have matched their sizes to
    // the layout.
    for (size_t i = 0; i < targets.size(); i++) {
      unsigned to = numbers.at(targets[i]);
      auto k = counter.find({from, to});
      if (own_count[i]) {
        count[i] = blocks[to];
      } else if (k != counter.end()) {
        count[i] = others[k->second];
      } else {
        continue;
      }
      known[i] = true;
      // The sum can exceed the block's count when the counts disagree; the comparison below then
      // gives 0 where an unsigned subtraction would wrap.
      sum += count[i];
    }
    // The one target left takes what the block's count leaves.
    for (size_t i = 0; i < targets.size(); i++)
      if (!known[i]) count[i] = blocks[from] > sum ? blocks[from] - sum : 0;

    const llvm::Instruction *terminator = block.getTerminator();
    unsigned n = terminator->getNumSuccessors();
    std::vector<uint64_t> &w = weights[from];
    // Weights go by successor slot, not by distinct target, so duplicates get their slots back
    // here.
    w.assign(n, 0);
    for (size_t i = 0; i < targets.size(); i++) {
      std::vector<unsigned> slots;
      for (unsigned s = 0; s < n; s++)
        if (terminator->getSuccessor(s) == targets[i]) slots.push_back(s);
      // The first slot takes the remainder of the division, so the shares add up to the target's
      // count: 5 over two cases becomes 3 and 2.
      for (size_t j = 0; j < slots.size(); j++)
        w[slots[j]] = count[i] / slots.size() + (j == 0 ? count[i] % slots.size() : 0);
    }
  }
  return weights;
}
