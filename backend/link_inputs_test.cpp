// Reading a link's inputs: which library members the link pulls in, from fixtures made
// here with LLVM itself (bitcode, COFF objects compiled from the same text, archives and
// an import library).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/ArchiveWriter.h>
#include <llvm/Object/COFFImportFile.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Triple.h>

#include "ccback_lto.h"
#include "link_inputs.h"
#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

// On 32-bit x86 Windows a C name gains a leading underscore in the object file, so a fixture
// routine `a` is looked up in the tests as `_a`.
const char TRIPLE[] = "i686-pc-windows-msvc";

// One object of a fixture: the C routines it defines, each calling every routine it
// `calls`, and the linker directives it carries.
struct unit {
  // The file's name when the unit is written as an object, the member's name when it goes into an
  // archive.
  std::string name;
  bool bitcode;
  // Each name is pasted into the IR right after `@`, so one with special characters must bring its
  // own quotes. A leading `\01` tells LLVM to leave the name undecorated: `"\01_WinMain@16"`
  // becomes the symbol `_WinMain@16`, with no second underscore. A name must not stand in both
  // lists, because LLVM rejects a `define` that follows a `declare` of the same routine.
  std::vector<std::string> defines, calls;
  std::vector<std::string> directives = {};
  std::vector<std::string> weak_calls = {};  // declared extern_weak: no member pulled in
};

// Builds the module as IR text, which both the bitcode and the COFF form are made from. For
// defines {start} and calls {a} it declares `@a`, then defines `@start` with `%r0 = call i32 @a()`
// and `ret i32 0`.
std::string ir_text(const unit &u) {
  // Computing the layout from the triple keeps the module in agreement with the target that later
  // compiles it.
  std::string text = "target datalayout = \"" + llvm::Triple(TRIPLE).computeDataLayout() +
                     "\"\ntarget triple = \"" + TRIPLE + "\"\n";
  for (const std::string &c : u.calls) text += "declare i32 @" + c + "()\n";
  // The global stores the routine's address, which gives the object a real use of the weak symbol
  // instead of a bare declaration. IR text may name a routine before the line that declares it.
  for (const std::string &c : u.weak_calls) text += "@" + c + "_ref = global ptr @" + c + "\n";
  for (const std::string &c : u.weak_calls) text += "declare extern_weak i32 @" + c + "()\n";
  for (const std::string &d : u.defines) {
    text += "define i32 @" + d + "() {\n";
    // The index gives each call its own result name, since a local name may be assigned once per
    // function. The numbers start again in the next routine.
    for (size_t i = 0; i < u.calls.size(); i++)
      text += "  %r" + std::to_string(i) + " = call i32 @" + u.calls[i] + "()\n";
    text += "  ret i32 0\n}\n";
  }
  // Directives travel as module metadata: a named list of numbered nodes, then the nodes. Two
  // directives give `!llvm.linker.options = !{!0, !1}`, followed by `!0 = !{!"/DEFAULTLIB:dl"}`
  // and its neighbour `!1`. The text goes between quotes unescaped, so a directive here must hold
  // no quote or backslash.
  if (!u.directives.empty()) {
    text += "!llvm.linker.options = !{";
    for (size_t i = 0; i < u.directives.size(); i++) text += (i ? ", !" : "!") + std::to_string(i);
    text += "}\n";
    for (size_t i = 0; i < u.directives.size(); i++)
      text += "!" + std::to_string(i) + " = !{!\"" + u.directives[i] + "\"}\n";
  }
  return text;
}

// Turns a unit into file content: parse the IR, then either serialize it as bitcode or run the
// code generator on it. The initialization comes first because the target lookup below finds only
// registered targets, and nothing else here registers one.
std::string object_bytes(const unit &u) {
  ccback_lto_init();
  llvm::LLVMContext context;
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(ir_text(u), diagnostic, context);
  EXPECT_TRUE(module) << diagnostic.getMessage().str();
  // A failed EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
  // value, so this return keeps the null module from being used.
  if (!module) return "";
  llvm::SmallVector<char, 0> bytes;
  // This stream writes straight into the vector without a buffer, so `bytes` is complete without a
  // flush. It can also rewrite earlier positions, which object emission requires of its stream.
  llvm::raw_svector_ostream out(bytes);
  if (u.bitcode) {
    llvm::WriteBitcodeToFile(*module, out);
  } else {
    std::string error;
    llvm::Triple triple(TRIPLE);
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple, error);
    EXPECT_TRUE(target) << error;
    std::unique_ptr<llvm::TargetMachine> machine(
        target->createTargetMachine(triple, "", "", llvm::TargetOptions(), llvm::Reloc::Static));
    llvm::legacy::PassManager passes;
    // A true result means the target cannot emit this kind of file. The call just queues the
    // passes; the code is generated when they run.
    EXPECT_FALSE(
        machine->addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::ObjectFile));
    passes.run(*module);
  }
  return std::string(bytes.data(), bytes.size());
}

