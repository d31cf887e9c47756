// Reading bitcode whole before optimizing it: parse, verify, and write each module afresh,
// with a fresh symbol table and, for ThinLTO, a fresh summary; the stored symbol table
// is checked against the fresh one.
#include "bitcode_check.h"

#include <deque>
#include <functional>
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
    std::string bytes = ccback_empty_module();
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

// Keeps the first error that `context` reports in *text (a context without a handler
// ends the process on one); warnings are left for the optimizer to report.
void catch_errors(llvm::LLVMContext &context, std::string *text) {
  context.setDiagnosticHandlerCallBack(
      [](const llvm::DiagnosticInfo *info, void *data) {
        if (info->getSeverity() != llvm::DS_Error) return;
        std::string &first = *static_cast<std::string *>(data);
        if (!first.empty()) return;
        llvm::raw_string_ostream out(first);
        llvm::DiagnosticPrinterRawOStream printer(out);
        info->print(printer);
        out.flush();
        first = first.substr(0, first.find('\n'));  // the source line and caret are left out
        if (first.empty()) first = "an error without a text";
      },
      text);
}

// The symbols and linker options that a file's readers see, as ccback_bitcode_symbols.
int read_symbols(std::string_view bytes, std::vector<bitcode_symbol> *symbols,
                 std::string *linker_options, std::string *error) {
  llvm::MemoryBufferRef buffer = buffer_of(bytes, "");
  llvm::Expected<llvm::BitcodeFileContents> contents = llvm::getBitcodeFileContents(buffer);
  if (!contents) {
    *error = message_of(contents.takeError());
    return 1;
  }
  table_state table = stored_table_state(*contents);
  if (table == TABLE_OUT_OF_BOUNDS) {
    *error = TABLE_DAMAGED;
    return 1;
  }
  if (table == TABLE_STORED) {
    llvm::Expected<std::unique_ptr<llvm::lto::InputFile>> file =
        llvm::lto::InputFile::create(buffer);
    if (!file) {
      *error = message_of(file.takeError());
      return 1;
    }
    for (const llvm::lto::InputFile::Symbol &s : (*file)->symbols())
      symbols->push_back({s.getName().str(), s.isUndefined(), s.isWeak(), s.isCommon()});
    *linker_options = (*file)->getCOFFLinkerOpts().str();
    return 0;
  }
  // Built afresh here rather than by the optimizer's reader, whose own context would end
  // the process on an error (such as module-level assembly it cannot read).
  llvm::LLVMContext context;
  std::string diagnosed;
  catch_errors(context, &diagnosed);
  std::vector<std::unique_ptr<llvm::Module>> owned;
  std::vector<llvm::Module *> modules;
  for (llvm::BitcodeModule module : contents->Mods) {
    llvm::Expected<std::unique_ptr<llvm::Module>> lazy =
        module.getLazyModule(context, /*ShouldLazyLoadMetadata=*/true, /*IsImporting=*/false);
    if (!lazy) {
      *error = message_of(lazy.takeError());
      return 1;
    }
    modules.push_back(lazy->get());
    owned.push_back(std::move(*lazy));
  }
  if (modules.empty()) {
    *error = "holds no module";
    return 1;
  }
  llvm::SmallVector<char, 0> symtab;
  llvm::StringTableBuilder strtab_builder(llvm::StringTableBuilder::RAW);
  llvm::BumpPtrAllocator alloc;
  if (llvm::Error e = llvm::irsymtab::build(modules, symtab, strtab_builder, alloc)) {
    *error = message_of(std::move(e));
    return 1;
  }
  if (!diagnosed.empty()) {
    *error = diagnosed;
    return 1;
  }
  strtab_builder.finalizeInOrder();
  std::string strtab(strtab_builder.getSize(), '\0');
  strtab_builder.write(reinterpret_cast<uint8_t *>(strtab.data()));
  llvm::irsymtab::Reader reader({symtab.data(), symtab.size()}, strtab);
  for (const llvm::irsymtab::Reader::SymbolRef &s : reader.symbols()) {
    // As the optimizer's reader, what does not concern linking is left out.
    if (!s.isGlobal() || s.isFormatSpecific()) continue;
    symbols->push_back({s.getName().str(), s.isUndefined(), s.isWeak(), s.isCommon()});
  }
  *linker_options = reader.getCOFFLinkerOpts().str();
  return 0;
}

