#!/usr/bin/env python3
"""The UYVY row kernels against libyuv's UYVYToARGB + ARGBToRAW, instruction
set by instruction set, in alternating runs.

Each round runs, for every case, lumbrook_bench once for our kernel
(BM_KernelFrames: row by row, or the frame as one row in one call) and once
for libyuv (BM_LibyuvUYVYToRAW, the frame in one call, which libyuv converts
as one row; its instruction sets limited by MaskCpuFlags), one process each,
A B A B ...; the table gives the medians over the rounds and the ratio
of the medians (< 1: ours faster), with the median of the per-round ratios.

    bench/kernel_libyuv.py [-b build/default/bench/lumbrook_bench] [-r 7] [-c 12]

-c pins every run to one CPU (taskset). Needs a build with libyuv found.
"""
import argparse
import json
import statistics
import subprocess
import sys

# (name, our kernel number in BM_KernelFrames, libyuv's isa argument)
PAIRS = [
    ("avx2 / libyuv AVX2", 2, 0),
    ("sse2 / libyuv SSSE3", 1, 1),
    ("sse2 / libyuv SSE2 (its C rows)", 1, 2),
    ("scalar / libyuv C", 0, 3),
]
# (label, random, size, whole: ours in one call a frame, or row by row)
FRAMES = [
    ("320 x 240 random, rows", 1, 0, 0),
    ("320 x 240 random, frame", 1, 0, 1),
    ("320 x 240 pattern, rows", 0, 0, 0),
    ("1920 x 1080 random, rows", 1, 1, 0),
    ("1920 x 1080 random, frame", 1, 1, 1),
]


def run(bench, cpu, name, min_time):
    command = [bench, "--benchmark_filter=^" + name + "$", "--benchmark_format=json",
               "--benchmark_min_time=%g" % min_time]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    results = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if len(results) != 1 or results[0].get("error_occurred"):
        sys.exit("no single result for " + name)
    return results[0]["real_time"]  # microseconds (the benchmarks' unit)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-b", "--bench", default="build/default/bench/lumbrook_bench")
    parser.add_argument("-r", "--rounds", type=int, default=7)
    parser.add_argument("-c", "--cpu", type=int, default=None)
    parser.add_argument("-p", "--pairs", default="", help="only the pairs whose name contains this")
    args = parser.parse_args()

    cases = []
    for pair, kernel, isa in PAIRS:
        if args.pairs not in pair:
            continue
        for label, random, size, whole in FRAMES:
            ours = "BM_KernelFrames/kernel:%d/random:%d/size:%d/whole:%d" % (kernel, random, size, whole)
            theirs = "BM_LibyuvUYVYToRAW/random:%d/size:%d/isa:%d" % (random, size, isa)
            cases.append((pair, label, ours, theirs, 0.5 if size else 0.3))
    times = {c: ([], []) for c in cases}
    for _ in range(args.rounds):
        for case in cases:
            _, _, ours, theirs, min_time = case
            times[case][0].append(run(args.bench, args.cpu, ours, min_time))
            times[case][1].append(run(args.bench, args.cpu, theirs, min_time))
    print("| kernels | frame | ours (µs) | libyuv (µs) | ratio of medians | median of ratios |")
    print("|---|---|---|---|---|---|")
    for case in cases:
        pair, label = case[0], case[1]
        ours, theirs = times[case]
        ratio = statistics.median(ours) / statistics.median(theirs)
        per_round = statistics.median(a / b for a, b in zip(ours, theirs))
        print("| %s | %s | %.1f | %.1f | %.2f | %.2f |" % (pair, label, statistics.median(ours),
                                                        statistics.median(theirs), ratio, per_round))


if __name__ == "__main__":
    main()
