"""The kelimage toolkit's core on numpy arrays (the compiled part of the kelimage package)."""

import os
from typing import Literal, Optional, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

Picture = npt.NDArray[np.uint8]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]

HAVE_PNG: bool  # whether this build reads and writes PNG
HAVE_JPEG: bool  # whether this build reads and writes JPEG
LAYOUTS: Tuple[str, ...]
MATRICES: Tuple[str, ...]
RANGES: Tuple[str, ...]

class PictureInfo(TypedDict):
    format: str
    width: int
    height: int
    maxval: int
    kind: Literal["grey", "colour"]
    alpha: bool  # the file carries alpha, which loading drops

def load(source: Union[PathLike, Buffer]) -> Picture:
    """The picture in a file (a path) or in memory (bytes or any buffer): H x W grey or H x W x 3 RGB.
    Reads PBM, PGM, PPM (plain or binary, any maximum value), PAM, PNG and JPEG (where built:
    HAVE_PNG, HAVE_JPEG), by their content."""
def load_info(path: PathLike) -> PictureInfo:
    """The header of a picture file alone: format, width, height, maxval, kind, alpha."""
def save(picture: Picture, path: PathLike, format: Optional[str] = None, quality: Optional[int] = None) -> None:
    """Writes the picture by `format` (pgm, ppm, pnm, pam, png, jpeg or jpg) or the path's extension,
    through a temporary file and a rename; `quality` (1 to 100, default 90) for JPEG only."""
def crop(picture: Picture, x0: int, y0: int, x1: int, y1: int) -> Picture:
    """The rectangle between inclusive corners, each clamped into the picture."""
def mirror(picture: Picture) -> Picture:
    """The picture flipped left to right."""
def rotate(picture: Picture, degrees: int) -> Picture:
    """The picture turned by whole degrees (-180 .. 180) into an enlarged canvas."""
def rotated_canvas_size(degrees: int, width: int, height: int) -> Tuple[int, int]:
    """(width, height) of the canvas rotate() makes."""
def rotate_point(degrees: float, width: int, height: int, x: int, y: int,
                 canvas_width: Optional[int] = None, canvas_height: Optional[int] = None) -> Tuple[float, float]:
    """Where source pixel (x, y) lands in the canvas of a turn by `degrees`."""
def resize(picture: Picture, width: int, height: int, method: Literal["median", "mean"] = "median") -> Picture:
    """Fit-to-size downscale by block medians or block means."""
def convert_frame(data: Buffer, width: int, height: int, layout: str = "uyvy422", matrix: str = "exact",
                  range: str = "limited") -> Picture:
    """One raw frame (ffmpeg's rawvideo layout) as H x W x 3 RGB, or H x W grey for "gray", by the
    converter's formula (matrix "exact") or a standard matrix, correctly rounded."""
def frame_size(width: int, height: int, layout: str = "uyvy422") -> int:
    """Bytes of one frame in `layout`."""
def check_colour(matrix: str, range: str) -> None:
    """ValueError unless `matrix` and `range` are known."""
def tool_layout(layout: str) -> str:
    """The kelimage tool's --layout name for `layout`."""
