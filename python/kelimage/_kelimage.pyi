"""The kelimage toolkit's core on numpy arrays (the compiled part of the kelimage package)."""

import os
from fractions import Fraction
from typing import Any, BinaryIO, Callable, Dict, Iterator, Literal, Optional, Protocol, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

Picture = npt.NDArray[np.uint8]
Picture16 = npt.NDArray[np.uint16]  # samples of more than 8 bits: load(depth=None), mirror, crop, save
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]
Frame = npt.NDArray[np.uint8]  # one raw frame, 1-D

HAVE_PNG: bool  # whether this build reads and writes PNG
HAVE_JPEG: bool  # whether this build reads and writes JPEG
HAVE_TIFF: bool  # whether this build reads and writes TIFF
HAVE_SHA256: bool  # whether Capture.convert(digests=) hashes without the GIL (OpenSSL's libcrypto)
LAYOUTS: Tuple[str, ...]
MATRICES: Tuple[str, ...]
MOST_JOBS: int
RANGES: Tuple[str, ...]

class PictureInfo(TypedDict):
    format: str
    width: int
    height: int
    maxval: int
    kind: Literal["grey", "colour"]
    alpha: bool  # the file carries alpha, which loading drops
    channels: int  # samples a pixel, alpha counted: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    bit_depth: int  # the bits maxval needs (1 for PBM, 16 for maxval 65535)

def load(source: Union[PathLike, Buffer], depth: Optional[Literal[8]] = 8) -> Union[Picture, Picture16]:
    """The picture in a file (a path) or in memory (bytes or any buffer): H x W grey or H x W x 3 RGB.
    Reads PBM, PGM, PPM (plain or binary, any maximum value), PAM, PNG, JPEG and TIFF (where built:
    HAVE_PNG, HAVE_JPEG, HAVE_TIFF), by their content. depth=8: uint8 always (samples scaled to 8
    bits); depth=None: uint16 where the file's samples have more than 8 bits (their own values;
    load_info gives the maxval), else uint8."""
def load_info(path: PathLike) -> PictureInfo:
    """The header of a picture file alone: format, width, height, maxval, kind, alpha, channels,
    bit_depth (the object of `kelimage info --json` without its file)."""
def save(
    picture: Union[Picture, Picture16],
    path: PathLike,
    format: Optional[str] = None,
    quality: Optional[int] = None,
    compression: Optional[str] = None,
    maxval: Optional[int] = None,
) -> None:
    """Writes the picture by `format` (pgm, ppm, pnm, pam, png, jpeg or jpg, tiff or tif) or the path's
    extension, through a temporary file and a rename (a colour picture as pgm: its luma); `quality`
    (1 to 100, default 90) for JPEG only; `compression` (none, lzw, deflate, packbits) for TIFF only.
    A uint16 array is written with 16-bit samples: PNM and PAM of `maxval` (256 to 65535, default
    65535), PNG or TIFF of 16 bits; not as JPEG."""
def crop(picture: Union[Picture, Picture16], x0: int, y0: int, x1: int, y1: int,
         *, jobs: Optional[int] = None) -> Union[Picture, Picture16]:
    """The rectangle between inclusive corners, each clamped into the picture; uint16 stays uint16."""
def mirror(picture: Union[Picture, Picture16], *, jobs: Optional[int] = None) -> Union[Picture, Picture16]:
    """The picture flipped left to right; uint16 stays uint16."""
def turn(picture: Union[Picture, Picture16], degrees: Literal[90, 180, 270],
         *, jobs: Optional[int] = None) -> Union[Picture, Picture16]:
    """The picture turned clockwise by 90, 180 or 270 degrees, every pixel moved whole (pamflip -cw,
    -r180, -ccw); 90 and 270 make a W x H picture of an H x W one."""
def flip(picture: Union[Picture, Picture16], *, jobs: Optional[int] = None) -> Union[Picture, Picture16]:
    """The picture flipped top to bottom (pamflip -tb)."""
def rotate(picture: Picture, degrees: int, *, jobs: Optional[int] = None) -> Picture:
    """The picture turned by whole degrees (-180 .. 180) into an enlarged canvas."""
def rotated_canvas_size(degrees: int, width: int, height: int) -> Tuple[int, int]:
    """(width, height) of the canvas rotate() makes."""
def rotate_point(degrees: float, width: int, height: int, x: int, y: int,
                 canvas_width: Optional[int] = None, canvas_height: Optional[int] = None) -> Tuple[float, float]:
    """Where source pixel (x, y) lands in the canvas of a turn by `degrees`."""
def resize(picture: Picture, width: int, height: int, method: Literal["median", "mean"] = "median",
           *, jobs: Optional[int] = None) -> Picture:
    """Fit-to-size downscale by block medians or block means."""
def fit(picture: Picture, width: int, height: int, method: Literal["median", "mean"] = "median",
        *, jobs: Optional[int] = None) -> Picture:
    """The picture scaled into width x height (a side 0: free), aspect ratio kept, no padding."""
