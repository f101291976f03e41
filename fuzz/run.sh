#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs every target for SECONDS seconds, all at once.
# Prints the executions per target; exits non-zero when a target found a
# crash, a leak, undefined behaviour, a hang or ran out of memory.
#   fuzz/run.sh [SECONDS]       (default 30)
# New corpus entries and crash inputs go to build-fuzz/fuzz-work/<target>/;
# the committed seeds in fuzz/corpus/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-30}
build=$root/build-fuzz
targets=(fuzz_day32 fuzz_header16 fuzz_reader16 fuzz_read_ahead fuzz_settings fuzz_param fuzz_quotus
         fuzz_hydplot_checks fuzz_header_walk fuzz_station)

if ! grep -qs '^NIMBO_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DNIMBO_FUZZ=ON -DNIMBO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

work=$build/fuzz-work
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  # The read-ahead reads the same days as the 16-bit reader.
  [ "$t" = fuzz_read_ahead ] && seeds=("$root/fuzz/corpus/fuzz_reader16")
  # hydinfo's header-file walk reads the same header files as the 16-bit walk.
  [ "$t" = fuzz_header_walk ] && seeds=("$root/fuzz/corpus/fuzz_header16")
  maxlen=4096
  case $t in fuzz_day32|fuzz_header16|fuzz_reader16|fuzz_read_ahead|fuzz_header_walk) maxlen=16384 ;; esac
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/bin/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -max_len="$maxlen" \
    -dict="$root/fuzz/nimbo.dict" -artifact_prefix="$work/$t/" -print_final_stats=1 \
    "$work/$t/corpus" "${seeds[@]}" >"$work/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-14s %12s executions  ok\n' "$t" "${execs:-?}"
  else
    failed=1
    printf '%-14s %12s executions  FAILED (status %d), see %s\n' "$t" "${execs:-?}" "$rc" "$work/$t/log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$work/$t/log" | head -8 || true
  fi
done
exit "$failed"