// The symbols that the link sees in the file (from its stored table, or one built from
// its declarations) against those of the bitcode written afresh from the whole modules.
std::string compare_tables(std::string_view original, const std::string &fresh) {
  std::vector<bitcode_symbol> a, b;
  std::string a_options, b_options, error;
  if (read_symbols(original, &a, &a_options, &error) != 0) return error;
  if (read_symbols(fresh, &b, &b_options, &error) != 0) return error;
  if (a_options != b_options || a.size() != b.size()) return TABLE_DAMAGED;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].name != b[i].name || a[i].undefined != b[i].undefined || a[i].weak != b[i].weak ||
        a[i].common != b[i].common)
      return TABLE_DAMAGED;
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

// Writes `m` for the optimizer: a ThinLTO module with a summary built anew when `split`,
// else as a full module.
void write_module(llvm::BitcodeWriter *writer, llvm::Module &m, bool thin, bool split) {
  if (thin && split) {
    llvm::ModuleSummaryIndex summary = build_summary(m);
    // The hash keeps apart the names that local symbols get when they are shared.
    writer->writeModule(m, /*ShouldPreserveUseListOrder=*/false, &summary, /*GenerateHash=*/true);
  } else {
    // A full module is whole, as clang marks its own; the flag must agree among the
    // modules joined.
    if (thin) m.setModuleFlag(llvm::Module::Error, "EnableSplitLTOUnit", 1);
    writer->writeModule(m);
  }
}

// The first line of what the verifier finds wrong with `m`; "" when it is sound.
std::string verifier_problem(const llvm::Module &m) {
  std::string report;
  llvm::raw_string_ostream verifier(report);
  if (!llvm::verifyModule(m, &verifier)) return "";
  verifier.flush();
  return report.substr(0, report.find('\n'));
}

// Reads every module of `contents` as the optimizer reads them, hands each to `check`
// (which returns "" or what is wrong with it) and writes them afresh for the optimizer,
// with a symbol table, into *fresh; "" when all went well.
using module_check = std::function<std::string(llvm::Module &m, bool thin)>;
std::string rewrite_modules(llvm::BitcodeFileContents &contents, bool split,
                            const module_check &check, std::string *fresh) {
  // Warnings come again when the optimizer reads the fresh bitcode; an error here is
  // damage.
  llvm::LLVMContext context;
  std::string diagnosed;
  catch_errors(context, &diagnosed);
  llvm::SmallVector<char, 0> written;
  llvm::BitcodeWriter writer(written);
  std::vector<std::unique_ptr<llvm::Module>> modules;
  for (llvm::BitcodeModule &module : contents.Mods) {
    llvm::Expected<llvm::BitcodeLTOInfo> info = module.getLTOInfo();
    if (!info) return message_of(info.takeError());
    if (info->IsThinLTO && contents.Mods.size() != 1)
      return "a ThinLTO file of " + std::to_string(contents.Mods.size()) +
             " modules (a split LTO unit), which is not taken: compile it without "
             "-fsplit-lto-unit";
    // Metadata on demand, then everything.
    llvm::Expected<std::unique_ptr<llvm::Module>> parsed =
        module.getLazyModule(context, /*ShouldLazyLoadMetadata=*/true, /*IsImporting=*/false);
    if (!parsed) return message_of(parsed.takeError());
    llvm::Module &m = **parsed;
    if (llvm::Error e = m.materializeAll()) return message_of(std::move(e));
    if (!diagnosed.empty()) return diagnosed;
    std::string problem = check(m, info->IsThinLTO);
    if (!problem.empty()) return problem;
    write_module(&writer, m, info->IsThinLTO, split);
    modules.push_back(std::move(*parsed));
  }
  writer.writeSymtab();
  writer.writeStrtab();
  if (!diagnosed.empty()) return diagnosed;
  fresh->assign(written.data(), written.size());
  return "";
}

