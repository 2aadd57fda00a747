"""kelimage.Capture: its sources (paths, descriptors, pipes, file objects), frames by index, the
errors a user meets, memory bounded by what the input holds, and threads."""
import errno
import io
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kelimage
from conftest import pnm, tool_pictures, write_stream

WIDTH, HEIGHT = 16, 6  # uyvy422 frames of 192 bytes
FRAME = WIDTH * HEIGHT * 2


@pytest.fixture
def stream(tmp_path):
    """Five uyvy422 frames of random bytes."""
    return write_stream(tmp_path / "s.yuv", WIDTH, HEIGHT, 5)


@pytest.fixture
def pictures(tool, stream):
    """The tool's pictures of the five frames, each as its file's bytes."""
    data = tool_pictures(tool, "-s", f"{WIDTH}x{HEIGHT}", stream)
    size = len(data) // 5
    return [data[i * size:(i + 1) * size] for i in range(5)]


def feed(data, chunk=50):
    """The read end of a pipe a thread writes `data` into, `chunk` bytes at a time; and the thread."""
    read_end, write_end = os.pipe()

    def write():
        with os.fdopen(write_end, "wb", buffering=0) as pipe:
            for at in range(0, len(data), chunk):
                pipe.write(data[at:at + chunk])

    thread = threading.Thread(target=write)
    thread.start()
    return read_end, thread


def test_a_file_reads_any_frame_by_index(stream, pictures):
    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        assert len(capture) == 5 and capture.frames == 5 and capture.seekable
        assert [pnm(capture[i]) for i in (3, 0, 4)] == [pictures[3], pictures[0], pictures[4]]
        assert pnm(capture[-1]) == pictures[4] and pnm(capture[-5]) == pictures[0]
        assert [pnm(p) for p in capture] == pictures == [pnm(p) for p in capture]  # each iteration from the start
        for index in (5, -6, 1 << 70):
            with pytest.raises(IndexError, match="s.yuv: frame index"):
                capture[index]
        with pytest.raises(IndexError):
            capture.raw(5)
        with pytest.raises(TypeError):
            capture[1.0]
        picture = capture[2]
        assert type(picture.base).__name__ == "PyCapsule" and picture.flags.writeable  # the record itself


def test_pictures_by_a_standard_matrix_are_the_tools(tool, stream):
    theirs = tool_pictures(tool, "-s", f"{WIDTH}x{HEIGHT}", "--matrix", "bt709", "--range", "full", stream)
    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        assert b"".join(pnm(capture.picture(i, "bt709", "full")) for i in range(5)) == theirs
        with pytest.raises(ValueError, match="a range goes with a standard matrix"):
            capture.picture(0, range="full")


def test_a_pipe_reads_forward(stream, pictures):
    data = stream.read_bytes() + b"\7" * 10
    read_end, thread = feed(data)
    try:
        with kelimage.Capture(read_end, WIDTH, HEIGHT) as capture:
            assert (capture.seekable, capture.frames, capture.name) == (False, None, f"descriptor {read_end}")
            for call in (lambda: len(capture), lambda: capture[-1]):
                with pytest.raises(TypeError, match="the number of frames of a pipe is not known"):
                    call()
            assert pnm(capture[1]) == pictures[1]  # frame 0 passed over
            with pytest.raises(ValueError, match="frame 1 was passed already"):
                capture[0]
            assert bytes(capture.raw(2)) == data[2 * FRAME:3 * FRAME]
            assert [pnm(p) for p in capture] == pictures[3:]  # from where the reading stands
            with pytest.raises(IndexError, match="the stream ended before it"):
                capture[9]
        os.fstat(read_end)  # the caller's descriptor stays open
    finally:
        thread.join()
        os.close(read_end)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_a_subprocess_pipe_of_ffmpeg(tool, tmp_path):
    command = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=40x24:rate=25", "-frames:v", "4",
               "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"]
    subprocess.run([*command, str(tmp_path / "c.y4m")], check=True)
    with subprocess.Popen([*command, "-"], stdout=subprocess.PIPE) as ffmpeg:
        capture = kelimage.Capture(ffmpeg.stdout)
        assert (capture.y4m, capture.layout, capture.frames, capture.rate) == (True, "yuv420p", None, 25)
        ours = b"".join(pnm(p) for p in capture)
    assert ffmpeg.returncode == 0
    assert ours == tool_pictures(tool, tmp_path / "c.y4m")


