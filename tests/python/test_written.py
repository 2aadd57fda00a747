"""Capture.convert(on_picture=...): each picture's name and the bytes written to it, as it is named."""
import hashlib
import os

import numpy as np
import pytest

import kelimage

from conftest import write_stream


def convert(tmp_path, on_picture, jobs=1, frames=9, grey=False, **options):
    """The pictures of a 96 x 64 capture (UYVY, or grey) of `frames` frames converted into a new folder."""
    layout = "_gray" if grey else ""
    # A grey frame of 96 x 64 holds the bytes of a UYVY one of 48 x 64.
    capture = write_stream(tmp_path / f"clip_96x64{layout}_{len(os.listdir(tmp_path))}.yuv", 48 if grey else 96, 64,
                           frames, seed=frames)
    out = tmp_path / f"out{len(os.listdir(tmp_path))}"
    out.mkdir()
    with kelimage.Capture(capture) as opened:
        written = opened.convert(out, jobs=jobs, on_picture=on_picture, **options)
    return out, written


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("options", [{}, {"grey": True}, {"grey": True, "format": "pgm"},
                                     {"name": "f%03d.ppm", "start": 7}])
def test_every_picture_comes_with_the_bytes_of_its_file(tmp_path, jobs, options):
    seen = {}

    def take(name, data):
        assert isinstance(name, str) and isinstance(data, memoryview) and data.readonly
        assert name not in seen
        seen[name] = bytes(data)

    out, written = convert(tmp_path, take, jobs, **options)
    assert written == 9 and sorted(seen) == sorted(os.listdir(out))
    for name, data in seen.items():
        assert (out / name).read_bytes() == data


def test_the_digests_are_those_of_the_files(tmp_path):
    digests = {}
    out, _ = convert(tmp_path, lambda name, data: digests.__setitem__(name, hashlib.sha256(data).hexdigest()), 4,
                     frames=12)
    assert digests == {name: hashlib.sha256((out / name).read_bytes()).hexdigest() for name in os.listdir(out)}


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("grey", [False, True])
def test_digests_are_the_files_sha256_with_or_without_a_call(tmp_path, jobs, grey):
    capture = write_stream(tmp_path / f"clip_96x64{'_gray' if grey else ''}.yuv", 48 if grey else 96, 64, 11)
    for call in (None, lambda name, data: None):
        out = tmp_path / f"out{call is None}"
        out.mkdir()
        digests = {"kept": "a key of the caller's"}
        with kelimage.Capture(capture) as opened:
            assert opened.convert(out, jobs=jobs, digests=digests, on_picture=call) == 11
        assert digests.pop("kept") == "a key of the caller's"
        assert digests == {name: hashlib.sha256((out / name).read_bytes()).hexdigest() for name in os.listdir(out)}


def test_an_exception_stops_the_conversion_and_is_raised(tmp_path):
    calls = []

    def refuse(name, data):
        calls.append(name)
        raise KeyError(name)

    with pytest.raises(KeyError, match="rgb_0001.ppm"):
        convert(tmp_path, refuse, frames=40)
    assert calls == ["rgb_0001.ppm"]
    out = tmp_path / "out1"
    # The pictures written are whole; the conversion stopped well before the end.
    assert 1 <= len(os.listdir(out)) < 40
    for name in os.listdir(out):
        assert os.path.getsize(out / name) == len(b"P6\n96 64\n255\n") + 96 * 64 * 3


def test_the_bytes_are_not_kept_past_the_call(tmp_path):
    kept = []
    convert(tmp_path, lambda name, data: kept.append(data), frames=2)
    assert len(kept) == 2
    with pytest.raises(ValueError, match="released"):
        bytes(kept[0])


def test_what_cannot_be_handed_over_is_refused(tmp_path):
    with pytest.raises(TypeError, match="^on_picture must be a callable"):
        convert(tmp_path, "sha256")
    with pytest.raises(TypeError, match="^digests must be a dict or None, not list"):
        convert(tmp_path, None, digests=[])
    if kelimage.HAVE_PNG:
        with pytest.raises(ValueError, match="for PPM and PGM pictures, not PNG or JPEG"):
            convert(tmp_path, lambda name, data: None, format="png")
        with pytest.raises(ValueError, match="for PPM and PGM pictures, not PNG or JPEG"):
            convert(tmp_path, None, format="png", digests={})
    assert isinstance(kelimage.HAVE_SHA256, bool)


def test_the_call_cannot_use_the_capture_it_comes_from(tmp_path):
    """The capture is busy converting: a call on it from on_picture is refused, not waited for."""
    capture = write_stream(tmp_path / "clip_96x64.yuv", 96, 64, 3)
    (tmp_path / "out").mkdir()
    with kelimage.Capture(capture) as opened:
        with pytest.raises(ValueError, match="the capture is in use"):
            opened.convert(tmp_path / "out", jobs=2, on_picture=lambda name, data: opened.picture_name(1))
