// Crash recovery around LLVM's readers: LLVM's own CrashRecoveryContext catches the
// signals; a fatal error inside guarded work leaves through the same exit.
#include "llvm_guard.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <llvm/Support/CrashRecoveryContext.h>
#include <llvm/Support/ErrorHandling.h>
#include <llvm/Support/Process.h>

static const char *guard_tool = "ccback";

// The fatal error of the guarded work on this thread, for its caller.
static thread_local std::string fatal_text;
static std::atomic<bool> tripped{false};

static void on_fatal_error(void *, const char *reason, bool) {
  if (llvm::CrashRecoveryContext *context = llvm::CrashRecoveryContext::GetCurrent()) {
    fatal_text = reason;
    context->HandleExit(1);
  }
  // Not guarded (a worker thread of the optimizer): end the process at once, without
  // running destructors under the other threads.
  fprintf(stderr, "%s: error: %s\n", guard_tool, reason);
  fflush(stderr);
  llvm::sys::Process::Exit(1, /*NoCleanup=*/true);
}

// An allocation LLVM cannot make: the text is short enough to need no memory.
static void on_bad_alloc(void *data, const char *, bool diagnose) {
  on_fatal_error(data, "out of memory", diagnose);
}

void llvm_guard_init(const char *tool) {
  static bool done = false;
  if (done) return;
  guard_tool = tool;
  llvm::CrashRecoveryContext::Enable();
  llvm::install_fatal_error_handler(on_fatal_error);
  llvm::install_bad_alloc_error_handler(on_bad_alloc);
  // A failed new goes the same way (LLVM catches no std::bad_alloc).
  llvm::install_out_of_memory_new_handler();
  done = true;
}

bool llvm_guard_run(const std::function<void()> &work, const char *what, std::string *failure) {
  fatal_text.clear();
  llvm::CrashRecoveryContext context;
  if (context.RunSafely(work)) return true;
  tripped = true;
  if (!fatal_text.empty()) {
    *failure = fatal_text;
  } else if (llvm::CrashRecoveryContext::isCrash(context.RetCode)) {
    int signal = context.RetCode - 128;
    *failure = std::string(what) + " crashed (signal " + std::to_string(signal) + ", " +
               strsignal(signal) + ")";
  } else {
    *failure = std::string(what) + " ended with status " + std::to_string(context.RetCode);
  }
  return false;
}

bool llvm_guard_tripped() { return tripped; }

// For builds with the leak checker: LLVM's readers leak on some of their error paths (the
// metadata of a module they give up on), which are not the back end's leaks to report;
// LLVM is linked in statically, or as its shared library.
extern "C" const char *__lsan_default_suppressions() { return "leak:llvm::\nleak:libLLVM.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
