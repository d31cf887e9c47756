// Whole-program optimization through LLVM's link-time optimizer.
#include "ccback_lto.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <llvm/ADT/SmallVector.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/LTO/LTO.h>
#include <llvm/Support/Caching.h>
#include <llvm/Support/MD5.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/Threading.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/TargetParser/Triple.h>

#include "llvm_guard.h"

// The instructions of full modules that make code generation on one more thread pay
// for splitting the program (each partition is cloned, written and read again).
constexpr uint64_t INSTRUCTIONS_PER_PARTITION = 1000;

// What clang writes for --target=i686-pc-windows-msvc; used only for the empty
// module that stands in when no object holds bitcode.
static const char EMPTY_TRIPLE[] = "i686-pc-windows-msvc";

void ccback_lto_init() {
  static bool done = false;
  if (done) return;
  LLVMInitializeX86TargetInfo();
  LLVMInitializeX86Target();
  LLVMInitializeX86TargetMC();
  LLVMInitializeX86AsmPrinter();
  LLVMInitializeX86AsmParser();
  done = true;
}

std::string ccback_empty_module() {
  llvm::LLVMContext context;
  llvm::Module module("empty", context);
  // Without a data layout no symbol table is written.
  llvm::Triple triple(EMPTY_TRIPLE);
  module.setTargetTriple(triple);
  module.setDataLayout(triple.computeDataLayout());
  std::string bytes;
  llvm::raw_string_ostream out(bytes);
  llvm::WriteBitcodeToFile(module, out);
  out.flush();
  return bytes;
}

// Who defines a symbol: the first strong definition wins, else the first weak or
// common one; a second strong definition is a duplicate.
struct definer {
  // Both hold an index into the input files, with -1 for none.
  int strong = -1;
  int any = -1;
};

// Symbols defined in module-level assembly have no IR name, so the linker's name is shown for
// them.
static std::string display_name(const llvm::lto::InputFile::Symbol &symbol) {
  std::string ir = symbol.getIRName().str();
  return ir.empty() ? symbol.getName().str() : ir;
}

// What the optimizer reports while it runs, from any of its threads.
struct diagnostics {
  std::mutex lock;
  std::string first_error;
  std::vector<std::string> warnings;
};

// Code generation in partitions makes every local symbol a global one of its object, so
// that the partitions can refer to each other's. Each gets a name no other object can
// hold: a "." (which no C or C++ name has) and a hash of the program's names (which sets
// programs apart), so that no other input of the link can take or meet it. Comdats that
// such a symbol leads follow its name.
static void name_locals_for_partitions(llvm::Module &module) {
  llvm::MD5 hash;
  for (const llvm::GlobalValue &value : module.global_values()) {
    hash.update(value.getName());
    hash.update(llvm::ArrayRef<uint8_t>{0});
  }
  llvm::MD5::MD5Result digest;
  hash.final(digest);
  std::string tag = ".part." + std::string(digest.digest().str()).substr(0, 16);
  std::map<llvm::Comdat *, llvm::Comdat *> renamed;
  for (llvm::GlobalValue &value : module.global_values()) {
    if (!value.hasLocalLinkage()) continue;
    std::string old_name = value.getName().str();
    value.setName((old_name.empty() ? "unnamed" : old_name) + tag);
    auto *object = llvm::dyn_cast<llvm::GlobalObject>(&value);
    llvm::Comdat *comdat = object ? object->getComdat() : nullptr;
    if (comdat && comdat->getName() == old_name) {
      llvm::Comdat *fresh = module.getOrInsertComdat(value.getName());
      fresh->setSelectionKind(comdat->getSelectionKind());
      renamed[comdat] = fresh;
    }
  }
  for (llvm::GlobalObject &object : module.global_objects()) {
    auto at = renamed.find(object.getComdat());
    if (at != renamed.end()) object.setComdat(at->second);
  }
}

