"""kelimage: the Lumbrook image toolkit on numpy arrays.

Pictures are uint8 numpy arrays, H x W (grey) or H x W x 3 (RGB); load(path,
depth=None) gives uint16 ones for samples of more than 8 bits, which crop, mirror
and save keep 16-bit. Pictures the
module makes own their memory without a copy; any uint8 array may be passed in
(one that is not C-contiguous is copied once). Pixel work and file I/O run with
the GIL released, so threads convert at once. Failures raise OSError (with
errno and the file name) for the system, TypeError for an argument of the wrong
type, ValueError for other bad arguments and for formats, MemoryError when
memory runs out. A bad argument's message is one line that names the function,
the argument and what is wrong with it.

Captures (raw frames of any layout of LAYOUTS, or YUV4MPEG2) are read in this
process by the capture library: Capture opens one from a path, a file
descriptor or a binary file object and gives its frames as arrays; convert(),
noise(), report() and iter_frames() are the short ways over it, with the options, names,
bytes and figures of the kelimage tool's `convert` and `noise`. kelimage.batch
converts many captures on a Dask cluster.
"""

import warnings as _warnings

from ._kelimage import (
    HAVE_PNG,
    HAVE_JPEG,
    HAVE_SHA256,
    HAVE_TIFF,
    LAYOUTS,
    MATRICES,
    MOST_JOBS,
    RANGES,
    Capture,
    convert_frame,
    crop,
    default_jobs,
    fit,
    fit_size,
    flip,
    frame_size,
    load,
    load_info,
    mirror,
    resize,
    rotate,
    rotate_point,
    rotated_canvas_size,
    save,
    turn,
)
from ._version import __version__

__all__ = [
    "HAVE_PNG",
    "HAVE_JPEG",
    "HAVE_SHA256",
    "HAVE_TIFF",
    "LAYOUTS",
    "MATRICES",
    "MOST_JOBS",
    "RANGES",
    "Capture",
    "convert",
    "convert_frame",
    "crop",
    "default_jobs",
    "fit",
    "fit_size",
    "flip",
    "frame_size",
    "iter_frames",
    "load",
    "load_info",
    "mirror",
    "noise",
    "report",
    "resize",
    "rotate",
    "rotate_point",
    "rotated_canvas_size",
    "save",
    "turn",
    "__version__",
]


def convert(path, out_dir=".", width=None, height=None, layout=None, *, jobs=None, start=1, skip=0, frames=None,
            format=None, name=None, matrix="auto", range=None, png_level=None, quality=None, sync=False, depth=None,
            chroma=None, siting=None):
    """Converts the capture `path` into numbered pictures in `out_dir` as `kelimage convert`
    does (the same names and bytes) and returns the number of pictures written.

    path: a path, a file descriptor or a binary file object (see Capture); width, height and
    layout as Capture takes them (a YUV4MPEG2 header or the file's name may give them). The
    other options are Capture.convert's.
    """
    with Capture(path, width, height, layout) as capture:
        return capture.convert(out_dir, jobs=jobs, start=start, skip=skip, frames=frames, format=format, name=name,
                               matrix=matrix, range=range, png_level=png_level, quality=quality, sync=sync,
                               depth=depth, chroma=chroma, siting=siting)


def noise(path, width=None, height=None, layout=None, skip=0, frames=10, planes="y", map=False):
    """The temporal noise of `frames` frames of the capture `path` after `skip`: the object of
    `kelimage noise --json` as a dict (see Capture.noise); with map=True also "map", the luma
    noise map as a grey array, and "map_white"."""
    with Capture(path, width, height, layout) as capture:
        return capture.noise(skip=skip, frames=frames, planes=planes, map=map)


def report(capture, out_dir, width=None, height=None, layout=None, *, skip=0, frames=None, every=None, thumb=None,
           matrix="auto", range=None, sync=False, chroma=None, siting=None):
    """Writes the report page of a capture into `out_dir` as `kelimage report` does (index.html,
    the thumbnails, noise.png and noise.json) and returns {page, frames, thumbnails, every, noise}.

    capture: a Capture, or a path, a file descriptor or a binary file object opened as Capture
    opens it (width, height and layout are for those). The other options are Capture.report's.
    """
    options = dict(skip=skip, frames=frames, every=every, thumb=thumb, matrix=matrix, range=range, sync=sync,
                   chroma=chroma, siting=siting)
    if isinstance(capture, Capture):
        return capture.report(out_dir, **options)
    with Capture(capture, width, height, layout) as opened:
        return opened.report(out_dir, **options)


def iter_frames(source, width=None, height=None, layout=None, matrix="auto", range=None, start=1, skip=0,
                frames=None, chroma=None, siting=None):
    """Yields (number, picture) for each whole frame of a capture, one frame in memory at a time.

    source: a path, a file descriptor or a binary file object (a pipe works), opened as Capture
    opens it. Numbering is that of `kelimage convert`: after `skip` frames passed over, the first
    picture is number `start`; at most `frames` pictures. matrix, range, chroma and siting: the colour rule
    (Capture.picture). Bytes after the last whole frame of a file are left out with a warning.
    """
    if skip < 0 or (frames is not None and frames < 0):
        raise ValueError(f"skip and frames must be 0 or more, not {skip} and {frames}")
    with Capture(source, width, height, layout) as capture:
        index = skip
        number = start
        while frames is None or number - start < frames:
            try:
                picture = capture.picture(index, matrix, range, chroma, siting)
            except IndexError:
                if capture.trailing_bytes:
                    _warnings.warn(f"{capture.name}: ignored {capture.trailing_bytes} trailing bytes", stacklevel=2)
                return
            yield number, picture
            index += 1
            number += 1
