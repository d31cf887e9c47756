#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: packages
# already present are left alone and nothing is downloaded for them.
#   scripts/setup.sh          both sets
#   scripts/setup.sh build    only what a build without its tests needs (-DOSTREL_TESTS=OFF)
#   scripts/setup.sh test     only what the tests need beyond the build
set -euo pipefail

# Building: the native compilers, the 32-bit Windows cross compilers, and the release
# packages.
build_packages=(
  cmake ninja-build g++
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  # ccback and ipoasm, the LLVM back end (built only where these are found); clang-22
  # compiles the run time of the programs ccback instruments; ccback links LLVM's static
  # libraries, which need Polly's and zstd's
  llvm-22-dev clang-22 libpolly-22-dev libzstd-dev
  # the release packages: dpkg-shlibdeps and file for the .deb, mandoc for the .zip's
  # HTML manual pages
  dpkg-dev file mandoc
)

# Testing: GoogleTest (natively the library, for the cross build its sources), Python for
# the end-to-end suites, Wine for the Windows programs, and per check:
test_packages=(
  libgtest-dev googletest python3
  wine wine32:i386
  # the chooser's dialog suite: a private X display, clicks, screenshots
  xvfb xdotool imagemagick
  # the LLVM back-end and real-link suites: clang-22 and clang-14 objects (the newest
  # and the oldest bitcode the back end reads), lld-link-22, llvm-mc-22 and llvm-objdump-22
  clang-22 lld-22 llvm-22 clang-14
  # the fuzz targets, built by clang-22 (libFuzzer and the sanitizer runtimes; llvm-22
  # above has llvm-symbolizer for their reports)
  lld-14 llvm-14 libclang-rt-22-dev
  # the back end's suite: flang-new-22 for Fortran objects, cmake and ninja for a CMake
  # project linked through ipodrive (clang-cl-22 comes with clang-22)
  flang-22 cmake ninja-build
  # lld-link, the Linux default linker of ipodrive, for the LLVM back-end suite
  lld
  # the formatting check, the manual-page lint, the package check
  clang-format-14 mandoc unzip lintian
)

case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [build|test|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
