// The entry point of a link as lld-link chooses it, and the decorated names by which the
// 32-bit x86 linker finds a routine given by its C name. Pure logic, no LLVM.
#pragma once

#include <set>
#include <string>

#include "link_options.h"

// The symbol of `names` (what the link's inputs define and its libraries offer) that the
// linker takes for `name` ("_f"): `name` itself when there, else the first that decorates
// the C name behind it as a __stdcall ("_f@8"), __fastcall ("@f@8"), __vectorcall ("f@@8")
// or C++ ("?f@@YAHH@Z") routine; "" when none does.
std::string link_find_decorated(const std::string &name, const std::set<std::string> &names);

// The symbol the link starts at, as the linker names it, for `options` (those of the
// command line, with the objects' own /ENTRY: and /SUBSYSTEM: directives applied):
// /ENTRY:'s C name with an underscore; none for /DLL with /NOENTRY;
// "__DllMainCRTStartup@12" for /DLL; "__NtProcessStartup" for a WDM driver; otherwise the
// C run time's start-up routine of the subsystem, which /SUBSYSTEM: gives or which
// routines of `names` tell (main or wmain: console, else WinMain or wWinMain: windows):
// "_WinMainCRTStartup" or "_wWinMainCRTStartup" for windows (wWinMain alone takes the
// wide one), "_mainCRTStartup" or "_wmainCRTStartup" for the others. "" when there is none
// or the subsystem cannot be told (the linker then reports it).
std::string link_entry_symbol(const link_options &options, const std::set<std::string> &names);
