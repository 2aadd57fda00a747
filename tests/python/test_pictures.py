"""The module's picture operations against the kelimage tool's files, memory, and errors."""
import errno
import gc
import glob
import json
import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import kelimage
from conftest import run_tool

# (tool command and arguments after IN OUT, the same through the module)
OPERATIONS = [
    (["rotate", 30], lambda p: kelimage.rotate(p, 30)),
    (["rotate", -180], lambda p: kelimage.rotate(p, -180)),
    (["mirror"], kelimage.mirror),
    (["crop", 3, -5, 20, 17], lambda p: kelimage.crop(p, 3, -5, 20, 17)),
    (["resize", 10, 7], lambda p: kelimage.resize(p, 10, 7)),
    (["resize", 12, 0, "--mean"], lambda p: kelimage.resize(p, 12, 0, "mean")),
    (["resize", 0, 9, "--median"], lambda p: kelimage.resize(p, 0, 9, method="median")),
    (["resize", 10, 7, "--fit"], lambda p: kelimage.fit(p, 10, 7)),
    (["resize", 12, 0, "--mean", "--fit"], lambda p: kelimage.fit(p, 12, 0, "mean")),
    (["resize", 0, 9, "--fit"], lambda p: kelimage.fit(p, 0, 9, method="median")),
    (["resize", 200, 90, "--fit", "--mean"], lambda p: kelimage.fit(p, 200, 90, method="mean")),
]


