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
# Every stage's packages are looked for before the first stage starts, so
# that a user who cannot install them gets one list, not one per stage.
need_packages "building and testing texsnip" "${build_packages[@]}" "${test_packages[@]}" \
  "${sanitizer_packages[@]}" "${windows_packages[@]}"

stages=(
  "cmake --workflow --preset test"
  "bash tests/sanitizers.sh"
  "bash tests/windows.sh"
  # Further stages go here, one line each.
)

# ctest shows the output of failed tests only, so the reason each skipped
# test gave is gathered from the logs and shown at the end. A stage may run
# ctest in a build tree that an earlier stage ran it in (the Windows stage
# runs the whole-command cases from build/), and each run writes its log
# over the one before: the skips are read after each stage, from the logs
# that stage wrote, and kept under its name.
started=$(mktemp)
skips=$(mktemp)
trap 'rm -f "$started" "$skips"' EXIT
record_skips() {
  local stage=$1 log
  find . -maxdepth 4 -path './build*/Testing/Temporary/LastTest.log' -newer "$started" |
    sort | while IFS= read -r log; do
    log=${log#./}
    awk -v where="${log%%/Testing/*}, $stage" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
      reason { printf "==> skipped in %s: %s: %s\n", where, name, $0; reason = 0 }
      /: Skipped$/ { reason = 1 }
      /^skipped: / { sub(/^skipped: /, ""); printf "==> skipped in %s: %s: %s\n", where, name, $0 }
    ' "$log"
  done >>"$skips"
}

for stage in "${stages[@]}"; do
  echo "==> $stage"
  start=$SECONDS
  touch "$started"
  if ! bash -c "$stage"; then
    record_skips "$stage"
    cat "$skips"
    echo "texsnip: stage failed: $stage" >&2
    exit 1
  fi
  record_skips "$stage"
  echo "==> passed in $((SECONDS - start)) s: $stage"
done
cat "$skips"
echo "==> all ${#stages[@]} stages passed"
