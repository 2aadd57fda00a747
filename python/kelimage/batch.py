"""Many captures converted on a Dask cluster: python3 -m kelimage.batch --help.

Each capture is opened on its own terms, as `kelimage convert` opens it: a YUV4MPEG2 file by
its header, raw frames by the size and layout in the file's name (cam_640x360_nv12.yuv).
-s and --layout stand only for what a capture does not say itself: a YUV4MPEG2 header or a
size in the name wins over them. Raw frames whose size is neither named nor given are refused,
that capture alone (its line on stderr; the others are converted).

Each capture's pictures go under OUT/<capture>/ (the capture's file name without its
extension), named and written byte for byte as one `kelimage convert` of it writes them. The
work is the capture library's (kelimage.Capture) run in the workers' own processes: no tool is
started. The frames are counted on the client from the library's description (a YUV4MPEG2
file is indexed when opened) and split into frame ranges, one task each (--chunk-frames N; by
default about two ranges a worker thread over all the frames, none under 12 million pixels,
and no capture split for a single worker thread), each converted with skip, frames and start
so that the names are those of a single run.

A finished capture gets OUT/<capture>/.kelimage-manifest.json: the input, its size and time,
how it was opened, the options, and every picture's name and size (with --hash also its
sha256: of the bytes written for PPM and PGM pictures, read back for PNG and JPEG ones; hashing
costs about as much as converting, so it is off by default), written atomically after the last picture. A rerun skips a capture whose
manifest matches the input and the options and whose pictures have their recorded sizes; a
manifest naming a file outside its folder stands for nothing.

A cluster that is not up within --timeout seconds (default 60) is a one-line error, exit 1.
"""

import argparse
import asyncio
import concurrent.futures
import hashlib
import json
import logging
import math
import os
import queue
import stat
import sys
import tempfile
import time
import uuid

MANIFEST = ".kelimage-manifest.json"
# When the batch splits captures itself (no --chunk-frames): about RANGES_A_THREAD ranges a
# worker thread over all the frames, so that captures of unequal lengths still keep every
# thread busy to the end, none of fewer than SMALLEST_RANGE_PIXELS pixels (about 30 ms of
# work: each task costs a few milliseconds of the scheduler's and the worker's), and none
# split at all for a single thread.
RANGES_A_THREAD = 2
SMALLEST_RANGE_PIXELS = 12_000_000
# Captures the client opens at once while it plans a run.
_OPENING_THREADS = 16
# The options of a run and their defaults, as kelimage.Capture.convert takes them (jobs: the
# frames a task converts at once; sync: each picture on disk before it is named).
DEFAULTS = {"name": None, "start": 1, "skip": 0, "frames": None, "format": None, "matrix": "auto", "range": None,
            "png_level": None, "quality": None, "jobs": 1, "sync": False}
# Those that decide the pictures, and so go into the manifest.
PICTURE_OPTIONS = ("name", "start", "skip", "frames", "format", "matrix", "range", "png_level", "quality")


def _capture_class():
    """kelimage.Capture, imported where it is used (on the client and in each worker)."""
    from . import Capture
    return Capture


def _default_jobs():
    """The toolkit's default number of workers (KELIMAGE_JOBS, else the CPUs this process may use)."""
    from . import default_jobs
    return default_jobs()


def open_capture(path, size=None, layout=None):
    """(capture, opening): `path` opened on its own terms, and the keyword arguments of
    kelimage.Capture that open it the same way again (as each task does). A YUV4MPEG2 header
    or a size in the name wins over `size` ((width, height) or None); `layout` stands where
    neither the header nor the name gives one."""
    Capture = _capture_class()
    opening = {}
    try:
        capture = Capture(path)
    except ValueError:
        if size is None:
            raise
        opening = {"width": size[0], "height": size[1]}
        capture = Capture(path, **opening)
    if layout is not None and not capture.y4m and capture.layout_from not in ("header", "name"):
        capture.close()
        opening["layout"] = layout
        capture = Capture(path, **opening)
    return capture, opening


