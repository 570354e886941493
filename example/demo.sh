#!/usr/bin/env bash
# Builds texsnip, runs it on a copy of this folder and shows each file before
# and after. The checkout itself never changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --workflow --preset build >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp example/markers.txt example/*.tex "$work"
cd "$work"
for file in *.tex; do
  printf '==> %s before\n' "$file"
  cat "$file"
done
"$root/build/texsnip" markers.txt
for file in *.tex; do
  printf '==> %s after (^M is the CR of each CR LF)\n' "$file"
  cat -v "$file"
done
