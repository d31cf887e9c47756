// LLVM's readers trust their input: a damaged file can crash them or end the process
// through a fatal error. Work on untrusted bytes runs here, so that either becomes an
// error of the file at fault.
#pragma once

#include <functional>
#include <string>

// Prepares the process once: LLVM's crash recovery on, and fatal errors outside guarded
// work reported as "<tool>: error: ..." with status 1 instead of an abort.
void llvm_guard_init(const char *tool);

// Runs `work` on this thread. Returns true when it ran through; false, with *failure
// saying how it ended, when it crashed (`what` + " crashed (signal 11, ...)"), ran out of
// memory or raised a fatal error (LLVM's text). What it allocated before may leak.
bool llvm_guard_run(const std::function<void()> &work, const char *what, std::string *failure);

// Whether guarded work has crashed or failed fatally: what it left behind is not taken
// apart, and the process should end without its exit handlers (std::_Exit).
bool llvm_guard_tripped();