@pytest.mark.parametrize("kind", ["grey", "colour"])
@pytest.mark.parametrize("command,operation", OPERATIONS, ids=lambda v: " ".join(map(str, v)) if isinstance(v, list) else "")
def test_operations_give_the_tools_files(tool, picture_files, tmp_path, kind, command, operation):
    source = picture_files[kind]
    extension = ".pgm" if kind == "grey" else ".ppm"
    theirs, ours = tmp_path / ("tool" + extension), tmp_path / ("module" + extension)
    run_tool(tool, command[0], source, theirs, *command[1:])
    kelimage.save(operation(kelimage.load(source)), ours)
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize("kind", ["grey", "colour"])
def test_turn_and_flip_give_the_tools_files_and_numpys_moves(tool, picture_files, tmp_path, kind):
    source = picture_files[kind]
    picture = kelimage.load(source)
    extension = ".pgm" if kind == "grey" else ".ppm"
    moves = [(["turn", d], kelimage.turn(picture, d), np.rot90(picture, -(d // 90))) for d in (90, 180, 270)]
    moves.append((["flip"], kelimage.flip(picture), picture[::-1]))
    for command, ours, numpys in moves:
        theirs = tmp_path / ("tool" + extension)
        run_tool(tool, *command, source, theirs)
        assert np.array_equal(ours, numpys), command
        assert ours.flags.c_contiguous and ours.flags.owndata is False and ours.base is not None
        kelimage.save(ours, tmp_path / ("module" + extension))
        assert (tmp_path / ("module" + extension)).read_bytes() == theirs.read_bytes(), command
    view = picture[1::2, ::-3]  # not contiguous: copied once
    assert np.array_equal(kelimage.turn(view, 90), np.rot90(view, -1))
    assert np.array_equal(kelimage.flip(view), view[::-1])


def test_rotate_point_and_canvas_are_the_tools_map(tool):
    for degrees, width, height, x, y in [(30, 320, 240, 0, 0), (-135, 7, 1001, 6, 1000), (90, 1, 1, 0, 0)]:
        printed = run_tool(tool, "map", degrees, width, height, x, y).stdout.split()
        assert kelimage.rotate_point(degrees, width, height, x, y) == tuple(float(v) for v in printed)
    assert kelimage.rotated_canvas_size(0, 320, 240) == (325, 245)
    assert kelimage.rotated_canvas_size(90, 320, 240) == (244, 324)
    w, h = kelimage.rotated_canvas_size(30, 320, 240)
    assert kelimage.rotate_point(30.5, 320, 240, 0, 0, w, h) != kelimage.rotate_point(30, 320, 240, 0, 0)


def test_strided_and_sliced_arrays_are_taken_as_their_values(picture_files):
    colour = kelimage.load(picture_files["colour"])
    view = colour[::2, ::-3]  # not contiguous: copied once
    assert np.array_equal(kelimage.mirror(view), view[:, ::-1])
    grey = np.asfortranarray(colour[:, :, 1])
    assert np.array_equal(kelimage.mirror(grey), grey[:, ::-1])


def test_results_own_their_memory_without_a_copy(tmp_path, picture_files):
    picture = kelimage.load(picture_files["colour"])
    assert type(picture.base).__name__ == "PyCapsule"
    assert picture.flags.c_contiguous and picture.flags.writeable and picture.dtype == np.uint8
    picture[0, 0] = (1, 2, 3)  # written through to the record the capsule owns
    kelimage.save(picture, tmp_path / "changed.ppm")
    assert tuple(kelimage.load(tmp_path / "changed.ppm")[0, 0]) == (1, 2, 3)
    data = picture.base  # the capsule keeps the record while the array lives
    del picture
    gc.collect()
    assert data is not None


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_pictures_are_freed_with_their_arrays(tmp_path):
    path = tmp_path / "p.ppm"
    kelimage.save(np.zeros((100, 100, 3), np.uint8), path)  # 30 kB a load: 300 MB if kept
    for _ in range(200):
        kelimage.load(path)
    before = resident_bytes()
    for _ in range(10_000):
        kelimage.load(path)
    assert resident_bytes() - before < 20 << 20


def test_load_reads_files_and_bytes_alike(picture_files):
    for path in picture_files.values():
        assert np.array_equal(kelimage.load(path), kelimage.load(path.read_bytes()))
        assert np.array_equal(kelimage.load(str(path)), kelimage.load(bytearray(path.read_bytes())))
    assert kelimage.load_info(picture_files["grey"]) == {
        "format": "pgm", "width": 29, "height": 41, "maxval": 255, "kind": "grey", "alpha": False, "channels": 1,
        "bit_depth": 8}


def test_buffers_with_steps_are_read_as_their_bytes(picture_files):
    data = picture_files["colour"].read_bytes()
    spaced = np.zeros(2 * len(data), np.uint8)
    spaced[::2] = np.frombuffer(data, np.uint8)
    backwards = np.frombuffer(data, np.uint8)[::-1].copy()[::-1]
    for view in (spaced[::2], backwards, memoryview(spaced)[::2]):
        assert np.array_equal(kelimage.load(view), kelimage.load(data))
    frame = np.arange(16, dtype=np.uint8)
    spaced = np.zeros(32, np.uint8)
    spaced[::2] = frame
    assert np.array_equal(kelimage.convert_frame(spaced[::2], 4, 2), kelimage.convert_frame(frame.tobytes(), 4, 2))


def test_load_info_reads_the_header_alone(tmp_path):
    path = tmp_path / "h.ppm"
    header = b"P6 # comment\n 10000\t8000 # more\n255\n"
    path.write_bytes(header)
    os.truncate(path, len(header) + 10000 * 8000 * 3)  # a sparse raster of 240 MB, never read
    assert kelimage.load_info(path) == {"format": "ppm", "width": 10000, "height": 8000, "maxval": 255,
                                        "kind": "colour", "alpha": False, "channels": 3, "bit_depth": 8}


def test_save_writes_by_extension_and_replaces_whole(tmp_path, picture_files):
    grey = kelimage.load(picture_files["grey"])
    for name, magic in [("a.pgm", b"P5"), ("b.PNM", b"P5"), ("c", None)]:
        if magic is None:
            kelimage.save(grey, tmp_path / name, format="pgm")
        else:
            kelimage.save(grey, tmp_path / name)
        assert (tmp_path / name).read_bytes() == picture_files["grey"].read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["a.pgm", "b.PNM", "c", "colour.ppm", "grey.pgm"]


@pytest.mark.parametrize("call,error,text", [
    (lambda d: kelimage.load(d / "missing.pgm"), FileNotFoundError, "cannot open"),
    (lambda d: kelimage.load(d), IsADirectoryError, "cannot read"),
    (lambda d: kelimage.load_info(d / "missing.pgm"), FileNotFoundError, "cannot open"),
    (lambda d: kelimage.load(b""), ValueError, "<bytes>: not a picture"),
    (lambda d: kelimage.load(b"P5 4 4 255\n" + bytes(15)), ValueError, "cut short"),
    (lambda d: kelimage.load(b"P6 100000 100000 255\n"), ValueError, "picture too large"),
    (lambda d: kelimage.load(b"P5 4 4 256\n" + bytes(16)), ValueError, "4 x 4 needs 32 bytes"),
    (lambda d: kelimage.load_info(d / "grey.pgm.txt"), ValueError, "width and height are not two whole numbers"),
    (lambda d: kelimage.load(d / "grey.pgm.txt"), ValueError, "grey.pgm.txt: not a picture"),
    (lambda d: kelimage.load(d / "cut.ppm"), ValueError, "cut.ppm: picture data cut short"),
    (lambda d: kelimage.mirror(np.zeros((4, 4, 4), np.uint8)), ValueError, "4 x 4 x 4"),
    (lambda d: kelimage.mirror(np.zeros(4, np.uint8)), ValueError, "shape 4"),
    (lambda d: kelimage.resize(np.zeros((4, 4), np.uint16), 2, 2), ValueError, "uint16"),
    (lambda d: kelimage.mirror(np.zeros((4, 4), np.int16)), ValueError, "int16"),
    (lambda d: kelimage.mirror([[1, 2]]), TypeError,
     "mirror(): picture must be a numpy array of uint8 or uint16, not a list"),
    (lambda d: kelimage.crop(np.zeros((0, 5), np.uint8), 0, 0, 1, 1), ValueError,
     "crop(): the picture is empty (width 5, height 0)"),
    (lambda d: kelimage.crop(np.zeros((5, 5), np.uint8), 3, 0, 1, 1), ValueError,
     "crop(): the rectangle (3, 0)-(1, 1) is empty after clamping into the 5x5 picture: x1 is left of x0"),
    (lambda d: kelimage.resize(np.zeros((0, 0, 3), np.uint8), 2, 2), ValueError,
     "resize(): the picture is empty (width 0, height 0)"),
    (lambda d: kelimage.resize(np.zeros((4, 4), np.uint8), 2, 2, "bilinear"), ValueError, "method"),
    (lambda d: kelimage.rotate(np.zeros((4, 4), np.uint8), 181), ValueError,
     "rotate(): degrees must be from -180 to 180, not 181"),
    (lambda d: kelimage.turn(np.zeros((4, 4), np.uint8), 45), ValueError,
     "turn(): degrees must be 90, 180 or 270 (clockwise), not 45"),
    (lambda d: kelimage.turn(np.zeros((4, 4), np.uint8), -90), ValueError, "not -90"),
    (lambda d: kelimage.turn(np.zeros((4, 4), np.uint8), 0), ValueError, "not 0"),
    (lambda d: kelimage.turn(np.zeros((4, 4, 2), np.uint8), 90), ValueError, "4 x 4 x 2"),
    (lambda d: kelimage.flip(np.zeros((4, 4), np.int8)), ValueError, "int8"),
    (lambda d: kelimage.rotated_canvas_size(0, 2**31 - 1, 1), ValueError, "too large"),
    (lambda d: kelimage.rotate(np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (1 << 20, 1 << 12), (0, 0)),
                               5), ValueError, "too large"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.ppm"), ValueError, "cannot be written as PPM"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.png", compression="lzw"), ValueError,
     "compression is for TIFF only"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.tif", compression="jpeg"), ValueError,
     "unknown compression 'jpeg'"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.pgm", format="gif"), ValueError, "unknown format 'gif'"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.jpg", quality=0), ValueError, "quality"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.jpg", quality=101), ValueError, "quality"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x"), ValueError, "no format"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "x.pgm", quality=90), ValueError, "quality"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "no" / "x.pgm"), FileNotFoundError, "cannot open"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d), ValueError, "no format"),
    (lambda d: kelimage.save(np.zeros((2, 2), np.uint8), d / "sub.pgm"), IsADirectoryError, "cannot open"),
])
def test_bad_input_raises_with_the_librarys_reason(tmp_path, call, error, text):
    (tmp_path / "grey.pgm.txt").write_bytes(b"P5\n3")
    (tmp_path / "cut.ppm").write_bytes(b"P6\n3 3\n255\n" + bytes(26))
    (tmp_path / "sub.pgm").mkdir()
    with pytest.raises(error) as raised:
        call(tmp_path)
    assert text in str(raised.value)
    if issubclass(error, OSError):
        assert raised.value.errno in (errno.ENOENT, errno.EISDIR) and raised.value.filename
    assert sorted(os.listdir(tmp_path)) == ["cut.ppm", "grey.pgm.txt", "sub.pgm"]  # nothing left behind