def _convert_range(path, out_dir, opening, options, skip, frames, start, jobs, sync, hash):
    """One task, in the worker's process: frames skip ... skip + frames - 1 of the capture
    converted by the library into pictures start, start + 1, ...; each picture's name and
    size, and sha256 with `hash`, as the JSON text of a list. (As Python objects, Dask would
    serialize the list item by item on its way to the client: about 90 ms for 3000 pictures,
    against 2 ms as one string.)"""
    Capture = _capture_class()
    digests = {}
    with Capture(path, **opening) as capture:
        # PPM and PGM pictures are hashed by the library from the bytes written, as each is
        # named; PNG and JPEG ones, which their encoder writes itself, are read back.
        pnm = hash and capture.picture_name(start, options["name"], options["format"]).lower().endswith(
            (".ppm", ".pgm", ".pnm"))
        written = capture.convert(out_dir, jobs=jobs, start=start, skip=skip, frames=frames, sync=sync,
                                  digests=digests if pnm else None, **options)
        names = [capture.picture_name(start + k, options["name"], options["format"]) for k in range(written)]
    pictures = []
    for name in names:
        picture = os.path.join(out_dir, name)
        entry = {"name": name, "size": os.stat(picture).st_size}
        if hash:
            entry["sha256"] = digests[name] if pnm else _sha256(picture)
        pictures.append(entry)
    return json.dumps(pictures, separators=(",", ":"))


def _convert_task(work):
    """_convert_range of one tuple of its arguments (client.map gives one a task)."""
    return _convert_range(*work)


def _sha256(path):
    """The file's sha256, in hex."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _write_atomically(path, text):
    """`text` under `path` through a temporary file beside it, synced and renamed."""
    directory = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _inside(name):
    """Whether a manifest's picture name is a plain file name in its folder."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name \
        and not os.path.isabs(name) and name != MANIFEST


def _finished(out_dir, identity, hash):
    """Whether a manifest of the same input and options stands, its pictures of their sizes
    (and with `hash`, hashed)."""
    try:
        with open(os.path.join(out_dir, MANIFEST)) as file:
            manifest = json.load(file)
        if any(manifest.get(key) != value for key, value in identity.items()):
            return False
        for picture in manifest["pictures"]:
            if not _inside(picture["name"]) or (hash and not isinstance(picture.get("sha256"), str)):
                return False
            if os.stat(os.path.join(out_dir, picture["name"])).st_size != picture["size"]:
                return False
        return True
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return False


def capture_name(path):
    """OUT/<this>/ holds the pictures of `path`: its file name without the extension."""
    return os.path.splitext(os.path.basename(path))[0]


def _pictures(count, skip, frames):
    """Pictures a capture of `count` frames gives after `skip`, at most `frames`; None where
    its frames are not known."""
    if count is None:
        return None
    pictures = max(0, count - skip)
    return pictures if frames is None else min(pictures, frames)


def _ranges(pictures, skip, frames, chunk_frames):
    """(skip, frames, offset) of each task: the capture's `pictures` after `skip` in ranges of
    `chunk_frames` (None: one range); one task as asked where the capture gives none (the
    library says why) or where its frames are not known."""
    if not pictures:
        return [(skip, frames, 0)]
    step = chunk_frames or pictures
    return [(skip + first, min(step, pictures - first), first) for first in range(0, pictures, step)]


