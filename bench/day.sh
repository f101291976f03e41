#!/usr/bin/env bash
# Whole-day timings of GRANDO, OMBRIX, DROPLIST and hydnc against
# `cat FILE > /dev/null`.
#
# For each size (particles per day) a synthetic rain day is written with
# mkday, once in data format 2 (the layout of all three programs) and once in
# format 4 (DROPLIST only; hydnc on format 2).  Every program then reads the
# same file from the
# page cache, the runs of cat and of the programs interleaved, and the table
# gives per program and size the medians, the ratio to cat's median, the
# CPU time (user+sys; DROPLIST's banner pause sleeps and uses none) and the
# peak resident memory.  Files are deleted as soon as a size is done.
# Then MANY days (default 64) of 0.5 million particles each, format 2:
# hydnc on all of them at once (-j on all processors) against cat of the
# same files (MANY=0 leaves this out).
#
# usage: bench/day.sh [SIZE...]          default sizes: 200000 2000000 10000000
# environment: BUILD (default build-bench), SCRATCH (default a new /tmp dir),
#              RUNS (default 5; sizes of 5 million and more get 3 unless set),
#              MANY (default 64)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(200000 2000000 10000000)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNIMBO_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target mkday grando ombrix droplist hydnc rusage_run >/dev/null
BIN=$BUILD/bin
for p in mkday grando ombrix droplist hydnc rusage_run; do
  [ -x "$BIN/$p" ] || { echo "day.sh: $BIN/$p not built" >&2; exit 1; }
done
# The build type matters for the figures: say which one was measured.
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")

OWN_SCRATCH=0
if [ -z "${SCRATCH:-}" ]; then
  SCRATCH=$(mktemp -d /tmp/nimbo-day.XXXXXX)
  OWN_SCRATCH=1
fi
mkdir -p "$SCRATCH"
cleanup() {
  rm -rf "$SCRATCH"/day "$SCRATCH"/many "$SCRATCH"/run.* "$SCRATCH"/times
  if [ "$OWN_SCRATCH" = 1 ]; then rmdir "$SCRATCH" 2>/dev/null || true; fi
}
trap cleanup EXIT
mkdir -p "$SCRATCH/day"
: >"$SCRATCH/times"

RUN_NO=0
# One run, standard output to /dev/null (cat's copy, the programs' console
# text; their files go to the working directory): rusage_run prints "wall
# user sys maxrss_kb" on its standard error after the program's own
# messages; the last line is taken.  Every run starts
# in an empty working directory with the settings (and OMBRIX's parameters),
# since OMBRIX appends to its outputs.
# record SIZE FORMAT NAME CMD...
record() {
  local size=$1 fmt=$2 name=$3
  shift 3
  RUN_NO=$((RUN_NO + 1))
  local dir=$SCRATCH/run.$RUN_NO.$name
  mkdir -p "$dir"
  cp "$ROOT/sample/DROPLIST.SET" "$dir/"
  echo "0 56 87 10.0 0.3 3.0" >"$dir/param"
  local status=0
  (cd "$dir" && "$BIN/rusage_run" "$@" </dev/null >/dev/null 2>"$dir/stderr") || status=$?
  if [ "$status" != 0 ]; then
    echo "day.sh: $name exited with $status on $size particles (format $fmt):" >&2
    tail -5 "$dir/stderr" >&2
    exit 1
  fi
  local t
  t=$(tail -1 "$dir/stderr")
  echo "$size $fmt $name $t" >>"$SCRATCH/times"
  # The outputs (DROPLIST's are as large as the day) go to the disk in the
  # background; that must not run into the next timed run.  They are
  # deleted only when the size is done: on a file system that passes the
  # freed blocks to the disk (discard), deleting some hundred megabytes
  # keeps the disk -- on a virtual machine, the host -- busy well after
  # the deletion returns.
  sync
}

# Deletes the runs' directories and gives the disk time to take it.
clear_runs() {
  rm -rf "$SCRATCH"/run.*
  sync
  sleep 2
}

