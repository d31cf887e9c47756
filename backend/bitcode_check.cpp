// Reading bitcode whole before optimizing it: parse, verify, and write each module afresh,
// with a fresh symbol table and, for ThinLTO, a fresh summary; the stored symbol table
// is checked against the fresh one.
#include "bitcode_check.h"

#include <deque>
#include <memory>

#include <llvm/Analysis/BlockFrequencyInfo.h>
#include <llvm/Analysis/BranchProbabilityInfo.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/ModuleSummaryAnalysis.h>
#include <llvm/Analysis/ProfileSummaryInfo.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/ModuleSummaryIndex.h>
#include <llvm/IR/Verifier.h>
#include <llvm/LTO/LTO.h>
#include <llvm/Object/IRSymtab.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/ThreadPool.h>
#include <llvm/Support/Threading.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/TargetParser/Triple.h>

#include "llvm_guard.h"

namespace {

namespace storage = llvm::irsymtab::storage;

std::string message_of(llvm::Error error) { return llvm::toString(std::move(error)); }

llvm::MemoryBufferRef buffer_of(std::string_view bytes, const std::string &name) {
  return llvm::MemoryBufferRef(llvm::StringRef(bytes.data(), bytes.size()), name);
}

// A stored symbol table's parts, each where it claims to lie: inside the table, and its
// strings inside the file's string table.
struct table_bounds {
  llvm::StringRef symtab, strtab;