def _default_chunk(pictures, pixels, all_pixels, threads):
    """Frames a range of a capture of `pictures` pictures of `pixels` pixels when
    --chunk-frames is not given, out of `all_pixels` of the batch's work on `threads`
    threads: see RANGES_A_THREAD; None for a capture left whole."""
    if threads <= 1 or not pictures:
        return None
    share = pictures * pixels
    ranges = min(round(RANGES_A_THREAD * threads * share / all_pixels), share // SMALLEST_RANGE_PIXELS)
    return math.ceil(pictures / ranges) if ranges > 1 else None


def plan(inputs, out, options=None, size=None, layout=None, chunk_frames=None, threads=1, hash=False):
    """Per input, in order: (capture, out_dir, opening, identity, notes, work): notes, what
    the library says of a conversion of it (trailing bytes); work, a list of (skip, frames,
    start), one a task; or "skipped" (its manifest stands); or the exception
    that refuses the capture (it cannot be opened, or the options do not fit it: a PPM of gray
    frames, a name pattern that is refused). Makes the folders of the captures to do, and
    removes their old manifests."""
    options = dict(DEFAULTS, **(options or {}))
    names = [capture_name(path) for path in inputs]
    twice = {name for name in names if names.count(name) > 1}
    if twice:
        raise ValueError(f"two captures would share the folder {sorted(twice)[0]}")
    def described(path, name):
        try:
            info = os.stat(path)
            if not stat.S_ISREG(info.st_mode):
                raise ValueError(f"{path} is not a regular file (the batch counts a capture's frames)")
            capture, opening = open_capture(path, size, layout)
            with capture:
                count = len(capture) if capture.frames is not None else None
                pixels = capture.width * capture.height
                trailing = capture.trailing_bytes
                capture.picture_name(options["start"], options["name"], options["format"])
                description = {"width": capture.width, "height": capture.height, "layout": capture.layout,
                               "y4m": bool(capture.y4m)}
        except (OSError, ValueError) as error:
            return name, error
        identity = {"input": os.path.abspath(path), "input_size": info.st_size,
                    "input_mtime_ns": info.st_mtime_ns, "capture": description,
                    "options": {key: options[key] for key in PICTURE_OPTIONS}}
        pictures = _pictures(count, options["skip"], options["frames"])
        # What the library notes when a conversion reads up to bytes after the last frame (the
        # tasks, each of a range of known length, never read past their last frame).
        notes = [f"ignored {trailing} trailing bytes"] if trailing and pictures and \
            options["skip"] + pictures == count else []
        return name, (opening, pictures, pixels, identity, notes)

    # The captures are opened at once, the library's opening running without the GIL: a raw
    # file of no named size is first offered to the container readers, which read into it
    # for about 0.1 s before they refuse it, one capture after another without this.
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(inputs), _OPENING_THREADS))) as pool:
        opened = list(pool.map(described, inputs, names))
    all_pixels = sum((found[1] or 0) * found[2] for _, found in opened if not isinstance(found, Exception))
    captures = []
    for name, found in opened:
        out_dir = os.path.join(out, name)
        if isinstance(found, Exception):
            captures.append((name, out_dir, None, None, [], found))
            continue
        opening, pictures, pixels, identity, notes = found
        if _finished(out_dir, identity, hash):
            captures.append((name, out_dir, opening, identity, notes, "skipped"))
            continue
        os.makedirs(out_dir, exist_ok=True)
        try:
            os.unlink(os.path.join(out_dir, MANIFEST))
        except FileNotFoundError:
            pass
        chunk = chunk_frames or _default_chunk(pictures, pixels, all_pixels, threads)
        ranges = [(skip, frames, options["start"] + offset)
                  for skip, frames, offset in _ranges(pictures, options["skip"], options["frames"], chunk)]
        captures.append((name, out_dir, opening, identity, notes, ranges))
    return captures


