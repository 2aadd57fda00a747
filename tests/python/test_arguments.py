"""How the module's functions take their arguments: a bad one is refused in one short line that
names the function, the argument and what is wrong, never with a picture's values; good ones at
the edges of those rules are taken; the package's version is the project's."""
import inspect
import os
import pathlib
import re

import numpy as np
import pytest

import kelimage

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Pictures large enough that numpy's repr of them is many lines ("array([[0, 0, 0, ..., 0]").
GREY = np.zeros((480, 640), np.uint8)
COLOUR = np.zeros((480, 640, 3), np.uint8)
TOO_LARGE = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (1 << 20, 1 << 12), (0, 0))


def refused(error, call, tmp_path):
    """The message of `error` raised by call(tmp_path), checked to be one short line without an
    array in it, and with nothing written into tmp_path."""
    with pytest.raises(error) as raised:
        call(tmp_path)
    assert type(raised.value) is error
    text = str(raised.value)
    assert "\n" not in text and len(text) <= 130, text
    assert "array(" not in text and "..." not in text and "[" not in text, text
    assert os.listdir(tmp_path) == []
    return text


@pytest.mark.parametrize("call,message", [
    (lambda d: kelimage.rotate(GREY, 30.5), "rotate(): degrees must be a whole number, not 30.5"),
    (lambda d: kelimage.rotate(GREY, "30"), "rotate(): degrees must be a whole number, not '30'"),
    (lambda d: kelimage.rotate(GREY, True), "rotate(): degrees must be a whole number, not True"),
    (lambda d: kelimage.rotate(GREY, np.bool_(True)), "rotate(): degrees must be a whole number, not True"),
    (lambda d: kelimage.rotate(GREY, GREY), "rotate(): degrees must be a whole number, not a numpy.ndarray"),
    (lambda d: kelimage.rotate(GREY.tolist(), 30), "rotate(): picture must be a numpy array of uint8, not a list"),
    (lambda d: kelimage.mirror(None), "mirror(): picture must be a numpy array of uint8 or uint16, not None"),
    (lambda d: kelimage.turn(GREY, 90.0), "turn(): degrees must be a whole number, not 90.0"),
    (lambda d: kelimage.turn(GREY, "90"), "turn(): degrees must be a whole number, not '90'"),
    (lambda d: kelimage.flip(None), "flip(): picture must be a numpy array of uint8 or uint16, not None"),
    (lambda d: kelimage.rotate(None, 5), "rotate(): picture must be a numpy array of uint8, not None"),
    (lambda d: kelimage.crop(COLOUR, 0, 0, 10.0, 10), "crop(): x1 must be a whole number, not 10.0"),
    (lambda d: kelimage.resize(COLOUR, 10, "5"), "resize(): height must be a whole number, not '5'"),
    (lambda d: kelimage.resize(GREY, 10, 5, method=1), "resize(): method must be a str, not 1"),
    (lambda d: kelimage.rotated_canvas_size(30, 640.0, 480), "rotated_canvas_size(): width must be a whole number, not 640.0"),
    (lambda d: kelimage.rotate_point("30", 640, 480, 0, 0), "rotate_point(): degrees must be a number, not '30'"),
    (lambda d: kelimage.rotate_point(30, 640, 480, 0, 0, 700.5, 600),
     "rotate_point(): canvas_width must be a whole number, not 700.5"),
    (lambda d: kelimage.save(GREY, 7), "save(): path must be a str, bytes or os.PathLike, not 7"),
    (lambda d: kelimage.save(GREY, d / "x.jpg", format=b"jpeg"), "save(): format must be a str, not b'jpeg'"),
    (lambda d: kelimage.save(GREY, d / "x.jpg", quality="high"), "save(): quality must be a whole number, not 'high'"),
    (lambda d: kelimage.save(GREY, d / "x.jpg", quality=90.0), "save(): quality must be a whole number, not 90.0"),
    (lambda d: kelimage.load(3.5),
     "load(): source must be a path (str or os.PathLike) or the file's bytes (bytes or a buffer), not 3.5"),
    (lambda d: kelimage.load_info(GREY), "load_info(): path must be a str, bytes or os.PathLike, not a numpy.ndarray"),
    (lambda d: kelimage.convert_frame(list(bytes(8)), 4, 1), "convert_frame(): data must be bytes or a buffer, not a list"),
    (lambda d: kelimage.convert_frame(bytes(8), 4, 1, layout=None), "convert_frame(): layout must be a str, not None"),
    (lambda d: kelimage.frame_size("4", 1), "frame_size(): width must be a whole number, not '4'"),
    (lambda d: kelimage._kelimage.check_colour("bt709", 0), "check_colour(): range must be a str, not 0"),
    (lambda d: kelimage._kelimage.tool_layout(GREY), "tool_layout(): layout must be a str, not a numpy.ndarray"),
])
def test_a_wrong_type_names_the_argument(tmp_path, call, message):
    assert refused(TypeError, call, tmp_path) == message


