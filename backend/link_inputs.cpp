// Reading the inputs of a link and pulling in library members as lld-link does.
#include "link_inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_set>

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/BinaryFormat/Magic.h>
#include <llvm/LTO/LTO.h>
#include <llvm/Object/Archive.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/TargetParser/Triple.h>

#include "bitcode_check.h"
#include "ccback_command.h"
#include "link_entry.h"
#include "llvm_guard.h"
#include "platform.h"

namespace {

// One library of the link: its members by the symbols its index lists.
struct library {
  std::string path;
  int index = 0;  // in link_inputs::libraries
  std::unique_ptr<llvm::object::Archive> archive;
  std::unordered_map<std::string, uint64_t> member_of;  // symbol: the first member listing it
  std::unordered_map<uint64_t, llvm::object::Archive::Child> members;  // by offset
  std::unordered_map<uint64_t, std::vector<std::string>> listed;       // symbols by member
  std::unordered_set<uint64_t> loaded;
  bool unread = false;  // a thin archive, whose members lie elsewhere: left to the linker
};

// The state of one resolution, which read_link_inputs fills in step by step.
struct resolver {
  link_inputs *out;
  std::vector<std::string> search_dirs;  // /LIBPATH: directories, then LIB's
  bool slash_begins_paths = SLASH_BEGINS_PATHS;
  bool no_default_libs = false;
  std::unordered_set<std::string> no_default;  // lower-case names as found
  bool whole_archive = false;
  std::unordered_set<std::string> whole_archive_libs;  // lower-case names as found
  std::vector<std::unique_ptr<library>> libraries;
  std::unordered_set<std::string> weak_definer;  // symbols whose definer's definition is weak
  std::vector<std::string> needed;               // symbols referred to, in the order met
  // Until the link's options are known, the inputs' directives wait here, in order.
  bool defer_directives = true;
  std::vector<std::vector<std::string>> deferred;
  // What the objects' directives say of the entry point, and their alternate names.
  std::string directive_entry, directive_subsystem;
  std::vector<std::pair<std::string, std::string>> alternate_names;
  std::string error;
};

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The first candidate that exists, or "" when none does.
std::string find_file(const resolver &r, const std::string &name, bool add_lib_suffix) {
  for (const std::string &candidate : link_search_candidates(name, r.search_dirs, add_lib_suffix))
    if (exists(candidate)) return candidate;
  return "";
}

// What lld-link compares default library names by: the path found, or the name with its
// suffix when none is found, in lower case.
std::string library_key(const resolver &r, const std::string &name) {
  std::string found = find_file(r, name, true);
  return lower(found.empty() ? link_search_candidates(name, {}, true).front() : found);
}

std::string_view keep_bytes(resolver &r, std::string bytes) {
  r.out->contents.push_back(std::move(bytes));
  return r.out->contents.back();
}

bool read_whole(resolver &r, const std::string &path, std::string_view *bytes) {
  std::string text;
  if (int error = ccback_read_file(path.c_str(), &text)) {
    r.error = ccback_read_failure(path, error);
    return false;
  }
  *bytes = keep_bytes(r, std::move(text));
  return true;
}

std::string message_of(llvm::Error error) { return llvm::toString(std::move(error)); }

bool read_bitcode_symbols(link_input *input, std::string *error) {
  std::vector<bitcode_symbol> symbols;
  std::string options;
  if (ccback_bitcode_symbols(input->bytes, &symbols, &options, error) != 0) return false;
  for (const bitcode_symbol &symbol : symbols) {
    bool defined = !symbol.undefined;
    input->symbols.push_back({symbol.name, defined, symbol.weak || (defined && symbol.common)});
  }
  input->directives = link_directive_words(options);
  return true;
}

bool read_coff_symbols(link_input *input, std::string *error) {
  llvm::MemoryBufferRef buffer(llvm::StringRef(input->bytes.data(), input->bytes.size()),
                               input->name);
  auto file = llvm::object::COFFObjectFile::create(buffer);
  if (!file) {
    *error = message_of(file.takeError());
    return false;
  }
  const llvm::object::COFFObjectFile &coff = **file;
  // LLVM's check of the table multiplies in 32 bits; a count that wraps around there
  // would let the symbols be read past the end of the file.
  uint64_t table_end = uint64_t(coff.getPointerToSymbolTable()) +
                       uint64_t(coff.getNumberOfSymbols()) * coff.getSymbolTableEntrySize();
  if (coff.getNumberOfSymbols() > 0 && table_end > input->bytes.size()) {
    *error = "damaged: its symbol table lies past the end of the file";
    return false;
  }
  for (const llvm::object::SymbolRef &ref : coff.symbols()) {
    llvm::object::COFFSymbolRef symbol = coff.getCOFFSymbol(ref);
    if (!symbol.isExternal() && !symbol.isWeakExternal()) continue;
    llvm::Expected<llvm::StringRef> name = coff.getSymbolName(symbol);
    if (!name) {
      *error = message_of(name.takeError());
      return false;
    }
    if (symbol.isWeakExternal()) {
      input->symbols.push_back({name->str(), false, true});
    } else if (symbol.isUndefined()) {
      input->symbols.push_back({name->str(), false, false});
    } else {
      // A definition in a COMDAT section may meet others of its kind.
      bool weak = symbol.isCommon();
      if (symbol.getSectionNumber() > 0) {
        llvm::Expected<const llvm::object::coff_section *> section =
            coff.getSection(symbol.getSectionNumber());
        if (!section) {
          *error = message_of(section.takeError());
          return false;
        }
        weak = ((*section)->Characteristics & llvm::COFF::IMAGE_SCN_LNK_COMDAT) != 0;
      }
      input->symbols.push_back({name->str(), true, weak});
    }
  }
  for (const llvm::object::SectionRef &ref : coff.sections()) {
    const llvm::object::coff_section *section = coff.getCOFFSection(ref);
    llvm::Expected<llvm::StringRef> name = coff.getSectionName(section);
    if (!name || *name != ".drectve") {
      if (!name) llvm::consumeError(name.takeError());
      continue;
    }
    llvm::ArrayRef<uint8_t> contents;
    if (llvm::Error e = coff.getSectionContents(section, contents)) {
      *error = message_of(std::move(e));
      return false;
    }
    std::string text(contents.begin(), contents.end());
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
    for (std::string &word : link_directive_words(text)) input->directives.push_back(word);
  }
  return true;
}

}  // namespace

