#!/usr/bin/env bash
# Builds the PNM reader fuzzer (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, CMake's fuzz preset: clang 14, the kelimage
# library built from its own source list) and runs it for a bounded time.
#
#   bash fuzz/run-fuzzer.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build/fuzz under the source tree, SECONDS to 60
# (FUZZ_SECONDS in the environment also sets it). Needs clang++-14 and its
# runtime (Debian: clang-14, libclang-rt-14-dev).
# New corpus entries go to BUILD_DIR/corpus, findings to BUILD_DIR/artifacts.
# Ends non-zero on any finding (crash, sanitizer report, leak, timeout,
# out-of-memory) or when the build fails; prints the number of executions.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build/fuzz}"
seconds="${2:-${FUZZ_SECONDS:-60}}"

if ! command -v clang++-14 >/dev/null 2>&1; then
    echo "run-fuzzer: clang++-14 not found (install clang-14 and libclang-rt-14-dev)" >&2
    exit 2
fi

echo "run-fuzzer: building $build/fuzz/fuzz_pnm_input (cmake preset fuzz)"
(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" --target fuzz_pnm_input -j "$(nproc)" >/dev/null
binary="$build/fuzz/fuzz_pnm_input"
mkdir -p "$build/corpus" "$build/artifacts"

# Findings of an earlier run must not be taken for this run's.
rm -f "$build/artifacts/"*

log="$build/fuzz.log"
echo "run-fuzzer: fuzzing for $seconds s (log: $log)"
# Images up to the allocator's limit of INT32_MAX bytes are legitimate, and a
# short file still has its whole raster cleared, so an input may cost up to
# 2 GiB: the memory limits sit above that. Standard output (the readers'
# messages) is closed.
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
"$binary" \
    -max_total_time="$seconds" \
    -timeout=20 \
    -rss_limit_mb=4096 \
    -malloc_limit_mb=2100 \
    -close_fd_mask=1 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" \
    "$build/corpus" "$here/corpus" "$here/crashers" \
    >"$log" 2>&1 || status=$?

tail -n 25 "$log"

executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
findings="$(find "$build/artifacts" -type f | wc -l)"
echo "run-fuzzer: ${executions:-unknown} executions in $seconds s, exit status $status, $findings finding(s)"

if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    # The report (sanitizer or libFuzzer) starts at its first "==" line.
    sed -n '/^==[0-9]*==/,$p' "$log" | head -n 80 >&2
    echo "run-fuzzer: FAILED; reproduce with: $binary <artifact>, then save the input in fuzz/crashers/" >&2
    find "$build/artifacts" -type f >&2
    exit 1
fi
if [ -z "$executions" ]; then
    echo "run-fuzzer: FAILED; no execution count in the log" >&2
    exit 1
fi
echo "run-fuzzer: no findings"