def run(client, inputs, out, options=None, size=None, layout=None, chunk_frames=None, hash=False, retries=3,
        progress=False, note=None):
    """Converts every capture of `inputs` into OUT/<capture>/ on `client`'s cluster;
    {capture: pictures written, or the exception, or "skipped"}. options: those of
    DEFAULTS; note(capture, line) receives, for each capture converted, the library's notes
    (trailing bytes)."""
    options = dict(DEFAULTS, **(options or {}))
    threads = sum(client.nthreads().values())
    os.makedirs(out, exist_ok=True)
    captures = plan(inputs, out, options, size, layout, chunk_frames, threads, hash)
    convert = {key: options[key] for key in ("name", "format", "matrix", "range", "png_level", "quality")}
    token = uuid.uuid4().hex[:12]
    results, pending, work, keys, owner = {}, {}, [], [], {}
    for (name, out_dir, opening, identity, notes, ranges), path in zip(captures, inputs):
        if not isinstance(ranges, list):
            results[name] = ranges
            continue
        pending[name] = (out_dir, identity, notes, set(range(len(ranges))))
        for index, (skip, frames, start) in enumerate(ranges):
            work.append((os.path.abspath(path), os.path.abspath(out_dir), opening, convert, skip, frames, start,
                         options["jobs"], options["sync"], hash))
            keys.append(f"kelimage-convert-{name}-{start}-{token}")
            owner[keys[-1]] = (name, index)
    # One call for every task: each submit of its own costs a few milliseconds on the client.
    everything = client.map(_convert_task, work, key=keys, pure=False, retries=retries) if work else []
    futures_of = {}
    for future in everything:
        futures_of.setdefault(owner[future.key][0], []).append(future)
    if progress and everything:
        from distributed import progress as show_progress
        show_progress(everything)
    # Each future, once done, into a queue. (distributed's as_completed looks for news, then
    # waits up to 100 ms on a condition it did not hold meanwhile: a task that ends in between
    # is seen that late.)
    done = queue.Queue()
    for future in everything:
        future.add_done_callback(done.put)
    for _ in everything:
        future = done.get()
        name, index = owner[future.key]
        if name in results:  # failed already
            continue
        out_dir, identity, notes, waiting = pending[name]
        if future.status != "finished":
            results[name] = future.exception() if future.status == "error" else \
                RuntimeError(f"a task was {future.status}")
            client.cancel(futures_of[name])
            continue
        waiting.discard(index)
        if not waiting:
            # The capture's results in one gather: one round trip, not one a task.
            pictures = [picture for part in client.gather(futures_of[name]) for picture in json.loads(part)]
            manifest = dict(identity, pictures=pictures)
            try:
                _write_atomically(os.path.join(out_dir, MANIFEST), json.dumps(manifest, indent=1) + "\n")
            except OSError as error:
                results[name] = error
                continue
            results[name] = len(pictures)
            if note is not None:
                for line in notes:
                    note(name, line)
    return {name: results[name] for name, *_ in captures}


class ClusterTimeout(Exception):
    """The cluster did not come up within the time given."""


def local_cluster(workers, **options):
    """A cluster of `workers` processes of one thread on this machine, reachable on the
    loopback only, without a dashboard (the scheduler's own HTTP server on a free port), its
    workers' scratch space under the temporary folder, its logs silenced but for errors of its
    own (a task's failure is reported by run())."""
    from distributed import LocalCluster
    options.setdefault("silence_logs", logging.CRITICAL)
    options.setdefault("local_directory", tempfile.gettempdir())
    options.setdefault("threads_per_worker", 1)
    return LocalCluster(n_workers=workers, processes=True, host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, **options)