def fit_size(width: int, height: int, box_width: int, box_height: int) -> Tuple[int, int]:
    """(width, height) of fit() of a width x height picture into box_width x box_height."""
def convert_frame(data: Buffer, width: int, height: int, layout: str = "uyvy422", matrix: str = "exact",
                   range: str = "limited", chroma: str = "nearest", siting: str = "left", *,
                   jobs: Optional[int] = None) -> Picture:
    """One raw frame (ffmpeg's rawvideo layout) as H x W x 3 RGB, or H x W grey for "gray", by the
    converter's formula (matrix "exact") or a standard matrix, correctly rounded."""
def frame_size(width: int, height: int, layout: str = "uyvy422") -> int:
    """Bytes of one frame in `layout`."""
def default_jobs() -> int:
    """The workers convert() uses when given no jobs: KELIMAGE_JOBS where set (ValueError where it
    is not a whole number from 1 to MOST_JOBS), else the CPUs this process may use, at most 64."""
def check_colour(matrix: str, range: str) -> None:
    """ValueError unless `matrix` and `range` are known."""
def tool_layout(layout: str) -> str:
    """The kelimage tool's --layout name for `layout`."""

class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...

Source = Union[PathLike, int, BinaryIO, _Readable]

class NoisePixel(TypedDict):
    x: int
    y: int
    variance: float

class NoisePlane(TypedDict):
    plane: Literal["Y", "U", "V"]
    width: int
    height: int
    accumulation: Literal["single", "double"]
    mean_variance: float
    noise: float
    least: NoisePixel
    most: NoisePixel

class Capture:
    """A capture (raw frames of any layout of LAYOUTS, or YUV4MPEG2) opened by the capture library:
    from a path ("-" is a file of that name), a file descriptor (never closed) or a binary file
    object with readinto() or read(). Size and layout: the YUV4MPEG2 header, else the arguments,
    else the file's name (cam_1280x720_nv12.yuv); raw frames of no size are refused."""
    def __init__(self, source: Source, width: Optional[int] = None, height: Optional[int] = None,
                 layout: Optional[str] = None) -> None: ...
    width: int
    height: int
    layout: str  # ffmpeg's name
    bit_depth: int
    channels: Literal[1, 3]
    y4m: bool
    seekable: bool  # any frame can be read (a regular file); else forward only
    rate: Optional[Fraction]
    interlace: Optional[Literal["p", "t", "b", "m"]]
    frames: Optional[int]  # None for a pipe or a file object
    trailing_bytes: int
    frame_bytes: int
    picture_bytes: int
    size_from: Literal["request", "header", "name", "default"]
    layout_from: Literal["request", "header", "name", "default"]
    name: str
    closed: bool
    def __len__(self) -> int:
        """The number of frames; TypeError for a pipe."""
    def __getitem__(self, index: int) -> Picture:
        """The picture of frame `index` (negative: from the end of a file); IndexError past the end."""
    def __iter__(self) -> Iterator[Picture]: ...
    def picture(self, index: int, matrix: str = "auto", range: Optional[str] = None, chroma: Optional[str] = None,
                siting: Optional[str] = None,
                depth: Optional[int] = None) -> Picture:
        """The picture of frame `index` by the colour rule (a range with a standard matrix only);
        depth 16 (the default for frames of more than 8 bits): a uint16 array."""
    def raw(self, index: int) -> Frame:
        """The raw bytes of frame `index`, frame_bytes long."""
    def convert(self, out_dir: PathLike = ".", *, jobs: Optional[int] = None, start: int = 1, skip: int = 0,
                frames: Optional[int] = None, format: Optional[str] = None, name: Optional[str] = None,
                 matrix: str = "auto", range: Optional[str] = None, png_level: Optional[int] = None,
                 quality: Optional[int] = None, sync: bool = False, depth: Optional[int] = None,
                 chroma: Optional[str] = None, siting: Optional[str] = None,
                 on_picture: Optional[Callable[[str, memoryview], object]] = None,
                 digests: Optional[Dict[str, str]] = None) -> int:
        """Frames skip ... skip + frames - 1 as numbered pictures in out_dir, as `kelimage convert`
        writes them; the number written."""
    def noise(self, skip: int = 0, frames: int = 10, planes: Literal["y", "yuv"] = "y",
              map: bool = False) -> Dict[str, Any]:
        """The object of `kelimage noise --json` as a dict; with map=True also "map" and "map_white"."""
    def report(self, out_dir: PathLike, *, skip: int = 0, frames: Optional[int] = None,
               every: Optional[int] = None, thumb: Optional[Tuple[int, int]] = None, matrix: str = "auto",
               range: Optional[str] = None, sync: bool = False, chroma: Optional[str] = None,
               siting: Optional[str] = None) -> Dict[str, Any]:
        """The report page in out_dir, as `kelimage report` writes it: {page, frames, thumbnails, every, noise}."""
    def picture_name(self, number: int, name: Optional[str] = None, format: Optional[str] = None) -> str:
        """The file name convert() gives picture `number`."""
    def close(self) -> None: ...
    def __enter__(self) -> "Capture": ...
    def __exit__(self, *args: object) -> bool: ...
