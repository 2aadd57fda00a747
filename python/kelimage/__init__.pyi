"""kelimage: the Lumbrook image toolkit on numpy arrays."""

from typing import Any, Dict, Iterator, Literal, Optional, Tuple, Union

from ._kelimage import (
    HAVE_PNG as HAVE_PNG,
    HAVE_JPEG as HAVE_JPEG,
    HAVE_TIFF as HAVE_TIFF,
    HAVE_SHA256 as HAVE_SHA256,
    LAYOUTS as LAYOUTS,
    MATRICES as MATRICES,
    MOST_JOBS as MOST_JOBS,
    RANGES as RANGES,
    Capture as Capture,
    NoisePixel as NoisePixel,
    NoisePlane as NoisePlane,
    PathLike as PathLike,
    Picture as Picture,
    PictureInfo as PictureInfo,
    convert_frame as convert_frame,
    crop as crop,
    default_jobs as default_jobs,
    fit as fit,
    fit_size as fit_size,
    flip as flip,
    frame_size as frame_size,
    load as load,
    load_info as load_info,
    mirror as mirror,
    resize as resize,
    rotate as rotate,
    rotate_point as rotate_point,
    rotated_canvas_size as rotated_canvas_size,
    save as save,
    turn as turn,
    Source as Source,
)

__version__: str  # the project's version (CMakeLists.txt), written by the build

def convert(path: Source, out_dir: PathLike = ".", width: Optional[int] = None, height: Optional[int] = None,
            layout: Optional[str] = None, *, jobs: Optional[int] = None, start: int = 1, skip: int = 0,
            frames: Optional[int] = None, format: Optional[str] = None, name: Optional[str] = None,
            matrix: str = "auto", range: Optional[str] = None, png_level: Optional[int] = None,
            quality: Optional[int] = None, sync: bool = False, depth: Optional[int] = None,
            chroma: Optional[str] = None, siting: Optional[str] = None) -> int:
    """Capture(path, width, height, layout).convert(out_dir, ...): the number of pictures written."""
def noise(path: Source, width: Optional[int] = None, height: Optional[int] = None, layout: Optional[str] = None,
          skip: int = 0, frames: int = 10, planes: Literal["y", "yuv"] = "y", map: bool = False) -> Dict[str, Any]:
    """Capture(path, width, height, layout).noise(...): the object of `kelimage noise --json`."""
def report(capture: Union[Capture, Source], out_dir: PathLike, width: Optional[int] = None,
           height: Optional[int] = None, layout: Optional[str] = None, *, skip: int = 0,
           frames: Optional[int] = None, every: Optional[int] = None, thumb: Optional[Tuple[int, int]] = None,
           matrix: str = "auto", range: Optional[str] = None, sync: bool = False, chroma: Optional[str] = None,
           siting: Optional[str] = None) -> Dict[str, Any]:
    """The report page of a capture in out_dir, as `kelimage report` writes it."""
def iter_frames(source: Source, width: Optional[int] = None, height: Optional[int] = None,
                layout: Optional[str] = None, matrix: str = "auto", range: Optional[str] = None, start: int = 1,
                skip: int = 0, frames: Optional[int] = None, chroma: Optional[str] = None,
                siting: Optional[str] = None) -> Iterator[Tuple[int, Picture]]:
    """(number, picture) for each whole frame of a capture, numbered as `kelimage convert` names them."""
