"""The GIL is released around the pixel work and the reading of captures, so other Python threads
run meanwhile.

The test twin of bench/python_gil.py, without a clock: while one thread is inside a
single long conversion, a second thread keeps counting. With the GIL held through the
native call the counter could not move between the call's start and its end.
"""
import threading

import numpy as np

import kelimage

WIDTH, HEIGHT = 3840, 2160


def counted_during(call):
    """How far a busy Python thread counts while `call` runs in this one."""
    count = 0
    stop = False
    started = threading.Event()

    def counter():
        nonlocal count
        started.set()
        while not stop:
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    started.wait()
    before = count
    call()
    after = count
    stop = True
    thread.join()
    return after - before


def test_other_threads_run_while_a_frame_converts():
    frame = bytes(WIDTH * HEIGHT * 2)
    # Several tries, any of which shows it: on a loaded machine the counting
    # thread may get no core during one call; a held GIL stops it in every call
    # (but for the moment between reading the counter and entering the call).
    moved = [counted_during(lambda: kelimage.convert_frame(frame, WIDTH, HEIGHT)) for _ in range(5)]
    assert max(moved) > 0, moved


def test_other_threads_run_while_a_picture_turns():
    picture = kelimage.convert_frame(bytes(WIDTH * HEIGHT * 2), WIDTH, HEIGHT)
    moved = [counted_during(lambda: kelimage.rotate(picture, 30)) for _ in range(5)]
    assert max(moved) > 0, moved


def test_other_threads_run_while_a_capture_reads_and_converts(tmp_path):
    stream = tmp_path / "cam.yuv"
    np.zeros(WIDTH * HEIGHT * 2 * 2, np.uint8).tofile(stream)
    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        assert max(counted_during(lambda: capture[1]) for _ in range(5)) > 0
        assert max(counted_during(lambda: capture.convert(tmp_path, jobs=1, frames=1)) for _ in range(5)) > 0
