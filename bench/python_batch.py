#!/usr/bin/env python3
"""Throughput of kelimage.batch with 1, 2, 4 and 8 local Dask workers.

Makes CAPTURES raw UYVY captures of FRAMES frames of 320 x 240 (random bytes) in a scratch
folder (default: a new one under $TMPDIR), starts one local cluster for each worker count,
and in every round runs the same batch on each cluster in turn (chunks of 50 frames, the
tool at -j 1 in each task), into an emptied output folder (new pictures). Prints each
count's median, frames a second and its ratio to one worker; removes everything at the end.

    PYTHONPATH=build/default/python KELIMAGE_TOOL=build/default/cli/kelimage \\
        /usr/bin/python3 bench/python_batch.py [ROUNDS] [CAPTURES] [FRAMES]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
from distributed import Client

from kelimage import batch

WORKERS = (1, 2, 4, 8)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    captures = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    scratch = tempfile.mkdtemp(prefix="kelimage-batch-bench-")
    try:
        rng = np.random.default_rng(1)
        streams = []
        for i in range(captures):
            path = os.path.join(scratch, f"capture{i}.yuv")
            rng.integers(0, 256, 320 * 240 * 2 * frames, dtype=np.uint8).tofile(path)
            streams.append(path)
        options = {"width": 320, "height": 240, "layout": "uyvy422", "name": None, "start": 1, "skip": 0,
                   "frames": None, "format": "ppm", "png_level": None, "jobs": 1}
        clusters = {n: batch.local_cluster(n) for n in WORKERS}
        clients = {n: Client(cluster) for n, cluster in clusters.items()}
        times = {n: [] for n in WORKERS}
        out = os.path.join(scratch, "out")
        for _ in range(rounds + 1):  # the first round warms up
            for n in WORKERS:
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                start = time.perf_counter()
                results = batch.run(clients[n], streams, out, options, chunk_frames=50)
                times[n].append(time.perf_counter() - start)
                assert all(r == frames for r in results.values()), results
        print(f"{captures} captures of {frames} frames of 320x240, chunks of 50 frames, {rounds} rounds")
        base = statistics.median(times[1][1:])
        for n in WORKERS:
            median = statistics.median(times[n][1:])
            print(f"{n} workers: median {median * 1000:.0f} ms, {captures * frames / median:.0f} frames/s, "
                  f"{base / median:.2f} x one worker")
        for n in WORKERS:
            clients[n].close()
            clusters[n].close()
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
