#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, CMake's fuzz preset: clang 14, the libraries
# built from their own source lists) and runs each for its share of a
# bounded time: the toolkit's PNM readers, the kelimage tool's PNM, PAM,
# PNG and JPEG decoders, the two header modes, the capture library's
# readers (sizes from the request, the header or the file's name) and its
# picture names.
#
#   bash fuzz/run-fuzzer.sh [--instrumented-codecs] [BUILD_DIR] [SECONDS] [TARGET...]
#
# BUILD_DIR defaults to build/fuzz under the source tree, SECONDS (the total,
# split evenly) to 60 (FUZZ_SECONDS in the environment also sets it), the
# targets to all of them. --instrumented-codecs builds with the fuzz-codecs
# preset instead (BUILD_DIR defaults to build/fuzz-codecs): libspng and
# libjpeg-turbo built from Debian's source packages with the fuzzer's flags
# (fuzz/build-codecs.sh, a few minutes the first time, then kept in
# BUILD_DIR/codecs), so that the fuzzer sees inside the codecs. Needs
# clang++-14 and its runtime (Debian: clang-14, libclang-rt-14-dev). New
# corpus entries go to BUILD_DIR/corpus/TARGET, findings to
# BUILD_DIR/artifacts/TARGET. Ends non-zero on any finding (crash,
# sanitizer report, leak, timeout, out-of-memory) or when the build fails;
# prints the number of executions of each target and the coverage it
# reached (libFuzzer's cov: figure).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
preset=fuzz
if [ "${1:-}" = --instrumented-codecs ]; then
    preset=fuzz-codecs
    shift
fi
build="${1:-$root/build/$preset}"
seconds="${2:-${FUZZ_SECONDS:-60}}"

if ! command -v clang++-14 >/dev/null 2>&1; then
    echo "run-fuzzer: clang++-14 not found (install clang-14 and libclang-rt-14-dev)" >&2
    exit 2
fi

shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_pnm_input fuzz_pnm_formats fuzz_pam fuzz_png fuzz_jpeg fuzz_tiff fuzz_header_modes fuzz_capture
                                        fuzz_stream_names fuzz_name_pattern)
share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

echo "run-fuzzer: building ${targets[*]} (cmake preset $preset)"
[ "$preset" = fuzz ] || [ -f "$build/codecs/prefix/built" ] ||
    echo "run-fuzzer: first fetching and building libspng and libjpeg-turbo into $build/codecs (a few minutes)"
(cd "$root" && cmake --preset "$preset" -B "$build" >/dev/null)
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" >/dev/null

failed=0
for target in "${targets[@]}"; do
    binary="$build/fuzz/$target"
    seeds="$here/corpus"
    [ "$target" = fuzz_pnm_input ] || seeds="$here/corpus/${target#fuzz_}"
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    # Findings of an earlier run must not be taken for this run's.
    rm -f "$artifacts/"*

    log="$build/$target.log"
    echo "run-fuzzer: $target for $share s (log: $log)"
    # Images up to the allocator's limit of INT32_MAX bytes are legitimate,
    # and a short file still has its whole raster cleared (the toolkit's
    # readers), so an input may cost up to 2 GiB: the memory limits sit above
    # that. Standard output (the readers' messages) is closed.
    status=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$binary" \
        -max_total_time="$share" \
        -timeout=20 \
        -rss_limit_mb=4096 \
        -malloc_limit_mb=2100 \
        -close_fd_mask=1 \
        -print_final_stats=1 \
        -artifact_prefix="$artifacts/" \
        "$corpus" "$seeds" "$here/crashers" \
        >"$log" 2>&1 || status=$?

    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    coverage="$(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)"
    findings="$(find "$artifacts" -type f | wc -l)"
    echo "run-fuzzer: $target: ${executions:-unknown} executions in $share s, cov ${coverage:-unknown}, exit status $status, $findings finding(s)"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        tail -n 25 "$log"
        # The report (sanitizer or libFuzzer) starts at its first "==" line.
        sed -n '/^==[0-9]*==/,$p' "$log" | head -n 80 >&2
        echo "run-fuzzer: $target FAILED; reproduce with: $binary <artifact>, then save the input in fuzz/crashers/" >&2
        find "$artifacts" -type f >&2
        failed=1
    elif [ -z "$executions" ]; then
        echo "run-fuzzer: $target FAILED; no execution count in the log" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "run-fuzzer: no findings"
