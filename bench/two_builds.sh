#!/usr/bin/env bash
# hydnc of two builds against each other on the same files, runs
# interleaved: one day of DAY particles (default 2 million) alone, and
# MANY days (default 64) of 0.5 million particles with -j the number of
# processors.  Prints per build and case the median wall time with the
# lowest and highest, the ratio of the medians (B / A), and the largest
# peak memory of one process (rusage_run: the program and every process it
# started).
#
# usage: bench/two_builds.sh A/bin B/bin      (each with hydnc, mkday, rusage_run)
# environment: RUNS (default 11), DAY, MANY, SCRATCH (default a new /tmp dir)
set -euo pipefail
A=$(cd "$1" && pwd)
B=$(cd "$2" && pwd)
RUNS=${RUNS:-11}
DAY=${DAY:-2000000}
MANY=${MANY:-64}
SCRATCH=${SCRATCH:-$(mktemp -d /tmp/nimbo-two.XXXXXX)}
trap 'rm -rf "$SCRATCH"' EXIT
cd "$SCRATCH"
cat >DROPLIST.SET <<'SET'
NIMBOSCAN camera windows: key in column 1, value from column 61
USE_LO_A                                                    50
USE_HI_A                                                    450
USE_LO_B                                                    50
USE_HI_B                                                    450
SET
mkdir -p one many
"$B/mkday" --particles "$DAY" one/day.hyd one/day.hd >/dev/null
for k in $(seq 1 "$MANY"); do
  "$B/mkday" --particles 500000 --seed "$k" "many/d$k.hyd" "many/d$k.hd" >/dev/null
done

# run BIN CASE: one run into a fresh output directory; appends "wall rss"
# to the times of build A or B (told apart by the path, as both builds'
# directories may have the same name)
run() {
  rm -rf out && mkdir out
  local args=(-o out one/day.hyd)
  [ "$2" = many ] && args=(-o out many/*.hyd)
  "$1/rusage_run" "$1/hydnc" "${args[@]}" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
  tail -n 1 run.err | awk '{print $1, $4}' >>"times.$([ "$1" = "$A" ] && echo A || echo B).$2"
}
rm -f times.*
for c in one many; do
  [ "$c" = many ] && [ "$MANY" = 0 ] && continue
  run "$A" "$c"; run "$B" "$c"  # warm the page cache
  rm -f times.*."$c"
  for ((i = 0; i < RUNS; i++)); do run "$A" "$c"; run "$B" "$c"; done
done
stats() {  # stats FILE -> "median min max maxrss"
  sort -n "$1" | awk '{w[NR]=$1; if ($2>m) m=$2} END {printf "%.4f %.4f %.4f %.1f", w[int((NR+1)/2)], w[1], w[NR], m/1024}'
}
na=A; nb=B
for c in one many; do
  [ -f "times.$na.$c" ] || continue
  read -r ma la ha ra <<<"$(stats "times.$na.$c")"
  read -r mb lb hb rb <<<"$(stats "times.$nb.$c")"
  printf '%-5s A %s s (%s..%s) %s MB   B %s s (%s..%s) %s MB   B/A %.3f\n' \
    "$c" "$ma" "$la" "$ha" "$ra" "$mb" "$lb" "$hb" "$rb" "$(awk -v a="$ma" -v b="$mb" 'BEGIN{print b/a}')"
done
