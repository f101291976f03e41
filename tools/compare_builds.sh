#!/usr/bin/env bash
# Runs the five programs of two builds on the same generated days and
# compares everything they give: standard output, standard error, every file
# they leave in the working directory and the exit status.  Use it before
# and after a change that must not change behaviour:
#
#   tools/compare_builds.sh OLD/bin NEW/bin [DAYS]
#
# DAYS (default 60) days are made with NEW's mkday: every data format,
# well-formed, and damaged copies of them (cut at random bytes, bytes
# flipped, a record of an unknown kind put in, the clock set back, pixel
# data shortened).  The first differences are shown; the exit status is 1
# when anything differed.
#
# Differences that a change means to make can be allowed by a pattern of
# case names in ALLOW (a grep -E expression), e.g. ALLOW='quotus'.
set -uo pipefail

old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
days=${3:-60}
allow=${ALLOW:-^$}
work=$(mktemp -d "${TMPDIR:-/tmp}/compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/days"
cat >"$work/DROPLIST.SET" <<'EOF'
NIMBOSCAN camera windows: key in column 1, value from column 61
USE_LO_A                                                    50
USE_HI_A                                                    450
USE_LO_B                                                    50
USE_HI_B                                                    450
EOF

# The damaged copies, made by a small Python script with its own seed so
# that every run compares the same days.
damage() {  # damage KIND SEED IN OUT
  /usr/bin/python3 - "$@" <<'EOF'
import random, struct, sys
kind, seed, src, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
r = random.Random(seed)
b = bytearray(open(src, 'rb').read())
def records():
    pos = 0
    out = []
    while pos + 4 <= len(b):
        lead = struct.unpack_from('<h', b, pos)[0]
        n = (lead & 0x7FF) if lead >= 0 else -lead
        if n <= 0:
            break
        out.append((pos, lead, n))
        pos += n
    return out
if kind == 'cut':
    b = b[: r.randrange(1, max(2, len(b)))]
elif kind == 'flip':
    for _ in range(r.randrange(1, 6)):
        i = r.randrange(len(b))
        b[i] ^= 1 << r.randrange(8)
elif kind == 'other':
    recs = [x for x in records() if x[1] >= 0]
    if recs:
        pos, lead, n = r.choice(recs)
        size = r.choice([6, 10, 40])
        rec = struct.pack('<hH', -size, n & 0x7FF) + bytes(size - 4)
        nxt = pos + n
        if nxt + 4 <= len(b):
            struct.pack_into('<H', b, nxt + 2, (struct.unpack_from('<H', b, nxt + 2)[0] & ~0x7FF) | size)
        b[nxt:nxt] = rec
elif kind == 'clock':
    recs = [x for x in records() if x[1] >= 0]
    if recs:
        pos, lead, n = r.choice(recs[len(recs) // 2:])
        struct.pack_into('<I', b, pos + 4, struct.unpack_from('<I', b, pos + 4)[0] // 3)
elif kind == 'short':
    recs = [x for x in records() if x[1] >= 0 and (x[1] & 0x7FF) > 40]
    if recs:
        pos, lead, n = r.choice(recs)
        struct.pack_into('<h', b, pos, lead - 2)
open(dst, 'wb').write(bytes(b))
EOF
}

i=0
n=0
while [ "$n" -lt "$days" ]; do
  fmt=$((i % 4 + 1))
  base="$work/days/d$(printf %03d "$i")"
  "$new/mkday" --format "$fmt" --minutes $((1 + i % 5)) --rate $((1 + i % 30)) \
    --invalid 0.$((i % 3)) --seed $((1000 + i)) "$base.hyd" "$base.hd" >/dev/null 2>&1
  n=$((n + 1))
  for kind in cut flip other clock short; do
    [ "$n" -lt "$days" ] || break
    d="${base}_$kind"
    damage "$kind" "$((i * 7 + ${#kind}))" "$base.hyd" "$d.hyd"
    cp "$base.hd" "$d.hd"
    n=$((n + 1))
  done
  i=$((i + 1))
done

# One program on one day in a fresh directory: everything it gave, in one
# text per program, named by its case.
run_case() {  # run_case BIN CASE PROGRAM DAY OUTDIR
  local bin=$1 case=$2 prog=$3 day=$4 out=$5
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  mkdir -p "$dir"
  cp "$work/DROPLIST.SET" "$dir/"
  printf '0 56 87 10.0 0.3 3.0\n' >"$dir/param"
  cp "$day.hyd" "$dir/ab0615.hyd"
  cp "$day.hd" "$dir/ab0615.hd"
  (
    cd "$dir" || exit 1
    case "$prog" in
      droplist) timeout 60 "$bin/droplist" ab0615.hyd ;;
      ombrix) timeout 60 "$bin/ombrix" ab0615.hyd ab0615.hd </dev/null ;;
      grando) timeout 60 "$bin/grando" ab0615.hyd ab0615.hd ;;
      quotus)
        [ -f splotch.dat ] || "$bin/grando" ab0615.hyd ab0615.hd >/dev/null 2>&1
        awk '{ printf "%d %s %s %s\n", NR % 11, $4, $5, $7 }' splotch.dat >splotch.txt 2>/dev/null
        timeout 60 "$bin/quotus"
        ;;
      probex) timeout 60 "$bin/probex" x ;;
    esac
  ) >"$dir.stdout" 2>"$dir.stderr"
  local status=$?
  {
    echo "== status $status"
    echo "== stdout"; cat "$dir.stdout"
    echo "== stderr"; cat "$dir.stderr"
    for f in $(cd "$dir" && ls | sort); do
      case "$f" in ab0615.hyd | ab0615.hd | DROPLIST.SET | param) continue ;; esac
      echo "== file $f"; cat "$dir/$f"
    done
  } >"$out"
  rm -rf "$dir" "$dir.stdout" "$dir.stderr"
}

# One case: both builds, compared; a line "differs CASE" when they differ.
compare_case() {  # compare_case DAY PROGRAM
  local day=$1 prog=$2 case_name
  case_name="$(basename "$day")_$prog"
  run_case "$old" "$case_name" "$prog" "$day" "$work/cmp/$case_name.old"
  run_case "$new" "$case_name" "$prog" "$day" "$work/cmp/$case_name.new"
  if cmp -s "$work/cmp/$case_name.old" "$work/cmp/$case_name.new"; then
    rm -f "$work/cmp/$case_name.old" "$work/cmp/$case_name.new"
  else
    echo "differs $case_name"
  fi
}
export -f run_case compare_case
export old new work
mkdir -p "$work/cmp"
# DROPLIST pauses two seconds on its banner: the cases run side by side.
for day in "$work"/days/*.hyd; do
  for prog in droplist ombrix grando quotus probex; do echo "${day%.hyd} $prog"; done
done | xargs -P "$(nproc)" -n 2 bash -c 'compare_case "$0" "$1"' >"$work/differs.txt"

checked=$(ls "$work"/days/*.hyd | wc -l)
checked=$((checked * 5))
fail=0
while read -r _ case_name; do
  if echo "$case_name" | grep -Eq "$allow"; then continue; fi
  fail=$((fail + 1))
  if [ "$fail" -le "${SHOW:-5}" ]; then
    echo "differs: $case_name"
    diff "$work/cmp/$case_name.old" "$work/cmp/$case_name.new" | head -20
  fi
done < <(sort "$work/differs.txt")
echo "compare: $checked cases, $fail differ"
[ "$fail" -eq 0 ]
