"""Shared fixtures: the built tool and small raw streams."""
import os
import subprocess

import numpy as np
import pytest

import kelimage


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("KELIMAGE_TOOL")
    if not path:
        pytest.skip("KELIMAGE_TOOL (the built kelimage tool) is not set")
    return path


def run_tool(tool, *args, cwd=None):
    """The tool run as a user runs it; its CompletedProcess (text), which must succeed."""
    done = subprocess.run([tool, *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def tool_pictures(tool, *args):
    """The bytes of `kelimage convert -q -o - ARGS`: every picture as one PPM (PGM) stream."""
    done = subprocess.run([tool, "convert", "-q", "-o", "-", *map(str, args)], capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


def pnm(picture):
    """The picture as the tool writes it: binary PPM, or PGM for grey."""
    height, width = picture.shape[:2]
    if picture.dtype == np.uint16:  # 16-bit samples, most significant byte first, as netpbm writes them
        return b"P%d\n%d %d\n65535\n" % (5 if picture.ndim == 2 else 6, width, height) + picture.astype(">u2").tobytes()
    return b"P%d\n%d %d\n255\n" % (5 if picture.ndim == 2 else 6, width, height) + picture.tobytes()


def write_stream(path, width, height, frames, seed=1):
    """A raw 4:2:2 stream of random bytes (every value appears), `frames` frames long."""
    data = np.random.default_rng(seed).integers(0, 256, size=width * height * 2 * frames, dtype=np.uint8)
    data.tofile(path)
    return path


@pytest.fixture
def picture_files(tmp_path):
    """A colour and a grey picture of odd sizes, written by the module."""
    rng = np.random.default_rng(7)
    colour = rng.integers(0, 256, size=(37, 53, 3), dtype=np.uint8)
    colour[:4, :4] = (0, 0, 255)  # key-colour pixels, which the colour mean leaves out
    grey = rng.integers(0, 256, size=(41, 29), dtype=np.uint8)
    files = {"colour": tmp_path / "colour.ppm", "grey": tmp_path / "grey.pgm"}
    kelimage.save(colour, files["colour"])
    kelimage.save(grey, files["grey"])
    return files
