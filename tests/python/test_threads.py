"""The GIL is released around the pixel work: two threads convert at once.

The test twin of bench/python_gil.py, loose on purpose (a shared machine): two threads each
converting N frames must take clearly less than twice one thread converting N.
"""
import os
import threading
import time

import numpy as np
import pytest

import kelimage

WIDTH, HEIGHT, COUNT = 640, 480, 200


def convert(frame):
    for _ in range(COUNT):
        kelimage.convert_frame(frame, WIDTH, HEIGHT)


def seconds(threads):
    workers = [threading.Thread(target=convert, args=(FRAME,)) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


FRAME = np.random.default_rng(3).integers(0, 256, WIDTH * HEIGHT * 2, dtype=np.uint8).tobytes()


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two cores")
def test_two_threads_convert_at_once():
    convert(FRAME)
    # The best of a few tries, so that one burst of other work does not decide.
    ratios = []
    for _ in range(3):
        one = seconds(1)
        ratios.append(seconds(2) / one)
        if ratios[-1] < 1.8:
            break
    assert min(ratios) < 1.8, ratios