int read_input_symbols(link_input *input, std::string *out_error) {
  llvm::file_magic magic =
      llvm::identify_magic(llvm::StringRef(input->bytes.data(), input->bytes.size()));
  std::string error, failure;
  bool ok = true;
  bool ran = llvm_guard_run(
      [&] {
        if (magic == llvm::file_magic::bitcode) {
          input->kind = INPUT_BITCODE;
          ok = read_bitcode_symbols(input, &error);
        } else if (magic == llvm::file_magic::coff_object) {
          input->kind = INPUT_COFF;
          ok = read_coff_symbols(input, &error);
        } else if (magic == llvm::file_magic::coff_import_library) {
          input->kind = INPUT_IMPORT;
        }
      },
      "reading it", &failure);
  if (!ran) error = failure;
  if (!ran || !ok) {
    *out_error = input->name + ": " + error;
    return 1;
  }
  return 0;
}

namespace {

bool read_symbols(resolver &r, link_input *input) {
  return read_input_symbols(input, &r.error) == 0;
}

void need(resolver &r, const std::string &symbol) { r.needed.push_back(symbol); }

// A symbol the link itself needs, whoever refers to it.
void root(resolver &r, const std::string &symbol) {
  r.out->roots.push_back(symbol);
  need(r, symbol);
}

bool add_library(resolver &r, const std::string &path, std::string_view bytes = {});

// What an input's directives ask of the link: default libraries, symbols to pull in.
bool apply_directives(resolver &r, const std::vector<std::string> &directives) {
  if (directives.empty()) return true;
  link_options asked;
  link_options_add(directives, false, r.slash_begins_paths, &asked);
  for (const std::string &name : asked.no_default) r.no_default.insert(library_key(r, name));
  if (asked.no_default_libs) r.no_default_libs = true;
  for (const std::string &symbol : asked.includes) root(r, symbol);
  for (const std::string &symbol : asked.exports) root(r, symbol);
  // An object's entry point is needed as soon as it is read, even where the command line
  // names another.
  if (!asked.entry.empty()) {
    r.directive_entry = asked.entry;
    root(r, "_" + asked.entry);
  }
  if (!asked.subsystem.empty()) r.directive_subsystem = asked.subsystem;
  r.alternate_names.insert(r.alternate_names.end(), asked.alternate_names.begin(),
                           asked.alternate_names.end());
  for (const std::string &name : asked.default_libs) {
    if (r.no_default_libs || r.no_default.count(library_key(r, name))) continue;
    // A default library that is nowhere is the linker's to report.
    std::string found = find_file(r, name, true);
    if (!found.empty() && !add_library(r, found)) return false;
  }
  return true;
}

// Adds an input read whole: its definitions, its references, its directives.
bool add_input(resolver &r, link_input input) {
  if (!read_symbols(r, &input)) return false;
  int index = static_cast<int>(r.out->inputs.size());
  for (const input_symbol &symbol : input.symbols) {
    if (!symbol.defined) {
      if (!symbol.weak) need(r, symbol.name);
      continue;
    }
    auto [at, inserted] = r.out->definer.emplace(symbol.name, index);
    if (inserted) {
      if (symbol.weak) r.weak_definer.insert(symbol.name);
    } else if (!symbol.weak && r.weak_definer.erase(symbol.name)) {
      at->second = index;  // a strong definition replaces a weak one
    }
  }
  std::vector<std::string> directives = input.directives;
  r.out->inputs.push_back(std::move(input));
  if (r.defer_directives) {
    r.deferred.push_back(std::move(directives));
    return true;
  }
  return apply_directives(r, directives);
}

bool load_member(resolver &r, library &lib, uint64_t offset) {
  if (!lib.loaded.insert(offset).second) return true;
  const llvm::object::Archive::Child &child = lib.members.at(offset);
  link_input input;
  llvm::Expected<llvm::StringRef> name = child.getName();
  input.name = lib.path + "(" + (name ? name->str() : "?") + ")";
  if (!name) llvm::consumeError(name.takeError());
  llvm::Expected<llvm::MemoryBufferRef> buffer = child.getMemoryBufferRef();
  if (!buffer) {
    r.error = input.name + ": " + message_of(buffer.takeError());
    return false;
  }
  input.library = lib.index;
  input.bytes = std::string_view(buffer->getBufferStart(), buffer->getBufferSize());
  // Members of an import library define what the library's index lists for them.
  auto listed = lib.listed.find(offset);
  bool import = llvm::identify_magic(buffer->getBuffer()) == llvm::file_magic::coff_import_library;
  if (!add_input(r, std::move(input))) return false;
  if (import && listed != lib.listed.end()) {
    int index = static_cast<int>(r.out->inputs.size()) - 1;
    for (const std::string &symbol : listed->second) {
      r.out->inputs.back().symbols.push_back({symbol, true, false});
      r.out->definer.emplace(symbol, index);
    }
  }
  return true;
}

bool index_library(resolver &r, library &lib, std::string_view bytes) {
  llvm::MemoryBufferRef buffer(llvm::StringRef(bytes.data(), bytes.size()), lib.path);
  std::string error, failure;
  bool ran = llvm_guard_run(
      [&] {
        auto archive = llvm::object::Archive::create(buffer);
        if (!archive) {
          error = message_of(archive.takeError());
          return;
        }
        lib.archive = std::move(*archive);
        // Its members are files of their own, which the linker reads.
        if (lib.archive->isThin()) {
          lib.unread = true;
          return;
        }
        for (const llvm::object::Archive::Symbol &symbol : lib.archive->symbols()) {
          llvm::Expected<llvm::object::Archive::Child> child = symbol.getMember();
          if (!child) {
            error = message_of(child.takeError());
            return;
          }
          uint64_t offset = child->getChildOffset();
          lib.members.emplace(offset, *child);
          lib.member_of.emplace(symbol.getName().str(), offset);
          lib.listed[offset].push_back(symbol.getName().str());
        }
      },
      "reading it", &failure);
  if (!ran) error = failure;
  if (!error.empty()) {
    r.error = lib.path + ": " + error;
    return false;
  }
  if (lib.unread) r.out->unread_library = true;
  return true;
}

bool load_all_members(resolver &r, library &lib) {
  llvm::Error error = llvm::Error::success();
  std::vector<uint64_t> offsets;
  for (const llvm::object::Archive::Child &child : lib.archive->children(error)) {
    lib.members.emplace(child.getChildOffset(), child);
    offsets.push_back(child.getChildOffset());
  }
  if (error) {
    r.error = lib.path + ": " + message_of(std::move(error));
    return false;
  }
  for (uint64_t offset : offsets)
    if (!load_member(r, lib, offset)) return false;
  return true;
}

// Adds a library to the end of the search order, once; `bytes` when it is read already.
bool add_library(resolver &r, const std::string &path, std::string_view bytes) {
  for (const auto &lib : r.libraries)
    if (lib->path == path) return true;
  auto lib = std::make_unique<library>();
  lib->path = path;
  lib->index = static_cast<int>(r.libraries.size());
  if (bytes.data() == nullptr && !read_whole(r, path, &bytes)) return false;
  if (!index_library(r, *lib, bytes)) return false;
  r.libraries.push_back(std::move(lib));
  r.out->libraries.push_back(path);
  library &added = *r.libraries.back();
  if (added.unread) return true;
  if (r.whole_archive || r.whole_archive_libs.count(lower(path))) return load_all_members(r, added);
  return true;
}

// The member that offers `symbol` in the first library from `from` on, as (library,
// offset); false when none.
bool offering_member(const resolver &r, const std::string &symbol, size_t from, size_t *lib,
                     uint64_t *offset) {
  for (size_t i = from; i < r.libraries.size(); i++) {
    auto at = r.libraries[i]->member_of.find(symbol);
    if (at == r.libraries[i]->member_of.end()) continue;
    *lib = i;
    *offset = at->second;
    return true;
  }
  return false;
}

// Pulls in the member of the first library from `from` on that defines `symbol`.
// Returns false only on an error; *found says whether a library had it.
bool pull(resolver &r, const std::string &symbol, size_t from, bool *found) {
  size_t lib = 0;
  uint64_t offset = 0;
  *found = offering_member(r, symbol, from, &lib, &offset);
  return !*found || load_member(r, *r.libraries[lib], offset);
}

// Every needed symbol that no input defines is looked up in the libraries; a library
// added later (a default library of a member) is searched for what is still missing.
bool resolve(resolver &r) {
  size_t next = 0, searched = 0;
  std::vector<std::string> missing;
  for (;;) {
    while (next < r.needed.size()) {
      std::string symbol = r.needed[next++];
      if (r.out->definer.count(symbol)) continue;
      bool found = false;
      if (!pull(r, symbol, 0, &found)) return false;
      if (!found) missing.push_back(symbol);
    }
    if (searched == r.libraries.size()) return true;
    size_t from = searched;
    searched = r.libraries.size();
    std::vector<std::string> again;
    again.swap(missing);
    for (const std::string &symbol : again) {
      if (r.out->definer.count(symbol)) continue;
      bool found = false;
      if (!pull(r, symbol, from, &found)) return false;
      if (!found) missing.push_back(symbol);
    }
  }
}

// The routines that generated code may call although no bitcode names them: LLVM's
// run-time library calls (memcpy, 64-bit division), and what code generation for 32-bit
// Windows adds itself (floating point in use, stack probes, stack cookies, thread-local
// storage, guarded indirect calls), as the linker names them.
std::vector<std::string> generated_calls() {
  llvm::Triple triple("i686-pc-windows-msvc");
  std::vector<std::string> names;
  for (const char *name : llvm::lto::LTO::getRuntimeLibcallSymbols(triple))
    names.push_back(std::string("_") + name);
  for (const char *name :
       {"__fltused", "__chkstk", "__alloca_probe", "__alloca_probe_16", "___security_cookie",
        "@__security_check_cookie@4", "__tls_index", "__tls_array", "___guard_check_icall_fptr",
        "___guard_dispatch_icall_fptr"})
    names.push_back(name);
  return names;
}

bool member_is_bitcode(const library &lib, uint64_t offset) {
  llvm::Expected<llvm::MemoryBufferRef> buffer = lib.members.at(offset).getMemoryBufferRef();
  if (!buffer) {
    llvm::consumeError(buffer.takeError());
    return false;
  }
  return llvm::identify_magic(buffer->getBuffer()) == llvm::file_magic::bitcode;
}

// A library member of bitcode that defines a routine generated code calls joins the
// link, as the linker's own optimizer would have it.
bool pull_libcalls(resolver &r, const std::vector<std::string> &calls) {
  for (const std::string &symbol : calls) {
    size_t lib = 0;
    uint64_t offset = 0;
    if (r.out->definer.count(symbol) || !offering_member(r, symbol, 0, &lib, &offset)) continue;
    if (member_is_bitcode(*r.libraries[lib], offset)) need(r, symbol);
  }
  return resolve(r);
}

// The other members that define such routines join only once code is generated, if at
// all: what they, and the members they would pull in turn, refer to may be needed.
bool find_maybe_referenced(resolver &r, const std::vector<std::string> &calls) {
  std::vector<std::pair<size_t, uint64_t>> work;
  std::set<std::pair<size_t, uint64_t>> seen;
  auto visit = [&](const std::string &symbol) {
    size_t lib = 0;
    uint64_t offset = 0;
    if (r.out->definer.count(symbol) || !offering_member(r, symbol, 0, &lib, &offset)) return;
    if (r.libraries[lib]->loaded.count(offset) || !seen.insert({lib, offset}).second) return;
    work.emplace_back(lib, offset);
  };
  for (const std::string &symbol : calls) visit(symbol);
  while (!work.empty()) {
    auto [lib, offset] = work.back();
    work.pop_back();
    llvm::Expected<llvm::MemoryBufferRef> buffer =
        r.libraries[lib]->members.at(offset).getMemoryBufferRef();
    if (!buffer) {
      r.error = r.libraries[lib]->path + ": " + message_of(buffer.takeError());
      return false;
    }
    link_input member;
    member.name = r.libraries[lib]->path + "(member at " + std::to_string(offset) + ")";
    member.bytes = std::string_view(buffer->getBufferStart(), buffer->getBufferSize());
    if (!read_symbols(r, &member)) return false;
    for (const input_symbol &symbol : member.symbols) {
      if (symbol.defined) continue;
      r.out->maybe_referenced.insert(symbol.name);
      visit(symbol.name);
    }
  }
  return true;
}

// Every symbol the link's inputs define, or its libraries offer.
std::set<std::string> offered_symbols(const resolver &r) {
  std::set<std::string> names;
  for (const auto &[symbol, input] : r.out->definer) names.insert(symbol);
  for (const auto &lib : r.libraries)
    for (const auto &[symbol, offset] : lib->member_of) names.insert(symbol);
  return names;
}

// What the link itself needs, as lld-link adds it: exports and includes, the entry point
// it chooses, the delay-load helper; then, for the entry point and the exports of the
// command line that nothing defines, a decorated routine of that name; the targets of
// alternate names that are needed; the load configuration when there is one.
bool add_roots(resolver &r, const link_options &options) {
  for (const std::string &symbol : options.includes) root(r, symbol);
  for (const std::string &symbol : options.exports) root(r, symbol);
  if (!resolve(r)) return false;
  link_options entry_options = options;
  if (entry_options.entry.empty()) entry_options.entry = r.directive_entry;
  if (!r.directive_subsystem.empty()) entry_options.subsystem = r.directive_subsystem;
  r.out->entry = link_entry_symbol(entry_options, offered_symbols(r));
  if (!r.out->entry.empty()) root(r, r.out->entry);
  if (options.delay_load) root(r, "___delayLoadHelper2@8");
  if (!resolve(r)) return false;

  std::set<std::string> names = offered_symbols(r);
  std::vector<std::string> undecorated = options.exports;
  if (!r.out->entry.empty()) undecorated.push_back(r.out->entry);
  for (const std::string &symbol : undecorated) {
    if (r.out->definer.count(symbol)) continue;
    std::string found = link_find_decorated(symbol, names);
    if (!found.empty() && found != symbol) root(r, found);
  }
  std::vector<std::pair<std::string, std::string>> alternates = options.alternate_names;
  alternates.insert(alternates.end(), r.alternate_names.begin(), r.alternate_names.end());
  std::unordered_set<std::string> needed(r.needed.begin(), r.needed.end());
  for (const auto &[from, to] : alternates)
    if (needed.count(from) && !r.out->definer.count(from)) root(r, to);
  if (names.count("__load_config_used") || needed.count("__load_config_used"))
    root(r, "__load_config_used");
  return resolve(r);
}

// A file among the linker's arguments: a library, an object, or something the linker
// alone reads.
bool add_file(resolver &r, const std::string &file) {
  std::string found = find_file(r, file, false);
  if (found.empty()) {
    r.error = file + ": not found as given, in a /LIBPATH: directory or in LIB";
    return false;
  }
  std::string_view bytes;
  if (!read_whole(r, found, &bytes)) return false;
  llvm::file_magic magic = llvm::identify_magic(llvm::StringRef(bytes.data(), bytes.size()));
  if (magic == llvm::file_magic::archive) return add_library(r, found, bytes);
  if (magic != llvm::file_magic::coff_object && magic != llvm::file_magic::bitcode) return true;
  link_input input;
  input.name = found;
  input.bytes = bytes;
  if (!add_input(r, std::move(input))) return false;
  // Bitcode among the linker's own inputs is the linker's to optimize.
  if (r.out->inputs.back().kind == INPUT_BITCODE) r.out->inputs.back().kind = INPUT_OTHER;
  return true;
}

}  // namespace