# make_day SIZE FORMAT: writes day/d.hyd and day/d.hd, prints the particle count.
make_day() {
  rm -f "$SCRATCH/day/d.hyd" "$SCRATCH/day/d.hd"
  "$BIN/mkday" --format "$2" --particles "$1" --seed 1 "$SCRATCH/day/d.hyd" "$SCRATCH/day/d.hd" |
    sed -n 's/.*, \([0-9]*\) particles$/\1/p'
}

declare -A NPART BYTES
for size in "${SIZES[@]}"; do
  runs=${RUNS:-}
  if [ -z "$runs" ]; then
    if [ "$size" -ge 5000000 ]; then runs=3; else runs=5; fi
  fi
  for fmt in 2 4; do
    n=$(make_day "$size" "$fmt")
    hyd=$SCRATCH/day/d.hyd
    hd=$SCRATCH/day/d.hd
    NPART[$size.$fmt]=$n
    BYTES[$size.$fmt]=$(stat -c %s "$hyd")
    echo "size $size format $fmt: $n particles, ${BYTES[$size.$fmt]} bytes; $runs runs" >&2
    cat "$hyd" "$hd" >/dev/null  # into the page cache
    for ((r = 0; r < runs; r++)); do
      record "$size" "$fmt" cat cat "$hyd"
      if [ "$fmt" = 2 ]; then
        record "$size" "$fmt" grando "$BIN/grando" "$hyd" "$hd"
        record "$size" "$fmt" ombrix "$BIN/ombrix" "$hyd" "$hd"
        # hydnc writes its d.nc into the run's directory.
        record "$size" "$fmt" hydnc "$BIN/hydnc" -o . "$hyd"
      fi
      record "$size" "$fmt" droplist "$BIN/droplist" "$hyd"
    done
    rm -f "$hyd" "$hd"
    clear_runs
  done
done