// The one place where the optimizer's settings are made: those lld-link gives its own
// link-time optimizer for 32-bit x86.
static llvm::lto::Config make_config(bool assembly, int partitions, diagnostics *found,
                                     std::chrono::steady_clock::time_point *optimized) {
  llvm::lto::Config config;
  config.CGFileType =
      assembly ? llvm::CodeGenFileType::AssemblyFile : llvm::CodeGenFileType::ObjectFile;
  config.OptLevel = 2;
  config.PTO.LoopVectorization = true;
  config.PTO.SLPVectorization = true;
  config.RelocModel = llvm::Reloc::Static;
  // A section per routine and datum lets the linker drop and fold what no one uses.
  config.Options.FunctionSections = true;
  config.Options.DataSections = true;
  config.Options.EmitAddrsig = true;
  // Every module was verified when it was read.
  config.DisableVerify = true;
  // Task 0 is the full modules' program. The hook's place is after optimization and
  // before the split; the module it is given is the optimizer's own, which is not const.
  config.PostOptModuleHook = [partitions, optimized](unsigned task, const llvm::Module &module) {
    if (task != 0) return true;
    *optimized = std::chrono::steady_clock::now();
    if (partitions > 1) name_locals_for_partitions(const_cast<llvm::Module &>(module));
    return true;
  };
  config.DiagHandler = [found](const llvm::DiagnosticInfo &info) {
    std::string text;
    llvm::raw_string_ostream out(text);
    llvm::DiagnosticPrinterRawOStream printer(out);
    info.print(printer);
    out.flush();
    std::lock_guard<std::mutex> hold(found->lock);
    if (info.getSeverity() == llvm::DS_Error) {
      if (found->first_error.empty()) found->first_error = text;
    } else if (info.getSeverity() == llvm::DS_Warning) {
      found->warnings.push_back(text);
    }
  };
  return config;
}

// Opens the inputs for the optimizer; each name is made unique, as ThinLTO keys its
// modules by name (one object may be given twice, two members may share a name).
static int open_inputs(const std::vector<lto_input> &all,
                       std::vector<std::unique_ptr<llvm::lto::InputFile>> *files,
                       std::vector<std::string> *ids, std::string *error) {
  std::set<std::string> seen;
  for (const lto_input &input : all) {
    std::string id = input.name;
    for (int n = 2; !seen.insert(id).second; n++) id = input.name + " #" + std::to_string(n);
    ids->push_back(id);
  }
  for (size_t i = 0; i < all.size(); i++) {
    const lto_input &input = all[i];
    llvm::MemoryBufferRef buffer(llvm::StringRef(input.bytes.data(), input.bytes.size()),
                                 (*ids)[i]);
    llvm::Expected<std::unique_ptr<llvm::lto::InputFile>> file =
        llvm::lto::InputFile::create(buffer);
    if (!file) {
      *error = input.name + ": " + llvm::toString(file.takeError());
      return 1;
    }
    files->push_back(std::move(*file));
  }
  return 0;
}

// A failure while the modules are joined (conflicting module flags, say) names the
// input it comes from inside the text; the message then begins with that name too.
static std::string blame(const std::string &message, const std::vector<lto_input> &all,
                         const std::vector<std::string> &ids) {
  for (size_t i = 0; i < all.size(); i++)
    if (message.find(ids[i]) != std::string::npos) return all[i].name + ": " + message;
  return message;
}

// Who defines each symbol among the inputs; a second strong definition is an error.
static int find_definers(const std::vector<std::unique_ptr<llvm::lto::InputFile>> &files,
                         const std::vector<lto_input> &all,
                         std::map<std::string, definer> *definers, std::string *error) {
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    for (const llvm::lto::InputFile::Symbol &symbol : files[i]->symbols()) {
      if (symbol.isUndefined()) continue;
      definer &d = (*definers)[symbol.getName().str()];
      if (d.any < 0) d.any = i;
      if (symbol.isWeak() || symbol.isCommon()) continue;
      if (d.strong >= 0) {
        *error = "duplicate definition of '" + display_name(symbol) + "' in " + all[d.strong].name +
                 " and " + all[i].name;
        return 1;
      }
      d.strong = i;
    }
  }
  return 0;
}

// Whether the linker's other inputs may refer to `symbol`, or take it as it is.
static bool visible_to_link(const llvm::lto::InputFile::Symbol &symbol,
                            const ccback_command &command, const lto_visibility &visibility) {
  std::string name = symbol.getName().str();
  if (!command.keep.empty()) return ccback_keeps(command, name, symbol.getIRName().str());
  return !visibility.from_link || visibility.regular.count(name);
}

