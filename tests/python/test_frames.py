"""Frames in process: convert_frame, Capture, iter_frames, convert() and noise() against the pictures
and figures of `kelimage convert` and `kelimage noise`, for every layout, YUV4MPEG2 and sized names."""
import json
import os
import shutil
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import kelimage
from conftest import pnm, run_tool, tool_pictures, write_stream

# A size and a colour rule for each layout: odd sides where the layout allows them.
SIZES = {"uyvy422": (34, 6, "exact"), "yuyv422": (31, 10, "bt601"), "yvyu422": (19, 4, "exact"),
         "yuv420p": (33, 17, "bt709"), "nv12": (16, 6, "bt2020"), "nv21": (35, 7, "exact"),
         "yuv422p": (17, 5, "bt709"), "nv16": (35, 3, "exact"), "yuv444p": (17, 5, "bt601"), "gray": (17, 5, "exact")}

ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")


def joined(pictures):
    return b"".join(pnm(picture) for picture in pictures)


def random_stream(path, size, frames, tail=0, seed=5):
    """`frames` frames of `size` random bytes and `tail` bytes more."""
    path.write_bytes(np.random.default_rng(seed).integers(0, 256, size=size * frames + tail, dtype=np.uint8).tobytes())
    return path


def make_y4m(path, pix_fmt, size="38x22", frames=3):
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", "-frames:v",
                    str(frames), "-pix_fmt", pix_fmt, "-strict", "-1", "-f", "yuv4mpegpipe", str(path)], check=True)
    return path


@pytest.mark.parametrize("layout", kelimage.LAYOUTS)
def test_every_layout_reads_as_the_tools_pictures(tool, tmp_path, layout):
    width, height, matrix = SIZES[layout]
    size = kelimage.frame_size(width, height, layout)
    stream = tmp_path / "s.yuv"
    data = random_stream(stream, size, 3, tail=7).read_bytes()
    theirs = tool_pictures(tool, "-s", f"{width}x{height}", "--layout", layout, "--matrix", matrix, stream)
    with kelimage.Capture(stream, width, height, layout) as capture:
        assert (capture.frames, capture.trailing_bytes, capture.frame_bytes, capture.seekable) == (3, 7, size, True)
        assert capture.channels == (1 if layout == "gray" else 3) and capture.picture_bytes == width * height * capture.channels
        assert joined(capture.picture(i, matrix) for i in range(3)) == theirs
        raw = [capture.raw(i) for i in range(3)]
        assert b"".join(frame.tobytes() for frame in raw) == data[:3 * size]
        assert joined(kelimage.convert_frame(frame, width, height, layout, matrix) for frame in raw) == theirs
    with open(stream, "rb") as file:  # a file object, read forward as it comes
        assert joined(p for _, p in kelimage.iter_frames(file, width, height, layout, matrix)) == theirs


def test_numbering_skip_and_frames_are_the_tools(tool, tmp_path):
    stream = tmp_path / "s.yuv"
    random_stream(stream, kelimage.frame_size(34, 6, "uyvy422"), 5)
    out = tmp_path / "tool"
    out.mkdir()
    run_tool(tool, "convert", "-q", "-s", "34x6", "--skip", 1, "--start", 7, "-o", out, stream)
    theirs = {name: (out / name).read_bytes() for name in sorted(os.listdir(out))}
    ours = {f"rgb_{n:04d}.ppm": pnm(p) for n, p in kelimage.iter_frames(stream, 34, 6, skip=1, start=7)}
    assert ours == theirs and list(ours) == [f"rgb_{n:04d}.ppm" for n in range(7, 11)]
    assert [n for n, _ in kelimage.iter_frames(stream, 34, 6, skip=1, start=7, frames=2)] == [7, 8]
    assert list(kelimage.iter_frames(stream, 34, 6, skip=5)) == []


def test_iter_frames_leaves_out_a_partial_frame_with_a_warning(tmp_path):
    stream = write_stream(tmp_path / "s.yuv", 8, 2, 2)
    with open(stream, "ab") as tail:
        tail.write(b"\1" * 5)
    with pytest.warns(UserWarning, match="s.yuv: ignored 5 trailing bytes"):
        assert [n for n, _ in kelimage.iter_frames(stream, 8, 2)] == [1, 2]


