// What the linker's arguments, and the linker directives that objects carry, say about
// the inputs of a link: the files, where libraries are looked for, which default
// libraries join, which symbols the link needs whatever the objects refer to, and what
// decides the entry point.
// Pure logic, no LLVM; options are read as lld-link reads them ("/" or "-", any case).
#pragma once

#include <string>
#include <vector>

struct link_options {
  std::vector<std::string> files;               // the arguments that are not options, in order
  std::vector<std::string> libpaths;            // /LIBPATH: directories, in order
  std::vector<std::string> default_libs;        // /DEFAULTLIB: names, in order, as given
  bool no_default_libs = false;                 // /NODEFAULTLIB without a name: none join
  std::vector<std::string> no_default;          // /NODEFAULTLIB: names
  bool whole_archive = false;                   // /WHOLEARCHIVE without a name: every member
  std::vector<std::string> whole_archive_libs;  // /WHOLEARCHIVE: names
  std::string entry;                            // /ENTRY: the last one, as given (a C name)
  std::string subsystem;    // /SUBSYSTEM: the last one's name in lower case, without a version
  bool dll = false;         // /DLL
  bool no_entry = false;    // /NOENTRY
  bool driver_wdm = false;  // /DRIVER:WDM, alone or with UPONLY
  std::string def_file;     // /DEF: the last one
  std::vector<std::string> includes;  // /INCLUDE: symbols, as the linker names them
  std::vector<std::string> exports;   // the symbols that /EXPORT: needs, as the linker
                                      // names them (C names decorated on the command line)
  std::vector<std::pair<std::string, std::string>> alternate_names;  // /ALTERNATENAME:from=to
  bool delay_load = false;  // some /DELAYLOAD: (its helper routine joins the link)
};

// Adds what `args` ask for to *options: a linker's arguments when `command_line`, else an
// object's directives (whose plain words are not files, and whose /EXPORT: names are
// taken as the linker names them). An argument that begins with "/" is a path rather
// than an option when a second "/" comes before any ":" or "=" and `slash_begins_paths`
// is set. Unknown options are passed over.
void link_options_add(const std::vector<std::string> &args, bool command_line,
                      bool slash_begins_paths, link_options *options);

// The name of a symbol as the 32-bit x86 linker looks up a name given on its command
// line: a C name gets a leading underscore, a name that carries a decoration ("@", "?")
// is taken as it is.
std::string link_decorated(const std::string &name);

// The directives in the text of an object's ".drectve" section or an IR module's linker
// options, split as the linker splits them.
std::vector<std::string> link_directive_words(const std::string &text);

// The candidates for `name` in lld-link's search order: `name` itself, then `name` in
// each of `dirs`; none but `name` when it is absolute. A default library name without a
// "." gets ".lib" first (`add_lib_suffix`).
std::vector<std::string> link_search_candidates(const std::string &name,
                                                const std::vector<std::string> &dirs,
                                                bool add_lib_suffix);

// The directories of a LIB environment value (separated by ";"), empty entries left out.
std::vector<std::string> link_lib_env_dirs(const char *value);
