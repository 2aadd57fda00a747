"""convert() and noise(): the kelimage tool run as a program, options mapped one to one."""

import errno
import json
import os
import shutil
import subprocess
import tempfile
import warnings

from ._kelimage import frame_size, load, tool_layout


class ToolError(OSError):
    """The kelimage tool failed at its work (exit code 1); the message is its stderr line."""

    def __init__(self, message, returncode, stderr):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr

    def __reduce__(self):  # whole across processes (a Dask task's failure reaches its client)
        return ToolError, (str(self), self.returncode, self.stderr)


def tool_path():
    """The kelimage tool: $KELIMAGE_TOOL, else the one installed with this package, else on PATH."""
    given = os.environ.get("KELIMAGE_TOOL")
    if given:
        return given
    try:
        from ._paths import TOOL
    except ImportError:
        TOOL = None
    if TOOL and os.access(TOOL, os.X_OK):
        return TOOL
    found = shutil.which("kelimage")
    if found:
        return found
    raise FileNotFoundError(errno.ENOENT, "the kelimage tool is not installed here (set KELIMAGE_TOOL)", "kelimage")


def run_tool(args):
    """Runs the tool; its stdout on success. Exit 2 raises ValueError, any other failure
    ToolError, each with the tool's stderr line (its reason, not the usage line after it);
    the lines of a success become warnings."""
    done = subprocess.run([tool_path(), *args], stdin=subprocess.DEVNULL, capture_output=True)
    lines = [line for line in done.stderr.decode(errors="replace").splitlines() if line.strip()]
    if done.returncode != 0:
        reasons = [line for line in lines if not line.startswith("usage:")] or lines
        line = reasons[0] if reasons else f"kelimage {args[0]} ended with exit code {done.returncode}"
        if done.returncode == 2:
            raise ValueError(line)
        raise ToolError(line, done.returncode, "\n".join(lines))
    for line in lines:
        warnings.warn(line, stacklevel=3)
    return done.stdout


def _stream_options(width, height, layout, skip):
    """The options `convert` and `noise` share, checked here first."""
    frame_size(width, height, layout)  # refuses a bad size or layout before the tool runs
    options = ["-s", f"{width}x{height}", "--layout", tool_layout(layout)]
    if skip:
        options += ["--skip", str(skip)]
    return options


def convert_options(width=320, height=240, layout="uyvy422", name=None, start=1, skip=0, frames=None,
                    format="ppm", png_level=None, jobs=None, matrix="exact", range=None):
    """The tool's `convert` options for these arguments (as convert() takes them)."""
    options = _stream_options(width, height, layout, skip)
    options += ["--format", picture_format(layout, format), "--start", str(start), "--matrix", matrix]
    if range is not None:
        options += ["--range", range]
    for flag, value in (("--name", name), ("--frames", frames), ("--png-level", png_level), ("--jobs", jobs)):
        if value is not None:
            options += [flag, str(value)]
    return options


def picture_format(layout, format):
    """The format convert writes: a grey layout's PNM pictures are PGM."""
    return "pgm" if format == "ppm" and tool_layout(layout) == "gray" else format


def picture_names(count, name=None, format="ppm", start=1):
    """The file names `convert` gives `count` pictures numbered from `start`."""
    extension = {"jpeg": "jpg"}.get(format, format)
    pattern = name if name is not None else f"rgb_%4.4d.{extension}"
    return [pattern % number for number in range(start, start + count)]


def picture_count(path, width=320, height=240, layout="uyvy422", skip=0, frames=None):
    """How many pictures `convert` makes of the stream file at `path`."""
    count = max(0, os.stat(path).st_size // frame_size(width, height, layout) - skip)
    return count if frames is None else min(count, frames)


def convert(path, out_dir=".", width=320, height=240, layout="uyvy422", name=None, start=1, skip=0,
            frames=None, format="ppm", png_level=None, jobs=None, matrix="exact", range=None):
    """Converts the raw stream file `path` into pictures in `out_dir` with `kelimage convert`
    (the same files and names: rgb_0001.ppm, ... or `name`, a pattern with one integer
    conversion) and returns the number of pictures. jobs: the tool's -j (default: the cores);
    matrix and range: the tool's --matrix and --range (range only with a standard matrix).
    Raises ValueError for a usage error, ToolError when the work failed, each with the tool's
    line; a trailing partial frame is a warning."""
    options = convert_options(width, height, layout, name, start, skip, frames, format, png_level, jobs, matrix, range)
    count = picture_count(path, width, height, layout, skip, frames)
    run_tool(["convert", "-q", *options, "-o", os.fspath(out_dir), os.fspath(path)])
    return count


def noise(path, width=320, height=240, layout="uyvy422", skip=0, frames=10, planes="y", map=False):
    """The temporal noise of `frames` frames of the stream file `path` (`kelimage noise --json`):
    a dict with the stream, size, layout, skip, frames and "planes", one dict a plane
    (plane, width, height, accumulation, mean_variance, noise, least, most). With map=True
    also "map", the luma map as a grey array (each pixel's temporal standard deviation,
    the noisiest white), and "map_white", the deviation white stands for."""
    options = _stream_options(width, height, layout, skip)
    options += ["--frames", str(frames), "--planes", planes, "--json"]
    if not map:
        return json.loads(run_tool(["noise", *options, os.fspath(path)]))
    with tempfile.TemporaryDirectory(prefix="kelimage-noise-") as scratch:
        picture = os.path.join(scratch, "map.pgm")
        figures = json.loads(run_tool(["noise", *options, "--map", picture, os.fspath(path)]))
        figures["map_white"] = figures["map"]["white"]
        figures["map"] = load(picture)
    return figures