@ffmpeg
@pytest.mark.parametrize("pix_fmt,layout", [("yuv420p", "yuv420p"), ("yuv422p", "yuv422p"), ("yuv444p", "yuv444p"),
                                            ("gray", "gray")])
def test_y4m_reads_as_the_tools_pictures(tool, tmp_path, pix_fmt, layout):
    y4m = make_y4m(tmp_path / "c.y4m", pix_fmt)
    theirs = tool_pictures(tool, "--matrix", "bt709", y4m)
    capture = kelimage.Capture(y4m)
    assert (capture.width, capture.height, capture.layout, capture.y4m, capture.frames) == (38, 22, layout, True, 3)
    assert (capture.size_from, capture.layout_from, capture.rate, capture.interlace) == ("header", "header",
                                                                                         Fraction(25), "p")
    assert joined(capture.picture(i, "bt709") for i in range(len(capture))) == theirs
    with open(y4m, "rb") as file:
        assert joined(p for _, p in kelimage.iter_frames(file, matrix="bt709")) == theirs
    capture.close()


@ffmpeg
def test_y4m_of_ffmpeg_gives_the_raw_captures_pictures(tmp_path):
    def ffmpeg(source, pix_fmt, out):
        subprocess.run(["ffmpeg", "-v", "error", *source, "-frames:v", "3", "-pix_fmt", pix_fmt, "-strict", "-1",
                        "-f", "rawvideo" if out.suffix == ".yuv" else "yuv4mpegpipe", str(out)], check=True)
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=48x16:rate=5"], "yuv422p", tmp_path / "c.y4m")
    # The same samples packed (422p to uyvy422 moves bytes only).
    ffmpeg(["-i", str(tmp_path / "c.y4m")], "uyvy422", tmp_path / "c.yuv")
    from_y4m = list(kelimage.iter_frames(tmp_path / "c.y4m"))
    from_raw = list(kelimage.iter_frames(tmp_path / "c.yuv", 48, 16, "uyvy422"))
    assert len(from_y4m) == 3
    assert all(a[0] == b[0] and np.array_equal(a[1], b[1]) for a, b in zip(from_y4m, from_raw))
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=46x14:rate=5"], "yuv420p", tmp_path / "d.y4m")
    ffmpeg(["-i", str(tmp_path / "d.y4m")], "yuv420p", tmp_path / "d.yuv")
    from_y4m = list(kelimage.iter_frames(tmp_path / "d.y4m", matrix="bt709"))
    from_raw = list(kelimage.iter_frames(tmp_path / "d.yuv", 46, 14, "yuv420p", "bt709"))
    assert len(from_y4m) == 3
    assert all(a[0] == b[0] and np.array_equal(a[1], b[1]) for a, b in zip(from_y4m, from_raw))
    with pytest.raises(ValueError, match="size 50x16 contradicts .*c.y4m's YUV4MPEG2 header"):
        next(kelimage.iter_frames(tmp_path / "c.y4m", width=50, height=16))


def test_a_sized_name_gives_size_and_layout_as_the_tool_takes_them(tool, tmp_path):
    stream = tmp_path / "cam_40x24_nv12.yuv"
    random_stream(stream, kelimage.frame_size(40, 24, "nv12"), 4)
    theirs = tool_pictures(tool, stream)
    with kelimage.Capture(stream) as capture:
        assert (capture.width, capture.height, capture.layout, len(capture)) == (40, 24, "nv12", 4)
        assert (capture.size_from, capture.layout_from) == ("name", "name")
        assert joined(capture) == theirs
    assert joined(p for _, p in kelimage.iter_frames(stream)) == theirs
    with open(stream, "rb") as file:  # a file object's name gives them too
        capture = kelimage.Capture(file)
        assert (capture.layout, capture.size_from, capture.frames) == ("nv12", "name", None)
        assert joined(capture) == theirs
    out = tmp_path / "out"
    out.mkdir()
    assert kelimage.convert(stream, out) == 4
    assert b"".join((out / f"rgb_{n:04d}.ppm").read_bytes() for n in range(1, 5)) == theirs
    # The request wins over the name, as for the tool.
    with kelimage.Capture(stream, 40, 12, "yuyv422") as capture:
        assert (capture.size_from, capture.layout_from, len(capture)) == ("request", "request", 6)


