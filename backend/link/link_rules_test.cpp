// The linker's rules that the back end follows: the options of the command line and of
// the objects' directives, .def files, and the entry point as lld-link chooses it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "link_entry.h"
#include "link_options.h"
#include "module_def.h"

namespace {

using names = std::vector<std::string>;

// The list mixes "/" and "-" as prefixes and upper and lower case in option names, so it also pins
// that either spelling is understood while values such as "C:\\sdk" keep their text.
TEST(link_options_add, reads_what_the_link_needs_to_know_about_its_inputs) {
  link_options o;
  link_options_add({"/OUT:a.exe", "-libpath:/lib one", "/LIBPATH:C:\\sdk", "/DefaultLib:msvcrt",
                    "/NODEFAULTLIB:libcmt", "/nodefaultlib", "/ENTRY:start", "/INCLUDE:_keep",
                    "/EXPORT:f", "/EXPORT:g=impl,@3,NONAME", "/export:?m@@YAXXZ", "/EXPORT:s@8",
                    "/EXPORT:fwd=other.func", "/WHOLEARCHIVE:w.lib", "-wholearchive",
                    "/home/me/x.lib", "b.lib", "/LIBPATH", "/DEFAULTLIB"},
                   true, true, &o);
  // "/home/me/x.lib" counts as a file because the call allows paths that begin with "/". The bare
  // "/LIBPATH" and "/DEFAULTLIB" at the end of the list carry no value and must add nothing to the
  // lists checked below.
  EXPECT_EQ(o.files, (names{"/home/me/x.lib", "b.lib"}));
  EXPECT_EQ(o.libpaths, (names{"/lib one", "C:\\sdk"}));
  EXPECT_EQ(o.default_libs, (names{"msvcrt"}));
  // With a name, the option adds to this list; without one, it sets the flag checked next. Neither
  // form cancels the other.
  EXPECT_EQ(o.no_default, (names{"libcmt"}));
  EXPECT_TRUE(o.no_default_libs);
  EXPECT_TRUE(o.whole_archive);
  EXPECT_EQ(o.whole_archive_libs, (names{"w.lib"}));
  EXPECT_EQ(o.entry, "start");
  EXPECT_EQ(o.includes, (names{"_keep"}));
  // Each export becomes the symbol the link must keep: "f" gains an underscore, and
  // "g=impl,@3,NONAME" gives its internal name "_impl" with the attributes cut off. Names holding
  // "?" or "@" stay as they are, and the forwarder "other.func" leaves no entry.
  EXPECT_EQ(o.exports, (names{"_f", "_impl", "?m@@YAXXZ", "s@8"}));
  // An object's directives name no files, and name exports as the linker does; without
  // paths that begin with "/", every such argument is an option.
  link_options d;
  link_options_add({"x.lib", "/home/me/x.lib", "/DEFAULTLIB:\"libcmt\"", "/EXPORT:_f",
                    "/EXPORT:_d,DATA", "/EXPORT:g"},
                   false, true, &d);
  EXPECT_TRUE(d.files.empty());
  // "g" stays without an underscore here, unlike "f" on the command line above, because names in
  // directives are taken as already decorated.
  EXPECT_EQ(d.exports, (names{"_f", "_d", "g"}));
  link_options w;
  link_options_add({"/home/me/x.lib"}, true, false, &w);
  EXPECT_TRUE(w.files.empty());
  // The space inside the quotes does not split the word, and the quotes themselves are dropped.
  EXPECT_EQ(link_directive_words("/DEFAULTLIB:\"lib cmt\" /INCLUDE:_x"),
            (names{"/DEFAULTLIB:lib cmt", "/INCLUDE:_x"}));
}

TEST(link_search_candidates, looks_as_given_then_in_each_directory) {
  struct case_ {
    std::string name;
    bool add_lib;
    names candidates;
  };
  // The empty directory must yield no candidate, and the two that already end in a separator must
  // not get a second one: "rel/" gives "rel/k.lib".
  const names dirs = {"/l1", "", "C:\\sdk\\", "rel/"};
  // The name as given comes first, then one candidate for each directory in order. An absolute
  // name, with "/" or with a drive letter, yields a single candidate, though it can still gain
  // ".lib".
  const case_ cases[] = {
      {"k.lib", false, {"k.lib", "/l1/k.lib", "C:\\sdk\\k.lib", "rel/k.lib"}},
      {"kernel32",
       true,
       {"kernel32.lib", "/l1/kernel32.lib", "C:\\sdk\\kernel32.lib", "rel/kernel32.lib"}},
      // lld-link adds the suffix only to a name without any dot.
      {"../x/k", true, {"../x/k", "/l1/../x/k", "C:\\sdk\\../x/k", "rel/../x/k"}},
      {"/abs/k.lib", true, {"/abs/k.lib"}},
      {"C:\\abs\\k", true, {"C:\\abs\\k.lib"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_search_candidates(c.name, dirs, c.add_lib), c.candidates);
  }
  // Empty pieces between semicolons are dropped, so ";/a;;b;" leaves two directories. The null
  // pointer stands for an unset variable and gives an empty list.
  EXPECT_EQ(link_lib_env_dirs(";/a;;b;"), (names{"/a", "b"}));
  EXPECT_TRUE(link_lib_env_dirs(nullptr).empty());
}

TEST(link_options_add, reads_what_decides_the_entry_point) {
  struct case_ {
    names args;
    std::string entry, subsystem;
    bool dll, no_entry, driver_wdm;
  };
  // Where /ENTRY or /SUBSYSTEM is repeated, the last one counts. A subsystem is stored in lower
  // case without its version, so "WINDOWS,6.0" becomes "windows". The driver flag needs "wdm"
  // among the values: "uponly,wdm" sets it and a bare /DRIVER does not.
  const case_ cases[] = {
      {{"/ENTRY:first", "-entry:start", "/SUBSYSTEM:WINDOWS,6.0"},
       "start",
       "windows",
       false,
       false,
       false},
      {{"/subsystem:console", "/SUBSYSTEM:Native"}, "", "native", false, false, false},
      {{"/DLL", "/NOENTRY"}, "", "", true, true, false},
      {{"/dll", "/DLL:no"}, "", "", true, false, false},  // an unknown form is passed over
      {{"/DRIVER:WDM"}, "", "", false, false, true},
      {{"/driver:uponly,wdm"}, "", "", false, false, true},
      {{"/DRIVER"}, "", "", false, false, false},
  };
  for (const case_ &c : cases) {
    // The first argument labels a failure, so a case added to this table needs at least one
    // argument.
    SCOPED_TRACE(c.args.front());
    link_options o;
    link_options_add(c.args, true, true, &o);
    EXPECT_EQ(o.entry, c.entry);
    EXPECT_EQ(o.subsystem, c.subsystem);
    EXPECT_EQ(o.dll, c.dll);
    EXPECT_EQ(o.no_entry, c.no_entry);
    EXPECT_EQ(o.driver_wdm, c.driver_wdm);
  }
}

TEST(link_options_add, reads_def_files_alternate_names_and_delay_loads) {
  link_options o;
  link_options_add({"/DEF:old.def", "/def:exports.def", "/ALTERNATENAME:_f=_g",
                    "/alternatename:bad", "/ALTERNATENAME:=_x", "/DELAYLOAD:user32.dll"},
                   true, true, &o);
  // Of two /DEF options, the later one is kept.
  EXPECT_EQ(o.def_file, "exports.def");
  // This has to be ASSERT, since the next check indexes element 0 and must not run on an empty
  // list. The size of one also shows that "bad", which has no "=", and "=_x", which has nothing
  // before it, are passed over.
  ASSERT_EQ(o.alternate_names.size(), 1u);
  EXPECT_EQ(o.alternate_names[0], (std::pair<std::string, std::string>{"_f", "_g"}));
  EXPECT_TRUE(o.delay_load);
}

TEST(link_decorated, adds_the_underscore_to_c_names_only) {
  // A leading underscore is not taken as decoration, so "_main" gains a second one. An "@"
  // anywhere or a leading "?" marks a name as decorated already, and it passes through unchanged.
  const std::pair<const char *, const char *> cases[] = {
      {"main", "_main"},          {"_main", "__main"}, {"f@8", "f@8"},
      {"_f@8", "_f@8"},           {"@f@8", "@f@8"},    {"f@@8", "f@@8"},
      {"?m@@YAXXZ", "?m@@YAXXZ"},
  };
  for (const auto &[name, decorated] : cases) EXPECT_EQ(link_decorated(name), decorated) << name;
}

TEST(module_def_exports, names_the_symbols_each_export_needs) {
  struct case_ {
    std::string text;
    names symbols;
  };
  // The expected lists follow the order of the entries in the text. Ordinals, NONAME, DATA,
  // CONSTANT and PRIVATE leave no trace in them, and in "pub=impl" it is the name after "=" that
  // counts.
  const case_ cases[] = {
      {"EXPORTS\n  twice\n  thrice @2\n", {"_twice", "_thrice"}},
      {"LIBRARY mine.dll BASE=268435456\nEXPORTS\n  pub=impl @3 NONAME\n  data_x DATA\n",
       {"_impl", "_data_x"}},
      // Decorated names as they are; a __fastcall name after an ordinal is an entry of its own.
      {"EXPORTS\n  _std@4\n  f @1\n  @fast@8\n  ?m@@YAXXZ PRIVATE\n  v@@8\n",
       {"_std@4", "_f", "@fast@8", "?m@@YAXXZ", "v@@8"}},
      // A forwarder needs no symbol here; an alias for the import library neither.
      {"EXPORTS\n  fwd=kernel32.ExitProcess\n  alias==target\n  as EXPORTAS other\n",
       {"_alias", "_as"}},
      {"; a comment\nNAME prog.exe\nHEAPSIZE 1024,512\nSTACKSIZE 4096\nVERSION 1.2\n"
       "EXPORTS ; the list\n  \"quoted name\" CONSTANT\n  a\n",
       {"_quoted name", "_a"}},
      {"EXPORTS\nEXPORTS\n x\nLIBRARY\n", {"_x"}},
      {"", {}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    // The reader appends to this list without clearing it, so it is declared anew for each case.
    names symbols;
    std::string error;
    EXPECT_EQ(module_def_exports(c.text, &symbols, &error), 0) << error;
    EXPECT_EQ(symbols, c.symbols);
  }
}

TEST(module_def_exports, says_what_it_cannot_read) {
  // In "a,b" the entry "a" is read without complaint; the comma then ends the list of entries and
  // is rejected as the start of a statement. "_a" is already in the symbols by then, which is why
  // only the return value and the message are compared.
  const std::pair<const char *, const char *> cases[] = {
      {"EXPORTS\n  f=\n", "a name expected after 'f='"},
      {"EXPORTS\n  f EXPORTAS\n", "a name expected after EXPORTAS"},
      {"HEAPSIZE many\n", "a number expected, but got 'many'"},
      {"VERSION 1.x\n", "a number expected, but got '1.x'"},
      {"LIBRARY x.dll BASE 5\n", "BASE=address expected"},
      {"LIBRARY x.dll BASE=0x1000\n", "BASE=address expected"},  // decimal only, as lld-link
      {"EXPORTS\n  a,b\n", "unknown statement ','"},
      {"IMPORTS\n  f\n", "unknown statement 'IMPORTS'"},
      {"exports\n  f\n", "unknown statement 'exports'"},  // keywords are upper case
  };
  for (const auto &[text, message] : cases) {
    SCOPED_TRACE(text);
    names symbols;
    std::string error;
    EXPECT_EQ(module_def_exports(text, &symbols, &error), 1);
    EXPECT_EQ(error, message);
  }
}

TEST(link_find_decorated, finds_a_routine_by_its_c_name_in_the_linkers_order) {
  // "both" and "main" are each present in two decorated forms, so their cases show the precedence:
  // "_both@8" is found before "@both@8", and "_main@8" before the C++ name.
  const std::set<std::string> symbols = {"_plain",  "_std@4",       "@fast@8",
                                         "vec@@16", "?cpp@@YAHH@Z", "_both@8",
                                         "@both@8", "_main@8",      "?main@@YAHXZ"};
  const std::pair<const char *, const char *> cases[] = {
      {"_plain", "_plain"},
      {"_std", "_std@4"},
      {"_fast", "@fast@8"},
      {"_vec", "vec@@16"},
      {"_cpp", "?cpp@@YAHH@Z"},
      {"_both", "_both@8"},
      {"_main", "_main@8"},
      {"_none", ""},
      {"plain", ""},  // only a C name is decorated
  };
  // An empty result means that no decorated form is in the set.
  for (const auto &[name, found] : cases)
    EXPECT_EQ(link_find_decorated(name, symbols), found) << name;
}

TEST(link_entry_symbol, chooses_as_lld_link_does) {
  struct case_ {
    names args;
    std::set<std::string> defined;
    std::string entry;
  };
  // Without /SUBSYSTEM or /DLL, the defined main routine decides the entry point. A given
  // subsystem overrides that: with WINDOWS, a defined "_main" still leads to "_WinMainCRTStartup".
  // An explicit /ENTRY wins over /DLL and only gets its underscore, whether or not the routine is
  // defined.
  const case_ cases[] = {
      {{"/ENTRY:start"}, {"_main"}, "_start"},
      {{"/ENTRY:WinMain@16"}, {}, "_WinMain@16"},  // a decorated routine is found later
      {{}, {"_main"}, "_mainCRTStartup"},
      {{}, {"_wmain"}, "_wmainCRTStartup"},
      {{}, {"_main", "_wmain"}, "_mainCRTStartup"},
      {{}, {"_WinMain@16"}, "_WinMainCRTStartup"},
      {{}, {"_wWinMain@16"}, "_wWinMainCRTStartup"},
      {{}, {"_WinMain@16", "_wWinMain@16"}, "_WinMainCRTStartup"},
      {{}, {"_main", "_WinMain@16"}, "_mainCRTStartup"},  // console wins
      {{"/SUBSYSTEM:WINDOWS"}, {"_main"}, "_WinMainCRTStartup"},
      {{"/SUBSYSTEM:console"}, {"_wWinMain@16"}, "_mainCRTStartup"},
      {{"/SUBSYSTEM:native"}, {}, "_mainCRTStartup"},
      {{"/DLL"}, {"_DllMain@12", "_main"}, "__DllMainCRTStartup@12"},
      {{"/DLL", "/NOENTRY"}, {"_DllMain@12"}, ""},
      {{"/DLL", "/ENTRY:init"}, {}, "_init"},
      {{"/DRIVER:WDM"}, {"_main"}, "__NtProcessStartup"},
      {{}, {"_start"}, ""},  // no subsystem can be told: the linker says so
  };
  for (const case_ &c : cases) {
    // Many cases have no arguments, so the trace prints the defined symbols as well to tell them
    // apart.
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.defined));
    link_options o;
    // The options come from the real parser, so a change in how it stores the subsystem, for
    // instance its lower case, shows up here too.
    link_options_add(c.args, true, true, &o);
    EXPECT_EQ(link_entry_symbol(o, c.defined), c.entry);
  }
}

}  // namespace
