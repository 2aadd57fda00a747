"""kelimage: the Lumbrook image toolkit on numpy arrays."""

import os
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple, Union

from ._kelimage import (
    HAVE_PNG as HAVE_PNG,
    HAVE_JPEG as HAVE_JPEG,
    LAYOUTS as LAYOUTS,
    MATRICES as MATRICES,
    RANGES as RANGES,
    Picture as Picture,
    PictureInfo as PictureInfo,
    convert_frame as convert_frame,
    crop as crop,
    frame_size as frame_size,
    load as load,
    load_info as load_info,
    mirror as mirror,
    resize as resize,
    rotate as rotate,
    rotate_point as rotate_point,
    rotated_canvas_size as rotated_canvas_size,
    save as save,
)

__version__: str  # the project's version (CMakeLists.txt), written by the build

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class ToolError(OSError):
    """The kelimage tool failed at its work; the message is its stderr line."""
    returncode: int
    stderr: str

def iter_frames(source: Union[_Path, BinaryIO], width: Optional[int] = None, height: Optional[int] = None,
                layout: Optional[str] = None, matrix: str = "exact", range: str = "limited", start: int = 1,
                skip: int = 0, frames: Optional[int] = None) -> Iterator[Tuple[int, Picture]]:
    """(number, picture) for each whole frame of a raw stream or a Y4M file, one frame in memory."""
def convert(path: _Path, out_dir: _Path = ".", width: int = 320, height: int = 240, layout: str = "uyvy422",
            name: Optional[str] = None, start: int = 1, skip: int = 0, frames: Optional[int] = None,
            format: str = "ppm", png_level: Optional[int] = None, jobs: Optional[int] = None,
            matrix: str = "exact", range: Optional[str] = None) -> int:
    """`kelimage convert` of a stream file into out_dir; the number of pictures."""
def noise(path: _Path, width: int = 320, height: int = 240, layout: str = "uyvy422", skip: int = 0,
          frames: int = 10, planes: str = "y", map: bool = False) -> Dict[str, Any]:
    """`kelimage noise --json` of a stream file; with map=True also the map as a grey array."""
def picture_names(count: int, name: Optional[str] = None, format: str = "ppm", start: int = 1) -> List[str]:
    """The file names `convert` gives `count` pictures numbered from `start`."""
def tool_path() -> str:
    """The kelimage tool this package runs."""
