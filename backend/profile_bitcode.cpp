// Reading a bitcode input into a module and writing it back.
#include "profile_bitcode.h"

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

int profile_rewrite(ccback_bitcode *input,
                    const std::function<int(llvm::Module &, std::string *)> &change,
                    std::string *error) {
  llvm::LLVMContext context;
  llvm::MemoryBufferRef buffer(input->bytes, input->name);
  llvm::Expected<std::unique_ptr<llvm::Module>> module = llvm::parseBitcodeFile(buffer, context);
  if (!module) {
    *error = input->name + ": " + llvm::toString(module.takeError());
    return 1;
  }
  std::string why;
  if (change(**module, &why) != 0) {
    *error = input->name + ": " + why;
    return 1;
  }
  // A fault of the profile steps shows here, naming the input, not deep in the optimizer.
  std::string broken;
  llvm::raw_string_ostream report(broken);
  if (llvm::verifyModule(**module, &report)) {
    *error = input->name + ": the profile step made invalid code: " + broken;
    return 1;
  }
  std::string bytes;
  llvm::raw_string_ostream out(bytes);
  llvm::WriteBitcodeToFile(**module, out);
  out.flush();
  input->bytes = std::move(bytes);
  return 0;
}
