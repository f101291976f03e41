#!/usr/bin/env bash
# Makes the README's picture of the bundled sample day, docs/sample_day.png:
# hydnc turns a scratch copy of sample/nb0615.hyd (with its header file and
# DROPLIST.SET) into nb0615.nc, hydplot draws its page, rsvg-convert renders
# the page to PNG.  Run it from anywhere after building:
#
#   cmake -S . -B build && cmake --build build -j"$(nproc)" && tools/sample_page.sh
#
# BUILD (default build) names the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${BUILD:-$root/build}/bin" && pwd)
for tool in "$bin/hydnc" "$bin/hydplot"; do
  [ -x "$tool" ] || { echo "sample_page.sh: $tool is not built" >&2; exit 1; }
done
command -v rsvg-convert >/dev/null || { echo "sample_page.sh: rsvg-convert is not installed (librsvg2-bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sample_page.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root"/sample/nb0615.hyd "$root"/sample/nb0615.hd "$root"/sample/DROPLIST.SET "$work"/
(cd "$work" && "$bin/hydnc" nb0615.hyd && "$bin/hydplot" nb0615.nc)

# The picture replaces the old one only when it is whole.
mkdir -p "$root/docs"
tmp=$(mktemp "$root/docs/.sample_day.png.XXXXXX")
if rsvg-convert -o "$tmp" "$work/nb0615.svg"; then
  chmod 644 "$tmp"
  mv "$tmp" "$root/docs/sample_day.png"
  echo "wrote docs/sample_day.png"
else
  rm -f "$tmp"
  exit 1
fi