// The check of one input and the bitcode written afresh for the optimizer, with the
// number of instructions it adds to the full program; "" when the input is sound.
std::string prepare_one(const lto_input &input, bool split, std::string *prepared,
                        uint64_t *instructions) {
  llvm::Expected<llvm::BitcodeFileContents> contents =
      llvm::getBitcodeFileContents(buffer_of(input.bytes, input.name));
  if (!contents) return message_of(contents.takeError());
  if (contents->Mods.empty()) return "holds no module";
  if (stored_table_state(*contents) == TABLE_OUT_OF_BOUNDS) return TABLE_DAMAGED;

  auto sound = [&](llvm::Module &m, bool thin) -> std::string {
    std::string target = target_problem(m);
    if (!target.empty()) return target;
    std::string broken = verifier_problem(m);
    if (!broken.empty()) return "damaged: " + broken;
    if (!(thin && split))
      for (const llvm::Function &f : m) *instructions += f.getInstructionCount();
    return "";
  };
  std::string fresh;
  std::string problem = rewrite_modules(*contents, split, sound, &fresh);
  if (!problem.empty()) return problem;
  // Without a symbol table written, the optimizer would build one in a context of its own.
  llvm::Expected<llvm::BitcodeFileContents> written_contents =
      llvm::getBitcodeFileContents(buffer_of(fresh, input.name));
  if (!written_contents) return message_of(written_contents.takeError());
  if (stored_table_state(*written_contents) != TABLE_STORED)
    return "damaged: no symbol table can be made for it";
  std::string mismatch = compare_tables(input.bytes, fresh);
  if (!mismatch.empty()) return mismatch;
  *prepared = std::move(fresh);
  return "";
}

// The bitcode that prepare_one wrote for `input`, changed by `step`: read again (it is
// sound now), changed, verified and written as before; "" when all went well. Apart from
// prepare_one because the input's symbol table is compared with the bitcode before the
// step adds its own symbols.
std::string step_one(const lto_input &input, size_t index, bool split, const module_step &step,
                     std::string *prepared) {
  llvm::Expected<llvm::BitcodeFileContents> contents =
      llvm::getBitcodeFileContents(buffer_of(*prepared, input.name));
  if (!contents) return message_of(contents.takeError());
  auto changed = [&](llvm::Module &m, bool) -> std::string {
    std::string why;
    if (step(index, m, &why) != 0) return why;
    // A fault of the step shows here, naming the input, not deep in the optimizer.
    std::string broken = verifier_problem(m);
    if (!broken.empty()) return "the profile step made invalid code: " + broken;
    return "";
  };
  // Written apart: the modules read from *prepared live until rewrite_modules returns.
  std::string fresh;
  std::string problem = rewrite_modules(*contents, split, changed, &fresh);
  if (problem.empty()) *prepared = std::move(fresh);
  return problem;
}

}  // namespace

int ccback_bitcode_symbols(std::string_view bytes, std::vector<bitcode_symbol> *symbols,
                           std::string *linker_options, std::string *error) {
  return read_symbols(bytes, symbols, linker_options, error);
}

int ccback_prepare_bitcode(const std::vector<lto_input> &inputs, bool split,
                           const module_step &step, std::vector<std::string> *prepared,
                           uint64_t *instructions, std::string *error) {
  prepared->assign(inputs.size(), std::string());
  std::vector<std::string> problems(inputs.size());
  std::vector<uint64_t> counts(inputs.size(), 0);
  {
    llvm::DefaultThreadPool pool(llvm::heavyweight_hardware_concurrency());
    for (size_t i = 0; i < inputs.size(); i++) {
      pool.async([&, i] {
        std::string failure;
        auto check = [&] {
          problems[i] = prepare_one(inputs[i], split, &(*prepared)[i], &counts[i]);
          if (problems[i].empty() && step)
            problems[i] = step_one(inputs[i], i, split, step, &(*prepared)[i]);
        };
        if (!llvm_guard_run(check, "reading it", &failure)) problems[i] = failure;
      });
    }
    pool.wait();
  }
  *instructions = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    if (!problems[i].empty()) {
      *error = inputs[i].name + ": " + problems[i];
      return 1;
    }
    *instructions += counts[i];
  }
  return 0;
}
