#!/usr/bin/env bash
# Builds texsnip, runs it on a copy of this folder and shows the marker
# file, the command line, and each file before and after. The checkout
# itself never changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
need_packages "building texsnip" "${build_packages[@]}"
echo "==> building the command (cmake --workflow --preset release)"
cmake --workflow --preset release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp example/markers.txt example/*.tex "$work"
cd "$work"
echo
echo "==> markers.txt, read in pairs: start marker, end marker"
cat markers.txt
for file in *.tex; do
  echo
  echo "==> $file before"
  cat "$file"
done
echo
echo "==> running in a copy of example/: texsnip markers.txt"
status=0
"$root/build-release/texsnip" markers.txt || status=$?
echo "==> exit status $status"
for file in *.tex; do
  echo
  echo "==> $file after (^M is the CR of each CR LF line end)"
  cat -v "$file"
done
exit "$status"