def test_convert_writes_the_tools_pictures(tool, tmp_path):
    stream = write_stream(tmp_path / "s.yuv", 64, 8, 6)
    with open(stream, "ab") as tail:
        tail.write(b"\0" * 100)
    out = tmp_path / "tool"
    out.mkdir()
    run_tool(tool, "convert", "-q", "-s", "64x8", "--layout", "yuyv422", "--skip", 2, "--frames", 3,
             "--name", "f%03d.png", "--start", 0, "-o", out, stream)
    theirs = {n: (out / n).read_bytes() for n in sorted(os.listdir(out))}
    ours = tmp_path / "module"
    ours.mkdir()
    count = kelimage.convert(stream, ours, 64, 8, "yuyv422", name="f%03d.png", start=0, skip=2, frames=3,
                             format="png", jobs=2)
    assert count == 3 and {n: (ours / n).read_bytes() for n in sorted(os.listdir(ours))} == theirs
    with kelimage.Capture(stream, 64, 8, "yuyv422") as capture:
        assert [capture.picture_name(n, "f%03d.png") for n in range(3)] == list(theirs)
        assert capture.picture_name(12) == "rgb_0012.ppm" and capture.picture_name(3, format="jpeg") == "rgb_0003.jpg"
        with pytest.warns(UserWarning, match="s.yuv: ignored 100 trailing bytes"):
            assert capture.convert(ours, jobs=1) == 6


@pytest.mark.parametrize("options,text", [
    ({"out_dir": "missing"}, "output directory '.*missing' can't be used: No such file"),
    ({"skip": 50}, "holds 6 frames of 64x8; passing over 50 leaves none"),
    ({"layout": "yuv411p"}, "the layout must be one of uyvy422 .*; not 'yuv411p'"),
    ({"name": "f%d.png", "format": "jpeg"}, "disagrees with the name 'f%d.png'"),
    ({"name": "frame.png"}, "must hold exactly one number conversion"),
    ({"format": "pgm"}, "these frames give colour pictures, which PGM cannot hold"),
    ({"format": "tiff"}, "the format must be ppm, pgm, png or jpeg, not 'tiff'"),
    ({"quality": 50}, "quality is for JPEG pictures"),
    ({"range": "full"}, "a range goes with a standard matrix"),
    ({"matrix": "bt2100"}, "the matrix must be exact, bt601, bt709, bt2020 or auto, not 'bt2100'"),
    ({"frames": 0}, "frames must be at least 1"),
    ({"jobs": 0}, "jobs must be from 1 to 1024"),
    ({"png_level": 10, "format": "png"}, "the PNG level must be from 0 to 9, not 10"),
])
def test_convert_refuses_bad_options_with_the_librarys_reason(tmp_path, options, text):
    stream = write_stream(tmp_path / "s.yuv", 64, 8, 6)
    out_dir = tmp_path / options.pop("out_dir", ".")
    options.setdefault("layout", "yuyv422")
    with pytest.raises(ValueError, match=text):
        kelimage.convert(stream, out_dir, 64, 8, **options)
    assert [n for n in os.listdir(tmp_path) if n != "s.yuv"] == []