// Hands the inputs to the optimizer with each symbol's resolution: which definition
// prevails, and whether the linker's other inputs may still refer to it.
static int add_inputs(llvm::lto::LTO &lto,
                      std::vector<std::unique_ptr<llvm::lto::InputFile>> &files,
                      const std::map<std::string, definer> &definers, const ccback_command &command,
                      const lto_visibility &visibility, const std::vector<lto_input> &all,
                      std::string *error) {
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    std::vector<llvm::lto::SymbolResolution> resolutions;
    for (const llvm::lto::InputFile::Symbol &symbol : files[i]->symbols()) {
      llvm::lto::SymbolResolution r;
      if (!symbol.isUndefined()) {
        std::string name = symbol.getName().str();
        const definer &d = definers.at(name);
        r.Prevailing = (d.strong >= 0 ? d.strong : d.any) == i;
        // A strong definition outside the bitcode replaces a weak one here; against a
        // strong one it is the linker's duplicate to report.
        if ((symbol.isWeak() || symbol.isCommon()) && visibility.taken_elsewhere.count(name))
          r.Prevailing = false;
      }
      r.VisibleToRegularObj = visible_to_link(symbol, command, visibility);
      resolutions.push_back(r);
    }
    if (llvm::Error e = lto.add(std::move(files[i]), resolutions)) {
      *error = all[i].name + ": " + llvm::toString(std::move(e));
      return 1;
    }
  }
  return 0;
}

int ccback_default_partitions(uint64_t instructions) {
  int cores = static_cast<int>(llvm::heavyweight_hardware_concurrency().compute_thread_count());
  uint64_t wanted = instructions / INSTRUCTIONS_PER_PARTITION;
  return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, std::max(cores, 1))));
}

int ccback_optimize(const std::vector<lto_input> &inputs, const ccback_command &command,
                    const lto_visibility &visibility, bool assembly, int partitions,
                    lto_result *result, std::string *error) {
  ccback_lto_init();
  std::vector<lto_input> all = inputs;
  std::string empty;
  if (all.empty()) {
    empty = ccback_empty_module();
    all.push_back({"(no bitcode)", empty});
  }

  diagnostics found;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point optimized = started;
  auto lto = std::make_unique<llvm::lto::LTO>(
      make_config(assembly, partitions, &found, &optimized),
      llvm::lto::createInProcessThinBackend(llvm::heavyweight_hardware_concurrency()),
      static_cast<unsigned>(partitions));
  std::vector<llvm::SmallVector<char, 0>> buffers;
  std::string failure, lto_error;
  bool ran = llvm_guard_run(
      [&] {
        std::vector<std::unique_ptr<llvm::lto::InputFile>> files;
        std::vector<std::string> ids;
        std::map<std::string, definer> definers;
        if (open_inputs(all, &files, &ids, &lto_error) != 0 ||
            find_definers(files, all, &definers, &lto_error) != 0 ||
            add_inputs(*lto, files, definers, command, visibility, all, &lto_error) != 0)
          return;
        buffers.resize(lto->getMaxTasks());
        auto add_stream = [&buffers](unsigned task, const llvm::Twine &)
            -> llvm::Expected<std::unique_ptr<llvm::CachedFileStream>> {
          return std::make_unique<llvm::CachedFileStream>(
              std::make_unique<llvm::raw_svector_ostream>(buffers[task]));
        };
        if (llvm::Error e = lto->run(add_stream))
          lto_error = blame("optimization failed: " + llvm::toString(std::move(e)), all, ids);
      },
      "the optimization", &failure);
  result->warnings = found.warnings;
  auto done = std::chrono::steady_clock::now();
  result->optimization_seconds = std::chrono::duration<double>(optimized - started).count();
  result->code_generation_seconds = std::chrono::duration<double>(done - optimized).count();
  if (!ran) {
    // What the crash left half done is not taken apart.
    (void)lto.release();
    *error = failure;
    return 1;
  }
  if (!lto_error.empty()) {
    *error = lto_error;
    return 1;
  }
  if (!found.first_error.empty()) {
    *error = "optimization failed: " + found.first_error;
    return 1;
  }
  for (const llvm::SmallVector<char, 0> &buffer : buffers)
    if (!buffer.empty()) result->outputs.emplace_back(buffer.data(), buffer.size());
  if (result->outputs.empty()) {
    *error = "optimization failed: no output was made";
    return 1;
  }
  return 0;
}