// The phases follow lld-link's: the files of the command line in order, then the default
// libraries their directives name (in the order met, members' as they are pulled in),
// then those of /DEFAULTLIB:, then the symbols the link itself needs, then the routines
// that code generation may call.
int read_link_inputs(const std::vector<std::string> &objects, const link_options *options,
                     const char *lib_env, link_inputs *inputs, std::string *error) {
  resolver r;
  r.out = inputs;
  bool ok = true;
  for (const std::string &object : objects) {
    link_input input;
    input.name = object;
    ok = read_whole(r, object, &input.bytes) && add_input(r, std::move(input));
    if (!ok) break;
  }
  inputs->objects = inputs->inputs.size();
  if (ok && options) {
    r.search_dirs = options->libpaths;
    for (const std::string &dir : link_lib_env_dirs(lib_env)) r.search_dirs.push_back(dir);
    r.no_default_libs = options->no_default_libs;
    for (const std::string &name : options->no_default) r.no_default.insert(library_key(r, name));
    r.whole_archive = options->whole_archive;
    for (const std::string &name : options->whole_archive_libs) {
      std::string found = find_file(r, name, false);
      r.whole_archive_libs.insert(lower(found.empty() ? name : found));
    }
    for (const std::string &file : options->files) {
      ok = add_file(r, file);
      if (!ok) break;
    }
  }
  r.defer_directives = false;
  if (options) {
    for (size_t i = 0; ok && i < r.deferred.size(); i++) ok = apply_directives(r, r.deferred[i]);
    if (ok) ok = resolve(r);
    std::vector<std::string> words;
    for (const std::string &name : options->default_libs) words.push_back("/defaultlib:" + name);
    if (ok) ok = apply_directives(r, words) && resolve(r);
    if (ok) ok = add_roots(r, *options);
    bool any_bitcode = std::any_of(inputs->inputs.begin(), inputs->inputs.end(),
                                   [](const link_input &i) { return i.kind == INPUT_BITCODE; });
    std::vector<std::string> calls = generated_calls();
    if (ok && any_bitcode) ok = pull_libcalls(r, calls) && find_maybe_referenced(r, calls);
  }
  if (!ok) {
    *error = r.error;
    return 1;
  }
  return 0;
}

std::unordered_set<std::string> link_regular_symbols(const link_inputs &inputs) {
  std::unordered_set<std::string> symbols(inputs.roots.begin(), inputs.roots.end());
  symbols.insert(inputs.maybe_referenced.begin(), inputs.maybe_referenced.end());
  for (const link_input &input : inputs.inputs)
    if (input.kind != INPUT_BITCODE)
      for (const input_symbol &symbol : input.symbols) symbols.insert(symbol.name);
  return symbols;
}