// Packs the units into one COFF library, members in the order given.
std::string archive_bytes(const std::vector<unit> &members) {
  std::vector<std::string> contents;
  // All contents are built before any member is made, because the members refer to these strings
  // without copying them. Growing the vector afterwards could move the strings, and they must live
  // until the archive is written.
  for (const unit &u : members) contents.push_back(object_bytes(u));
  std::vector<llvm::NewArchiveMember> list;
  for (size_t i = 0; i < members.size(); i++) {
    llvm::NewArchiveMember member(llvm::MemoryBufferRef(contents[i], members[i].name));
    member.MemberName = members[i].name;
    list.push_back(std::move(member));
  }
  // The archive gets a symbol index, reproducible headers (`true`) and its members' full contents
  // (`false`: not thin). A thin archive would hold only paths and would be left to the linker.
  auto buffer = llvm::writeArchiveToBuffer(list, llvm::SymtabWritingMode::NormalSymtab,
                                           llvm::object::Archive::K_COFF, true, false);
  EXPECT_TRUE(static_cast<bool>(buffer));
  if (!buffer) return "";
  return (*buffer)->getBuffer().str();
}

// The inputs of a link: `objects` read as the back end's objects, `args` as the linker's.
int read_link(const scratch_dir &dir, const std::vector<std::string> &objects,
              const std::vector<std::string> &args, const char *lib_env, link_inputs *inputs,
              std::string *error) {
  link_options options;
  link_options_add(args, true, true, &options);
  std::vector<std::string> paths;
  // Objects are taken from the scratch directory, while `args` pass through unchanged. A test
  // therefore writes `dir.file(...)` for a library found as given, or a bare name to exercise the
  // search.
  for (const std::string &o : objects) paths.push_back(dir.file(o));
  return read_link_inputs(paths, &options, lib_env, inputs, error);
}

// Lists the inputs in link order without the scratch directory's prefix, so that expectations do
// not depend on where it lies: `DIR/one.lib(a.obj)` becomes `one.lib(a.obj)`. Other names stay
// whole.
std::vector<std::string> names(const scratch_dir &dir, const link_inputs &inputs) {
  std::vector<std::string> out;
  for (const link_input &input : inputs.inputs) {
    std::string name = input.name;
    if (name.compare(0, dir.path.size() + 1, dir.path + "/") == 0)
      name = name.substr(dir.path.size() + 1);
    out.push_back(name);
  }
  return out;
}

// GoogleTest constructs a new fixture object for each test, so `dir` and the files written through
// these helpers are set up anew each time.
class link_inputs_test : public ::testing::Test {
 protected:
  scratch_dir dir{"link_inputs"};

  void object(const unit &u) { write_text(dir.file(u.name), object_bytes(u)); }
  void library(const std::string &path, const std::vector<unit> &members) {
    write_text(dir.file(path), archive_bytes(members));
  }
};

