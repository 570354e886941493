#!/usr/bin/env bash
# The Windows stage of CI: builds texsnip.exe with mingw-w64, runs its unit
# tests under Wine through ctest, and runs the whole-command cases against
# `wine texsnip.exe`, as root and, for the permission cases, as the
# unprivileged user 65534 with a Wine prefix of its own; then makes the zip
# a Windows user gets and runs the texsnip.exe in it on its example.
#
# Run it as root on Debian 12 (it installs what it needs with apt-get);
# anyone else gets the same run, less the unprivileged cases, once the
# packages below are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

# One Wine start in some thousands under load found the place of the page
# it shares with the system taken ("failed to map the shared user data")
# and ended before the program ran. Without a randomized address layout
# every start maps the same places, so the whole stage, its server and the
# unit tests that ctest starts included, runs so where the system lets it.
if [ -z "${TEXSNIP_FIXED_LAYOUT:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  export TEXSNIP_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R bash "$0" "$@"
fi

source tools/packages.sh
need_packages "the Windows build and its tests under Wine" "${build_packages[@]}" \
  "${windows_packages[@]}"

source_dir=$PWD
build=$source_dir/build-windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
nobody=65534

# Wine without a display, a desktop or a .NET or HTML engine to install,
# and quiet; names outside ASCII survive only in a UTF-8 locale.
unset DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=;mshtml='
export LC_ALL=C.UTF-8
export WINEPREFIX=$build/wine

as_nobody() { setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@"; }

# A persistent server first, then the prefix brought up with every standard
# stream detached: otherwise each test waits about 3 s for the server, and
# the services that the first Wine process starts hold its output pipes
# open, so the harness never sees the end of that output.
#
# A server left running for the prefix is ended first, and waited for: it
# may be one that Wine started on demand for a test run by hand, which ends
# 3 s after its last process and takes the prefix's services with it. Then
# each Wine process of the stage would start a server and the services
# again and wait for them within Wine's own time limits, which a loaded
# machine can overrun. From here to stop_wine the server is the stage's
# own, and the prefix is whole before the first test starts; Wine's own
# errors while it is brought up go to a log, shown when that fails.
start_wine() {
  mkdir -p "$WINEPREFIX"
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  "$wineserver" -p
  local log=$WINEPREFIX.log
  if ! WINEDEBUG=-all,err+all "$wine" wineboot -i </dev/null >/dev/null 2>"$log"; then
    cat "$log" >&2
    echo "texsnip: wineboot could not bring up the Wine prefix $WINEPREFIX" >&2
    return 1
  fi
}

servers=()
scratch=
# Each server is waited for as it goes, so that a run of the stage that
# follows at once finds none of this one's.
stop_wine() {
  for prefix in "${servers[@]}"; do
    if [ "$prefix" = "$WINEPREFIX" ]; then
      "$wineserver" -k || true
      "$wineserver" -w || true
    else
      as_nobody env WINEPREFIX="$prefix" "$wineserver" -k || true
      as_nobody env WINEPREFIX="$prefix" "$wineserver" -w || true
    fi
  done
  # A prefix takes about 700 MB; one made outside the build tree goes.
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap stop_wine EXIT

# The Linux side drives the whole-command cases; after the Linux stage this
# build has nothing left to do.
cmake --preset default >/dev/null
cmake --build --preset default --target texsnip_command_tests

# GoogleTest for Windows is built from /usr/src/googletest into this build
# tree once, and reused by later runs on the same tree.
cmake --preset windows >/dev/null
cmake --build --preset windows

servers+=("$WINEPREFIX")
start_wine

ctest --preset windows

export TEXSNIP_WINDOWS_EXE=$build/texsnip.exe
# Linked to load at another address: the report's digits must not change.
export TEXSNIP_WINDOWS_RELOCATED_EXE=$build/texsnip_relocated.exe
# Holds a file open, as another program would, while a case runs the command.
export TEXSNIP_WINDOWS_HOLD_OPEN_EXE=$build/texsnip_hold_open.exe
if [ "$(id -u)" = 0 ]; then
  # As root, Wine ignores permission bits, so read-only and access-denied
  # cases run as user 65534, which needs a prefix that it owns and an
  # executable that it can reach. The build tree keeps both between runs
  # when that user can reach it; a checkout under /root is out of its reach.
  stage=$build/wine-user
  mkdir -p "$stage"
  chown $nobody:$nobody "$stage"
  if ! as_nobody test -w "$stage"; then
    stage=$(mktemp -d /tmp/texsnip-wine-XXXXXX)
    scratch=$stage
    chmod 755 "$stage"
    chown $nobody:$nobody "$stage"
  fi
  install -m 755 "$build/texsnip.exe" "$stage/texsnip.exe"
  export TEXSNIP_WINDOWS_EXE=$stage/texsnip.exe
  export TEXSNIP_WINE_USER_PREFIX=$stage/prefix
  servers+=("$TEXSNIP_WINE_USER_PREFIX")
  as_nobody env WINEPREFIX="$TEXSNIP_WINE_USER_PREFIX" HOME="$stage" \
    bash -c "$(declare -f start_wine); wine=$wine wineserver=$wineserver start_wine"
fi

# The time limit only catches a run that hangs: a busy machine of two cores
# takes several times what an idle one does, and must not fail for it.
ctest --test-dir build -L whole-command -j 15 --timeout 600 --output-on-failure

# The zip, from a clean build tree: what it holds, the version texsnip.exe
# carries, and the command in it run on the example beside it, which must
# leave what the Linux build leaves.
echo "==> the Windows zip (cmake --workflow --preset windows-package)"
rm -rf build-windows-package
cmake --workflow --preset windows-package >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows-package/CMakeCache.txt)
name=texsnip-$version-windows-x86_64
zip=build-windows-package/$name.zip
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"; stop_wine' EXIT
(cd "$unpacked" && cmake -E tar xf "$source_dir/$zip")
expected="CHANGELOG.md LICENSE README.md doc/benchmarks.md doc/crashes.md doc/errors.md doc/guarantees.md doc/testing.md doc/windows.md example/markers.txt example/paper.tex example/reply.tex texsnip.exe texsnip.txt"
found=$(cd "$unpacked/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
if [ "${found% }" != "$expected" ]; then
  echo "texsnip: $zip holds $found; expected $expected in $name/" >&2
  exit 1
fi
resources=$(x86_64-w64-mingw32-windres -i "$unpacked/$name/texsnip.exe" -O rc)
for value in "FileVersion\", \"$version\"" "ProductVersion\", \"$version\"" \
  "OriginalFilename\", \"texsnip.exe\"" "LegalCopyright\", \"$(grep -m1 '^Copyright ' LICENSE)\""; do
  if ! grep -qF "$value" <<<"$resources"; then
    echo "texsnip: the texsnip.exe in $zip has no $value in its version resource" >&2
    exit 1
  fi
done
# The manifest's version and the version resource's, both filled in from
# project(), must be the same four numbers.
manifest_version=$(sed -n 's/.*<assemblyIdentity type=""win32"" name=""texsnip"" version=""\([0-9.]*\)"".*/\1/p' <<<"$resources")
file_version=$(sed -n 's/^ *FILEVERSION \([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' <<<"$resources")
if [ "$manifest_version" != "$version.0" ] || [ "$file_version" != "$manifest_version" ]; then
  echo "texsnip: the texsnip.exe in $zip gives version ${manifest_version:-none} in its manifest and ${file_version:-none} in its version resource; expected $version.0 in both" >&2
  exit 1
fi
# Every file but the command is text, each of whose lines ends in CR LF,
# for a Notepad that shows LF line ends as one line.
while IFS= read -r -d '' file; do
  if LC_ALL=C grep -q -v $'\r$' "$file" || [ "$(tail -c 1 "$file")" != "" ]; then
    echo "texsnip: ${file#"$unpacked/"} in $zip has a line that does not end in CR LF" >&2
    exit 1
  fi
done < <(find "$unpacked/$name" -type f ! -name texsnip.exe -print0)
if ! grep -q "This page describes texsnip $version" "$unpacked/$name/texsnip.txt"; then
  echo "texsnip: the texsnip.txt in $zip is not the manual of $version" >&2
  exit 1
fi
cp -r "$unpacked/$name/example" "$unpacked/linux"
(cd "$unpacked/$name/example" && "$wine" ../texsnip.exe markers.txt)
(cd "$unpacked/linux" && "$source_dir/build/texsnip" markers.txt)
diff -r "$unpacked/linux" "$unpacked/$name/example"
if grep -l 'private>\|referee>' "$unpacked/$name"/example/*.tex; then
  echo "texsnip: the texsnip.exe in $zip left marked blocks in its example" >&2
  exit 1
fi
echo "==> $zip holds $expected, and its texsnip.exe runs"
