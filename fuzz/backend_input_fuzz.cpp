// Fuzz target of the back end's reading of an object: any bytes as one input of a link.
// Reading never ends the process (LLVM's crashes and fatal errors become errors naming
// the input); what the preparation accepts, it has written afresh as bitcode that reads
// back with the same symbols.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <llvm/Support/ErrorHandling.h>

#include "bitcode_check.h"
#include "ccback_lto.h"
#include "link_inputs.h"
#include "llvm_guard.h"

// As the back end runs: an allocation that cannot be made fails (and becomes "out of
// memory" naming the input) rather than ending the process, and what a recovered crash
// inside LLVM leaves allocated is not a leak of ours to report. LLVM's reader sizes some
// tables by numbers it reads (a damaged attribute index asks for gigabytes); past 256 MB
// an allocation fails here, as it would on a machine without the memory.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=0:max_allocation_size_mb=256";
}

// The sanitizer's own new reports a failed allocation and ends the process; the back
// end's new calls LLVM's out-of-memory handler (which ends only the guarded work). So
// new and delete are the C library's here, with that handler.
void *operator new(size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (!p) llvm::report_bad_alloc_error("out of memory");
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

static bool same_symbols(const link_input &a, const link_input &b) {
  if (a.symbols.size() != b.symbols.size()) return false;
  for (size_t i = 0; i < a.symbols.size(); i++)
    if (a.symbols[i].name != b.symbols[i].name || a.symbols[i].defined != b.symbols[i].defined)
      return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  static bool ready = [] {
    llvm_guard_init("backend_input_fuzz");
    ccback_lto_init();
    return true;
  }();
  (void)ready;
  std::string bytes(reinterpret_cast<const char *>(data), size);
  link_input input;
  input.name = "fuzz.obj";
  input.bytes = bytes;
  std::string error;
  if (read_input_symbols(&input, &error) != 0) {
    if (error.compare(0, 10, "fuzz.obj: ") != 0) std::abort();
    return 0;
  }
  if (input.kind != INPUT_BITCODE) return 0;
  // Both ways a run reads ThinLTO modules: apart, and as full ones.
  for (bool split : {false, true}) {
    std::vector<std::string> prepared;
    uint64_t instructions = 0;
    if (ccback_prepare_bitcode({{input.name, input.bytes}}, split, nullptr, &prepared,
                               &instructions, &error) != 0) {
      if (error.compare(0, 10, "fuzz.obj: ") != 0) std::abort();
      return 0;
    }
    link_input again;
    again.name = "fuzz.obj";
    again.bytes = prepared[0];
    if (read_input_symbols(&again, &error) != 0 || again.kind != INPUT_BITCODE ||
        !same_symbols(input, again))
      std::abort();
  }
  return 0;
}