def test_load_info_reads_headers_as_load_does():
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    files = sorted(glob.glob(os.path.join(root, "fuzz", "corpus", "**", "*.p[bgpan]m"), recursive=True) +
                   glob.glob(os.path.join(root, "tests", "data", "*.p[gp]m")))
    assert len(files) > 20
    for path in files:
        try:
            picture = kelimage.load(path)
        except ValueError as error:
            if "not a binary" in str(error):
                with pytest.raises(ValueError, match="not a binary"):
                    kelimage.load_info(path)
            continue
        info = kelimage.load_info(path)
        assert (info["height"], info["width"], info["kind"]) == \
            (picture.shape[0], picture.shape[1], "colour" if picture.ndim == 3 else "grey"), path


FORMATS = pathlib.Path(__file__).resolve().parent.parent / "data" / "formats"


def test_every_format_reads_as_netpbm_reads_it():
    """Each picture written by netpbm or ImageMagick gives the pixels netpbm's reader gives
    (the fixture beside it); PNG only where the library has it."""
    checked = 0
    for expected in sorted(FORMATS.glob("*.expected.*")):
        source = FORMATS / expected.name[:expected.name.index(".expected.")]
        if source.suffix == ".png" and not kelimage.HAVE_PNG:
            continue
        assert np.array_equal(kelimage.load(source), kelimage.load(expected)), source.name
        info = kelimage.load_info(source)
        assert (info["width"], info["height"]) == kelimage.load(expected).shape[1::-1], source.name
        checked += 1
    assert checked > 0


