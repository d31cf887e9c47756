// The profile steps on small modules: which edges get counters, the branch weights that
// the counts give, the fit of a record, and what instrumenting adds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/ProfDataUtils.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "profile_format.h"
#include "profile_gen.h"
#include "profile_layout.h"
#include "profile_use.h"

namespace {

// entry leads to sw and x; x is also reached from the switch, y from the switch and x.
// Of the switch's targets z (default), x and y only z has the switch as its one
// predecessor: x needs a counter, y takes what is left.
const char ROUTINE[] = R"(
source_filename = "g.c"
define i32 @g(i32 %v, i1 %c) {
entry:
  br i1 %c, label %sw, label %x
sw:
  switch i32 %v, label %z [ i32 1, label %x
                            i32 2, label %y
                            i32 3, label %x ]
x:
  br label %y
y:
  ret i32 1
z:
  ret i32 2
}
)";

std::unique_ptr<llvm::Module> parse(llvm::LLVMContext &context, const std::string &text) {
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> m = llvm::parseAssemblyString(text, diagnostic, context);
  if (!m) {
    std::string message;
    llvm::raw_string_ostream out(message);
    diagnostic.print("test", out);
    ADD_FAILURE() << message;
  }
  return m;
}

std::vector<uint64_t> weights_of(const llvm::Instruction *terminator) {
  llvm::SmallVector<uint32_t> w;
  if (!llvm::extractBranchWeights(*terminator, w)) return {};
  return std::vector<uint64_t>(w.begin(), w.end());
}

TEST(profile_layout, counts_the_edges_that_block_counts_cannot_give) {
  llvm::LLVMContext context;
  auto m = parse(context, ROUTINE);
  ASSERT_TRUE(m);
  routine_layout layout;
  ASSERT_TRUE(profile_routine(*m->getFunction("g"), &layout));
  EXPECT_EQ(profile_key(layout.file, layout.name), "g.c(g)");
  EXPECT_EQ(layout.blocks, 5u);
  ASSERT_EQ(layout.counted.size(), 1u);
  EXPECT_EQ(layout.counted[0].from, 1u);  // sw
  EXPECT_EQ(layout.counted[0].to, 2u);    // x
  EXPECT_FALSE(layout.debug);

  // 10 calls: 6 to the switch, which sends 1 to z, 4 to x (through two cases) and so 1
  // to y; x then also gets the 4 of entry.
  const std::vector<uint64_t> blocks = {10, 6, 8, 9, 1}, others = {4};
  std::vector<std::vector<uint64_t>> w =
      profile_branch_weights(*m->getFunction("g"), layout, blocks, others);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], (std::vector<uint64_t>{6, 4}));
  EXPECT_EQ(w[1], (std::vector<uint64_t>{1, 2, 1, 2}));  // z, x, y, x
  for (int i : {2, 3, 4}) EXPECT_TRUE(w[i].empty()) << i;

  // A count below what the others took leaves the last target none.
  w = profile_branch_weights(*m->getFunction("g"), layout, {10, 3, 8, 9, 1}, others);
  EXPECT_EQ(w[1], (std::vector<uint64_t>{1, 2, 0, 2}));
}

TEST(profile_layout, the_shape_follows_the_successors) {
  llvm::LLVMContext context;
  auto a = parse(context, ROUTINE);
  std::string swapped = ROUTINE;
  swapped.replace(swapped.find("br label %y"), 11, "br label %z");
  auto b = parse(context, swapped);
  ASSERT_TRUE(a && b);
  routine_layout la, lb;
  ASSERT_TRUE(profile_routine(*a->getFunction("g"), &la));
  ASSERT_TRUE(profile_routine(*b->getFunction("g"), &lb));
  EXPECT_EQ(la.blocks, lb.blocks);
  EXPECT_NE(la.shape, lb.shape);
}

profile_database database_for(const routine_layout &layout, std::vector<uint64_t> blocks,
                              std::vector<uint64_t> others) {
  profile_database db;
  profile_counts &c = db.routines[profile_key(layout.file, layout.name)];
  c.signature = SIG_FIRST_ARCH | layout.shape << PROFILE_SHAPE_SHIFT;
  c.blocks = std::move(blocks);
  c.others = std::move(others);
  return db;
}

