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
    echo "texsnip: $why needs these packages, which are missing: $missing"
    if command -v apt-get >/dev/null 2>&1; then
      echo "Install them, then run this again:"
      echo "  sudo apt-get update && sudo apt-get install $missing"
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
)
