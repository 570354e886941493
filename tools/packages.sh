# shellcheck shell=bash
# Sourced by the scripts a newcomer runs (example/demo.sh, tests/run.sh,
# bench/*.sh, .ci/run), so that each of them works on a fresh machine: it
# installs what is missing as root on Debian, and otherwise names the
# packages and stops before any work is done.
#
#   need_packages "the demo" cmake:cmake ninja-build:ninja ...
#
# Each entry is a Debian package and a probe: a command looked up on PATH,
# or an absolute path that the package provides. A package counts as present
# when its probe is found, so a tool installed some other way is used as it
# is.

# Prints the packages of the entries whose probe is not found.
missing_packages() {
  local entry probe
  for entry in "$@"; do
    probe=${entry#*:}
    case $probe in
      /*) [ -e "$probe" ] && continue ;;
      *) command -v "$probe" >/dev/null 2>&1 && continue ;;
    esac
    printf '%s\n' "${entry%%:*}"
  done
}

need_packages() {
  local why=$1
  shift
  local missing
  missing=$(missing_packages "$@" | sort -u | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "==> $why needs $missing: installing with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    # A fresh system has no package lists yet, and old lists name versions
    # that the archive no longer holds.
    apt-get -q update
    # shellcheck disable=SC2086  # one word per package
    apt-get -q install -y --no-install-recommends $missing
    missing=$(missing_packages "$@" | sort -u | tr '\n' ' ')
    missing=${missing% }
    [ -z "$missing" ] && return 0
    echo "texsnip: $missing still missing after apt-get install" >&2
    exit 1
  fi
  {
    echo "texsnip: packages missing for $why: $missing"
    if command -v apt-get >/dev/null 2>&1; then
      echo "Install them as root, then run this again:"
      echo "  apt-get update && apt-get install --no-install-recommends $missing"
    else
      echo "These are Debian's names; install your system's packages of the same tools, then run this again."
    fi
  } >&2
  exit 1
}

# The lists the scripts pass to need_packages. What building the command
# alone needs:
# shellcheck disable=SC2034
build_packages=(cmake:cmake ninja-build:ninja g++:c++)
# and what building and running every test needs on top of that:
# shellcheck disable=SC2034
test_packages=(
  libgtest-dev:/usr/include/gtest/gtest.h
  libgmock-dev:/usr/include/gmock/gmock.h
  libbenchmark-dev:/usr/include/benchmark/benchmark.h
  strace:strace
  acl:setfacl
  groff-base:groff
  man-db:man
  patch:patch
  git:git
)
# what the sanitizer build and the fuzz targets need on top of the build set:
# shellcheck disable=SC2034
sanitizer_packages=(
  libgtest-dev:/usr/include/gtest/gtest.h
  libgmock-dev:/usr/include/gmock/gmock.h
  strace:strace
  clang-14:clang++-14
  libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
)
# and what the Windows build and its tests under Wine need (googletest is the
# source package: GoogleTest for Windows is built from it):
# shellcheck disable=SC2034
windows_packages=(
  libgtest-dev:/usr/include/gtest/gtest.h
  libgmock-dev:/usr/include/gmock/gmock.h
  g++-mingw-w64-x86-64-posix:x86_64-w64-mingw32-g++-posix
  binutils-mingw-w64-x86-64:x86_64-w64-mingw32-windres
  wine64:/usr/lib/wine/wine64
  googletest:/usr/src/googletest/CMakeLists.txt
  groff-base:groff
  patch:patch
  git:git
)
# what `cmake --workflow --preset package` needs on top of the build
# packages: CPack takes the Debian package's Depends from dpkg-shlibdeps,
# run on the files that `file` calls ELF.
# shellcheck disable=SC2034
package_packages=(dpkg-dev:dpkg-shlibdeps file:file)
