"""Frames of a raw stream (any layout of kelimage.LAYOUTS) or a Y4M file, one at a time."""

import builtins
import io
import os
import warnings

from ._kelimage import check_colour, convert_frame, frame_size

# Y4M colour spaces (the C tag) as layouts; the frame data is planar.
_Y4M_LAYOUTS = {
    "420jpeg": "yuv420p",
    "420paldv": "yuv420p",
    "420mpeg2": "yuv420p",
    "420": "yuv420p",
    "422": "yuv422p",
    "444": "yuv444p",
    "mono": "gray",
}
_Y4M_MAGIC = b"YUV4MPEG2 "
_LINE_LIMIT = 4096


def _read_full(stream, size):
    """Up to `size` bytes, fewer only at the end of the stream."""
    buffer = bytearray(size)
    view = memoryview(buffer)
    done = 0
    reader = getattr(stream, "readinto", None)
    while done < size:
        if reader is not None:
            got = reader(view[done:])
        else:
            chunk = stream.read(size - done)
            got = len(chunk)
            view[done:done + got] = chunk
        if not got:
            break
        done += got
    return buffer if done == size else buffer[:done]


def _read_line(stream, name, what):
    """One line up to and with its line feed (bounded), b"" at the end of the stream."""
    line = bytearray()
    while not line.endswith(b"\n"):
        byte = stream.read(1)
        if not byte:
            return bytes(line)
        line += byte
        if len(line) > _LINE_LIMIT:
            raise ValueError(f"{name}: {what} longer than {_LINE_LIMIT} bytes")
    return bytes(line)


def _y4m_header(stream, name):
    """(width, height, layout) of the Y4M header after its magic."""
    fields = _read_line(stream, name, "Y4M header").split()
    width = height = None
    colour = "420jpeg"
    for field in fields:
        tag, value = chr(field[0]), field[1:].decode("ascii", "replace")
        try:
            if tag == "W":
                width = int(value)
            elif tag == "H":
                height = int(value)
        except ValueError:
            raise ValueError(f"{name}: Y4M header field {tag}{value} is not a number") from None
        if tag == "C":
            colour = value
    if width is None or height is None:
        raise ValueError(f"{name}: Y4M header without W and H")
    if colour not in _Y4M_LAYOUTS:
        raise ValueError(f"{name}: Y4M colour space C{colour} is not supported by this build")
    return width, height, _Y4M_LAYOUTS[colour]


def iter_frames(source, width=None, height=None, layout=None, matrix="exact", range="limited",
                start=1, skip=0, frames=None):
    """Yields (number, picture) for each whole frame of a raw 4:2:2 stream or a Y4M file.

    source: a path, or a binary file object (a pipe works). A source that starts with
    "YUV4MPEG2 " is Y4M: its header gives the size and the layout (the C tag), and any
    width, height or layout given must agree with it. A raw stream is width x height
    (default 320 x 240) in `layout` (default uyvy422).
    Numbering is that of `kelimage convert`: the first picture yielded is number
    `start`, after `skip` frames passed over; at most `frames` pictures. Memory holds one
    frame at a time. A trailing partial frame is left out with a warning.
    """
    if skip < 0 or (frames is not None and frames < 0):
        raise ValueError("skip and frames must be 0 or more")
    owned = isinstance(source, (str, bytes, os.PathLike))
    stream = open(source, "rb") if owned else source
    name = os.fsdecode(source) if owned else getattr(source, "name", "<stream>")
    try:
        head = _read_full(stream, len(_Y4M_MAGIC))
        y4m = head == _Y4M_MAGIC
        if y4m:
            w, h, own_layout = _y4m_header(stream, name)
            for given, found, what in ((width, w, "width"), (height, h, "height"), (layout, own_layout, "layout")):
                if given is not None and given != found:
                    raise ValueError(f"{name}: the Y4M header says {what} {found}, not {given}")
            width, height, layout = w, h, own_layout
            pending = b""
        else:
            width = 320 if width is None else width
            height = 240 if height is None else height
            layout = "uyvy422" if layout is None else layout
            pending = bytes(head)
        size = frame_size(width, height, layout)
        check_colour(matrix, range)

        def next_frame():
            """The next whole frame's bytes, or None at the end."""
            nonlocal pending
            if y4m:
                marker = _read_line(stream, name, "FRAME header")
                if not marker:
                    return None
                if not marker.startswith(b"FRAME") or not marker.endswith(b"\n"):
                    raise ValueError(f"{name}: a Y4M frame without its FRAME header")
            data, pending = pending[:size], pending[size:]
            if len(data) < size:
                data = data + _read_full(stream, size - len(data)) if data else _read_full(stream, size)
            if len(data) < size:
                if data:
                    warnings.warn(f"{name}: ignored {len(data)} trailing bytes", stacklevel=3)
                return None
            return data

        if skip and not y4m and not pending and stream.seekable():
            stream.seek(skip * size, io.SEEK_CUR)
            skip = 0
        for _ in builtins.range(skip):
            if next_frame() is None:
                return
        number = start
        while frames is None or number - start < frames:
            data = next_frame()
            if data is None:
                return
            yield number, convert_frame(data, width, height, layout, matrix, range)
            number += 1
    finally:
        if owned:
            stream.close()