class Chunks(io.RawIOBase):
    """A file object that gives at most `chunk` bytes a call, and raises `error` once `fail_at`
    bytes have been read."""

    def __init__(self, data, chunk=37, fail_at=None, error=None):
        self.data, self.at, self.chunk, self.fail_at, self.error = data, 0, chunk, fail_at, error

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.fail_at is not None and self.at >= self.fail_at:
            raise self.error
        n = min(len(buffer), self.chunk, len(self.data) - self.at)
        if self.fail_at is not None:
            n = min(n, self.fail_at - self.at) or n
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n


class ReadOnly:
    """A file object with read() alone."""

    def __init__(self, data):
        self.file = io.BytesIO(data)

    def read(self, size):
        return self.file.read(min(size, 100))


@pytest.mark.parametrize("make", [io.BytesIO, Chunks, ReadOnly, lambda data: io.BufferedReader(Chunks(data))],
                         ids=["BytesIO", "readinto", "read", "buffered"])
def test_file_objects_give_the_files_pictures(stream, pictures, make, tmp_path):
    capture = kelimage.Capture(make(stream.read_bytes()), WIDTH, HEIGHT)
    assert (capture.seekable, capture.name) == (False, "the reader")
    assert [pnm(p) for p in capture] == pictures
    out = tmp_path / "out"
    out.mkdir()
    assert kelimage.convert(make(stream.read_bytes()), out, WIDTH, HEIGHT, jobs=3) == 5
    assert [(out / f"rgb_{n:04d}.ppm").read_bytes() for n in range(1, 6)] == pictures


class Unplugged(Exception):
    pass


