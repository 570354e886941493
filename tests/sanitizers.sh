#!/usr/bin/env bash
# The sanitizer stage: the whole test suite built with the address and
# undefined-behaviour sanitizers, then each fuzz target for a bounded time
# from its checked-in seed corpus. Any finding fails the stage.
#
#   bash tests/sanitizers.sh                  everything, 60 s per fuzz target
#   FUZZ_SECONDS=300 bash tests/sanitizers.sh
#   FUZZ_SECONDS=0 bash tests/sanitizers.sh   the suite only
#
# Run as root on Debian it installs what it needs first. Build trees:
# build-sanitize/ and build-fuzz/. A target's finding is left, with the
# input that caused it, under build-fuzz/findings/TARGET/, and stays there
# through later runs until it is removed by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds=${FUZZ_SECONDS:-60}

source tools/packages.sh
need_packages "the sanitizer build and the fuzz targets" "${build_packages[@]}" \
  "${sanitizer_packages[@]}"

# Every finding ends the process with a report, and the stack names lines.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== the test suite with the address and undefined-behaviour sanitizers"
start=$(date +%s)
rm -rf build-sanitize
cmake --workflow --preset sanitize
echo "== suite: $(($(date +%s) - start)) s"

if [ "$fuzz_seconds" -le 0 ]; then exit 0; fi

echo "== fuzz targets, ${fuzz_seconds} s each"
# The build tree is made afresh, but what earlier runs found is kept, and
# so is the corpus the targets grew: a finding must outlive the next run.
kept=$(mktemp -d)
trap 'rm -rf "$kept"' EXIT
for dir in findings corpus; do
  if [ -d "build-fuzz/$dir" ]; then mv "build-fuzz/$dir" "$kept/$dir"; fi
done
rm -rf build-fuzz
cmake --workflow --preset fuzz >/dev/null
for dir in findings corpus; do
  if [ -d "$kept/$dir" ]; then mv "$kept/$dir" "build-fuzz/$dir"; fi
done
targets=(line_reader strip_file line_writer prefix_filter)
findings=build-fuzz/findings
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the checked-in seeds stay as they are.
  mkdir -p "$findings/$target" "build-fuzz/corpus/$target"
  "build-fuzz/${target}_fuzz" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/$target/" \
    "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target" \
    >"build-fuzz/$target.log" 2>&1 &
done
failed=0
for job in $(jobs -p); do
  wait "$job" || failed=1
done
for target in "${targets[@]}"; do
  log="build-fuzz/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$target: ${runs:-?} inputs, ${rate:-?} per second"
  if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.* differs from the model)' "$log"; then
    failed=1
    echo "--- $target found a fault:"
    grep -vE '^(#[0-9]+|INFO:|MS:|stat::)' "$log" | head -60
    ls "$findings/$target"
  fi
done
exit "$failed"
