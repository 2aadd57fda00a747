"""kelimage: the Lumbrook image toolkit on numpy arrays.

Pictures are uint8 numpy arrays, H x W (grey) or H x W x 3 (RGB). Pictures the
module makes own their memory without a copy; any uint8 array may be passed in
(one that is not C-contiguous is copied once). Pixel work and file I/O run with
the GIL released, so threads convert at once. Failures raise OSError (with
errno and the file name) for the system, TypeError for an argument of the wrong
type, ValueError for other bad arguments and for formats, MemoryError when
memory runs out. A bad argument's message is one line that names the function,
the argument and what is wrong with it.

convert() and noise() run the kelimage tool (KELIMAGE_TOOL, else the tool
installed with this package, else `kelimage` on PATH); kelimage.batch converts
many captures on a Dask cluster.
"""

from ._kelimage import (
    HAVE_PNG,
    HAVE_JPEG,
    LAYOUTS,
    MATRICES,
    RANGES,
    convert_frame,
    crop,
    frame_size,
    load,
    load_info,
    mirror,
    resize,
    rotate,
    rotate_point,
    rotated_canvas_size,
    save,
)
from ._frames import iter_frames
from ._tool import ToolError, convert, noise, picture_names, tool_path
from ._version import __version__

__all__ = [
    "HAVE_PNG",
    "HAVE_JPEG",
    "LAYOUTS",
    "MATRICES",
    "RANGES",
    "ToolError",
    "convert",
    "convert_frame",
    "crop",
    "frame_size",
    "iter_frames",
    "load",
    "load_info",
    "mirror",
    "noise",
    "picture_names",
    "resize",
    "rotate",
    "rotate_point",
    "rotated_canvas_size",
    "save",
    "tool_path",
    "__version__",
]
