#!/usr/bin/env bash
# Times the sweep on the disk under the working tree: as the command does it
# (flushes shared by a batch of files), with one round of flushes per file,
# and with no flushes at all (eatmydata turns them into no-ops).
#
#   bash bench/flush_bench.sh        needs hyperfine and eatmydata, which it
#                                    installs as root on Debian
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/packages.sh
# Every tool is checked before anything is built or timed.
need_packages "the flush benchmark" "${build_packages[@]}" \
  libgtest-dev:/usr/include/gtest/gtest.h libgmock-dev:/usr/include/gmock/gmock.h \
  hyperfine:hyperfine eatmydata:eatmydata
cmake --preset default >/dev/null
cmake --build --preset default --target texsnip texsnip_make_corpus texsnip_batch_bench >/dev/null
build=$root/build
work=$build/bench-flush
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

for corpus in "200 102400" "5000 10240"; do
  set -- $corpus
  pristine=$work/pristine-$1
  mkdir -p "$pristine"
  "$build/texsnip_make_corpus" "$pristine" "$1" "$2"
  echo "== $1 files of $(($2 / 1024)) KB"
  hyperfine --style basic --warmup 1 --runs "${RUNS:-10}" \
    --prepare "rm -rf '$work/run' && cp -r '$pristine' '$work/run' && sync -f '$work/run'" \
    -n batched "cd '$work/run' && '$build/texsnip' markers.txt" \
    -n per-file "cd '$work/run' && '$build/texsnip_batch_bench' 1 markers.txt" \
    -n no-flush "cd '$work/run' && eatmydata '$build/texsnip' markers.txt"
done
