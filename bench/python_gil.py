#!/usr/bin/env python3
"""Does kelimage.convert_frame run in two Python threads at once?

Times two ways of converting the same 2 x N frames of 1280 x 720 UYVY, alternating them
round after round: one thread converting all of them one after the other, and two threads
converting N each at once. Prints the median of each and their ratio; with the GIL released
around the pixel work the ratio is near 0.5 (two cores), held it would be near 1.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_gil.py [ROUNDS] [N]
"""
import statistics
import sys
import threading
import time

import numpy as np

import kelimage

WIDTH, HEIGHT = 1280, 720


def convert(frame, count):
    for _ in range(count):
        kelimage.convert_frame(frame, WIDTH, HEIGHT)


def one_after_the_other(frame, count):
    start = time.perf_counter()
    convert(frame, 2 * count)
    return time.perf_counter() - start


def two_threads(frame, count):
    threads = [threading.Thread(target=convert, args=(frame, count)) for _ in range(2)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    frame = np.random.default_rng(1).integers(0, 256, WIDTH * HEIGHT * 2, dtype=np.uint8).tobytes()
    convert(frame, 5)  # the kernels' table, built once a process
    serial, parallel = [], []
    for _ in range(rounds):
        serial.append(one_after_the_other(frame, count))
        parallel.append(two_threads(frame, count))
    s, p = statistics.median(serial), statistics.median(parallel)
    print(f"{2 * count} frames of {WIDTH}x{HEIGHT}, {rounds} alternating rounds")
    print(f"one thread, one after the other: median {s * 1000:.1f} ms")
    print(f"two threads at once:             median {p * 1000:.1f} ms")
    print(f"ratio (two threads / one after the other): {p / s:.2f}")


if __name__ == "__main__":
    main()
