#!/usr/bin/env bash
# Our encoder against zlib built for the same Windows target, under Wine: the
# whole conversion by Surfex.exe against zlib_floor.exe (the same rows, fed
# the same way, compressed by zlib) on each texture, the two taking turns.
# Prints the median wall and CPU time of each and the ratios, and the peak
# resident memory of each (the Wine process, its own share included), also in
# bytes per pixel.
#   bench/windows_encoder.sh 64|32 [REPS] [TEXTURE...]   (default: the 4096x4096 textures of SURFEX_BENCH_DIR)
# Needs the win64 or win32 preset built; `taskset -c 0` in front gives one processor.
# SURFEX_WIN_BUILD=DIR takes the programs from another build of that width
# (an earlier commit's, for before-and-after figures).
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/windows-common.sh
width=${1:?width 64 or 32}
reps=${2:-5}
shift $(( $# >= 2 ? 2 : 1 ))
build=$(realpath "${SURFEX_WIN_BUILD:-build-win$width}")
textures=("$@")
if [ "${#textures[@]}" -eq 0 ]; then
  folder=$(sed -n 's/^SURFEX_BENCH_DIR:PATH=//p' "$build/CMakeCache.txt")
  textures=("$folder/photo_4096_dxt1.dds" "$folder/photo_4096_dxt5.dds")
fi
for i in "${!textures[@]}"; do textures[i]=$(realpath "${textures[i]}"); done
surfex_wine_start "$width"
trap surfex_wine_stop EXIT
work=$(mktemp -d)
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
printf '%-28s %10s %10s %10s %10s %8s %8s %10s %10s %7s %7s\n' texture surfex-wall zlib-wall surfex-cpu zlib-cpu \
  wall-ratio cpu-ratio surfex-MiB zlib-MiB sx-B/px zl-B/px
for texture in "${textures[@]}"; do
  : >"$work/surfex"; : >"$work/zlib"
  for _ in $(seq "$reps"); do
    (cd "$work" && /usr/bin/time -f '%e %U %S %M' -a -o surfex "$surfex_wine" "$build/Surfex/Surfex.exe" "$texture")
    (cd "$work" && /usr/bin/time -f '%e %U %S %M' -a -o zlib "$surfex_wine" "$build/bench/zlib_floor.exe" "$texture" floor.png)
    cmp "$work/$(basename "${texture%.*}").png" "$work/floor.png"
  done
  sw=$(awk '{print $1}' "$work/surfex" | median); zw=$(awk '{print $1}' "$work/zlib" | median)
  sc=$(awk '{print $2 + $3}' "$work/surfex" | median); zc=$(awk '{print $2 + $3}' "$work/zlib" | median)
  sm=$(awk '$4 > m {m = $4} END {print m}' "$work/surfex"); zm=$(awk '$4 > m {m = $4} END {print m}' "$work/zlib")
  # Width and height from the DDS header (little-endian, offsets 16 and 12).
  read -r height width < <(od -An -t u4 -j 12 -N 8 "$texture")
  pixels=$(( width * height ))
  printf '%-28s %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f %10.1f %10.1f %7.2f %7.2f\n' "$(basename "$texture")" \
    "$sw" "$zw" "$sc" "$zc" "$(echo "$sw / $zw" | bc -l)" "$(echo "$sc / $zc" | bc -l)" \
    "$(echo "$sm / 1024" | bc -l)" "$(echo "$zm / 1024" | bc -l)" \
    "$(echo "$sm * 1024 / $pixels" | bc -l)" "$(echo "$zm * 1024 / $pixels" | bc -l)"
done
rm -rf "$work"