# How a call meets a file object that raises: while the capture opens, or at frame 2 (after the
# 1024 bytes the open looks at).
BIG = 64 * 16 * 2  # bytes of a 64 x 16 uyvy422 frame
FAULTS = {
    "open": None,
    "index": lambda capture, out: [capture[i] for i in range(5)],
    "iteration": lambda capture, out: list(capture),
    "raw": lambda capture, out: [capture.raw(i) for i in range(5)],
    "convert": lambda capture, out: capture.convert(out, jobs=2),
    "noise": lambda capture, out: capture.noise(frames=5),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_what_a_file_object_raises_comes_out_of_the_call_that_read(tmp_path, fault):
    data = write_stream(tmp_path / "s.yuv", 64, 16, 5).read_bytes()
    error = Unplugged("cable pulled")
    out = tmp_path / "out"
    out.mkdir()
    reader = Chunks(data, fail_at=10 if fault == "open" else 2 * BIG + 5, error=error)
    with pytest.raises(Unplugged, match="cable pulled") as raised:
        capture = kelimage.Capture(reader, 64, 16)
        assert fault != "open"
        FAULTS[fault](capture, out)
    assert raised.value is error
    # The pictures before the fault are whole, and no other file is left.
    assert sorted(os.listdir(out)) == (["rgb_0001.ppm", "rgb_0002.ppm"] if fault == "convert" else [])
    if fault != "open":  # the stream may be cut inside a frame: no read is tried again
        with pytest.raises(OSError, match="can't read the reader"):
            capture[4]


def test_iter_frames_raises_what_the_file_object_raises_after_the_frames_before(tmp_path):
    data = write_stream(tmp_path / "s.yuv", 64, 16, 5).read_bytes()
    numbers = []
    with pytest.raises(Unplugged):
        for number, _ in kelimage.iter_frames(Chunks(data, fail_at=2 * BIG + 5, error=Unplugged()), 64, 16):
            numbers.append(number)
    assert numbers == [1, 2]


def test_a_file_object_that_misbehaves_raises_type_error(stream):
    class Text:
        def read(self, size):
            return "YUV4MPEG2 W2 H2"

    with pytest.raises(TypeError, match="binary mode"):
        kelimage.Capture(Text(), 2, 2)
    with pytest.raises(TypeError, match="a path, a file descriptor or a binary file object, not float"):
        kelimage.Capture(1.5)


def test_a_file_named_dash_is_a_file(tmp_path, monkeypatch, pictures, stream):
    monkeypatch.chdir(tmp_path)
    os.rename(stream, "-")
    with kelimage.Capture("-", WIDTH, HEIGHT) as capture:
        assert capture.seekable and [pnm(p) for p in capture] == pictures


def test_a_descriptor_of_a_file_is_read_from_its_position_and_left_open(stream, pictures):
    fd = os.open(stream, os.O_RDONLY)
    try:
        os.lseek(fd, FRAME, os.SEEK_SET)
        with kelimage.Capture(fd, WIDTH, HEIGHT) as capture:
            assert capture.seekable and [pnm(p) for p in capture] == pictures[1:]
        os.fstat(fd)
    finally:
        os.close(fd)


def test_a_closed_capture_refuses_use(stream):
    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        assert not capture.closed
    assert capture.closed and capture.width == WIDTH and "closed" in repr(capture)
    for call in (lambda: capture[0], lambda: len(capture), lambda: list(capture), lambda: capture.raw(0),
                 lambda: capture.convert("."), lambda: capture.noise(), lambda: capture.picture_name(1)):
        with pytest.raises(ValueError, match="closed capture"):
            call()
    capture.close()  # again: nothing


def test_raw_frames_of_no_size_are_refused_as_the_tool_refuses_them(tool, tmp_path):
    stream = write_stream(tmp_path / "capture.yuv", 8, 8, 2)
    said = subprocess.run([tool, "convert", "-o", str(tmp_path), str(stream)], capture_output=True, text=True)
    assert said.returncode == 2
    reason = said.stderr.splitlines()[0].removeprefix("kelimage: ").split(";")[0]
    hint = "; give width, height and layout (or name the file as cap_1280x720_nv12.yuv)"
    for call in (lambda: kelimage.Capture(stream), lambda: kelimage.convert(stream, tmp_path),
                 lambda: kelimage.noise(stream), lambda: next(kelimage.iter_frames(stream)),
                 lambda: kelimage.Capture(stream, layout="nv12")):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == reason + hint
    assert reason == f"{stream} holds raw frames, and no frame size is given or in its name"
    assert os.listdir(tmp_path) == ["capture.yuv"]


def test_files_that_cannot_be_opened_are_os_errors(tmp_path):
    missing = tmp_path / "missing.yuv"
    with pytest.raises(FileNotFoundError, match="can't open .*missing.yuv: No such file or directory") as raised:
        kelimage.Capture(missing, 4, 4)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(IsADirectoryError) as raised:
        kelimage.Capture(tmp_path, 4, 4)
    assert raised.value.errno == errno.EISDIR and raised.value.filename == str(tmp_path)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_containers_and_pictures_are_refused_naming_what_they_are(tmp_path):
    avi = tmp_path / "c.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=32x16:rate=5", "-frames:v", "2",
                    "-c:v", "rawvideo", "-pix_fmt", "yuv420p", str(avi)], check=True)
    if os.environ.get("KELIMAGE_CONTAINERS") == "1":
        # Built with FFmpeg's libraries: the container's frames, read forward.
        raw = tmp_path / "c_32x16_yuv420p.yuv"
        subprocess.run(["ffmpeg", "-v", "error", "-i", str(avi), "-f", "rawvideo", "-pix_fmt", "yuv420p", str(raw)], check=True)
        with kelimage.Capture(raw) as frames:
            expected = [pnm(p) for p in frames]
        with kelimage.Capture(avi) as capture:
            assert [pnm(p) for p in capture] == expected and len(expected) == 2
        with open(avi, "rb") as file, kelimage.Capture(file) as capture:
            assert [pnm(p) for p in capture] == expected
    else:
        with pytest.raises(ValueError) as raised:
            kelimage.Capture(avi)
        assert str(raised.value) == (f"{avi} is in the AVI container, not raw frames or YUV4MPEG2; "
                                     f"for its frames: ffmpeg -i {avi} -f yuv4mpegpipe -")
        with open(avi, "rb") as file, pytest.raises(ValueError, match=f"ffmpeg -i {avi} -f yuv4mpegpipe -"):
            kelimage.Capture(file)
    kelimage.save(np.zeros((4, 4, 3), np.uint8), tmp_path / "p.ppm")
    with pytest.raises(ValueError, match="p.ppm is a PNM picture, not raw frames or YUV4MPEG2$"):
        kelimage.Capture(tmp_path / "p.ppm")


@pytest.mark.parametrize("args,error,text", [
    ((WIDTH, None), ValueError, "give both width and height"),
    ((0, 4), ValueError, "width and height must be whole numbers from 1"),
    ((15, 4), ValueError, "the width of a uyvy422 frame must be even"),
    ((WIDTH, HEIGHT, "yuv411p"), ValueError, "the layout must be one of uyvy422 .*; not 'yuv411p'"),
    ((1 << 21, 4), ValueError, "too large"),
    ((True, 4), TypeError, "width must be an int"),
    ((WIDTH, HEIGHT, 7), TypeError, "layout must be a str"),
])
def test_bad_requests_are_refused(stream, args, error, text):
    with pytest.raises(error, match=text):
        kelimage.Capture(stream, *args)


