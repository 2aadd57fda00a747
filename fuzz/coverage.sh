#!/usr/bin/env bash
# The coverage each fuzz target reaches in a fixed run from its seeds, for
# comparing builds (the fuzz preset against fuzz-codecs, whose codecs are
# instrumented):
#
#   bash fuzz/coverage.sh BUILD_DIR [RUNS] [TARGET...]
#
# Each target starts from a copy of its seeds (fuzz/corpus, or
# fuzz/corpus/NAME) and the crashers, runs RUNS inputs (default 100000)
# with a fixed seed and one job, and prints its line: the target, the
# coverage at start (the seeds alone) and at the end (libFuzzer's cov:
# figures), the executions. The builds must exist (run-fuzzer.sh or
# cmake --build --preset fuzz / fuzz-codecs).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: coverage.sh BUILD_DIR [RUNS] [TARGET...]" >&2
    exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
runs="${2:-100000}"
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_pnm_input fuzz_pnm_formats fuzz_pam fuzz_png fuzz_jpeg fuzz_header_modes fuzz_capture
                                    fuzz_stream_names fuzz_name_pattern)
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

printf '%-20s %10s %10s %10s\n' target "seeds cov" "final cov" executions
for target in "${targets[@]}"; do
    seeds="$here/corpus"
    [ "$target" = fuzz_pnm_input ] || seeds="$here/corpus/${target#fuzz_}"
    corpus="$scratch/$target"
    mkdir -p "$corpus"
    find "$seeds" "$here/crashers" -maxdepth 1 -type f ! -name '*.md' ! -name '*.sh' -exec cp {} "$corpus/" \;
    log="$scratch/$target.log"
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1" \
        "$build/fuzz/$target" -runs="$runs" -seed=1 -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=2100 \
        -close_fd_mask=1 -artifact_prefix="$scratch/" "$corpus" >"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        echo "coverage: $target ended with a finding" >&2
    }
    start="$(sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\) .*/\1/p' "$log" | head -n 1)"
    final="$(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)"
    executions="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)"
    printf '%-20s %10s %10s %10s\n' "$target" "${start:-?}" "${final:-?}" "${executions:-?}"
done
