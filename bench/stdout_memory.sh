#!/usr/bin/env bash
# Peak memory of `kelimage convert -o -` (pictures to standard output) for
# one or two builds of the tool, from a file and from a pipe.
#
#   bench/stdout_memory.sh [-o DIR] [-s SIDE] TOOL [TOOL ...]
#
# Each TOOL is a kelimage binary (an earlier build and this one, say). In
# DIR (default /tmp/kelimage-stdout) makes a sparse file of one SIDE x SIDE
# (default 16384) yuv444p frame (`truncate -s`: no disk is used), then runs,
# under /usr/bin/time -f %M, with the pictures going to wc -c:
#   file     convert -o - of the file;
#   pipe     the same frame through a pipe (cat FILE |);
#   short    a pipe that ends after 5/8 of one frame (the frame cut short).
# Prints each case's peak resident memory (MB) and the bytes written for
# every TOOL, and checks that the tools write the same bytes.
set -euo pipefail

out=/tmp/kelimage-stdout
side=16384
while getopts "o:s:h" opt; do
    case $opt in
        o) out=$OPTARG ;;
        s) side=$OPTARG ;;
        *) sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian: time)"; exit 2; }

mkdir -p "$out"
frame=$((side * side * 3))
file=$out/cap_${side}x${side}_yuv444p.yuv
truncate -s "$frame" "$file"
trap 'rm -rf "$out"' EXIT

# One case: prints "MB bytes-written" of `tool` with `input` on its standard input (or none).
measure() {
    local tool=$1 how=$2
    local bytes
    case $how in
        file) bytes=$(/usr/bin/time -f %M -o "$out/time" "$tool" convert -q -o - "$file" | wc -c) ;;
        pipe) bytes=$(cat "$file" | /usr/bin/time -f %M -o "$out/time" "$tool" convert -q -s "${side}x${side}" \
                        --layout yuv444p -o - - | wc -c) ;;
        short) bytes=$(head -c $((frame / 8 * 5)) "$file" | { /usr/bin/time -f %M -o "$out/time" "$tool" convert -q \
                         -s "${side}x${side}" --layout yuv444p -o - - 2>/dev/null || true; } | wc -c) ;;
    esac
    echo "$(($(tail -1 "$out/time") / 1024)) $bytes"
}

printf '%-6s' case
for tool in "$@"; do printf '  %-28s' "$(basename "$(dirname "$(dirname "$tool")")")/$(basename "$tool") MB bytes"; done
echo
for how in file pipe short; do
    printf '%-6s' "$how"
    first=""
    for tool in "$@"; do
        read -r mb bytes < <(measure "$tool" "$how")
        printf '  %-28s' "$mb $bytes"
        [ -z "$first" ] && first=$bytes
        [ "$bytes" = "$first" ] || { echo; echo "the tools wrote different lengths ($first, $bytes)"; exit 1; }
    done
    echo
done