def connect(scheduler, timeout=60):
    """(client, the local cluster it started or None) for --scheduler: local[:N] starts N
    workers (default: default_jobs()) and waits for all of them; an address waits for one worker.
    Raises ClusterTimeout, with what did not come up, when that takes over `timeout` seconds."""
    from distributed import Client
    deadline = time.monotonic() + timeout

    def left():
        return max(0.1, deadline - time.monotonic())

    client = cluster = None
    try:
        if scheduler == "local" or scheduler.startswith("local:"):
            workers = int(scheduler[6:]) if scheduler.startswith("local:") else _default_jobs()
            # The workers' processes log errors only (a task's failure is reported by run());
            # they read this as they start.
            os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
            # The scheduler first, then the workers: a worker that dies while it starts is
            # started again by its nanny for ever, so the wait for them is what is bounded.
            cluster = local_cluster(0)
            client = Client(cluster, timeout=left())
            cluster.scale(workers)
            try:
                client.wait_for_workers(workers, timeout=left())
            except (OSError, TimeoutError) as error:
                up = len(client.scheduler_info().get("workers", {}))
                raise ClusterTimeout(f"{scheduler}: {up} of {workers} local workers up within {timeout:g} s") \
                    from error
        else:
            try:
                client = Client(scheduler, timeout=left())
            except (OSError, TimeoutError) as error:
                raise ClusterTimeout(f"no scheduler answered at {scheduler} within {timeout:g} s") from error
            try:
                client.wait_for_workers(1, timeout=left())
            except (OSError, TimeoutError) as error:
                raise ClusterTimeout(f"no worker joined the scheduler at {scheduler} within {timeout:g} s") \
                    from error
    except BaseException:
        if client is not None:
            client.close(timeout=5)
        if cluster is not None:
            _close_local(cluster)
        raise
    return client, cluster


def _close_local(cluster):
    """Closes a local cluster whose workers may be dying as they start. Such a worker's nanny
    starts it again for ever, and the cluster waits for its nannies before it closes; so each
    nanny made is closed first (which ends its worker), then the cluster."""
    async def close_nannies():
        nannies = set(getattr(cluster, "_created", ())) | set(cluster.workers.values())
        await asyncio.gather(*(nanny.close(timeout=2) for nanny in nannies), return_exceptions=True)
    # A nanny stopped in the middle of a start logs the interruption, a traceback, through
    # the logger of whichever module called it: every logger is silenced meanwhile.
    logging.disable(logging.CRITICAL)
    try:
        cluster.sync(close_nannies, callback_timeout=10)
        cluster.close(timeout=10)
    except (OSError, TimeoutError, RuntimeError):
        pass
    finally:
        logging.disable(logging.NOTSET)


def _frame_size(text):
    """-s WxH as (width, height)."""
    width, sep, height = text.partition("x")
    if not sep or not width.isdigit() or not height.isdigit():
        raise argparse.ArgumentTypeError(f"frame size must be WxH, not {text!r}")
    return int(width), int(height)


def _positive(text):
    """A whole number of 1 or more."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of 1 or more, not {text!r}")
    return int(text)


def _seconds(text):
    """A time in seconds, more than 0."""
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return value


def _parser():
    """The command's options, those of `kelimage convert` where they are the same."""
    parser = argparse.ArgumentParser(
        prog="python3 -m kelimage.batch",
        description="Converts captures (raw frames of any layout, YUV4MPEG2 files) on a Dask cluster, each "
                    "into OUT/<capture>/ as `kelimage convert` of it would, by the capture library in the "
                    "workers' processes. Each capture is opened on its own terms (its YUV4MPEG2 header, or "
                    "the size and layout in its name: cam_640x360_nv12.yuv); -s and --layout stand for what "
                    "it does not say.")
    parser.add_argument("--scheduler", required=True,
                        help="a scheduler's address (tcp://HOST:8786), or local[:N] for N local workers "
                             "(default: the CPUs this process may use, at most 64, or KELIMAGE_JOBS)")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="capture files")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="folder of the captures' folders (made if missing)")
    parser.add_argument("-s", "--size", type=_frame_size, metavar="WxH",
                        help="frame size of raw captures whose name gives none (no default: such a capture "
                             "without -s is refused)")
    parser.add_argument("--layout", help="layout of raw captures whose name gives none, as convert's --layout "
                                         "(default uyvy422)")
    parser.add_argument("--matrix", default="auto", choices=["auto", "exact", "bt601", "bt709", "bt2020"],
                        help="auto (default: the capture's matrix tag, else the converter's formula), exact, "
                             "bt601, bt709 or bt2020, as convert's")
    parser.add_argument("--range", choices=["limited", "full"],
                        help="limited or full, with a standard matrix (default: the capture's tag, else limited)")
    parser.add_argument("--name", help="picture names, as convert's --name")
    parser.add_argument("--start", type=int, default=1)
    parser.add_argument("--skip", type=int, default=0)
    parser.add_argument("--frames", type=_positive)
    parser.add_argument("--format", choices=["ppm", "pgm", "png", "jpeg"],
                        help="as convert's (default: from --name's extension, else PPM, PGM for gray)")
    parser.add_argument("--png-level", type=int)
    parser.add_argument("--quality", type=int, help="of JPEG pictures, as convert's")
    parser.add_argument("--sync", action="store_true", help="each picture on disk (fsync) before it is named")
    parser.add_argument("-j", "--jobs", type=_positive, default=1,
                        help="frames each task converts at once (default 1: a worker thread a task)")
    parser.add_argument("--chunk-frames", type=_positive, metavar="N",
                        help="split captures into ranges of N frames, one task each (default: about two "
                             "ranges a worker thread, none under 12 million pixels; none split for a single "
                             "thread)")
    parser.add_argument("--hash", action="store_true",
                        help="record every picture's sha256 in the manifest (of the bytes written; PNG and JPEG "
                             "pictures are read back)")
    parser.add_argument("--retries", type=int, default=3, help="times a failed task is run again (default 3)")
    parser.add_argument("--timeout", type=_seconds, default=60.0, metavar="SECONDS",
                        help="time the cluster has to come up (default 60)")
    return parser


