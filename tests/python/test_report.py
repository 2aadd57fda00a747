"""kelimage.report: the same page as `kelimage report` (the same files, byte for byte, from the
same library call in process), from a path, an open Capture and a pipe, and its errors."""
import json
import os

import pytest

import kelimage
from conftest import run_tool, write_stream

pytestmark = pytest.mark.skipif(not kelimage.HAVE_PNG, reason="built without libspng: report writes PNG only")

WIDTH, HEIGHT = 16, 6


def files(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


def test_report_writes_the_tools_page(tool, tmp_path):
    stream = write_stream(tmp_path / "s.yuv", WIDTH, HEIGHT, 9)
    run_tool(tool, "report", "-q", "-s", f"{WIDTH}x{HEIGHT}", "--every", "2", "--thumb", "8x8", stream, "-o", tmp_path / "tool")
    summary = kelimage.report(stream, tmp_path / "py", WIDTH, HEIGHT, every=2, thumb=(8, 8))
    assert summary == {"page": str(tmp_path / "py" / "index.html"), "frames": 9, "thumbnails": 5, "every": 2,
                       "noise": True}
    assert files(tmp_path / "py") == files(tmp_path / "tool")

    with kelimage.Capture(stream, WIDTH, HEIGHT) as capture:
        assert kelimage.report(capture, tmp_path / "open", every=2, thumb=(8, 8))["thumbnails"] == 5
        assert capture.report(tmp_path / "skip", skip=7)["frames"] == 2
    assert files(tmp_path / "open") == files(tmp_path / "tool")
    assert json.loads((tmp_path / "skip" / "noise.json").read_text()) == kelimage.noise(stream, WIDTH, HEIGHT, skip=7, frames=2)


def test_report_of_a_pipe_and_its_errors(tmp_path):
    stream = write_stream(tmp_path / "s.yuv", WIDTH, HEIGHT, 3)
    read_end, write_end = os.pipe()
    with open(stream, "rb") as source:
        os.write(write_end, source.read())
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        assert kelimage.report(pipe, tmp_path / "pipe", WIDTH, HEIGHT)["frames"] == 3
    assert "not known (read from a pipe)" in (tmp_path / "pipe" / "index.html").read_text()
    with pytest.raises(ValueError, match="thumb"):
        kelimage.report(stream, tmp_path / "bad", WIDTH, HEIGHT, thumb=(0, 4))
    with pytest.raises(ValueError, match="holds no whole frame"):
        kelimage.report(stream, tmp_path / "bad", WIDTH, HEIGHT, skip=3)
    assert not (tmp_path / "bad" / "index.html").exists()