  bool str(const storage::Str &s) const {
    return s.Offset <= strtab.size() && s.Size <= strtab.size() - s.Offset;
  }
  template <typename T>
  bool range(const storage::Range<T> &r) const {
    return r.Offset <= symtab.size() && r.Size <= (symtab.size() - r.Offset) / sizeof(T);
  }
  template <typename T>
  llvm::ArrayRef<T> items(const storage::Range<T> &r) const {
    return r.get(symtab);
  }
  // The parts use unaligned little-endian words, so any address will do.
  const storage::Header &header() const {
    return *reinterpret_cast<const storage::Header *>(symtab.data());
  }
};

bool table_in_bounds(const table_bounds &t) {
  const storage::Header &h = t.header();
  if (!t.str(h.Producer) || !t.str(h.TargetTriple) || !t.str(h.SourceFileName) ||
      !t.str(h.COFFLinkerOpts) || !t.range(h.Modules) || !t.range(h.Comdats) ||
      !t.range(h.Symbols) || !t.range(h.Uncommons) || !t.range(h.DependentLibraries))
    return false;
  for (const storage::Comdat &c : t.items(h.Comdats))
    if (!t.str(c.Name)) return false;
  for (const storage::Uncommon &u : t.items(h.Uncommons))
    if (!t.str(u.COFFWeakExternFallbackName) || !t.str(u.SectionName)) return false;
  for (const storage::Str &lib : t.items(h.DependentLibraries))
    if (!t.str(lib)) return false;
  llvm::ArrayRef<storage::Symbol> symbols = t.items(h.Symbols);
  for (const storage::Symbol &symbol : symbols) {
    uint32_t comdat = symbol.ComdatIndex;
    if (!t.str(symbol.Name) || !t.str(symbol.IRName) ||
        (comdat != UINT32_MAX && comdat >= h.Comdats.Size))
      return false;
  }
  for (const storage::Module &m : t.items(h.Modules)) {
    if (m.Begin > m.End || m.End > symbols.size()) return false;
    uint64_t uncommon = m.UncBegin;
    for (uint32_t i = m.Begin; i < m.End; i++)
      if ((symbols[i].Flags >> storage::Symbol::FB_has_uncommon) & 1) uncommon++;
    if (uncommon > h.Uncommons.Size) return false;
  }
  return true;
}

// The name this LLVM writes as the producer of a symbol table: a stored table by another
// producer is not read but built afresh.
const std::string &current_producer() {
  static const std::string name = [] {
    llvm::LLVMContext context;
    llvm::Module module("producer", context);
    module.setTargetTriple(llvm::Triple("i686-pc-windows-msvc"));
    std::string bytes;
    llvm::raw_string_ostream out(bytes);
    llvm::WriteBitcodeToFile(module, out);
    out.flush();
    llvm::Expected<llvm::BitcodeFileContents> contents =
        llvm::getBitcodeFileContents(buffer_of(bytes, "producer"));
    if (!contents) {
      llvm::consumeError(contents.takeError());
      return std::string();
    }
    table_bounds t{contents->Symtab, contents->StrtabForSymtab};
    if (t.symtab.size() < sizeof(storage::Header) || !t.str(t.header().Producer))
      return std::string();
    return t.header().Producer.get(t.strtab).str();
  }();
  return name;
}

// Whether the file's readers take its stored table (else they build one afresh), and
// whether that table is sound; what readBitcode in LLVM decides, checked first.
enum table_state { TABLE_REBUILT, TABLE_STORED, TABLE_OUT_OF_BOUNDS };

table_state stored_table_state(const llvm::BitcodeFileContents &contents) {
  table_bounds t{contents.Symtab, contents.StrtabForSymtab};
  if (t.symtab.size() < sizeof(storage::Header)) return TABLE_REBUILT;
  const storage::Header &h = t.header();
  if (!t.str(h.Producer)) return TABLE_OUT_OF_BOUNDS;
  if (h.Version != storage::Header::kCurrentVersion ||
      h.Producer.get(t.strtab) != current_producer() || h.Modules.Size != contents.Mods.size())
    return TABLE_REBUILT;
  return table_in_bounds(t) ? TABLE_STORED : TABLE_OUT_OF_BOUNDS;
}

const char TABLE_DAMAGED[] = "damaged: its symbol table does not match its code";

bool same_symbol(const llvm::irsymtab::Symbol &stored, const llvm::irsymtab::Symbol &fresh) {
  if (stored.getName() != fresh.getName() || stored.getIRName() != fresh.getIRName() ||
      stored.getSectionName() != fresh.getSectionName() ||
      stored.getComdatIndex() != fresh.getComdatIndex() ||
      stored.getVisibility() != fresh.getVisibility())
    return false;
  bool flags[][2] = {{stored.isUndefined(), fresh.isUndefined()},
                     {stored.isWeak(), fresh.isWeak()},
                     {stored.isCommon(), fresh.isCommon()},
                     {stored.isIndirect(), fresh.isIndirect()},
                     {stored.isUsed(), fresh.isUsed()},
                     {stored.isTLS(), fresh.isTLS()},
                     {stored.canBeOmittedFromSymbolTable(), fresh.canBeOmittedFromSymbolTable()},
                     {stored.isExecutable(), fresh.isExecutable()}};
  for (const auto &pair : flags)
    if (pair[0] != pair[1]) return false;
  if (fresh.isCommon() && (stored.getCommonSize() != fresh.getCommonSize() ||
                           stored.getCommonAlignment() != fresh.getCommonAlignment()))
    return false;
  return true;
}

// The stored table, as the file's readers see it, against the one written afresh.
std::string compare_tables(const llvm::MemoryBufferRef &original, const std::string &fresh_bytes) {
  llvm::Expected<std::unique_ptr<llvm::lto::InputFile>> stored =
      llvm::lto::InputFile::create(original);
  if (!stored) return message_of(stored.takeError());
  llvm::Expected<std::unique_ptr<llvm::lto::InputFile>> fresh =
      llvm::lto::InputFile::create(buffer_of(fresh_bytes, "fresh"));
  if (!fresh) return message_of(fresh.takeError());
  if ((*stored)->getTargetTriple() != (*fresh)->getTargetTriple() ||
      (*stored)->getCOFFLinkerOpts() != (*fresh)->getCOFFLinkerOpts())
    return TABLE_DAMAGED;
  auto a = (*stored)->symbols(), b = (*fresh)->symbols();
  if (a.size() != b.size()) return TABLE_DAMAGED;
  for (size_t i = 0; i < a.size(); i++)
    if (!same_symbol(a[i], b[i])) return TABLE_DAMAGED;
  return "";
}

// What makes a module unfit for this target: another target, or a data layout other
// than the target's (which the optimizer would trust, and may crash on).
std::string target_problem(const llvm::Module &module) {
  const llvm::Triple &triple = module.getTargetTriple();
  if (triple.getArch() != llvm::Triple::x86 || !triple.isOSWindows())
    return "bitcode for '" + triple.str() +
           "', not for 32-bit x86 Windows (compile with --target=i686-pc-windows-msvc)";
  std::string expected = triple.computeDataLayout();
  if (module.getDataLayoutStr() != expected)
    return "damaged: its data layout '" + module.getDataLayoutStr() + "' is not '" + expected + "'";
  return "";
}

// A ThinLTO summary of `module` as the compiler builds one, block frequencies included
// where a profile makes them count.
llvm::ModuleSummaryIndex build_summary(const llvm::Module &module) {
  struct frequencies {
    llvm::DominatorTree tree;
    llvm::LoopInfo loops;
    std::unique_ptr<llvm::BranchProbabilityInfo> probabilities;
    std::unique_ptr<llvm::BlockFrequencyInfo> blocks;
  };
  llvm::ProfileSummaryInfo profile(module);
  std::deque<frequencies> kept;
  auto block_frequencies = [&](const llvm::Function &function) -> llvm::BlockFrequencyInfo * {
    if (!profile.hasProfileSummary()) return nullptr;
    llvm::Function &f = const_cast<llvm::Function &>(function);
    frequencies &k = kept.emplace_back();
    k.tree.recalculate(f);
    k.loops.analyze(k.tree);
    k.probabilities = std::make_unique<llvm::BranchProbabilityInfo>(f, k.loops);
    k.blocks = std::make_unique<llvm::BlockFrequencyInfo>(f, *k.probabilities, k.loops);
    return k.blocks.get();
  };
  return llvm::buildModuleSummaryIndex(module, block_frequencies, &profile);
}

// The check of one input and the bitcode written afresh for the optimizer; "" when the
// input is sound.
std::string prepare_one(const lto_input &input, bool split, std::string *prepared) {
  llvm::MemoryBufferRef buffer = buffer_of(input.bytes, input.name);
  llvm::Expected<llvm::BitcodeFileContents> contents = llvm::getBitcodeFileContents(buffer);
  if (!contents) return message_of(contents.takeError());
  if (contents->Mods.empty()) return "holds no module";
  table_state table = stored_table_state(*contents);
  if (table == TABLE_OUT_OF_BOUNDS) return TABLE_DAMAGED;

  // Warnings come again when the optimizer reads the fresh bitcode; an error here is
  // damage.
  llvm::LLVMContext context;
  std::string diagnosed;
  context.setDiagnosticHandlerCallBack(
      [](const llvm::DiagnosticInfo *info, void *data) {
        if (info->getSeverity() != llvm::DS_Error) return;
        std::string &text = *static_cast<std::string *>(data);
        if (!text.empty()) return;
        llvm::raw_string_ostream out(text);
        llvm::DiagnosticPrinterRawOStream printer(out);
        info->print(printer);
      },
      &diagnosed);
  llvm::SmallVector<char, 0> written;
  llvm::BitcodeWriter writer(written);
  std::vector<std::unique_ptr<llvm::Module>> modules;
  for (llvm::BitcodeModule &module : contents->Mods) {
    llvm::Expected<llvm::BitcodeLTOInfo> info = module.getLTOInfo();
    if (!info) return message_of(info.takeError());
    if (info->IsThinLTO && contents->Mods.size() != 1)
      return "a ThinLTO file of " + std::to_string(contents->Mods.size()) +
             " modules (a split LTO unit), which is not taken: compile it without "
             "-fsplit-lto-unit";
    // Read as the optimizer reads: metadata on demand, then everything.
    llvm::Expected<std::unique_ptr<llvm::Module>> parsed =
        module.getLazyModule(context, /*ShouldLazyLoadMetadata=*/true, /*IsImporting=*/false);
    if (!parsed) return message_of(parsed.takeError());
    llvm::Module &m = **parsed;
    if (llvm::Error e = m.materializeAll()) return message_of(std::move(e));
    if (!diagnosed.empty()) return diagnosed;
    std::string target = target_problem(m);
    if (!target.empty()) return target;
    std::string report;
    llvm::raw_string_ostream verifier(report);
    if (llvm::verifyModule(m, &verifier)) {
      verifier.flush();
      return "damaged: " + report.substr(0, report.find('\n'));
    }
    if (info->IsThinLTO && split) {
      llvm::ModuleSummaryIndex summary = build_summary(m);
      // The hash keeps apart the names that local symbols get when they are shared.
      writer.writeModule(m, /*ShouldPreserveUseListOrder=*/false, &summary, /*GenerateHash=*/true);
    } else {
      // A full module is whole, as clang marks its own; the flag must agree among the
      // modules joined.
      if (info->IsThinLTO) m.setModuleFlag(llvm::Module::Error, "EnableSplitLTOUnit", 1);
      writer.writeModule(m);
    }
    modules.push_back(std::move(*parsed));
  }
  writer.writeSymtab();
  writer.writeStrtab();
  std::string fresh(written.data(), written.size());
  if (table == TABLE_STORED) {
    std::string mismatch = compare_tables(buffer, fresh);
    if (!mismatch.empty()) return mismatch;
  }
  *prepared = std::move(fresh);
  return "";
}

}  // namespace

std::string ccback_stored_table_problem(std::string_view bytes) {
  llvm::Expected<llvm::BitcodeFileContents> contents =
      llvm::getBitcodeFileContents(buffer_of(bytes, ""));
  if (!contents) return message_of(contents.takeError());
  return stored_table_state(*contents) == TABLE_OUT_OF_BOUNDS ? TABLE_DAMAGED : "";
}

int ccback_prepare_bitcode(const std::vector<lto_input> &inputs, bool split,
                           std::vector<std::string> *prepared, std::string *error) {
  prepared->assign(inputs.size(), std::string());
  std::vector<std::string> problems(inputs.size());
  {
    llvm::DefaultThreadPool pool(llvm::heavyweight_hardware_concurrency());
    for (size_t i = 0; i < inputs.size(); i++) {
      pool.async([&, i] {
        std::string failure;
        if (!llvm_guard_run([&] { problems[i] = prepare_one(inputs[i], split, &(*prepared)[i]); },
                            "reading it", &failure))
          problems[i] = failure;
      });
    }
    pool.wait();
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    if (!problems[i].empty()) {
      *error = inputs[i].name + ": " + problems[i];
      return 1;
    }
  }
  return 0;
}