@pytest.mark.parametrize("call,message", [
    (lambda d: kelimage.rotate(GREY), "rotate() missing 1 required positional argument: 'degrees'"),
    (lambda d: kelimage.crop(GREY, 1, 2), "crop() missing 2 required positional arguments: 'x1' and 'y1'"),
    (lambda d: kelimage.rotate(GREY, 30, 1), "rotate() takes 2 positional arguments but 3 were given"),
    (lambda d: kelimage.resize(GREY, 1, 2, "mean", 4), "resize() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda d: kelimage.rotate(GREY, angle=30), "rotate() got an unexpected keyword argument 'angle'"),
    (lambda d: kelimage.mirror(GREY, picture=GREY), "mirror() got multiple values for argument 'picture'"),
])
def test_a_call_that_does_not_bind_says_so_as_python_does(tmp_path, call, message):
    assert refused(TypeError, call, tmp_path) == message


@pytest.mark.parametrize("call,message", [
    (lambda d: kelimage.rotate(GREY, 270), "rotate(): degrees must be from -180 to 180, not 270"),
    (lambda d: kelimage.rotate(COLOUR, np.int64(-181)), "rotate(): degrees must be from -180 to 180, not -181"),
    (lambda d: kelimage.rotate(GREY, 10**30),
     "rotate(): degrees must be from -180 to 180, not 1000000000000000000000000000000"),
    (lambda d: kelimage.rotate(TOO_LARGE, 5), "rotate(): picture too large: 4294967296 bytes, over 2147483647"),
    (lambda d: kelimage.rotate(np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (1 << 15, 1 << 15), (0, 0)), 45),
     "rotate(): too large: the canvas of a turn by 45 degrees, 46345x46345, would be over 2147483647 bytes"),
    (lambda d: kelimage.mirror(np.zeros((4, 4), np.float32)),
     "mirror(): picture must be an array of uint8 or uint16, not float32"),
    (lambda d: kelimage.rotate(np.zeros((4, 4), np.float32), 5), "rotate(): picture must be an array of uint8, not float32"),
    (lambda d: kelimage.rotate(np.zeros((4, 4), np.uint16), 5),
     "rotate(): picture must be an array of uint8, not uint16: 8-bit samples only (crop, mirror, turn, flip and save "
     "take uint16)"),
    (lambda d: kelimage.crop(GREY, 600, 0, 10, 10),
     "crop(): the rectangle (600, 0)-(10, 10) is empty after clamping into the 640x480 picture: x1 is left of x0"),
    (lambda d: kelimage.crop(COLOUR, 0, 1000, 10, 5),
     "crop(): the rectangle (0, 1000)-(10, 5) is empty after clamping into the 640x480 picture: y1 is above y0"),
    (lambda d: kelimage.crop(np.zeros((0, 640), np.uint8), 0, 0, 1, 1),
     "crop(): the picture is empty (width 640, height 0): there is nothing to crop"),
    (lambda d: kelimage.resize(np.zeros((480, 0, 3), np.uint8), 2, 2),
     "resize(): the picture is empty (width 0, height 480): there is nothing to resize"),
    (lambda d: kelimage.resize(GREY, 2**31, 10), "resize(): width must be at most 2147483647, not 2147483648"),
    (lambda d: kelimage.resize(GREY, 10, 5, "bilinear"), "resize(): method must be 'median' or 'mean', not 'bilinear'"),
    (lambda d: kelimage.resize(GREY, 1 << 25, 1),
     "resize(): too large: resize makes pictures of sides up to 16777216, not 33554432x1"),
    (lambda d: kelimage.resize(GREY, 0, 1 << 30), "resize(): too large: fitting the 640x480 picture into a square of "
                                                  "1073741824 takes 1073741824 x 480, over 2147483647"),
    (lambda d: kelimage.resize(COLOUR, 30000, 30000),
     "resize(): too large: the 30000x30000 result would be over 2147483647 bytes"),
    (lambda d: kelimage.fit(GREY, 0, 0), "fit(): width and height are both 0: give at least one side of the box "
                                         "(0 leaves a side free)"),
    (lambda d: kelimage.fit(GREY, -1, 10), "fit(): width must be from 0 (free) to 2147483647, not -1"),
    (lambda d: kelimage.fit(GREY, 10, 2**31), "fit(): height must be from 0 (free) to 2147483647, not 2147483648"),
    (lambda d: kelimage.fit(GREY, 10, 5, "bilinear"), "fit(): method must be 'median' or 'mean', not 'bilinear'"),
    (lambda d: kelimage.fit(np.zeros((0, 4), np.uint8), 2, 2),
     "fit(): the picture is empty (width 4, height 0): there is nothing to fit"),
    (lambda d: kelimage.fit(GREY, 0, 1 << 25), "fit(): too large: fit makes pictures of sides up to 16777216, not "
                                               "44739243x33554432"),
    (lambda d: kelimage.fit(COLOUR, 40000, 0), "fit(): too large: the 40000x30000 result would be over 2147483647 bytes"),
    (lambda d: kelimage.fit_size(0, 5, 1, 1), "fit_size(): width must be from 1 to 2147483647, not 0"),
    (lambda d: kelimage.fit_size(5, 5, 0, 0), "fit_size(): width and height are both 0: give at least one side of the "
                                              "box (0 leaves a side free)"),
    (lambda d: kelimage.fit_size(2**31 - 1, 1, 0, 2), "fit_size(): too large: the 2147483647x1 picture fitted into 0x2 "
                                                      "has a side over 2147483647 pixels"),
    (lambda d: kelimage.rotated_canvas_size(181, 640, 480), "rotated_canvas_size(): degrees must be from -180 to 180, not 181"),
    (lambda d: kelimage.rotated_canvas_size(0, -1, 480), "rotated_canvas_size(): width must be from 0 to 2147483647, not -1"),
    (lambda d: kelimage.rotated_canvas_size(0, 2**31 - 1, 1), "rotated_canvas_size(): too large: the canvas of a "
                                                              "2147483647x1 picture turned by 0 degrees has a side "
                                                              "over 2147483647 pixels"),
    (lambda d: kelimage.rotate_point(30.5, 640, 480, 0, 0),
     "rotate_point(): a turn by fractional degrees needs canvas_width and canvas_height"),
    (lambda d: kelimage.rotate_point(200, 640, 480, 0, 0), "rotate_point(): degrees must be from -180 to 180, not 200"),
    (lambda d: kelimage.rotate_point(30, 640, 480, 0, 0, 700),
     "rotate_point(): give both canvas_width and canvas_height, or neither"),
    (lambda d: kelimage.save(GREY, d / "x.jpg", quality=0), "save(): quality must be from 1 to 100, not 0"),
    (lambda d: kelimage.save(GREY, d / "x.pgm", quality=50), "save(): quality is for JPEG only, not for format pgm"),
    (lambda d: kelimage.save(GREY, d / "x.pgm", format="gif"),
     "save(): unknown format 'gif' (use pgm, ppm, pnm, pam, png, jpeg, jpg, tiff or tif)"),
    (lambda d: kelimage.save(GREY, "", format="pgm"), "save(): path is empty"),
    (lambda d: kelimage.save(GREY, str(d / "x.pgm") + "\0.txt"), "save(): path has an embedded null byte"),
    (lambda d: kelimage.load(str(d / "x.pgm") + "\0.txt"), "load(): source has an embedded null byte"),
    (lambda d: kelimage.load(np.zeros(4, np.uint16)), "load(): source must be a buffer of bytes, not of 2-byte items"),
    (lambda d: kelimage.frame_size(4, 1, "x" * 100),
     "frame_size(): unknown layout a str of 100 characters (use one of kelimage.LAYOUTS, ffmpeg's names)"),
    (lambda d: kelimage.frame_size(0, 240), "frame_size(): a frame needs sides of 1 to 1048576, not width 0"),
    (lambda d: kelimage.convert_frame(bytes(6), 3, 1), "convert_frame(): a 3x1 uyvy422 frame is 8 bytes, not 6"),
])
def test_a_bad_value_says_why(tmp_path, call, message):
    assert refused(ValueError, call, tmp_path) == message