TEST(profile_annotate, a_fitting_record_gives_counts_and_a_changed_one_a_warning) {
  llvm::LLVMContext context;
  auto m = parse(context, ROUTINE);
  ASSERT_TRUE(m);
  routine_layout layout;
  ASSERT_TRUE(profile_routine(*m->getFunction("g"), &layout));
  llvm::Function *g = m->getFunction("g");
  // What the source said of the branch gives way to the counts.
  g->getEntryBlock().getTerminator()->setMetadata(
      llvm::LLVMContext::MD_prof, llvm::MDBuilder(context).createBranchWeights(1, 2000));

  std::vector<std::string> warnings;
  profile_annotate(*m, database_for(layout, {10, 6, 8, 9, 1}, {4}), &warnings);
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(g->getEntryCount().has_value());
  EXPECT_EQ(g->getEntryCount()->getCount(), 10u);
  EXPECT_EQ(weights_of(g->getEntryBlock().getTerminator()), (std::vector<uint64_t>{6, 4}));

  struct case_ {
    const char *what;
    std::vector<uint64_t> blocks, others;
    uint32_t shape;
  };
  const case_ cases[] = {
      {"a block more", {10, 6, 8, 9, 1, 0}, {4}, layout.shape},
      {"an edge less", {10, 6, 8, 9, 1}, {}, layout.shape},
      {"another shape", {10, 6, 8, 9, 1}, {4}, (layout.shape + 1) & PROFILE_SHAPE_MASK},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = parse(context, ROUTINE);
    profile_database db = database_for(layout, c.blocks, c.others);
    db.routines.begin()->second.signature = SIG_FIRST_ARCH | c.shape << PROFILE_SHAPE_SHIFT;
    warnings.clear();
    profile_annotate(*fresh, db, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("routine 'g' of 'g.c'"), std::string::npos) << warnings[0];
    EXPECT_FALSE(fresh->getFunction("g")->getEntryCount().has_value());
  }

  // Records of routines the module does not have are no concern of it.
  auto other = parse(context, ROUTINE);
  profile_database db = database_for(layout, {1}, {});
  db.routines["gone.c(gone)"] = db.routines.begin()->second;
  db.routines.erase("g.c(g)");
  warnings.clear();
  profile_annotate(*other, db, &warnings);
  EXPECT_TRUE(warnings.empty());
}

// An external routine, a weak one, a local one and a call of ExitProcess as clang names it.
const char PROGRAM[] = R"(
source_filename = "p.c"
declare dllimport x86_stdcallcc void @"\01_ExitProcess@4"(i32)
define i32 @start() {
  %r = call i32 @local(i32 3)
  ret i32 %r
}
define weak i32 @helper(i32 %x) {
  ret i32 %x
}
define internal i32 @local(i32 %x) {
  %c = icmp eq i32 %x, 0
  br i1 %c, label %end, label %more
more:
  call x86_stdcallcc void @"\01_ExitProcess@4"(i32 7)
  unreachable
end:
  ret i32 0
}
)";

TEST(profile_instrument, counts_every_block_and_sends_exitprocess_through_the_run_time) {
  llvm::LLVMContext context;
  auto m = parse(context, PROGRAM);
  ASSERT_TRUE(m);
  std::string error;
  ASSERT_EQ(profile_instrument(*m, &error), 0) << error;
  std::string broken;
  llvm::raw_string_ostream report(broken);
  EXPECT_FALSE(llvm::verifyModule(*m, &report)) << broken;

  // A routine the linker sees shares its linkage with its counters and its record, so that
  // of several definitions one of each remains; a local one's are local.
  struct case_ {
    const char *routine;
    unsigned counters;  // blocks + others + the writer's mark
    llvm::GlobalValue::LinkageTypes linkage;
  };
  const case_ cases[] = {
      {"start", 2, llvm::GlobalValue::ExternalLinkage},
      {"helper", 2, llvm::GlobalValue::WeakAnyLinkage},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.routine);
    llvm::GlobalVariable *counters =
        m->getGlobalVariable(std::string("__oprof_c.") + c.routine, true);
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->getLinkage(), c.linkage);
    EXPECT_EQ(llvm::cast<llvm::ArrayType>(counters->getValueType())->getNumElements(), c.counters);
    llvm::GlobalVariable *record =
        m->getGlobalVariable(std::string("__oprof_d.") + c.routine, true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getLinkage(), c.linkage);
  }
  // Every record is listed in the section the run time walks, kept from removal.
  unsigned listed = 0;
  for (llvm::GlobalVariable &g : m->globals())
    if (g.getSection() == ".oprof$m") listed++;
  EXPECT_EQ(listed, 3u);
  llvm::GlobalVariable *used = m->getGlobalVariable("llvm.compiler.used", true);
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(llvm::cast<llvm::ConstantArray>(used->getInitializer())->getNumOperands(), 3u);

  EXPECT_TRUE(m->getFunction("\1_ExitProcess@4")->use_empty());
  EXPECT_FALSE(m->getFunction("\1___oprof_ExitProcess@4")->use_empty());
  // Only a routine the linker sees can be the entry, and tells the run time its calls.
  for (const char *routine : {"start", "helper", "local"}) {
    bool tells = false;
    for (llvm::Instruction &inst : llvm::instructions(*m->getFunction(routine)))
      if (auto *call = llvm::dyn_cast<llvm::CallInst>(&inst))
        tells = tells || (call->getCalledFunction() &&
                          call->getCalledFunction()->getName() == "__oprof_start");
    EXPECT_EQ(tells, std::string(routine) != "local") << routine;
  }
}

}  // namespace