def test_a_huge_header_over_a_few_bytes_takes_no_memory(tmp_path):
    """A YUV4MPEG2 header claiming 32768 x 32768 4:4:4 frames (3 GiB each) over 426 bytes: no frame,
    and memory bounded by the bytes there are, from a file, a file object and a pipe."""
    header = b"YUV4MPEG2 W32768 H32768 F25:1 Ip A1:1 C444\n"
    data = header + b"FRAME\n" + bytes(426 - len(header) - 6)
    (tmp_path / "huge.y4m").write_bytes(data)
    code = """if True:
        import io, os, sys, warnings
        import kelimage
        warnings.simplefilter("ignore")
        path = sys.argv[1]
        data = open(path, "rb").read()
        assert len(data) == 426
        capture = kelimage.Capture(path)
        assert (capture.width, capture.layout, capture.frames, len(capture)) == (32768, "yuv444p", 0, 0)
        assert list(capture) == [] and capture.trailing_bytes == 426 - 49
        read_end, write_end = os.pipe()
        os.write(write_end, data)
        os.close(write_end)
        for source in (path, io.BytesIO(data), read_end):
            assert list(kelimage.iter_frames(source)) == []
        try:
            kelimage.convert(io.BytesIO(data), os.path.dirname(path))
        except ValueError as error:
            assert "less than one 32768x32768 frame" in str(error), error
        else:
            raise AssertionError("converted")
        # The peak of this program's own memory (ru_maxrss would count the
        # parent's pages that the fork copied before the exec).
        with open("/proc/self/status") as status:
            print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
    """
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "huge.y4m")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 200 * 1024  # KiB
    assert os.listdir(tmp_path) == ["huge.y4m"]


def test_threads_convert_captures_at_once(tool, tmp_path):
    streams = [write_stream(tmp_path / f"s{i}.yuv", 64, 16, 6, seed=i) for i in range(4)]
    outs = [tmp_path / f"out{i}" for i in range(4)]
    failures = []

    def convert(stream, out):
        try:
            out.mkdir()
            with kelimage.Capture(stream, 64, 16) as capture:
                assert capture.convert(out, jobs=2) == 6
        except BaseException as error:  # noqa: B902 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=convert, args=pair) for pair in zip(streams, outs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for stream, out in zip(streams, outs):
        ours = b"".join((out / f"rgb_{n:04d}.ppm").read_bytes() for n in range(1, 7))
        assert ours == tool_pictures(tool, "-s", "64x16", stream)


def test_threads_share_one_capture_one_call_at_a_time(stream, pictures):
    got = {}
    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        def read(index):
            for _ in range(50):
                got[index] = pnm(capture[index])

        threads = [threading.Thread(target=read, args=(i,)) for i in range(5)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert [got[i] for i in range(5)] == pictures


class _StallingReader(io.RawIOBase):
    """Frames of a file, given through readinto; after `frames` frames (past what opening reads)
    it calls `act()` once, then waits for `go` (at most 60 s) before it gives more."""

    def __init__(self, data, frames, act):
        self.data, self.at, self.mark, self.act = data, 0, frames * FRAME, act
        self.go = threading.Event()

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.mark is not None and self.at >= self.mark:
            self.mark = None
            self.act()
            self.go.wait(60)
        n = min(len(buffer), len(self.data) - self.at, FRAME)
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n


def _whole_pictures(folder):
    """The pictures in `folder`, each checked to be whole; none hidden."""
    names = sorted(os.listdir(folder))
    assert not [n for n in names if n.startswith(".")]
    for name in names:
        assert os.path.getsize(os.path.join(folder, name)) == len(f"P6\n{WIDTH} {HEIGHT}\n255\n") + WIDTH * HEIGHT * 3
    return names


def test_cancel_from_another_thread_stops_a_conversion_with_whole_pictures(tmp_path):
    data = os.urandom(200 * FRAME)
    out = tmp_path / "out"
    out.mkdir()
    holder = {}

    def cancel():
        # Another thread cancels; the reader goes on once it has.
        def other():
            holder["capture"].cancel()
            reader.go.set()
        threading.Thread(target=other).start()

    reader = _StallingReader(data, 10, cancel)
    with kelimage.Capture(reader, WIDTH, HEIGHT) as capture:
        holder["capture"] = capture
        with pytest.raises(ValueError, match="cancelled"):
            capture.convert(out, jobs=1)
        assert 8 <= len(_whole_pictures(out)) < 200
        with pytest.raises(ValueError, match="cancelled"):
            capture.noise()


def test_ctrl_c_stops_a_conversion_with_keyboard_interrupt(tmp_path):
    """A capture the library reads itself (a FIFO: no Python runs while it reads): Ctrl-C, which
    arrives while the conversion waits for more frames, stops it with KeyboardInterrupt."""
    import signal
    fifo = tmp_path / "frames.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    out.mkdir()
    go = threading.Event()

    def write():
        with open(fifo, "wb", buffering=0) as pipe:
            pipe.write(os.urandom(10 * FRAME))
            # Once the conversion runs (its first picture is there), Ctrl-C.
            while not os.listdir(out) and not go.is_set():
                time.sleep(0.01)
            signal.raise_signal(signal.SIGINT)
            go.wait(60)  # until the handler has run: the conversion waits for frames meanwhile
            try:
                pipe.write(os.urandom(190 * FRAME))
            except BrokenPipeError:
                pass  # the conversion stopped reading

    def interrupted(signum, frame):
        go.set()
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupted)
    writer = threading.Thread(target=write)
    writer.start()
    try:
        with kelimage.Capture(fifo, WIDTH, HEIGHT) as capture:
            with pytest.raises(KeyboardInterrupt):
                capture.convert(out, jobs=2)
    finally:
        go.set()
        writer.join()
        signal.signal(signal.SIGINT, previous)
    assert go.is_set()
    assert 8 <= len(_whole_pictures(out)) < 200