def test_a_picture_that_cannot_be_written_raises_after_the_others_are(tool, tmp_path):
    stream = write_stream(tmp_path / "s.yuv", 16, 4, 3)
    out = tmp_path / "out"
    (out / "rgb_0002.ppm").mkdir(parents=True)  # the second picture's name is taken by a folder
    with pytest.raises(OSError, match="cannot write .*rgb_0002.ppm") as raised:
        kelimage.convert(stream, out, 16, 4, jobs=1)
    assert raised.value.errno is not None
    theirs = tool_pictures(tool, "-s", "16x4", stream)
    assert (out / "rgb_0001.ppm").read_bytes() + (out / "rgb_0003.ppm").read_bytes() == \
        theirs[:len(theirs) // 3] + theirs[2 * len(theirs) // 3:]


@pytest.mark.parametrize("call,text", [
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, "yuv411p"), "unknown layout 'yuv411p'"),
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, matrix="bt2100"), "unknown matrix 'bt2100'"),
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, matrix="bt709", range="studio"), "unknown range 'studio'"),
    (lambda: kelimage.convert_frame(bytes(7), 4, 1), "is 8 bytes, not 7"),
    (lambda: kelimage.convert_frame(bytes(6), 3, 1), "a 3x1 uyvy422 frame is 8 bytes, not 6"),
    (lambda: kelimage.convert_frame(b"", 0, 0), "sides of 1 to"),
    (lambda: kelimage.convert_frame(bytes(8), 1 << 30, 1 << 30), "sides of 1 to"),
    (lambda: next(kelimage.iter_frames(os.devnull, 4, 1, matrix="bt601x")), "matrix must be .*, not 'bt601x'"),
    (lambda: next(kelimage.iter_frames(os.devnull, 4, 1, matrix="bt709", range="tv2")), "range must be .*, not 'tv2'"),
    (lambda: next(kelimage.iter_frames(os.devnull, 4, 1, skip=-1)), "skip"),
])
def test_bad_frames_raise_value_error(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def tool_noise(tool, *args):
    figures = json.loads(run_tool(tool, "noise", "--json", *args).stdout)
    figures.pop("map", None)  # its file; the module gives the map itself
    return figures


@pytest.mark.parametrize("make,options,args", [
    # a packed stream, all planes, with the map
    (lambda d: write_stream(d / "n.yuv", 16, 4, 6),
     dict(width=16, height=4, layout="yuyv422", skip=1, frames=4, planes="yuv", map=True),
     ["-s", "16x4", "--layout", "yuyv", "--skip", 1, "--frames", 4, "--planes", "yuv"]),
    # grey frames whose plane is over 768000 samples in all: accumulated in double precision
    (lambda d: random_stream(d / "g.yuv", 400 * 200, 10, seed=3),
     dict(width=400, height=200, layout="gray"), ["-s", "400x200", "--layout", "gray"]),
], ids=["packed-yuv-map", "grey-double"])
def test_noise_is_the_tools_figures_and_map(tool, tmp_path, make, options, args):
    stream = make(tmp_path)
    figures = kelimage.noise(stream, **options)
    if options.get("map"):
        printed = json.loads(run_tool(tool, "noise", "--json", *args, "--map", tmp_path / "m.pgm", stream).stdout)
        assert figures.pop("map_white") == printed["map"]["white"]
        assert np.array_equal(figures.pop("map"), kelimage.load(tmp_path / "m.pgm"))
    assert figures == tool_noise(tool, *args, stream)


@ffmpeg
def test_noise_of_a_y4m_has_its_rate(tool, tmp_path):
    y4m = make_y4m(tmp_path / "c.y4m", "yuv420p", frames=4)
    figures = kelimage.noise(y4m, frames=4, planes="yuv")
    assert figures == tool_noise(tool, "--frames", 4, "--planes", "yuv", y4m)
    assert figures["rate"] == {"numerator": 25, "denominator": 1} and "map" not in figures
    with pytest.raises(ValueError, match="at least 2 frames"):
        kelimage.noise(y4m, frames=1)
    with pytest.raises(ValueError, match="planes must be"):
        kelimage.noise(y4m, planes="rgb")


def test_convert_of_a_grey_capture_writes_the_tools_pgm_pictures(tool, tmp_path):
    stream = tmp_path / "g.yuv"
    random_stream(stream, 17 * 5, 3, seed=9)
    out = tmp_path / "module"
    out.mkdir()
    assert kelimage.convert(stream, out, 17, 5, "y8", jobs=1) == 3
    assert sorted(os.listdir(out)) == ["rgb_0001.pgm", "rgb_0002.pgm", "rgb_0003.pgm"]
    assert b"".join((out / n).read_bytes() for n in sorted(os.listdir(out))) == \
        tool_pictures(tool, "-s", "17x5", "--layout", "gray", stream)


def test_convert_and_noise_run_no_program(tmp_path):
    """With no tool anywhere (none on PATH, KELIMAGE_TOOL a program that fails) all still works."""
    stream = write_stream(tmp_path / "cam_16x4_yuyv422.yuv", 16, 4, 3)
    out = tmp_path / "out"
    out.mkdir()
    code = ("import json, sys, kelimage\n"
            "count = kelimage.convert(sys.argv[1], sys.argv[2])\n"
            "figures = kelimage.noise(sys.argv[1], frames=3)\n"
            "numbers = [n for n, _ in kelimage.iter_frames(sys.argv[1])]\n"
            "print(json.dumps([count, figures, numbers]))\n")
    package = os.path.dirname(os.path.dirname(kelimage.__file__))
    env = {"PATH": str(tmp_path / "nowhere"), "KELIMAGE_TOOL": "/bin/false", "PYTHONPATH": package}
    done = subprocess.run([sys.executable, "-c", code, str(stream), str(out)], env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    count, figures, numbers = json.loads(done.stdout)
    assert count == 3 and numbers == [1, 2, 3] and figures == kelimage.noise(stream, frames=3)
    with kelimage.Capture(stream) as capture:
        assert [(out / f"rgb_{n:04d}.ppm").read_bytes() for n in (1, 2, 3)] == [pnm(p) for p in capture]


@ffmpeg
def test_colour_tags_and_linear_chroma_are_the_tools(tool, tmp_path):
    """A Y4M's XCOLORRANGE and C420mpeg2 siting are the defaults of a standard matrix, in process as in
    the tool; chroma= and siting= where matrix= is taken give the tool's --chroma linear pictures."""
    y4m = tmp_path / "c.y4m"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25,scale=37:21",
                    "-frames:v", "2", "-pix_fmt", "yuv420p", "-color_range", "pc", "-chroma_sample_location", "left",
                    "-strict", "-1", "-f", "yuv4mpegpipe", str(y4m)], check=True)
    assert b" C420mpeg2 " in y4m.read_bytes()[:80] and b" XCOLORRANGE=FULL" in y4m.read_bytes()[:80]
    full = tool_pictures(tool, "--matrix", "bt709", "--range", "full", y4m)
    linear = tool_pictures(tool, "--matrix", "bt709", "--chroma", "linear", y4m)
    centred = tool_pictures(tool, "--matrix", "bt709", "--range", "limited", "--chroma", "linear", "--chroma-siting",
                            "center", y4m)
    assert linear != full and centred != linear
    with kelimage.Capture(y4m) as capture:
        assert joined(capture.picture(i, "bt709") for i in range(2)) == full
        assert joined(capture.picture(i, "bt709", chroma="linear") for i in range(2)) == linear
        assert joined(capture.picture(i, "bt709", "limited", "linear", "center") for i in range(2)) == centred
        assert joined(capture.picture(i) for i in range(2)) == tool_pictures(tool, y4m)  # auto: the formula
        (tmp_path / "out").mkdir()
        assert capture.convert(tmp_path / "out", matrix="bt709", chroma="linear") == 2
        assert b"".join((tmp_path / "out" / f"rgb_{n:04d}.ppm").read_bytes() for n in (1, 2)) == linear
        raw = [capture.raw(i) for i in range(2)]
    assert joined(kelimage.convert_frame(frame, 37, 21, "yuv420p", "bt709", "full", "linear", "left")
                  for frame in raw) == linear
    assert joined(p for _, p in kelimage.iter_frames(y4m, matrix="bt709", chroma="linear")) == linear
    with pytest.raises(ValueError, match="linear chroma goes with a standard matrix"):
        kelimage.Capture(y4m).picture(0, chroma="linear")
    with pytest.raises(ValueError, match="linear chroma goes with a standard matrix"):
        kelimage.convert_frame(raw[0], 37, 21, "yuv420p", chroma="linear")
