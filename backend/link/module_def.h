// The exports of a module-definition (.def) file, as the 32-bit x86 linker reads them.
// Pure logic, no LLVM.
#pragma once

#include <string>
#include <vector>

// The symbols that the EXPORTS entries of the .def file `text` need, as the linker names
// them: "name" or "exported=name", a C name decorated with a leading underscore;
// forwarders to another DLL ("exported=dll.func") need none. The other statements (NAME,
// LIBRARY, HEAPSIZE, STACKSIZE, VERSION) are read and passed over. Returns 0, or 1 with
// *error saying what is wrong.
int module_def_exports(const std::string &text, std::vector<std::string> *symbols,
                       std::string *error);
