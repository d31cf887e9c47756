// Whole-program optimization through LLVM's link-time optimizer.
#include "ccback_lto.h"

#include <cstdio>
#include <map>
#include <memory>

#include <llvm/ADT/SmallVector.h>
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

// What clang writes for --target=i686-pc-windows-msvc; used only for the empty
// module that stands in when no object holds bitcode.
static const char EMPTY_TRIPLE[] = "i686-pc-windows-msvc";
static const char EMPTY_DATA_LAYOUT[] =
    "e-m:x-p:32:32-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:32-n8:16:32-a:0:32-S32";

bool ccback_is_bitcode(const std::string &bytes) {
  static const unsigned char PLAIN[] = {'B', 'C', 0xc0, 0xde};
  static const unsigned char WRAPPER[] = {0xde, 0xc0, 0x17, 0x0b};
  return bytes.size() >= 4 &&
         (bytes.compare(0, 4, reinterpret_cast<const char *>(PLAIN), 4) == 0 ||
          bytes.compare(0, 4, reinterpret_cast<const char *>(WRAPPER), 4) == 0);
}

static std::string empty_module() {
  llvm::LLVMContext context;
  llvm::Module module("empty", context);
  module.setTargetTriple(llvm::Triple(EMPTY_TRIPLE));
  module.setDataLayout(EMPTY_DATA_LAYOUT);
  std::string bytes;
  llvm::raw_string_ostream out(bytes);
  llvm::WriteBitcodeToFile(module, out);
  out.flush();
  return bytes;
}

static void init_x86() {
  static bool done = false;
  if (done) return;
  LLVMInitializeX86TargetInfo();
  LLVMInitializeX86Target();
  LLVMInitializeX86TargetMC();
  LLVMInitializeX86AsmPrinter();
  LLVMInitializeX86AsmParser();
  done = true;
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

int ccback_optimize(const std::vector<ccback_bitcode> &inputs, const ccback_command &command,
                    bool assembly, std::string *output, std::string *error) {
  init_x86();
  std::vector<ccback_bitcode> all = inputs;
  if (all.empty()) all.push_back({"(no bitcode)", empty_module()});

  std::vector<std::unique_ptr<llvm::lto::InputFile>> files;
  for (const ccback_bitcode &input : all) {
    llvm::MemoryBufferRef buffer(input.bytes, input.name);
    llvm::Expected<std::unique_ptr<llvm::lto::InputFile>> file =
        llvm::lto::InputFile::create(buffer);
    if (!file) {
      *error = input.name + ": " + llvm::toString(file.takeError());
      return 1;
    }
    llvm::Triple triple((*file)->getTargetTriple());
    if (triple.getArch() != llvm::Triple::x86 || !triple.isOSWindows()) {
      *error = input.name + ": bitcode for '" + triple.str() +
               "', not for 32-bit x86 Windows (compile with --target=i686-pc-windows-msvc)";
      return 1;
    }
    llvm::Expected<llvm::BitcodeLTOInfo> info = (*file)->getSingleBitcodeModule().getLTOInfo();
    if (!info) {
      *error = input.name + ": " + llvm::toString(info.takeError());
      return 1;
    }
    if (info->IsThinLTO) {
      *error = input.name + ": compiled with -flto=thin; compile with -flto";
      return 1;
    }
    files.push_back(std::move(*file));
  }

  std::map<std::string, definer> definers;
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    for (const llvm::lto::InputFile::Symbol &symbol : files[i]->symbols()) {
      if (symbol.isUndefined()) continue;
      definer &d = definers[symbol.getName().str()];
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

  std::string diagnostics;
  llvm::lto::Config config;
  config.CGFileType =
      assembly ? llvm::CodeGenFileType::AssemblyFile : llvm::CodeGenFileType::ObjectFile;
  config.OptLevel = 2;
  config.RelocModel = llvm::Reloc::Static;
  config.DiagHandler = [&diagnostics](const llvm::DiagnosticInfo &info) {
    std::string text;
    llvm::raw_string_ostream out(text);
    llvm::DiagnosticPrinterRawOStream printer(out);
    info.print(printer);
    out.flush();
    if (info.getSeverity() == llvm::DS_Error) {
      if (diagnostics.empty()) diagnostics = text;
    } else if (info.getSeverity() == llvm::DS_Warning) {
      fprintf(stderr, "ccback: warning: %s\n", text.c_str());
    }
  };
  llvm::lto::LTO lto(
      std::move(config),
      llvm::lto::createInProcessThinBackend(llvm::heavyweight_hardware_concurrency(1)), 1);

  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    std::vector<llvm::lto::SymbolResolution> resolutions;
    for (const llvm::lto::InputFile::Symbol &symbol : files[i]->symbols()) {
      llvm::lto::SymbolResolution r;
      if (!symbol.isUndefined()) {
        const definer &d = definers[symbol.getName().str()];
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

  std::vector<llvm::SmallVector<char, 0>> buffers(lto.getMaxTasks());
  auto add_stream =
      [&buffers](unsigned task,
                 const llvm::Twine &) -> llvm::Expected<std::unique_ptr<llvm::CachedFileStream>> {
    return std::make_unique<llvm::CachedFileStream>(
        std::make_unique<llvm::raw_svector_ostream>(buffers[task]));
  };
  if (llvm::Error e = lto.run(add_stream)) {
    *error = "optimization failed: " + llvm::toString(std::move(e));
    return 1;
  }
  if (!diagnostics.empty()) {
    *error = "optimization failed: " + diagnostics;
    return 1;
  }
  output->assign(buffers[0].data(), buffers[0].size());
  return 0;
}
