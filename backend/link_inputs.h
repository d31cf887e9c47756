// The inputs of one link as lld-link reads them: the objects given to the back end, and
// the members of the link's libraries that the link pulls in, each told apart by kind
// (bitcode or not) with the symbols it defines and refers to. What the back end
// optimizes, and what it must keep visible, is decided from this record.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "link_options.h"

enum input_kind {
  INPUT_BITCODE,  // LLVM bitcode: the back end optimizes it
  INPUT_COFF,     // a COFF object: the linker takes it as it is
  INPUT_IMPORT,   // a short import member of an import library
  INPUT_OTHER,    // anything else (passed to the linker unread)
};

struct input_symbol {
  std::string name;  // as the linker names it ("_main", "__imp__ExitProcess@4")
  bool defined;      // defined here (a common symbol too), else referred to
  bool weak;         // a definition another may replace, or a reference that pulls
                     // no library member (a weak external)
};

struct link_input {
  std::string name;  // the file, or "library(member)" for a member
  int library = -1;  // index in link_inputs::libraries; -1: a file of the command
  input_kind kind = INPUT_OTHER;
  std::string_view bytes;               // its content, owned by the link_inputs holding it
  std::vector<input_symbol> symbols;    // its external symbols
  std::vector<std::string> directives;  // the linker directives it carries
};

struct link_inputs {
  // The objects in command order, then the files of the linker's arguments that are
  // objects, then the members pulled in, in the order the link needs them.
  std::vector<link_input> inputs;
  size_t objects = 0;                  // how many of them are the back end's objects
  std::vector<std::string> libraries;  // the libraries searched, by the path read, in order
  std::unordered_map<std::string, int> definer;  // symbol: the input whose definition the
                                                 // link uses (the first strong one, else
                                                 // the first)
  std::deque<std::string> contents;              // the bytes of every file read
  // What the link itself needs, as the linker names it: the entry point, exports,
  // includes and the like (each pulled in, when a library offers it).
  std::vector<std::string> roots;
  std::string entry;  // the entry point among them, "" when the link names none
  // Symbols that members of the libraries may refer to although the link does not pull
  // them in before code generation: those defining routines that generated code calls.
  std::unordered_set<std::string> maybe_referenced;
  bool unread_library = false;  // a library was left to the linker, unread (thin archive)
};

// Tells the kind of `input` from its bytes (its name and bytes set) and reads its
// symbols and directives, guarded against a reader's crash. Returns 0, or 1 with *error
// "NAME: what is wrong".
int read_input_symbols(link_input *input, std::string *error);

// Reads `objects` and, when `options` is given (the arguments of the link that follows),
// the link's other inputs: files that are objects, and the libraries it names or whose
// default libraries its inputs name, found as given, in each /LIBPATH: directory, then in
// each directory of `lib_env` (the LIB variable). Every undefined symbol, and every
// symbol the link needs (the roots: the entry point, as the linker chooses it, exports,
// includes), is looked up in the libraries in order and the first library's member that
// defines it is pulled in with what it needs in turn. Only regular files are read; a
// thin archive is left to the linker. Returns 0, or 1 with *error "NAME: what is wrong".
int read_link_inputs(const std::vector<std::string> &objects, const link_options *options,
                     const char *lib_env, link_inputs *inputs, std::string *error);

// The symbols that the link's inputs other than bitcode define or refer to, with the
// roots and the symbols that library members may refer to: a bitcode definition of any
// of them must stay visible to the linker; any other may be internalized.
std::unordered_set<std::string> link_regular_symbols(const link_inputs &inputs);