def test_png_round_trip_and_pam(tmp_path):
    rng = np.random.default_rng(3)
    colour = rng.integers(0, 256, size=(17, 23, 3), dtype=np.uint8)
    kelimage.save(colour, tmp_path / "c.pam")
    assert np.array_equal(kelimage.load(tmp_path / "c.pam"), colour)
    if kelimage.HAVE_PNG:
        kelimage.save(colour, tmp_path / "c.png")
        assert np.array_equal(kelimage.load(tmp_path / "c.png"), colour)
        assert kelimage.load_info(tmp_path / "c.png")["format"] == "png"


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


@pytest.mark.skipif(not kelimage.HAVE_PNG, reason="built without libspng")
def test_load_info_refuses_a_png_header_as_load_does(tmp_path):
    """A wrong CRC before the image data (IHDR's, an iCCP's) is refused by both with one line naming the
    file and the reason; empty ancillary chunks, an eXIf among them, are read past by both."""
    picture = (np.arange(8363) * 13 % 256).astype(np.uint8).reshape(1, 8363)
    kelimage.save(picture, tmp_path / "plain.png")
    png = (tmp_path / "plain.png").read_bytes()

    def spliced(before, after=b""):
        return png[:33] + before + png[33:-12] + after + png[-12:]

    bad_ihdr = bytearray(png)
    bad_ihdr[29] ^= 0x10
    bad_iccp = bytearray(_png_chunk(b"iCCP", b"icc\0\0" + zlib.compress(bytes(3000))))
    bad_iccp[-1] ^= 0x01
    empty = b"".join(_png_chunk(kind, b"") for kind in (b"eXIf", b"tEXt", b"zTXt", b"iCCP", b"gAMA", b"tRNS"))
    files = {"ihdr.png": (bytes(bad_ihdr), "bad PNG: invalid chunk checksum"),
             "iccp.png": (spliced(bytes(bad_iccp)), "bad PNG: the CRC of the iCCP chunk does not match its bytes"),
             "empty.png": (spliced(empty, empty), None)}
    for name, (data, reason) in files.items():
        path = tmp_path / name
        path.write_bytes(data)
        if reason is None:
            assert np.array_equal(kelimage.load(path), picture)
            assert kelimage.load_info(path)["width"] == 8363
            continue
        for call in (kelimage.load_info, kelimage.load):
            with pytest.raises(ValueError) as raised:
                call(path)
            text = str(raised.value)
            assert text.startswith(str(path) + ": ") and text.endswith(": " + reason) and "\n" not in text, text