// Follows the chain start, a, b, c across bitcode and COFF members. Both libraries define `a`, and
// the one named first must win. `unused.obj` refers to a symbol nobody defines, which does no harm
// as long as that member stays out.
TEST_F(link_inputs_test, pulls_what_the_link_needs_from_the_first_library_that_has_it) {
  object({"main.obj", true, {"start"}, {"a"}});
  library("one.lib", {{"a.obj", true, {"a"}, {"b"}},
                      {"b.obj", false, {"b"}, {"c"}},
                      {"c.obj", true, {"c"}, {}},
                      {"unused.obj", true, {"unused"}, {"missing"}}});
  library("two.lib", {{"a2.obj", true, {"a"}, {}}, {"d.obj", true, {"d"}, {}}});
  link_inputs inputs;
  std::string error;
  ASSERT_EQ(read_link(dir, {"main.obj"}, {"/OUT:x.exe", dir.file("one.lib"), dir.file("two.lib")},
                      nullptr, &inputs, &error),
            0)
      << error;
  EXPECT_EQ(names(dir, inputs), (std::vector<std::string>{"main.obj", "one.lib(a.obj)",
                                                          "one.lib(b.obj)", "one.lib(c.obj)"}));
  std::vector<input_kind> kinds;
  for (const link_input &input : inputs.inputs) kinds.push_back(input.kind);
  EXPECT_EQ(kinds,
            (std::vector<input_kind>{INPUT_BITCODE, INPUT_BITCODE, INPUT_COFF, INPUT_BITCODE}));
  EXPECT_EQ(inputs.objects, 1u);
  // `two.lib` is listed although none of its members joined: the record holds the libraries
  // searched, not those used.
  EXPECT_EQ(inputs.libraries, (std::vector<std::string>{dir.file("one.lib"), dir.file("two.lib")}));
  // Values are positions in `inputs`: 0 is main.obj, 1 a.obj, 2 b.obj, 3 c.obj. Index 1 also shows
  // that `a2.obj` did not take over the definition.
  EXPECT_EQ(inputs.definer.at("_a"), 1);
  EXPECT_EQ(inputs.definer.at("_c"), 3);
  EXPECT_EQ(inputs.inputs[1].library, 0);
  // Who refers to what, for the COFF member that calls back into bitcode.
  bool refers_to_c = false;
  for (const input_symbol &s : inputs.inputs[2].symbols)
    if (s.name == "_c" && !s.defined) refers_to_c = true;
  EXPECT_TRUE(refers_to_c);
}