def main(argv=None):
    """The command; its exit code: 0 all converted, 1 a capture failed or no cluster, 2 a usage error."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.range is not None and args.matrix == "exact":
        parser.error("--range goes with a standard matrix (--matrix bt601, bt709 or bt2020)")
    if args.skip < 0:
        parser.error("--skip must be 0 or more")
    names = [capture_name(path) for path in args.inputs]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        parser.error(f"two captures would share the folder {twice[0]}")
    if args.scheduler == "local":
        try:
            _default_jobs()
        except ValueError as error:
            parser.error(str(error))
    options = {"name": args.name, "start": args.start, "skip": args.skip, "frames": args.frames,
               "format": args.format, "matrix": args.matrix, "range": args.range, "png_level": args.png_level,
               "quality": args.quality, "jobs": args.jobs, "sync": args.sync}
    # A comm that timed out while the client connects or closes leaves an asyncio future whose
    # exception nobody reads; asyncio would print it ("Future exception was never retrieved")
    # on stderr, which carries only what the command has to say.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        client, cluster = connect(args.scheduler, args.timeout)
    except ClusterTimeout as error:
        print(f"kelimage.batch: {error}", file=sys.stderr)
        return 1
    try:
        results = run(client, args.inputs, args.output, options, args.size, args.layout, args.chunk_frames,
                      args.hash, args.retries, progress=sys.stdout.isatty(),
                      note=lambda name, line: print(f"kelimage.batch: {name}: {line}", file=sys.stderr))
    except OSError as error:  # the output folder
        print(f"kelimage.batch: {_reason(error)}", file=sys.stderr)
        return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = 0
    for name, result in results.items():
        if result == "skipped":
            print(f"kelimage.batch: {name}: finished before, skipped", file=sys.stderr)
        elif isinstance(result, BaseException):
            failed += 1
            # The library's advice names Capture's arguments; this command's are options.
            reason = _reason(result).replace("give width, height and layout", "give -s WxH and --layout")
            print(f"kelimage.batch: {name}: {reason}", file=sys.stderr)
    return 1 if failed else 0


def _reason(error):
    """An exception's text as one line: an OSError's without its "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror if error.filename is None else f"{error.strerror}: {error.filename}"
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())


if __name__ == "__main__":
    # The tasks are to be the functions of kelimage.batch, which the workers import, not those of
    # __main__, which Dask would copy by value into every task.
    from kelimage.batch import main as _main
    sys.exit(_main())
