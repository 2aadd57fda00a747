"""The GIL is released around the pixel work: two threads convert at once.

The test twin of bench/python_gil.py, with its own timing functions and loose on purpose
(a shared machine): two threads converting N frames each must take clearly less than
one thread converting 2 x N one after the other (1.8 x one thread's N, not 2 x).
"""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import python_gil  # noqa: E402

COUNT = 40


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two cores")
def test_two_threads_convert_at_once():
    frame = bytes(python_gil.WIDTH * python_gil.HEIGHT * 2)
    python_gil.convert(frame, 2)
    # The best of a few tries, so that one burst of other work does not decide.
    ratios = []
    for _ in range(3):
        ratios.append(2 * python_gil.two_threads(frame, COUNT) / python_gil.one_after_the_other(frame, COUNT))
        if ratios[-1] < 1.8:
            break
    assert min(ratios) < 1.8, ratios
