"""jobs=: every operation that fills its result in bands takes the number of threads to fill it
on, gives the same bytes for every count, and refuses a bad count in one line that names the
function and the argument."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelimage

# Large enough that every operation's result spans several bands (the copies' bands are about
# 1 MiB, the others' about 192 KiB), odd sides so that no band ends where the picture does.
RNG = np.random.default_rng(28)
COLOUR = RNG.integers(0, 256, size=(1001, 1503, 3), dtype=np.uint8)
COLOUR[100:140, 200:260] = (0, 0, 255)  # key-colour pixels, which the colour mean leaves out
GREY = RNG.integers(0, 256, size=(1001, 1503), dtype=np.uint8)
WIDE = RNG.integers(0, 65536, size=(601, 1203, 3), dtype=np.uint16)
UYVY = RNG.integers(0, 256, size=1502 * 1001 * 2, dtype=np.uint8).tobytes()
YUV420 = RNG.integers(0, 256, size=kelimage.frame_size(1502, 1001, "yuv420p"), dtype=np.uint8).tobytes()
NV12 = RNG.integers(0, 256, size=kelimage.frame_size(1502, 1001, "nv12"), dtype=np.uint8).tobytes()

OPERATIONS = {
    "rotate 30 colour": lambda jobs: kelimage.rotate(COLOUR, 30, jobs=jobs),
    "rotate -90 grey": lambda jobs: kelimage.rotate(GREY, -90, jobs=jobs),
    "rotate 90 colour": lambda jobs: kelimage.rotate(COLOUR, 90, jobs=jobs),
    "mirror colour": lambda jobs: kelimage.mirror(COLOUR, jobs=jobs),
    "mirror uint16": lambda jobs: kelimage.mirror(WIDE, jobs=jobs),
    "crop colour": lambda jobs: kelimage.crop(COLOUR, 3, 5, 1400, 990, jobs=jobs),
    "crop grey": lambda jobs: kelimage.crop(GREY, 0, 7, 1502, 1000, jobs=jobs),
    "crop uint16": lambda jobs: kelimage.crop(WIDE, 1, 1, 1000, 599, jobs=jobs),
    "turn 90 colour": lambda jobs: kelimage.turn(COLOUR, 90, jobs=jobs),
    "turn 270 uint16": lambda jobs: kelimage.turn(WIDE, 270, jobs=jobs),
    "flip grey": lambda jobs: kelimage.flip(GREY, jobs=jobs),
    "resize mean colour": lambda jobs: kelimage.resize(COLOUR, 751, 500, "mean", jobs=jobs),
    "resize mean grey": lambda jobs: kelimage.resize(GREY, 751, 500, "mean", jobs=jobs),
    "resize median colour": lambda jobs: kelimage.resize(COLOUR, 751, 500, "median", jobs=jobs),
    "resize median grey": lambda jobs: kelimage.resize(GREY, 0, 600, jobs=jobs),
    "fit mean colour": lambda jobs: kelimage.fit(COLOUR, 700, 0, "mean", jobs=jobs),
    "fit median grey": lambda jobs: kelimage.fit(GREY, 0, 450, jobs=jobs),
    "convert_frame uyvy422": lambda jobs: kelimage.convert_frame(UYVY, 1502, 1001, jobs=jobs),
    "convert_frame yuv420p bt709": lambda jobs: kelimage.convert_frame(YUV420, 1502, 1001, "yuv420p", "bt709",
                                                                        jobs=jobs),
    "convert_frame nv12 full": lambda jobs: kelimage.convert_frame(NV12, 1502, 1001, "nv12", "bt601", "full",
                                                                    jobs=jobs),
    "convert_frame gray": lambda jobs: kelimage.convert_frame(UYVY[:1502 * 1001], 1502, 1001, "gray", jobs=jobs),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_every_count_of_jobs_gives_the_bytes_of_one(name):
    operation = OPERATIONS[name]
    one = operation(1)
    for jobs in (2, 7, None):
        many = operation(jobs)
        assert many.dtype == one.dtype and many.shape == one.shape, (name, jobs)
        assert np.array_equal(many, one), (name, jobs)


def test_one_job_is_the_operation_the_tool_does(tmp_path, tool):
    """jobs=1 and the default give the tool's own pictures (its bands, its threads)."""
    source = tmp_path / "in.ppm"
    kelimage.save(COLOUR, source)
    for command, args, ours in (
        ("rotate", ["30"], lambda jobs: kelimage.rotate(COLOUR, 30, jobs=jobs)),
        ("mirror", [], lambda jobs: kelimage.mirror(COLOUR, jobs=jobs)),
        ("resize", ["751", "500", "--mean"], lambda jobs: kelimage.resize(COLOUR, 751, 500, "mean",
                                                                                jobs=jobs)),
    ):
        out = tmp_path / (command + ".ppm")
        done = subprocess.run([tool, command, source, out, *args], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        theirs = kelimage.load(out)
        for jobs in (1, None):
            assert np.array_equal(ours(jobs), theirs), (command, jobs)


# Each call with a bad count, and the start of its one-line message.
BAD = [
    (lambda: kelimage.rotate(GREY[:8, :8], 30, jobs=0), ValueError, "rotate(): jobs must be from 1 to 1024, not 0"),
    (lambda: kelimage.mirror(GREY[:8, :8], jobs=-1), ValueError, "mirror(): jobs must be from 1 to 1024, not -1"),
    (lambda: kelimage.crop(GREY[:8, :8], 0, 0, 3, 3, jobs=1025), ValueError,
     "crop(): jobs must be from 1 to 1024, not 1025"),
    (lambda: kelimage.turn(GREY[:8, :8], 90, jobs=2.0), TypeError, "turn(): jobs must be a whole number, not 2.0"),
    (lambda: kelimage.flip(GREY[:8, :8], jobs=True), TypeError, "flip(): jobs must be a whole number, not True"),
    (lambda: kelimage.resize(GREY[:8, :8], 4, 4, jobs="2"), TypeError,
     "resize(): jobs must be a whole number, not '2'"),
    (lambda: kelimage.fit(GREY[:8, :8], 4, 0, jobs=2 ** 70), ValueError, "fit(): jobs must be from 1 to 1024"),
    (lambda: kelimage.convert_frame(bytes(32), 4, 4, jobs=0), ValueError,
     "convert_frame(): jobs must be from 1 to 1024, not 0"),
]


@pytest.mark.parametrize("call, error, message", BAD)
def test_a_bad_count_is_refused_in_one_line(call, error, message):
    with pytest.raises(error) as raised:
        call()
    text = str(raised.value)
    assert text.startswith(message) and "\n" not in text


def run_python(code, **environment):
    """`code` run by this interpreter in a process of its own; its stdout."""
    env = dict(os.environ, **environment)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("call, jobs", [("kelimage.rotate(picture, 30, jobs={})", 4),
                                         ("kelimage.convert_frame(frame, 1502, 1001, jobs={})", 6),
                                         ("kelimage.mirror(picture, jobs={})", 3)])
def test_the_work_runs_on_as_many_threads_as_asked(call, jobs):
    """A fresh process has one thread; the toolkit keeps the threads a call started, so
    /proc/self/task counts them after the call: none for jobs=1, then helpers beside the calling
    thread, at most jobs - 1 (fewer only where the system refuses a thread)."""
    out = run_python(f"""
        import os, numpy as np, kelimage
        picture = np.zeros((1001, 1503, 3), np.uint8)
        frame = bytes(1502 * 1001 * 2)
        threads = lambda: len(os.listdir('/proc/self/task'))
        counts = [threads()]
        {call.format(1)}
        counts.append(threads())
        {call.format(jobs)}
        counts.append(threads())
        print(*counts)
    """, KELIMAGE_JOBS="")
    before, one, many = map(int, out.split())
    assert one == before
    assert before < many <= before + jobs - 1


def test_the_default_is_default_jobs_and_a_bad_variable_is_named():
    out = run_python("""
        import os, numpy as np, kelimage
        kelimage.resize(np.zeros((1001, 1503, 3), np.uint8), 751, 500, 'mean')
        print(kelimage.default_jobs(), len(os.listdir('/proc/self/task')))
    """, KELIMAGE_JOBS="3")
    assert out.split() == ["3", "3"]
    with pytest.raises(ValueError, match=r"^rotate\(\): jobs is None and KELIMAGE_JOBS must be a whole number "
                                         r"from 1 to 1024, not 'x2'$"):
        os.environ["KELIMAGE_JOBS"] = "x2"
        try:
            kelimage.rotate(GREY[:8, :8], 30)
        finally:
            del os.environ["KELIMAGE_JOBS"]
    assert kelimage.rotate(GREY[:8, :8], 30, jobs=2).shape == kelimage.rotate(GREY[:8, :8], 30, jobs=1).shape


# Results of 16 MiB and more are written straight into their arrays, on buffers kept from the
# results that went before them.
BIG = RNG.integers(0, 256, size=(2401, 2403, 3), dtype=np.uint8)
BIG_WIDE = RNG.integers(0, 65536, size=(1700, 1703, 3), dtype=np.uint16)
BIG_FRAME = RNG.integers(0, 256, size=2402 * 2401 * 2, dtype=np.uint8).tobytes()
LARGE = {
    "mirror": (lambda jobs: kelimage.mirror(BIG, jobs=jobs), lambda: BIG[:, ::-1]),
    "mirror uint16": (lambda jobs: kelimage.mirror(BIG_WIDE, jobs=jobs), lambda: BIG_WIDE[:, ::-1]),
    "flip": (lambda jobs: kelimage.flip(BIG, jobs=jobs), lambda: BIG[::-1]),
    "turn 90": (lambda jobs: kelimage.turn(BIG, 90, jobs=jobs), lambda: np.rot90(BIG, -1)),
    "turn 180 uint16": (lambda jobs: kelimage.turn(BIG_WIDE, 180, jobs=jobs), lambda: np.rot90(BIG_WIDE, 2)),
    "crop": (lambda jobs: kelimage.crop(BIG, -5, 3, 2390, 5000, jobs=jobs), lambda: BIG[3:, :2391]),
}


@pytest.mark.parametrize("name", LARGE)
def test_large_results_are_whole_on_every_count_and_after_each_other(name):
    ours, expected = LARGE[name]
    want = expected()
    for jobs in (1, 7, None):
        # The result before this one went, so this one may be written over its buffer.
        got = ours(jobs)
        assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want), (name, jobs)
    # Two results alive at once have buffers of their own.
    first, second = ours(None), ours(None)
    assert first.ctypes.data != second.ctypes.data
    first[...] = 0
    assert np.array_equal(second, want)


def test_large_rotations_and_frames_are_those_of_small_ones(tmp_path, tool):
    """A rotation and a frame of over 16 MiB against the tool's (rotate) and a frame's bands
    converted one by one (convert_frame of the rows' own frames, 4:2:2 rows being independent)."""
    source = tmp_path / "big.ppm"
    kelimage.save(BIG, source)
    for degrees in (30, -90):
        out = tmp_path / f"rotated{degrees}.ppm"
        done = subprocess.run([tool, "rotate", source, out, str(degrees)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        theirs = kelimage.load(out)
        for jobs in (1, 5):
            assert np.array_equal(kelimage.rotate(BIG, degrees, jobs=jobs), theirs), (degrees, jobs)
    row = 2402 * 2
    parts = [kelimage.convert_frame(BIG_FRAME[first * row:(first + 600) * row], 2402, 600, jobs=1)
             for first in range(0, 2400, 600)]
    parts.append(kelimage.convert_frame(BIG_FRAME[2400 * row:], 2402, 1, jobs=1))
    whole = np.concatenate(parts)
    for jobs in (1, 6, None):
        assert np.array_equal(kelimage.convert_frame(BIG_FRAME, 2402, 2401, jobs=jobs), whole), jobs
