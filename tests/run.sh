#!/usr/bin/env bash
# Builds everything and runs every test, from a fresh machine if need be:
# what is missing is installed first (as root on Debian) or named. This is
# the README's test command, and what CI runs.
#
#   bash tests/run.sh
#
# The work is a list of stages, each a command run from the top of the
# tree; a later stage runs only when the ones before it passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
need_packages "building and testing texsnip" "${build_packages[@]}" "${test_packages[@]}"

stages=(
  "cmake --workflow --preset test"
  "bash tests/sanitizers.sh"
  "bash tests/windows.sh"
  # Further stages go here, one line each.
)

# ctest shows the output of failed tests only, so the reason each skipped
# test gave is gathered from the logs of this run and shown at the end.
started=$(mktemp)
trap 'rm -f "$started"' EXIT
show_skips() {
  local log
  find . -maxdepth 4 -path './build*/Testing/Temporary/LastTest.log' -newer "$started" |
    sort | while IFS= read -r log; do
    log=${log#./}
    awk -v build="${log%%/Testing/*}" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
      reason { printf "==> skipped in %s: %s: %s\n", build, name, $0; reason = 0 }
      /: Skipped$/ { reason = 1 }
      /^skipped: / { sub(/^skipped: /, ""); printf "==> skipped in %s: %s: %s\n", build, name, $0 }
    ' "$log"
  done
}

for stage in "${stages[@]}"; do
  echo "==> $stage"
  start=$SECONDS
  if ! bash -c "$stage"; then
    show_skips
    echo "texsnip: stage failed: $stage" >&2
    exit 1
  fi
  echo "==> passed in $((SECONDS - start)) s: $stage"
done
show_skips
echo "==> all ${#stages[@]} stages passed"
