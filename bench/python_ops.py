#!/usr/bin/env python3
"""The module's operations against OpenCV's on the same pictures, on every core and on one.

For each size (1080p and 12 MP, random colour pictures) and each operation, times ours and
OpenCV's in alternating runs (ROUNDS each, after one warm-up of each): first on their default
threads (ours: jobs=None, default_jobs(); OpenCV: cv2.setNumThreads(-1), its own default),
then on one thread (jobs=1 against cv2.setNumThreads(1)), every run after a pause of 20 ms
(OpenCV's pool threads spin a while after each call). Prints a table of the medians and
their ratios (below 1: ours faster) and the CPU.

What OpenCV does for each (its nearest work to ours; "-" where it has none):
  rotate 30      cv2.warpAffine, nearest, into the same enlarged canvas, background (0, 0, 255)
  rotate 90      cv2.rotate (a quarter turn, no canvas; ours makes the canvas 5 pixels larger)
  mirror         cv2.flip(a, 1)
  crop           a numpy slice copied (OpenCV's crop is a view: no work)
  resize mean    cv2.resize INTER_AREA to half each side (a 2 x 2 block mean)
  resize median  -
  convert_frame  cv2.cvtColor COLOR_YUV2RGB_UYVY (BT.601 limited range; ours bt601 limited)
  save / load    cv2.imwrite / cv2.imread of PPM and of PNG (level 1) on a RAM file system; both
                 load the file ours wrote

    PYTHONPATH=build/default/python taskset -c 7-14 /usr/bin/python3 bench/python_ops.py [ROUNDS]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

import kelimage

SIZES = {"1080p": (1920, 1080), "12 MP": (4000, 3000)}


def cpu_name():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def rotate_matrix(width, height, degrees):
    """OpenCV's matrix for our canvas: the picture's centre onto the canvas's centre."""
    canvas_width, canvas_height = kelimage.rotated_canvas_size(degrees, width, height)
    matrix = cv2.getRotationMatrix2D((width / 2, height / 2), degrees, 1.0)
    matrix[0, 2] += canvas_width / 2 - width / 2
    matrix[1, 2] += canvas_height / 2 - height / 2
    return matrix, (canvas_width, canvas_height)


def operations(width, height, scratch):
    """(name, ours(jobs), theirs() or None) for a width x height picture."""
    rng = np.random.default_rng(width)
    picture = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    frame = rng.integers(0, 256, size=width * height * 2, dtype=np.uint8)
    frame_bytes = frame.tobytes()
    uyvy = frame.reshape(height, width, 2)
    matrix, canvas = rotate_matrix(width, height, 30)
    x0, y0, x1, y1 = width // 8, height // 8, width - width // 8 - 1, height - height // 8 - 1
    ppm, png = os.path.join(scratch, "p.ppm"), os.path.join(scratch, "p.png")
    cv_ppm, cv_png = os.path.join(scratch, "c.ppm"), os.path.join(scratch, "c.png")
    kelimage.save(picture, ppm)
    kelimage.save(picture, png)
    cv2.imwrite(cv_ppm, picture)
    cv2.imwrite(cv_png, picture, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    return [
        ("rotate 30", lambda jobs: kelimage.rotate(picture, 30, jobs=jobs),
         lambda: cv2.warpAffine(picture, matrix, canvas, flags=cv2.INTER_NEAREST, borderValue=(0, 0, 255))),
        ("rotate 90", lambda jobs: kelimage.rotate(picture, 90, jobs=jobs),
         lambda: cv2.rotate(picture, cv2.ROTATE_90_COUNTERCLOCKWISE)),
        ("mirror", lambda jobs: kelimage.mirror(picture, jobs=jobs), lambda: cv2.flip(picture, 1)),
        ("crop", lambda jobs: kelimage.crop(picture, x0, y0, x1, y1, jobs=jobs),
         lambda: np.ascontiguousarray(picture[y0:y1 + 1, x0:x1 + 1])),
        ("resize mean", lambda jobs: kelimage.resize(picture, width // 2, height // 2, "mean", jobs=jobs),
         lambda: cv2.resize(picture, (width // 2, height // 2), interpolation=cv2.INTER_AREA)),
        ("resize median", lambda jobs: kelimage.resize(picture, width // 2, height // 2, "median", jobs=jobs), None),
        ("convert_frame", lambda jobs: kelimage.convert_frame(frame_bytes, width, height, "uyvy422", "bt601",
                                                               jobs=jobs),
         lambda: cv2.cvtColor(uyvy, cv2.COLOR_YUV2RGB_UYVY)),
        ("save ppm", lambda jobs: kelimage.save(picture, ppm), lambda: cv2.imwrite(cv_ppm, picture)),
        ("load ppm", lambda jobs: kelimage.load(ppm), lambda: cv2.imread(ppm)),
        ("save png", lambda jobs: kelimage.save(picture, png),
         lambda: cv2.imwrite(cv_png, picture, [cv2.IMWRITE_PNG_COMPRESSION, 1])),
        ("load png", lambda jobs: kelimage.load(png), lambda: cv2.imread(png)),
    ]


def timed(call):
    # OpenCV's pool threads spin a while after a call, and would take the cores from the next
    # run of either library: each run starts after a pause.
    time.sleep(0.02)
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    scratch = tempfile.mkdtemp(prefix="kelimage-ops-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        print(f"{cpu_name()}, {len(os.sched_getaffinity(0))} CPUs of {os.cpu_count()}; default_jobs() "
              f"{kelimage.default_jobs()}; OpenCV {cv2.__version__}; {rounds} alternating runs each, medians\n")
        print("| Size | Operation | Ours, default | OpenCV, default | Ratio | Ours, jobs=1 | OpenCV, 1 thread | Ratio |")
        print("|---|---|---|---|---|---|---|---|")
        for size, (width, height) in SIZES.items():
            for name, ours, theirs in operations(width, height, scratch):
                cells = []
                for jobs, threads in ((None, -1), (1, 1)):
                    cv2.setNumThreads(threads)
                    mine, other = [], []
                    for _ in range(rounds + 1):  # the first of each warms up
                        mine.append(timed(lambda: ours(jobs)))
                        if theirs is not None:
                            other.append(timed(theirs))
                    a = statistics.median(mine[1:]) * 1000
                    if theirs is None:
                        cells += [f"{a:.2f} ms", "-", "-"]
                    else:
                        b = statistics.median(other[1:]) * 1000
                        cells += [f"{a:.2f} ms", f"{b:.2f} ms", f"{a / b:.2f}"]
                print(f"| {size} | {name} | " + " | ".join(cells) + " |", flush=True)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