def test_the_default_jobs_are_the_cpus_of_the_affinity_mask_or_kelimage_jobs(monkeypatch, stream, pictures, tmp_path):
    monkeypatch.delenv("KELIMAGE_JOBS", raising=False)
    own = os.sched_getaffinity(0)
    assert 1 <= kelimage.default_jobs() <= min(len(own), 64)
    try:
        os.sched_setaffinity(0, {min(own)})  # this thread's, as the library reads it
        assert kelimage.default_jobs() == 1
    finally:
        os.sched_setaffinity(0, own)
    for value, jobs in (("3", 3), ("1024", kelimage.MOST_JOBS), ("", kelimage.default_jobs())):
        monkeypatch.setenv("KELIMAGE_JOBS", value)
        assert kelimage.default_jobs() == jobs
    monkeypatch.setenv("KELIMAGE_JOBS", "2")
    with kelimage.Capture(stream, WIDTH, HEIGHT, "uyvy422") as capture:
        assert capture.convert(tmp_path) == 5
    assert [(tmp_path / f"rgb_{n:04d}.ppm").read_bytes() for n in range(1, 6)] == pictures
    for value in ("0", "1025", "two", " 2", "-1", "\x1b"):
        monkeypatch.setenv("KELIMAGE_JOBS", value)
        shown = value.replace("\x1b", "\\x1b")
        message = f"KELIMAGE_JOBS must be a whole number from 1 to 1024, not '{shown}'"
        with pytest.raises(ValueError) as raised:
            kelimage.default_jobs()
        assert str(raised.value) == message
        out = tmp_path / f"bad{len(list(tmp_path.iterdir()))}"
        out.mkdir()
        with pytest.raises(ValueError) as raised:
            kelimage.convert(stream, out, WIDTH, HEIGHT, "uyvy422")
        assert str(raised.value) == message
        assert list(out.iterdir()) == []
        # An explicit count does not read it; more than MOST_JOBS is refused.
        assert kelimage.convert(stream, out, WIDTH, HEIGHT, "uyvy422", jobs=2) == 5
        with pytest.raises(ValueError, match="jobs must be from 1 to 1024, not 1025"):
            kelimage.convert(stream, out, WIDTH, HEIGHT, "uyvy422", jobs=kelimage.MOST_JOBS + 1)


def test_names_that_say_too_much_are_refused_as_the_tool_refuses_them(tmp_path):
    two = tmp_path / "cap_4x2_nv12_yuyv422.yuv"
    two.write_bytes(bytes(24))
    with pytest.raises(ValueError, match="its name names two layouts, nv12 and yuyv422, and no layout is given; give layout"):
        kelimage.Capture(str(two))
    assert kelimage.Capture(str(two), layout="nv12").layout == "nv12"
    huge = tmp_path / "cap_2147483647x2147483647.yuv"
    huge.write_bytes(bytes(24))
    with pytest.raises(ValueError, match=r"the size in its name, 2147483647x2147483647, is too large \(at most 1048576"):
        kelimage.Capture(str(huge))


def test_a_picture_name_too_long_is_refused_before_anything_is_written(tmp_path):
    stream = tmp_path / "cap_4x2_gray.yuv"
    stream.write_bytes(bytes(16))
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ValueError, match=r"the picture name 'a{251}1\.pgm' is 256 bytes long, more than the 255"):
        kelimage.Capture(str(stream)).convert(out, name="a" * 251 + "%d.pgm")
    assert os.listdir(out) == []