def _pnm_pixels(data):
    """The pixels of a binary PGM or PPM with a plain "P5\nW H\n255\n" header, as an array."""
    magic, size, _maxval, raster = data.split(b"\n", 3)
    width, height = map(int, size.split())
    shape = (height, width) if magic == b"P5" else (height, width, 3)
    return np.frombuffer(raster, dtype=np.uint8).reshape(shape)


@pytest.mark.skipif(not kelimage.HAVE_JPEG, reason="built without libjpeg")
@pytest.mark.skipif(shutil.which("cjpeg") is None or shutil.which("djpeg") is None,
                    reason="cjpeg and djpeg (libjpeg-turbo-progs) are not installed")
@pytest.mark.parametrize("options", ["-sample 3x1", "-sample 3x2", "-sample 4x2", "-sample 1x4", "-sample 2x4",
                                     "-sample 4x1 -progressive", "-sample 2x2 -restart 1", "-sample 1x3 -arithmetic",
                                     "-grayscale -sample 2x2", "-rgb"])
def test_jpeg_of_every_sampling_loads_as_djpeg_reads_it(tmp_path, options):
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:45, 0:67]
    picture = np.clip(np.stack([x * 3, y * 5, (x // 8 + y // 8) % 2 * 200], -1) +
                      rng.integers(-30, 30, size=(45, 67, 3)), 0, 255).astype(np.uint8)
    kelimage.save(picture, tmp_path / "in.ppm")
    jpeg = subprocess.run(["cjpeg", *options.split(), str(tmp_path / "in.ppm")], check=True, capture_output=True).stdout
    (tmp_path / "t.jpg").write_bytes(jpeg)
    expected = _pnm_pixels(subprocess.run(["djpeg", str(tmp_path / "t.jpg")], check=True, capture_output=True).stdout)
    loaded = kelimage.load(tmp_path / "t.jpg")
    assert loaded.dtype == np.uint8 and loaded.shape == expected.shape
    assert np.array_equal(loaded, expected)
    info = kelimage.load_info(tmp_path / "t.jpg")
    assert (info["format"], info["kind"], info["width"], info["height"]) == (
        "jpeg", "grey" if expected.ndim == 2 else "colour", 67, 45)


@pytest.mark.skipif(not kelimage.HAVE_JPEG, reason="built without libjpeg")
@pytest.mark.parametrize("kind", ["grey", "colour"])
@pytest.mark.parametrize("quality", [None, 55])
def test_jpeg_save_and_load_are_the_tools(tool, picture_files, tmp_path, kind, quality):
    theirs, ours = tmp_path / "tool.jpg", tmp_path / "module.jpeg"
    options = [] if quality is None else ["--quality", quality]
    run_tool(tool, "mirror", picture_files[kind], theirs, *options)
    kelimage.save(kelimage.mirror(kelimage.load(picture_files[kind])), ours, quality=quality)
    assert ours.read_bytes() == theirs.read_bytes()
    run_tool(tool, "mirror", theirs, tmp_path / "back.pnm")
    assert np.array_equal(kelimage.mirror(kelimage.load(ours)), kelimage.load(tmp_path / "back.pnm"))
    info = kelimage.load_info(ours)
    assert (info["format"], info["kind"], info["maxval"]) == ("jpeg", kind, 255)


def test_fit_is_the_padded_square_without_its_margin():
    """fit() of every shape into every box: resize()'s square of the fit's longer side (a square
    source counts its width), whose margin is black and lies right of the picture for a tall
    source, below it for a wide one, with the margin cut away."""
    rng = np.random.default_rng(27)
    boxes = [(16, 16), (40, 9), (9, 40), (20, 0), (0, 20), (200, 150), (1, 1)]
    for height, width in [(23, 61), (61, 23), (31, 31), (7, 13), (2, 40)]:
        for shape in [(height, width), (height, width, 3)]:
            picture = rng.integers(0, 256, size=shape, dtype=np.uint8)
            for box in boxes:
                fit_w, fit_h = kelimage.fit_size(width, height, *box)
                for method in ("median", "mean"):
                    fit = kelimage.fit(picture, *box, method)
                    assert fit.shape[:2] == (fit_h, fit_w) and fit.shape[2:] == shape[2:]
                    assert np.array_equal(fit, kelimage.resize(picture, fit_w, fit_h, method))
                    wide = width >= height
                    side = fit_w if wide else fit_h
                    if side * min(width, height) // max(width, height) == 0:
                        continue  # the square has no picture; the fit keeps one row
                    frame = kelimage.resize(picture, side, 0, method)
                    margin = frame[fit_h:] if wide else frame[:, fit_w:]
                    assert frame.shape[:2] == (side, side) and not margin.any(), (shape, box, method)
                    assert np.array_equal(frame[:fit_h, :fit_w], fit), (shape, box, method)
    assert kelimage.fit_size(1280, 720, 160, 160) == (160, 90)
    assert kelimage.fit_size(720, 1280, 160, 0) == (160, 285)
    assert kelimage.fit_size(width=1280, height=720, box_width=0, box_height=100) == (178, 100)


def test_load_info_is_info_json_of_every_format(tool, tmp_path):
    """load_info() of each fixture is the object `kelimage info --json` prints for it, but for its
    file; JPEGs too, grey and colour."""
    files = sorted(str(p) for p in FORMATS.iterdir() if ".expected." not in p.name and p.suffix != ".sh")
    if kelimage.HAVE_JPEG:
        for kind, source in [("grey", "comments-everywhere.pgm"), ("colour", "comments-everywhere.ppm")]:
            kelimage.save(kelimage.load(FORMATS / source), tmp_path / (kind + ".jpg"))
            files.append(str(tmp_path / (kind + ".jpg")))
    described = json.loads(run_tool(tool, "info", "--json", *files).stdout)
    assert [d.pop("file") for d in described] == files
    assert [kelimage.load_info(f) for f in files] == described
    by_name = {os.path.basename(f): d for f, d in zip(files, described)}
    assert {k: by_name["im-rgba16.png"][k] for k in ("channels", "alpha", "bit_depth")} == \
        {"channels": 4, "alpha": True, "bit_depth": 16}
    assert {k: by_name["netpbm-grey-alpha16.pam"][k] for k in ("channels", "kind")} == {"channels": 2, "kind": "grey"}
    assert (by_name["netpbm-bits.pbm"]["maxval"], by_name["netpbm-bits.pbm"]["bit_depth"]) == (1, 1)
    assert by_name["netpbm-maxval1000.pgm"]["bit_depth"] == 10
    if kelimage.HAVE_JPEG:
        assert (by_name["grey.jpg"]["channels"], by_name["colour.jpg"]["channels"]) == (1, 3)


def test_colour_saved_as_pgm_is_its_luma_rounded_half_up(tmp_path):
    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (9, 11, 3), dtype=np.uint8)
    rgb[0, :3] = [[1, 2, 0], [2, 0, 0], [0, 0, 4]]  # sums 1473, 598, 456
    kelimage.save(rgb, tmp_path / "y.pgm")
    wide = rgb.astype(np.int64)
    luma = (299 * wide[..., 0] + 587 * wide[..., 1] + 114 * wide[..., 2] + 500) // 1000
    np.testing.assert_array_equal(kelimage.load(tmp_path / "y.pgm"), luma.astype(np.uint8))


@pytest.mark.skipif(not kelimage.HAVE_TIFF, reason="built without libtiff")
@pytest.mark.parametrize("compression", [None, "none", "lzw", "deflate", "packbits"])
@pytest.mark.parametrize("shape", [(7, 13), (7, 13, 3)])
def test_tiff_saved_and_loaded_back(tmp_path, compression, shape):
    picture = np.random.default_rng(len(shape)).integers(0, 256, shape, dtype=np.uint8)
    path = tmp_path / "p.tif"
    kelimage.save(picture, path, compression=compression)
    assert path.read_bytes()[:4] == b"II*\0"
    np.testing.assert_array_equal(kelimage.load(path), picture)
    np.testing.assert_array_equal(kelimage.load(path.read_bytes()), picture)
    assert kelimage.load_info(path) == {"format": "tiff", "width": 13, "height": 7, "maxval": 255,
                                        "kind": "colour" if len(shape) == 3 else "grey", "alpha": False,
                                        "channels": shape[2] if len(shape) == 3 else 1, "bit_depth": 8}
    kelimage.save(picture, tmp_path / "q", format="tif", compression=compression)
    assert (tmp_path / "q").read_bytes() == path.read_bytes()


@pytest.mark.skipif(not kelimage.HAVE_TIFF, reason="built without libtiff")
@pytest.mark.skipif(shutil.which("pnmtotiff") is None, reason="netpbm is not installed")
def test_tiff_of_netpbm_16_bit_with_load_info(tmp_path):
    values = np.arange(3 * 5 * 3, dtype=np.uint32).reshape(3, 5, 3) * 1447 % 65536
    header = b"P6\n5 3\n65535\n"
    (tmp_path / "w.ppm").write_bytes(header + values.astype(">u2").tobytes())
    with open(tmp_path / "w.tif", "wb") as out:
        subprocess.run(["pnmtotiff", "-truecolor", "-lzw", str(tmp_path / "w.ppm")], stdout=out, stderr=subprocess.DEVNULL,
                       check=True)
    info = kelimage.load_info(tmp_path / "w.tif")
    assert info == {"format": "tiff", "width": 5, "height": 3, "maxval": 65535, "kind": "colour", "alpha": False,
                    "channels": 3, "bit_depth": 16}
    np.testing.assert_array_equal(kelimage.load(tmp_path / "w.tif"), ((values * 255 + 32767) // 65535).astype(np.uint8))
    with pytest.raises(ValueError, match="bad TIFF"):
        kelimage.load((tmp_path / "w.tif").read_bytes()[:40])


def _pnm16(picture, maxval=65535):
    """The picture as netpbm writes 16-bit samples: binary PGM / PPM, two bytes a sample, big-endian."""
    height, width = picture.shape[:2]
    magic = 5 if picture.ndim == 2 else 6
    return b"P%d\n%d %d\n%d\n" % (magic, width, height, maxval) + picture.astype(">u2").tobytes()


@pytest.mark.parametrize("shape", [(7, 13), (5, 11, 3), (1, 1), (33, 2, 3)])
def test_sixteen_bit_pictures_round_trip_as_uint16(tmp_path, shape):
    """load(depth=None) keeps samples of more than 8 bits as uint16; save, mirror and crop keep them;
    the default load is the uint8 picture it always was."""
    rng = np.random.default_rng(sum(shape))
    for maxval in (65535, 1000):
        picture = rng.integers(0, maxval + 1, size=shape, dtype=np.uint16)
        path = tmp_path / ("p.pgm" if len(shape) == 2 else "p.ppm")
        path.write_bytes(_pnm16(picture, maxval))
        deep = kelimage.load(path, depth=None)
        assert deep.dtype == np.uint16 and np.array_equal(deep, picture)
        assert np.array_equal(kelimage.load(path.read_bytes(), depth=None), picture)
        eight = kelimage.load(path)
        assert eight.dtype == np.uint8
        # netpbm's reduction to 8 bits, halves up
        assert np.array_equal(eight, ((picture.astype(np.uint32) * 255 + maxval // 2) // maxval).astype(np.uint8))
        assert kelimage.load(path, depth=8).dtype == np.uint8
        mirrored = kelimage.mirror(deep)
        assert mirrored.dtype == np.uint16 and np.array_equal(mirrored, picture[:, ::-1])
        cropped = kelimage.crop(deep, 1, 0, 9, 3)
        height, width = shape[:2]
        clamped = picture[0 : min(3, height - 1) + 1, min(1, width - 1) : min(9, width - 1) + 1]
        assert cropped.dtype == np.uint16 and np.array_equal(cropped, clamped)
        for degrees in (90, 180, 270):
            turned = kelimage.turn(deep, degrees)
            assert turned.dtype == np.uint16 and np.array_equal(turned, np.rot90(picture, -degrees // 90))
        flipped = kelimage.flip(deep)
        assert flipped.dtype == np.uint16 and np.array_equal(flipped, picture[::-1])
        # Written back: the same bytes with the maxval given, 65535 without one.
        kelimage.save(deep, tmp_path / "again.pnm", maxval=maxval)
        assert (tmp_path / "again.pnm").read_bytes() == _pnm16(picture, maxval)
        if maxval == 65535:
            kelimage.save(deep, tmp_path / "plain.pnm")
            assert (tmp_path / "plain.pnm").read_bytes() == _pnm16(picture)
            kelimage.save(deep, tmp_path / "again.pam")
            assert np.array_equal(kelimage.load(tmp_path / "again.pam", depth=None), picture)
            if kelimage.HAVE_PNG:
                kelimage.save(mirrored, tmp_path / "m.png")
                back = kelimage.load(tmp_path / "m.png", depth=None)
                assert back.dtype == np.uint16 and np.array_equal(back, picture[:, ::-1])
    # An 8-bit file stays uint8 whatever the depth asked.
    small = rng.integers(0, 256, size=shape, dtype=np.uint8)
    kelimage.save(small, tmp_path / "eight.pnm")
    assert kelimage.load(tmp_path / "eight.pnm", depth=None).dtype == np.uint8


@pytest.mark.skipif(shutil.which("pamflip") is None or shutil.which("pnmtopng") is None, reason="no netpbm")
def test_sixteen_bit_png_and_pnm_are_netpbms(tmp_path):
    """A uint16 array saved is what netpbm reads back; netpbm's 16-bit PNG loads as its samples."""
    rng = np.random.default_rng(5)
    picture = rng.integers(0, 65536, size=(9, 14, 3), dtype=np.uint16)
    (tmp_path / "in.ppm").write_bytes(_pnm16(picture))
    flipped = subprocess.run(["pamflip", "-lr", str(tmp_path / "in.ppm")], capture_output=True, check=True).stdout
    kelimage.save(kelimage.mirror(kelimage.load(tmp_path / "in.ppm", depth=None)), tmp_path / "m.ppm")
    assert (tmp_path / "m.ppm").read_bytes() == flipped
    if kelimage.HAVE_PNG:
        png = subprocess.run(["pnmtopng", str(tmp_path / "in.ppm")], capture_output=True, check=True).stdout
        assert np.array_equal(kelimage.load(png, depth=None), picture)
        kelimage.save(picture, tmp_path / "p.png")
        read = subprocess.run(["pngtopam", str(tmp_path / "p.png")], capture_output=True, check=True).stdout
        assert read == _pnm16(picture)


def test_sixteen_bit_arguments_are_refused_with_a_reason(tmp_path):
    deep = np.zeros((3, 4), np.uint16)
    deep[0, 0] = 1001
    with pytest.raises(ValueError, match="over maxval 1000"):
        kelimage.save(deep, tmp_path / "x.pgm", maxval=1000)
    with pytest.raises(ValueError, match="maxval"):
        kelimage.save(deep, tmp_path / "x.pgm", maxval=255)
    with pytest.raises(ValueError, match="maxval of a uint8 picture is 255"):
        kelimage.save(np.zeros((2, 2), np.uint8), tmp_path / "x.pgm", maxval=1000)
    with pytest.raises(ValueError, match="JPEG holds 8-bit samples"):
        kelimage.save(deep, tmp_path / "x.jpg")
    with pytest.raises(ValueError, match="depth must be 8"):
        kelimage.load(tmp_path / "x.pgm", depth=16)
    for call in (lambda: kelimage.rotate(deep, 5), lambda: kelimage.resize(deep, 2, 2)):
        with pytest.raises(ValueError, match="8-bit samples"):
            call()
    assert not (tmp_path / "x.pgm").exists() and not (tmp_path / "x.jpg").exists()


@pytest.mark.skipif(not kelimage.HAVE_TIFF, reason="built without libtiff")
@pytest.mark.parametrize("shape", [(5, 7), (5, 7, 3)])
def test_tiff_of_16_bits_saved_and_loaded_as_uint16(tmp_path, shape):
    picture = np.random.default_rng(16).integers(0, 65536, shape, dtype=np.uint16)
    kelimage.save(picture, tmp_path / "deep.tif", compression="lzw")
    assert kelimage.load_info(tmp_path / "deep.tif")["bit_depth"] == 16
    deep = kelimage.load(tmp_path / "deep.tif", depth=None)
    assert deep.dtype == np.uint16 and np.array_equal(deep, picture)
    assert np.array_equal(kelimage.turn(deep, 90), np.rot90(picture, -1))
    eight = kelimage.load(tmp_path / "deep.tif")
    assert eight.dtype == np.uint8
    assert np.array_equal(eight, ((picture.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8))
