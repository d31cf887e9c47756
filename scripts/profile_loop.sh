#!/usr/bin/env bash
# The profile loop on the example program of examples/profile_loop/: builds the tools
# natively, compiles the program, links it instrumented, runs it three times under Wine
# with different inputs, merges the profiles, shows the hottest routines, links it again
# with the profile and runs it. Needs clang-22, lld-link, Wine and mingw-w64's kernel32
# import library (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/example-native
if [ ! -f "$build/CMakeCache.txt" ]; then
  # Only the tools: no test framework is needed for a first look.
  cmake --preset native -B "$build" -DOSTREL_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target ipodrive ccback dynfold dynshow >/dev/null
PATH="$PWD/$build/bin:$PATH"

# A copy, so that the shipped files stay as they are and the run can be repeated; Wine
# runs in a prefix of its own there, never the user's.
work="$build/profile-loop"
rm -rf "$work"
mkdir -p "$work/prof"
cp examples/profile_loop/*.c examples/profile_loop/*.h "$work/"
cd "$work"
export WINEPREFIX="$PWD/wineprefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
trap 'wineserver -k 2>/dev/null || true' EXIT

step() {
  echo "== $*"
  "$@"
  echo
}

link=(/ENTRY:start /SUBSYSTEM:CONSOLE /NODEFAULTLIB /SAFESEH:NO main.obj steps.obj walk.obj
      /usr/i686-w64-mingw32/lib/libkernel32.a)
for f in main steps walk; do
  step clang-22 --target=i686-pc-windows-msvc -O2 -flto -ffreestanding -c $f.c -o $f.obj
done
step ipodrive -qipo -qipo_opts=-mIPOPT_prof_gen /OUT:steps.exe "${link[@]}"
export PROF_DIR=prof
for n in 100000 200000 300000; do
  step wine steps.exe $n
done
step dynfold -ta -ilp32
step dynshow --top 5 prof/pgopti.dpi
step ipodrive -qipo -qipo_opts=-mIPOPT_prof_use /OUT:steps.exe "${link[@]}"
step wine steps.exe 250000