def test_values_at_the_edges_of_the_rules_are_taken():
    picture = np.arange(480 * 640, dtype=np.uint32).reshape(480, 640).astype(np.uint8)
    small = picture[:5, :7]
    for degrees in (180, -180, np.int8(90)):
        assert kelimage.rotate(small, degrees).shape == kelimage.rotated_canvas_size(int(degrees), 7, 5)[::-1]
    # Corners are clamped into the picture before the rectangle is judged, even from beyond int's range.
    assert np.array_equal(kelimage.crop(picture, 700, 0, 650, 9), picture[:10, 639:])
    assert np.array_equal(kelimage.crop(picture, -10**30, 0, 10**30, np.uint16(0)), picture[:1])
    # A requested side of 0 or less, however far below, fits the picture into a square of the other.
    assert np.array_equal(kelimage.resize(picture, -2**40, 10), kelimage.resize(picture, 0, 10))
    assert kelimage.rotate_point(np.float32(30), 640, 480, 3, 4) == kelimage.rotate_point(30, 640, 480, 3, 4)


def test_keywords_bind_as_a_defs_would():
    small = COLOUR[:5, :7]
    assert np.array_equal(kelimage.rotate(degrees=90, picture=small), kelimage.rotate(small, 90))
    assert kelimage.frame_size(height=2, width=4) == kelimage.frame_size(4, 2, "uyvy422") == 16
    # help() and inspect show each function's parameters.
    assert str(inspect.signature(kelimage.resize)) == "(picture, width, height, method='median', *, jobs=None)"
    assert str(inspect.signature(kelimage.fit)) == "(picture, width, height, method='median', *, jobs=None)"
    assert str(inspect.signature(kelimage.rotate)) == "(picture, degrees, *, jobs=None)"
    assert str(inspect.signature(kelimage.fit_size)) == "(width, height, box_width, box_height)"
    assert str(inspect.signature(kelimage.save)) == "(picture, path, format=None, quality=None, compression=None, maxval=None)"
    assert str(inspect.signature(kelimage.load)) == "(source, depth=8)"


def test_version_is_the_projects():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"^project\(\s*Lumbrook\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text, re.MULTILINE)
    assert match, "no project(Lumbrook VERSION ...) in CMakeLists.txt"
    assert kelimage.__version__ == match.group(1)