TEST_F(link_inputs_test, finds_libraries_where_the_linker_looks) {
  object(
      {"main.obj", true, {"start"}, {"a", "dflt", "env"}, {"/DEFAULTLIB:dl", "/DEFAULTLIB:gone"}});
  std::string libdir = dir.add_dir("libs"), envdir = dir.add_dir("env");
  write_text(libdir + "/a.lib", archive_bytes({{"a.obj", true, {"a"}, {}}}));
  write_text(libdir + "/dl.lib", archive_bytes({{"dl.obj", true, {"dflt"}, {}}}));
  write_text(envdir + "/e.lib", archive_bytes({{"e.obj", true, {"env"}, {}}}));
  write_text(libdir + "/r.lib",
             archive_bytes({{"r.obj", true, {"root"}, {}}, {"entry.obj", true, {"begin"}, {}}}));
  // Splits at the semicolons into an empty entry, the real directory, another empty entry and a
  // directory that does not exist. The odd entries must not make the read fail.
  std::string lib_env = ";" + envdir + ";;/nonexistent";
  struct case_ {
    std::vector<std::string> args;
    std::vector<std::string> members;  // in the order the link needs them
  };
  // The expected order follows main.obj's calls: a, dflt, env. Where a library is excluded or not
  // named, its symbol stays undefined and the read still returns 0. `/INCLUDE` takes the decorated
  // `_root`, while `/EXPORT` takes the C name `root`.
  const case_ cases[] = {
      // A name as given, in /LIBPATH:, in LIB; a default library gets ".lib"; one that is
      // nowhere is left to the linker.
      {{"-libpath:" + libdir, "a.lib", "e.lib"}, {"a.obj", "dl.obj", "e.obj"}},
      {{"/LIBPATH:" + libdir, "a.lib", "e.lib", "/NODEFAULTLIB:dl"}, {"a.obj", "e.obj"}},
      {{"/LIBPATH:" + libdir, "a.lib", "e.lib", "/nodefaultlib"}, {"a.obj", "e.obj"}},
      // Symbols the options need.
      {{"/LIBPATH:" + libdir, "r.lib", "/INCLUDE:_root", "/entry:begin", "/NODEFAULTLIB"},
       {"r.obj", "entry.obj"}},
      {{"/LIBPATH:" + libdir, "/DEFAULTLIB:r", "/EXPORT:root", "/NODEFAULTLIB:dl"}, {"r.obj"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.args.back());
    link_inputs inputs;
    std::string error;
    ASSERT_EQ(read_link(dir, {"main.obj"}, c.args, lib_env.c_str(), &inputs, &error), 0) << error;
    std::vector<std::string> members;
    for (size_t i = inputs.objects; i < inputs.inputs.size(); i++) {
      const std::string &name = inputs.inputs[i].name;
      // Cuts the member out of `library(member)`. For `x.lib(a.obj)`, 12 characters with the
      // parenthesis at 5, it takes 12 - 5 - 2 = 5 characters from 6: `a.obj`. The path itself must
      // contain no opening parenthesis.
      members.push_back(name.substr(name.find('(') + 1, name.size() - name.find('(') - 2));
    }
    EXPECT_EQ(members, c.members);
  }
}

// `opt.lib` offers `optional`, yet the count of two inputs shows that the weak reference left it
// out. The one import member defines two names: the routine and its `__imp_` pointer.
TEST_F(link_inputs_test, weak_references_pull_nothing_and_import_members_define_their_names) {
  object({"main.obj", false, {"start"}, {"ExitProcess"}, {}, {"optional"}});
  library("opt.lib", {{"optional.obj", true, {"optional"}, {}}});
  std::vector<llvm::object::COFFShortExport> exports(1);
  exports[0].Name = "_ExitProcess";
  // LLVM's error converts to true on failure. The last argument turns MinGW conventions off.
  ASSERT_FALSE(static_cast<bool>(
      llvm::object::writeImportLibrary("kernel32.dll", dir.file("kernel32.lib"), exports,
                                       llvm::COFF::IMAGE_FILE_MACHINE_I386, false)));
  link_inputs inputs;
  std::string error;
  ASSERT_EQ(read_link(dir, {"main.obj"}, {dir.file("opt.lib"), dir.file("kernel32.lib")}, nullptr,
                      &inputs, &error),
            0)
      << error;
  ASSERT_EQ(inputs.inputs.size(), 2u);
  EXPECT_EQ(inputs.inputs[1].kind, INPUT_IMPORT);
  EXPECT_EQ(inputs.definer.at("__imp__ExitProcess"), 1);
  EXPECT_EQ(inputs.definer.at("_ExitProcess"), 1);
}

TEST(read_input_symbols, reads_no_symbol_past_the_end_of_an_object) {
  // Found by the fuzz target: an object cut off where its symbol table begins, whose
  // header counts 2^32 - 15 symbols, which LLVM's own check of the table lets pass.
  std::string bytes =
      read_text(std::string(FUZZ_REGRESSIONS) + "/symbol_count_past_the_end.obj", true);
  // Pins the fixture's size, so that a changed or wrongly read file fails here and not in the
  // checks that follow.
  ASSERT_EQ(bytes.size(), 416u);
  link_input input;
  input.name = "cut.obj";
  // `input.bytes` is a view, so the string must outlive `input`.
  input.bytes = bytes;
  std::string error;
  EXPECT_EQ(read_input_symbols(&input, &error), 1);
  EXPECT_EQ(error, "cut.obj: damaged: its symbol table lies past the end of the file");
}

TEST_F(link_inputs_test, names_the_input_that_cannot_be_read) {
  object({"main.obj", true, {"start"}, {"a"}});
  // The archive signature makes the file count as a library; what follows is too short for a
  // member header, so the failure comes from parsing the archive.
  write_text(dir.file("text.lib"), "!<arch>\nnot really a member");
  std::filesystem::create_directory(dir.file("folder.lib"));
  struct case_ {
    std::vector<std::string> objects, args;
    std::string error;  // after the directory's name
  };
  // The folder is tried both as a library and as an object, since each must be refused in the same
  // words.
  const case_ cases[] = {
      {{"main.obj"},
       {"missing.lib"},
       "missing.lib: not found as given, in a /LIBPATH: directory or in LIB"},
      {{"missing.obj"}, {}, "/missing.obj: No such file or directory"},
      {{"main.obj"}, {dir.file("text.lib")}, "/text.lib: truncated or malformed archive"},
      {{"main.obj"}, {dir.file("folder.lib")}, "/folder.lib: not a regular file"},
      {{"folder.lib"}, {}, "/folder.lib: not a regular file"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.error);
    link_inputs inputs;
    std::string error;
    EXPECT_EQ(read_link(dir, c.objects, c.args, nullptr, &inputs, &error), 1);
    // Searches for the text instead of comparing it whole, because the messages can begin with the
    // scratch directory's path.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The roots of a link and what stays visible: the entry point that the linker chooses
// pulls in the C run time's start-up routine, which calls the program's main routine.
TEST_F(link_inputs_test, the_entry_point_and_what_other_inputs_use_stay_visible) {
  // Each start-up routine refers to a different main routine, so the member pulled in shows which
  // entry point was chosen.
  library("crt.lib",
          {{"crt0.obj", false, {"mainCRTStartup"}, {"main"}},
           {"wcrt0.obj", false, {"wmainCRTStartup"}, {"wmain"}},
           {"wincrt0.obj", false, {"WinMainCRTStartup"}, {"\"\\01_WinMain@16\""}},
           {"dllcrt0.obj", false, {"\"\\01__DllMainCRTStartup@12\""}, {"\"\\01_DllMain@12\""}}});
  struct case_ {
    unit program;
    strings args;
    std::string entry;
    strings members;  // pulled in, in order
    // Samples, not full lists: names that must be among the regular symbols, and names that must
    // be missing from them.
    strings visible, internal;
  };
  // With `/SUBSYSTEM:WINDOWS` the option outweighs the program's own `main`: `wincrt0.obj` joins,
  // its reference makes `_WinMain@16` visible though nothing defines it, and `_main` can be
  // internalized.
  const case_ cases[] = {
      {{"main.obj", true, {"main", "unused"}, {}},
       {},
       "_mainCRTStartup",
       {"crt0.obj"},
       {"_mainCRTStartup", "_main"},
       {"_unused"}},
      {{"main.obj", true, {"wmain"}, {}}, {}, "_wmainCRTStartup", {"wcrt0.obj"}, {"_wmain"}, {}},
      {{"main.obj", true, {"\"\\01_WinMain@16\""}, {}},
       {},
       "_WinMainCRTStartup",
       {"wincrt0.obj"},
       {"_WinMain@16"},
       {}},
      {{"main.obj", true, {"main"}, {}},
       {"/SUBSYSTEM:WINDOWS"},
       "_WinMainCRTStartup",
       {"wincrt0.obj"},
       {"_WinMain@16"},
       {"_main"}},
      {{"main.obj", true, {"\"\\01_DllMain@12\"", "main"}, {}},
       {"/DLL"},
       "__DllMainCRTStartup@12",
       {"dllcrt0.obj"},
       {"_DllMain@12"},
       {"_main"}},
      // An entry point given in the bitcode is visible, and nothing of the run time joins.
      {{"main.obj", true, {"start", "main"}, {}},
       {"/ENTRY:start"},
       "_start",
       {},
       {"_start"},
       {"_main"}},
      // A decorated routine stands for its C name; an object's directives add roots.
      {{"main.obj", true, {"start", "\"\\01_pub@4\"", "inc", "unused"}, {}, {"/INCLUDE:_inc"}},
       {"/ENTRY:start", "/EXPORT:pub"},
       "_start",
       {},
       {"_pub@4", "_inc"},
       {"_unused"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.entry + " " + testing::PrintToString(c.args));
    object(c.program);
    // The cases are const and cannot know the scratch path, so the library is added to a copy.
    strings args = c.args;
    args.push_back(dir.file("crt.lib"));
    link_inputs inputs;
    std::string error;
    ASSERT_EQ(read_link(dir, {"main.obj"}, args, nullptr, &inputs, &error), 0) << error;
    EXPECT_EQ(inputs.entry, c.entry);
    strings members;
    for (size_t i = inputs.objects; i < inputs.inputs.size(); i++) {
      const std::string &name = inputs.inputs[i].name;
      members.push_back(name.substr(name.find('(') + 1, name.size() - name.find('(') - 2));
    }
    EXPECT_EQ(members, c.members);
    std::unordered_set<std::string> regular = link_regular_symbols(inputs);
    for (const std::string &name : c.visible) EXPECT_TRUE(regular.count(name)) << name;
    for (const std::string &name : c.internal) EXPECT_FALSE(regular.count(name)) << name;
  }
}

// A member that defines a routine generated code may call joins only after code
// generation, if at all: what it refers to stays visible, and it is not pulled in.
TEST_F(link_inputs_test, what_members_for_generated_calls_refer_to_stays_visible) {
  // Traces from `memcpy`, a routine that generated code may call: its member refers to `hook` and
  // `helper`, and the member defining `helper` refers to `deep`. All three land in the set.
  // `other.obj` is not reached this way, so its reference to `unused` does not count.
  object({"main.obj", true, {"start", "hook", "unused"}, {}});
  library("rt.lib", {{"memcpy.obj", false, {"memcpy"}, {"hook", "helper"}},
                     {"helper.obj", false, {"helper"}, {"deep"}},
                     {"other.obj", false, {"other"}, {"unused"}}});
  link_inputs inputs;
  std::string error;
  ASSERT_EQ(
      read_link(dir, {"main.obj"}, {"/ENTRY:start", dir.file("rt.lib")}, nullptr, &inputs, &error),
      0)
      << error;
  EXPECT_EQ(inputs.inputs.size(), 1u);
  EXPECT_EQ(inputs.maybe_referenced,
            (std::unordered_set<std::string>{"_hook", "_helper", "_deep"}));
  EXPECT_FALSE(link_regular_symbols(inputs).count("_unused"));
}

}  // namespace
