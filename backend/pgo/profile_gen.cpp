// Instrumentation: block and edge counters, the records that describe them to the run
// time, and the calls that let the run time see the program start and end.
#include "profile_gen.h"

#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DebugInfoMetadata.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/BasicBlockUtils.h>
#include <llvm/Transforms/Utils/ModuleUtils.h>

#include "profile_format.h"
#include "profile_layout.h"

// The run time's bitcode, built with ccback (profile_runtime_bytes.cpp).
extern const unsigned char PROFILE_RUNTIME[];
extern const size_t PROFILE_RUNTIME_SIZE;

// The section whose pointers the run time walks, between its own two markers.
static const char RECORD_SECTION[] = ".oprof$m";

namespace {

// What the run time offers the instrumented code.
struct runtime_names {
  llvm::GlobalVariable *started;  // 0 until the program runs
  llvm::FunctionCallee start;     // void (routine, return-address slot)
  llvm::Function *exit_process;   // stands in for ExitProcess
};

runtime_names declare_runtime(llvm::Module &m) {
  llvm::LLVMContext &c = m.getContext();
  llvm::Type *i32 = llvm::Type::getInt32Ty(c);
  llvm::PointerType *ptr = llvm::PointerType::getUnqual(c);
  runtime_names r;
  r.started = llvm::cast<llvm::GlobalVariable>(m.getOrInsertGlobal("__oprof_started", i32));
  r.start = m.getOrInsertFunction("__oprof_start", llvm::Type::getVoidTy(c), ptr, ptr);
  auto *exit_type = llvm::FunctionType::get(llvm::Type::getVoidTy(c), {i32}, false);
  // Named as clang names a __stdcall function, so that it is the run time's own.
  r.exit_process = llvm::cast<llvm::Function>(
      m.getOrInsertFunction("\1___oprof_ExitProcess@4", exit_type).getCallee());
  r.exit_process->setCallingConv(llvm::CallingConv::X86_StdCall);
  r.exit_process->setDoesNotReturn();
  return r;
}

// The line and column where a block begins, in the routine's own source: an instruction
// inlined from elsewhere counts at the call it came from.
void block_position(const llvm::BasicBlock &block, uint32_t *line, uint32_t *column) {
  *line = 0;
  *column = 0;
  for (const llvm::Instruction &inst : block) {
    const llvm::DILocation *at = inst.getDebugLoc().get();
    if (!at) continue;
    while (at->getInlinedAt()) at = at->getInlinedAt();
    if (at->getLine() == 0) continue;
    *line = at->getLine();
    *column = at->getColumn();
    return;
  }
}

llvm::StoreInst *add_one(llvm::IRBuilder<> &b, llvm::GlobalVariable *counters, unsigned index) {
  llvm::Type *i64 = b.getInt64Ty();
  llvm::Value *at = b.CreateConstInBoundsGEP2_32(counters->getValueType(), counters, 0, index);
  return b.CreateStore(b.CreateAdd(b.CreateLoad(i64, at), b.getInt64(1)), at);
}

// Globals of a routine that the linker can see share its linkage and take names from it,
// so that of a routine that several objects define, one body, one counter array and one
// record remain. A local routine's are local.
llvm::GlobalValue::LinkageTypes record_linkage(const llvm::Function &f) {
  return f.hasLocalLinkage() ? llvm::GlobalValue::InternalLinkage : f.getLinkage();
}

std::string record_name(const llvm::Function &f, const char *kind) {
  std::string name = std::string("__oprof_") + kind;
  if (f.hasLocalLinkage()) return name;
  llvm::StringRef routine = f.getName();
  if (routine.starts_with("\1")) routine = routine.drop_front();
  return name + "." + routine.str();
}

llvm::Constant *string_constant(llvm::Module &m, const std::string &text) {
  llvm::Constant *bytes = llvm::ConstantDataArray::getString(m.getContext(), text, true);
  auto *g = new llvm::GlobalVariable(m, bytes->getType(), true, llvm::GlobalValue::PrivateLinkage,
                                     bytes, "__oprof_s");
  g->setUnnamedAddr(llvm::GlobalValue::UnnamedAddr::Global);
  g->setAlignment(llvm::Align(1));
  return g;
}

// Counts the blocks and the counted edges of `f`, tells the run time when it may be the
// entry, and emits its record.
int instrument_routine(llvm::Function &f, const routine_layout &layout, const runtime_names &rt,
                       llvm::StructType *record_type, std::vector<llvm::GlobalValue *> *kept,
                       std::string *error) {
  llvm::Module &m = *f.getParent();
  llvm::LLVMContext &c = m.getContext();
  llvm::Type *i32 = llvm::Type::getInt32Ty(c);
  llvm::Type *i64 = llvm::Type::getInt64Ty(c);
  llvm::PointerType *ptr = llvm::PointerType::getUnqual(c);

  std::vector<llvm::BasicBlock *> blocks;
  for (llvm::BasicBlock &block : f) blocks.push_back(&block);
  std::vector<uint32_t> lines;
  if (layout.debug)
    for (llvm::BasicBlock *block : blocks) {
      uint32_t line, column;
      block_position(*block, &line, &column);
      lines.push_back(line);
      lines.push_back(column);
    }

  // One more word than the counts, which the run time uses to write each record once.
  unsigned others = unsigned(layout.counted.size());
  auto *array_type = llvm::ArrayType::get(i64, layout.blocks + others + 1);
  auto *counters =
      new llvm::GlobalVariable(m, array_type, false, record_linkage(f),
                               llvm::ConstantAggregateZero::get(array_type), record_name(f, "c"));
  counters->setAlignment(llvm::Align(8));

  llvm::IRBuilder<> b(c);
  llvm::StoreInst *entry_count = nullptr;
  for (unsigned i = 0; i < layout.blocks; i++) {
    llvm::BasicBlock::iterator at = blocks[i]->getFirstInsertionPt();
    if (at == blocks[i]->end()) continue;  // a block of exception dispatch alone holds no code
    // In the entry block, after its allocations, which must stay there.
    if (i == 0)
      while (at != blocks[i]->end() && llvm::isa<llvm::AllocaInst>(*at)) at++;
    b.SetInsertPoint(blocks[i], at);
    llvm::StoreInst *store = add_one(b, counters, i);
    if (i == 0) entry_count = store;
  }
  for (unsigned k = 0; k < others; k++) {
    const profile_edge &edge = layout.counted[k];
    llvm::BasicBlock *on_edge =
        llvm::SplitCriticalEdge(blocks[edge.from], blocks[edge.to],
                                llvm::CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
    if (!on_edge) {
      *error = "cannot count an edge of routine '" + layout.name + "'";
      return 1;
    }
    b.SetInsertPoint(on_edge, on_edge->getFirstInsertionPt());
    add_one(b, counters, layout.blocks + k);
  }

  // A routine the linker can see may be the program's entry: while the program has not
  // started, its call tells the run time where it returns to.
  if (!f.hasLocalLinkage() && entry_count) {
    // Just after the entry block's count, so that nothing of the routine runs before.
    llvm::Instruction *split_at = entry_count->getNextNode();
    b.SetInsertPoint(split_at);
    llvm::Value *idle = b.CreateICmpEQ(b.CreateLoad(i32, rt.started), b.getInt32(0));
    llvm::MDNode *rarely = llvm::MDBuilder(c).createUnlikelyBranchWeights();
    llvm::Instruction *then = llvm::SplitBlockAndInsertIfThen(idle, split_at, false, rarely);
    b.SetInsertPoint(then);
    llvm::Value *slot = b.CreateIntrinsic(llvm::Intrinsic::addressofreturnaddress, {ptr}, {});
    b.CreateCall(rt.start, {&f, slot});
  }

  llvm::Constant *line_table = llvm::ConstantPointerNull::get(ptr);
  if (layout.debug) {
    llvm::Constant *words = llvm::ConstantDataArray::get(c, lines);
    auto *g = new llvm::GlobalVariable(m, words->getType(), true, llvm::GlobalValue::PrivateLinkage,
                                       words, "__oprof_l");
    g->setUnnamedAddr(llvm::GlobalValue::UnnamedAddr::Global);
    line_table = g;
  }
  uint32_t signature = SIG_FIRST_ARCH | (layout.debug ? SIG_DEBUG : 0) |
                       (layout.shape & PROFILE_SHAPE_MASK) << PROFILE_SHAPE_SHIFT;
  // The .dyn reader drops the first character of a name stored for the first architecture.
  std::string stored_name = "_" + layout.name;
  llvm::Constant *fields[] = {
      string_constant(m, layout.file),
      string_constant(m, stored_name),
      llvm::ConstantInt::get(i32, layout.file.size() + 1),
      llvm::ConstantInt::get(i32, stored_name.size() + 1),
      llvm::ConstantInt::get(i32, signature),
      llvm::ConstantInt::get(i32, layout.blocks),
      llvm::ConstantInt::get(i32, others),
      counters,
      line_table,
  };
  auto *record =
      new llvm::GlobalVariable(m, record_type, true, record_linkage(f),
                               llvm::ConstantStruct::get(record_type, fields), record_name(f, "d"));
  record->setAlignment(llvm::Align(4));
  auto *pointer = new llvm::GlobalVariable(m, ptr, true, llvm::GlobalValue::InternalLinkage, record,
                                           "__oprof_p");
  pointer->setSection(RECORD_SECTION);
  pointer->setAlignment(llvm::Align(4));
  kept->push_back(pointer);
  return 0;
}

}  // namespace

int profile_instrument(llvm::Module &m, std::string *error) {
  llvm::LLVMContext &c = m.getContext();
  llvm::Type *i32 = llvm::Type::getInt32Ty(c);
  llvm::PointerType *ptr = llvm::PointerType::getUnqual(c);
  // As the run time declares its struct oprof_routine.
  llvm::StructType *record_type =
      llvm::StructType::get(c, {ptr, ptr, i32, i32, i32, i32, i32, ptr, ptr});

  std::vector<std::pair<llvm::Function *, routine_layout>> routines;
  for (llvm::Function &f : m) {
    routine_layout layout;
    if (profile_routine(f, &layout)) routines.emplace_back(&f, std::move(layout));
  }
  runtime_names rt = declare_runtime(m);
  std::vector<llvm::GlobalValue *> kept;
  for (auto &[f, layout] : routines)
    if (instrument_routine(*f, layout, rt, record_type, &kept, error) != 0) return 1;
  if (!kept.empty()) llvm::appendToCompilerUsed(m, kept);

  // ExitProcess ends the program before anything else could write the profile.
  for (const char *name : {"\1_ExitProcess@4", "ExitProcess"})
    if (llvm::Function *exit_process = m.getFunction(name))
      if (exit_process->isDeclaration()) exit_process->replaceAllUsesWith(rt.exit_process);
  return 0;
}

lto_input profile_runtime_input() {
  return {"(profile run time)",
          std::string_view(reinterpret_cast<const char *>(PROFILE_RUNTIME), PROFILE_RUNTIME_SIZE)};
}
