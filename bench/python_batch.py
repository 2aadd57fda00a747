#!/usr/bin/env python3
"""kelimage.batch against `kelimage convert -j 1`, then its throughput with 1, 2, 4 and 8 workers.

Makes FRAMES raw UYVY frames of 320 x 240 (random bytes) in a scratch folder on a RAM file
system (/dev/shm where there is one, else $TMPDIR), as one capture and as CAPTURES captures of
the same frames.

1. One local worker of one thread (LocalCluster(n_workers=1, threads_per_worker=1)), started
   before any timing: batch.run() of the one capture (default ranges, no --hash) against the
   tool's `convert -j 1` of it, in alternating runs (ROUNDS each, after one warm-up run of
   each), each into an emptied folder (new pictures). Prints both medians and their ratio.
2. A local cluster for each worker count, each worker one thread, round after round the same
   batch on each in turn over the CAPTURES captures (default ranges). Prints each count's
   median, frames a second and its ratio to one worker.
3. On the 8 running workers of part 2 (the other clusters closed): the batch over the CAPTURES captures, without and with
   --hash (the digests taken from the bytes written), against `kelimage convert -j 8` of each
   capture in turn into its own folder, in alternating runs. Prints the medians and the ratios.

Removes everything at the end.

    PYTHONPATH=build/default/python KELIMAGE_TOOL=build/default/cli/kelimage \\
        /usr/bin/python3 bench/python_batch.py [ROUNDS] [FRAMES] [CAPTURES]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from distributed import Client

from kelimage import batch

WORKERS = (1, 2, 4, 8)
WIDTH, HEIGHT, LAYOUT = 320, 240, "uyvy422"


def cpu_name():
    """The CPU's model name, as lscpu gives it."""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def emptied(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    return folder


def timed_batch(client, inputs, out, hash=False):
    emptied(out)
    start = time.perf_counter()
    results = batch.run(client, inputs, out, size=(WIDTH, HEIGHT), layout=LAYOUT, hash=hash)
    elapsed = time.perf_counter() - start
    assert all(isinstance(r, int) for r in results.values()), results
    return elapsed, sum(results.values())


def timed_tool_j8(tool, captures, out):
    """`kelimage convert -j 8` of each capture in turn, each into OUT/<capture>/ as the batch has them."""
    emptied(out)
    start = time.perf_counter()
    for capture in captures:
        folder = os.path.join(out, batch.capture_name(capture))
        os.mkdir(folder)
        subprocess.run([tool, "convert", "-q", "-j", "8", "-s", f"{WIDTH}x{HEIGHT}", "--layout", LAYOUT, "-o",
                        folder, capture], check=True)
    return time.perf_counter() - start


def timed_tool(tool, capture, out):
    emptied(out)
    start = time.perf_counter()
    subprocess.run([tool, "convert", "-q", "-j", "1", "-s", f"{WIDTH}x{HEIGHT}", "--layout", LAYOUT, "-o", out,
                    capture], check=True)
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    captures = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    tool = os.environ.get("KELIMAGE_TOOL") or shutil.which("kelimage")
    if not tool:
        sys.exit("python_batch.py: set KELIMAGE_TOOL to the kelimage tool (the comparison runs it)")
    scratch = tempfile.mkdtemp(prefix="kelimage-batch-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        data = np.random.default_rng(1).integers(0, 256, WIDTH * HEIGHT * 2 * frames, dtype=np.uint8)
        whole = os.path.join(scratch, "whole.yuv")
        data.tofile(whole)
        parts = []
        for i, part in enumerate(np.array_split(data.reshape(frames, -1), captures)):
            parts.append(os.path.join(scratch, f"capture{i}.yuv"))
            part.tofile(parts[-1])
        out = os.path.join(scratch, "out")
        print(f"{frames} frames of {WIDTH}x{HEIGHT} {LAYOUT}, {len(os.sched_getaffinity(0))} CPUs of {os.cpu_count()} "
              f"({cpu_name()}), in {scratch}")

        with batch.local_cluster(1) as cluster, Client(cluster) as client:
            ours, theirs = [], []
            for _ in range(rounds + 1):  # the first of each warms up
                elapsed, written = timed_batch(client, [whole], out)
                assert written == frames, written
                ours.append(elapsed)
                theirs.append(timed_tool(tool, whole, out))
                assert len(os.listdir(out)) == frames
        print("runs (ms), the first a warm-up: batch", " ".join(f"{t * 1000:.0f}" for t in ours),
              "| tool", " ".join(f"{t * 1000:.0f}" for t in theirs))
        batch_median, tool_median = statistics.median(ours[1:]), statistics.median(theirs[1:])
        print(f"one worker, one thread: batch median {batch_median * 1000:.0f} ms, `kelimage convert -j 1` "
              f"median {tool_median * 1000:.0f} ms, ratio {batch_median / tool_median:.2f} ({rounds} runs each)")

        clusters = {n: batch.local_cluster(n) for n in WORKERS}
        clients = {n: Client(cluster) for n, cluster in clusters.items()}
        times = {n: [] for n in WORKERS}
        for _ in range(rounds + 1):  # the first round warms up
            for n in WORKERS:
                elapsed, written = timed_batch(clients[n], parts, out)
                assert written == frames, written
                times[n].append(elapsed)
        print(f"\n{captures} captures, {frames} frames in all, default ranges, {rounds} rounds")
        print("| Workers | Median | Frames a second | Ratio |")
        print("|---|---|---|---|")
        base = statistics.median(times[1][1:])
        for n in WORKERS:
            median = statistics.median(times[n][1:])
            print(f"| {n} | {median * 1000:.0f} ms | {frames / median:.0f} | {base / median:.2f} |")

        # Only the 8 workers' cluster stays up for part 3.
        for n in WORKERS[:-1]:
            clients[n].close()
            clusters[n].close()
        plain, hashed, tool_j8 = [], [], []
        for _ in range(rounds + 1):  # the first round warms up
            plain.append(timed_batch(clients[8], parts, out)[0])
            hashed.append(timed_batch(clients[8], parts, out, hash=True)[0])
            tool_j8.append(timed_tool_j8(tool, parts, out))
        plain_median, hashed_median, tool_median = (statistics.median(t[1:]) for t in (plain, hashed, tool_j8))
        print(f"\n8 running workers, {captures} captures: batch {plain_median * 1000:.0f} ms "
              f"({frames / plain_median:.0f} frames/s), with --hash {hashed_median * 1000:.0f} ms "
              f"({frames / hashed_median:.0f} frames/s); `kelimage convert -j 8` of each in turn "
              f"{tool_median * 1000:.0f} ms ({frames / tool_median:.0f} frames/s); ratios "
              f"{plain_median / tool_median:.2f} and {hashed_median / tool_median:.2f} ({rounds} runs each)")
        clients[8].close()
        clusters[8].close()
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
