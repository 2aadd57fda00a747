"""Raw frames: convert_frame and iter_frames against `kelimage convert`, Y4M, convert() and noise()."""
import json
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import kelimage
from kelimage._kelimage import tool_layout
from conftest import run_tool, write_stream

STREAMS = [(34, 6, "uyvy422", 5, "exact"), (320, 240, "yuyv422", 3, "exact"), (2, 1, "uyvy422", 4, "exact"),
           (33, 17, "yuv420p", 3, "bt709"), (34, 6, "nv21", 2, "exact"), (17, 5, "yuv444p", 2, "bt601"),
           (17, 5, "gray", 2, "exact"), (16, 6, "nv12", 2, "bt2020")]


def tool_pictures(tool, stream, out, width, height, layout, *options):
    out.mkdir()
    run_tool(tool, "convert", "-q", "-s", f"{width}x{height}", "--layout", tool_layout(layout),
             "-o", out, *options, stream)
    return {name: (out / name).read_bytes() for name in sorted(os.listdir(out))}


def ppm(picture):
    height, width = picture.shape[:2]
    return b"P%d\n%d %d\n255\n" % (5 if picture.ndim == 2 else 6, width, height) + picture.tobytes()


def name(number, layout):
    return f"rgb_{number:04d}.{'pgm' if layout == 'gray' else 'ppm'}"


@pytest.mark.parametrize("width,height,layout,frames,matrix", STREAMS)
def test_frames_are_the_tools_pictures(tool, tmp_path, width, height, layout, frames, matrix):
    size = kelimage.frame_size(width, height, layout)
    stream = tmp_path / "s.yuv"
    np.random.default_rng(5).integers(0, 256, size=size * frames, dtype=np.uint8).tofile(stream)
    theirs = tool_pictures(tool, stream, tmp_path / "tool", width, height, layout, "--skip", 1, "--start", 7,
                           "--matrix", matrix)
    data = stream.read_bytes()
    ours = {name(number, layout): ppm(kelimage.convert_frame(data[i * size:(i + 1) * size], width, height, layout,
                                                            matrix))
            for number, i in zip(range(7, 7 + frames), range(1, frames))}
    assert ours == theirs
    with open(stream, "rb") as pipe_like:  # a file object read as it comes
        yielded = {name(n, layout): ppm(p) for n, p in
                   kelimage.iter_frames(pipe_like, width, height, layout, matrix, skip=1, start=7)}
    assert yielded == theirs
    assert {name(n, layout): ppm(p) for n, p in
            kelimage.iter_frames(stream, width, height, layout, matrix, skip=1, start=7, frames=1)} == \
        dict(list(theirs.items())[:1])


def test_convert_runs_the_tool_and_counts_its_pictures(tool, tmp_path):
    stream = write_stream(tmp_path / "s.yuv", 64, 8, 6)
    with open(stream, "ab") as tail:
        tail.write(b"\0" * 100)
    theirs = tool_pictures(tool, stream, tmp_path / "tool", 64, 8, "yuyv422", "--skip", 2, "--frames", 3,
                           "--name", "f%03d.png", "--start", 0)
    out = tmp_path / "module"
    out.mkdir()
    count = kelimage.convert(stream, out, 64, 8, "yuyv422", name="f%03d.png", start=0, skip=2, frames=3,
                             format="png", jobs=2)
    assert count == 3 and sorted(os.listdir(out)) == list(theirs) == kelimage.picture_names(3, "f%03d.png", "png", 0)
    assert {n: (out / n).read_bytes() for n in theirs} == theirs
    with pytest.raises(ValueError, match="must exist|output"):
        kelimage.convert(stream, tmp_path / "missing", 64, 8)
    with pytest.raises(kelimage.ToolError, match="leaves none"):
        kelimage.convert(stream, out, 64, 8, skip=50)
    with pytest.raises(ValueError, match="unknown layout 'yuv411p'"):
        kelimage.convert(stream, out, layout="yuv411p")


def test_iter_frames_leaves_out_a_partial_frame_with_a_warning(tmp_path):
    stream = write_stream(tmp_path / "s.yuv", 8, 2, 2)
    with open(stream, "ab") as tail:
        tail.write(b"\1" * 5)
    with pytest.warns(UserWarning, match="ignored 5 trailing bytes"):
        assert [n for n, _ in kelimage.iter_frames(stream, 8, 2)] == [1, 2]


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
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
    with pytest.raises(ValueError, match="width 48, not 50"):
        next(kelimage.iter_frames(tmp_path / "c.y4m", width=50))


@pytest.mark.parametrize("call,text", [
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, "yuv411p"), "unknown layout 'yuv411p'"),
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, matrix="bt2100"), "unknown matrix 'bt2100'"),
    (lambda: kelimage.convert_frame(bytes(8), 4, 1, matrix="bt709", range="studio"), "unknown range 'studio'"),
    (lambda: kelimage.convert_frame(bytes(7), 4, 1), "is 8 bytes, not 7"),
    (lambda: kelimage.convert_frame(bytes(6), 3, 1), "must be even"),
    (lambda: kelimage.convert_frame(b"", 0, 0), "sides of 1 to"),
    (lambda: kelimage.convert_frame(bytes(8), 1 << 30, 1 << 30), "sides of 1 to"),
    (lambda: next(kelimage.iter_frames(os.devnull, 4, 1, matrix="bt601x")), "matrix 'bt601x'"),
    (lambda: next(kelimage.iter_frames(os.devnull, 4, 1, skip=-1)), "skip"),
])
def test_bad_frames_raise_value_error(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_noise_is_the_tools_figures_and_map(tool, tmp_path):
    stream = write_stream(tmp_path / "n.yuv", 16, 4, 6)
    figures = kelimage.noise(stream, 16, 4, "yuyv422", skip=1, frames=4, planes="yuv", map=True)
    printed = json.loads(run_tool(tool, "noise", "-s", "16x4", "--layout", "yuyv", "--skip", 1, "--frames", 4,
                                  "--planes", "yuv", "--json", "--map", tmp_path / "m.pgm", stream).stdout)
    assert figures["planes"] == printed["planes"] and len(printed["planes"]) == 3
    assert figures["map_white"] == printed["map"]["white"]
    assert np.array_equal(figures["map"], kelimage.load(tmp_path / "m.pgm"))
    assert "map" not in kelimage.noise(stream, 16, 4, frames=2)
    with pytest.raises(ValueError, match="frames"):
        kelimage.noise(stream, 16, 4, frames=1)


def test_convert_of_a_grey_capture_writes_the_tools_pgm_pictures(tool, tmp_path):
    stream = tmp_path / "g.yuv"
    np.random.default_rng(9).integers(0, 256, size=17 * 5 * 3, dtype=np.uint8).tofile(stream)
    theirs = tool_pictures(tool, stream, tmp_path / "tool", 17, 5, "gray")
    out = tmp_path / "module"
    out.mkdir()
    assert kelimage.convert(stream, out, 17, 5, "y8", jobs=1) == 3
    assert {n: (out / n).read_bytes() for n in sorted(os.listdir(out))} == theirs
    assert list(theirs) == ["rgb_0001.pgm", "rgb_0002.pgm", "rgb_0003.pgm"]
