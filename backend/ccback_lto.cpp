// Whole-program optimization through LLVM's link-time optimizer.
#include "ccback_lto.h"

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
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/Threading.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/TargetParser/Triple.h>

#include "llvm_guard.h"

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
  int strong = -1;
  int any = -1;
};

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

// The one place where the optimizer's settings are made.
static llvm::lto::Config make_config(bool assembly, diagnostics *found) {
  llvm::lto::Config config;
  config.CGFileType =
      assembly ? llvm::CodeGenFileType::AssemblyFile : llvm::CodeGenFileType::ObjectFile;
  config.OptLevel = 2;
  config.RelocModel = llvm::Reloc::Static;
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
static int open_inputs(const std::vector<lto_input> &all, bool split,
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
    llvm::Expected<std::vector<llvm::BitcodeModule>> modules = llvm::getBitcodeModuleList(buffer);
    if (!modules) {
      *error = input.name + ": " + llvm::toString(modules.takeError());
      return 1;
    }
    for (llvm::BitcodeModule &module : *modules) {
      llvm::Expected<llvm::BitcodeLTOInfo> info = module.getLTOInfo();
      if (!info) {
        *error = input.name + ": " + llvm::toString(info.takeError());
        return 1;
      }
      if (info->IsThinLTO && !split) {
        *error = input.name + ": a ThinLTO module where only full ones were expected";
        return 1;
      }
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

// Hands the inputs to the optimizer with each symbol's resolution: which definition
// prevails, and whether the linker's other inputs may still refer to it.
static int add_inputs(llvm::lto::LTO &lto,
                      std::vector<std::unique_ptr<llvm::lto::InputFile>> &files,
                      const std::map<std::string, definer> &definers, const ccback_command &command,
                      const std::vector<lto_input> &all, std::string *error) {
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    std::vector<llvm::lto::SymbolResolution> resolutions;
    for (const llvm::lto::InputFile::Symbol &symbol : files[i]->symbols()) {
      llvm::lto::SymbolResolution r;
      if (!symbol.isUndefined()) {
        const definer &d = definers.at(symbol.getName().str());
        r.Prevailing = (d.strong >= 0 ? d.strong : d.any) == i;
      }
      r.VisibleToRegularObj =
          ccback_keeps(command, symbol.getName().str(), symbol.getIRName().str());
      resolutions.push_back(r);
    }
    if (llvm::Error e = lto.add(std::move(files[i]), resolutions)) {
      *error = all[i].name + ": " + llvm::toString(std::move(e));
      return 1;
    }
  }
  return 0;
}

int ccback_optimize(const std::vector<lto_input> &inputs, const ccback_command &command,
                    bool assembly, bool split, lto_result *result, std::string *error) {
  ccback_lto_init();
  std::vector<lto_input> all = inputs;
  std::string empty;
  if (all.empty()) {
    empty = ccback_empty_module();
    all.push_back({"(no bitcode)", empty});
  }

  diagnostics found;
  auto lto = std::make_unique<llvm::lto::LTO>(
      make_config(assembly, &found),
      llvm::lto::createInProcessThinBackend(llvm::heavyweight_hardware_concurrency()), 1);
  std::vector<llvm::SmallVector<char, 0>> buffers;
  std::string failure, lto_error;
  bool ran = llvm_guard_run(
      [&] {
        std::vector<std::unique_ptr<llvm::lto::InputFile>> files;
        std::vector<std::string> ids;
        std::map<std::string, definer> definers;
        if (open_inputs(all, split, &files, &ids, &lto_error) != 0 ||
            find_definers(files, all, &definers, &lto_error) != 0 ||
            add_inputs(*lto, files, definers, command, all, &lto_error) != 0)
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