MANY=${MANY:-64}
if [ "$MANY" -gt 0 ]; then
  mkdir -p "$SCRATCH/many"
  seq 1 "$MANY" | xargs -P "$(nproc)" -I{} "$BIN/mkday" --format 2 --particles 500000 --seed {} \
    "$SCRATCH/many/d{}.hyd" "$SCRATCH/many/d{}.hd" >"$SCRATCH/many.log"
  n=$(sed -n 's/.*, \([0-9]*\) particles$/\1/p' "$SCRATCH/many.log" | awk '{s += $1} END {print s}')
  label=${MANY}x500000
  NPART[$label.2]=$n
  echo "$MANY days of 0.5 million particles: $n particles, $(cat "$SCRATCH"/many/*.hyd | wc -c) bytes" >&2
  cat "$SCRATCH"/many/*.hyd "$SCRATCH"/many/*.hd >/dev/null
  runs=${RUNS:-3}
  for ((r = 0; r < runs; r++)); do
    record "$label" 2 cat cat "$SCRATCH"/many/*.hyd
    record "$label" 2 hydnc-j "$BIN/hydnc" -j "$(nproc)" -o . "$SCRATCH"/many/*.hyd
  done
  rm -rf "$SCRATCH/many"
  clear_runs
fi

echo
echo "build: $BUILD ($BUILD_TYPE); $(nproc) CPUs; $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
awk -v npart="$(for k in "${!NPART[@]}"; do printf '%s=%s,' "$k" "${NPART[$k]}"; done)" '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
BEGIN {
  m = split(npart, kv, ",")
  for (i = 1; i <= m; i++) if (kv[i] != "") { split(kv[i], p, "="); np[p[1]] = p[2] }
}
{
  key = $1 " " $2 " " $3
  if (!(key in wall)) { order[++nk] = key }
  wall[key] = wall[key] " " $4
  cpu[key] = cpu[key] " " ($5 + $6)
  if ($7 > rss[key]) rss[key] = $7
}
END {
  printf "%-9s %-3s %-9s %9s %9s %9s %9s %9s %8s %9s\n", "particles", "fmt", "program", "wall_s", "cpu_s", "cat_s", "wall/cat", "cpu/cat", "ns/part", "peak_kB"
  for (i = 1; i <= nk; i++) {
    split(order[i], k, " ")
    if (k[3] == "cat") continue
    ck = k[1] " " k[2] " cat"
    c = median(wall[ck])
    w = median(wall[order[i]]); u = median(cpu[order[i]])
    n = np[k[1] "." k[2]]
    # DROPLIST sleeps through its banner pause: its wall time is no measure.
    wr = k[3] == "droplist" ? "-" : sprintf("%.1f", w / c)
    t = k[3] == "droplist" ? u : w
    printf "%-9s %-3s %-9s %9.3f %9.3f %9.4f %9s %9.1f %8.0f %9d\n", n, k[2], k[3], w, u, c, wr, u / c, t / n * 1e9, rss[order[i]]
  }
}' "$SCRATCH/times"

# ---- hydinfo against GRANDO and cat -------------------------------------------
# hydinfo reads a day in one pass, as GRANDO does: on the same format-2 day
# (HYDINFO_SIZE particles, default 2 million), runs of cat, GRANDO and
# hydinfo interleaved, medians of wall time and CPU time.  HYDINFO_BENCH=0
# leaves this out.
if [ "${HYDINFO_BENCH:-1}" != 0 ]; then
  cmake --build "$BUILD" -j"$(nproc)" --target hydinfo >/dev/null
  hsize=${HYDINFO_SIZE:-2000000}
  hruns=${RUNS:-9}
  hdir=$SCRATCH/day
  mkdir -p "$hdir"
  "$BIN/mkday" --format 2 --particles "$hsize" --seed 1 "$hdir/d.hyd" "$hdir/d.hd" >/dev/null
  cp "$ROOT/sample/DROPLIST.SET" "$hdir/"
  cat "$hdir/d.hyd" "$hdir/d.hd" >/dev/null
  : >"$hdir/times"
  for ((r = 0; r < hruns; r++)); do
    for prog in cat grando hydinfo; do
      case $prog in
        cat) cmd=(cat d.hyd) ;;
        grando) cmd=("$BIN/grando" d.hyd d.hd) ;;
        hydinfo) cmd=("$BIN/hydinfo" d.hyd) ;;
      esac
      status=0
      (cd "$hdir" && "$BIN/rusage_run" "${cmd[@]}" </dev/null >/dev/null 2>"$hdir/stderr") || status=$?
      # hydinfo's exit status is its verdict; anything but 0 or 1 is a failure.
      if [ "$status" != 0 ] && ! { [ "$prog" = hydinfo ] && [ "$status" = 1 ]; }; then
        echo "day.sh: $prog exited with $status" >&2
        tail -5 "$hdir/stderr" >&2
        exit 1
      fi
      echo "$prog $(tail -1 "$hdir/stderr")" >>"$hdir/times"
      rm -f "$hdir/splotch.dat"
    done
  done
  rm -f "$hdir"/d.hyd "$hdir"/d.hd "$hdir"/DROPLIST.SET "$hdir"/stderr
  echo
  echo "hydinfo, $hsize particles (format 2), medians of $hruns runs:"
  awk '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ wall[$1] = wall[$1] " " $2; cpu[$1] = cpu[$1] " " ($3 + $4); if ($5 > rss[$1]) rss[$1] = $5 }
END {
  c = median(wall["cat"]); g = median(wall["grando"])
  printf "%-8s %9s %9s %9s %11s %9s\n", "program", "wall_s", "cpu_s", "wall/cat", "wall/grando", "peak_kB"
  split("cat grando hydinfo", order, " ")
  for (i = 1; i <= 3; i++) {
    p = order[i]; w = median(wall[p])
    printf "%-8s %9.3f %9.3f %9.1f %11.2f %9d\n", p, w, median(cpu[p]), w / c, w / g, rss[p]
  }
}' "$hdir/times"
  rm -f "$hdir/times"
fi
