"""Many captures converted on a Dask cluster: python3 -m kelimage.batch --help.

Each capture's pictures go under OUT/<capture>/ (the capture's file name without its
extension), named and written exactly as one `kelimage convert` of it would write them.
Long captures are split into frame ranges (--chunk-frames), each run as `convert` with
--skip/--frames/--start so that the names are those of a single run. A finished capture
gets OUT/<capture>/.kelimage-manifest.json (every picture's name, size and sha256),
written atomically after its last picture; a rerun skips a capture whose manifest
matches the input and the options and whose pictures have their recorded sizes.
"""

import argparse
import hashlib
import json
import logging
import os
import sys
import tempfile

from . import _tool

MANIFEST = ".kelimage-manifest.json"


def _convert_range(stream, out_dir, options):
    """One task: `kelimage convert` of a frame range; each picture's name, size and sha256,
    hashed here while its pages are fresh, by as many workers as share the capture."""
    _tool.run_tool(["convert", "-q", *_tool.convert_options(**options), "-o", out_dir, stream])
    pictures = []
    format = _tool.picture_format(options["layout"], options["format"])
    for name in _tool.picture_names(options["frames"], options["name"], format, options["start"]):
        path = os.path.join(out_dir, name)
        pictures.append({"name": name, "size": os.stat(path).st_size, "sha256": _sha256(path)})
    return pictures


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


def _finish_capture(out_dir, identity, *ranges):
    """The last task of a capture: its manifest, once every range is written."""
    pictures = [picture for pictures in ranges for picture in pictures]
    manifest = dict(identity, pictures=pictures)
    _write_atomically(os.path.join(out_dir, MANIFEST), json.dumps(manifest, indent=1) + "\n")
    return len(pictures)


def _identity(stream, options):
    """What a manifest must match to stand for this run: the input as it is, the options."""
    info = os.stat(stream)
    return {"input": os.path.abspath(stream), "input_size": info.st_size, "input_mtime_ns": info.st_mtime_ns,
            "options": options}


def _finished(out_dir, identity):
    """Whether a manifest of the same input and options stands, its pictures of their sizes."""
    try:
        with open(os.path.join(out_dir, MANIFEST)) as file:
            manifest = json.load(file)
        if any(manifest.get(key) != value for key, value in identity.items()):
            return False
        return all(os.stat(os.path.join(out_dir, p["name"])).st_size == p["size"] for p in manifest["pictures"])
    except (OSError, ValueError, KeyError, TypeError):
        return False


def capture_name(stream):
    """OUT/<this>/ holds the pictures of `stream`: its file name without the extension."""
    return os.path.splitext(os.path.basename(stream))[0]


def plan(streams, out, options, chunk_frames=None):
    """Per capture: (name, out_dir, identity, [options of each frame range]), or None
    for a capture whose manifest says it is finished."""
    names = [capture_name(s) for s in streams]
    twice = {n for n in names if names.count(n) > 1}
    if twice:
        raise ValueError(f"two captures would share the folder {sorted(twice)[0]}")
    captures = []
    for stream, name in zip(streams, names):
        out_dir = os.path.join(out, name)
        identity = _identity(stream, options)
        if _finished(out_dir, identity):
            captures.append((name, out_dir, identity, None))
            continue
        os.makedirs(out_dir, exist_ok=True)
        try:
            os.unlink(os.path.join(out_dir, MANIFEST))
        except FileNotFoundError:
            pass
        count = _tool.picture_count(stream, options["width"], options["height"], options["layout"],
                                    options["skip"], options["frames"])
        step = chunk_frames if chunk_frames and count > 0 else max(count, 1)
        ranges = []
        for first in range(0, max(count, 1), step):
            ranges.append(dict(options, skip=options["skip"] + first, start=options["start"] + first,
                               frames=min(step, count - first) if count else options["frames"]))
        captures.append((name, out_dir, identity, ranges))
    return captures


def run(client, streams, out, options, chunk_frames=None, retries=3, progress=False):
    """Converts every capture on `client`; {capture: pictures, or the exception, or "skipped"}."""
    captures = plan(streams, out, options, chunk_frames)
    finals, everything, results = {}, [], {}
    for (name, out_dir, identity, ranges), stream in zip(captures, streams):
        if ranges is None:
            results[name] = "skipped"
            continue
        parts = [client.submit(_convert_range, os.path.abspath(stream), os.path.abspath(out_dir), r,
                               key=f"kelimage-convert-{name}-{r['start']}-{os.getpid()}", pure=False,
                               retries=retries)
                 for r in ranges]
        finals[name] = client.submit(_finish_capture, os.path.abspath(out_dir), identity, *parts,
                                     key=f"kelimage-manifest-{name}-{os.getpid()}", pure=False, retries=retries)
        everything += parts + [finals[name]]
    if progress and everything:
        from distributed import progress as show_progress
        show_progress(everything)
    from distributed import wait
    wait(list(finals.values()))
    for name, future in finals.items():
        results[name] = future.exception() if future.status == "error" else future.result()
    return results


def _frame_size(text):
    """--size WxH as (width, height)."""
    width, sep, height = text.partition("x")
    if not sep or not width.isdigit() or not height.isdigit():
        raise argparse.ArgumentTypeError(f"frame size must be WxH, not {text!r}")
    return int(width), int(height)


def _parser():
    """The command's options, those of `kelimage convert` where they are the same."""
    parser = argparse.ArgumentParser(
        prog="python3 -m kelimage.batch",
        description="Converts raw 4:2:2 captures on a Dask cluster, each into OUT/<capture>/ as "
                    "`kelimage convert` would.")
    parser.add_argument("--scheduler", required=True,
                        help="a scheduler's address (tcp://HOST:8786), or local[:N] for N local workers "
                             "(default: the cores)")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="capture files")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="folder of the captures' folders")
    parser.add_argument("-s", "--size", type=_frame_size, default=(320, 240), metavar="WxH")
    parser.add_argument("--layout", default="uyvy422", help="the frames' layout, as convert's --layout (default uyvy422)")
    parser.add_argument("--matrix", default="exact", help="exact (default), bt601, bt709 or bt2020, as convert's")
    parser.add_argument("--range", help="limited (default) or full, with a standard matrix")
    parser.add_argument("--name", help="picture names, as convert's --name")
    parser.add_argument("--start", type=int, default=1)
    parser.add_argument("--skip", type=int, default=0)
    parser.add_argument("--frames", type=int)
    parser.add_argument("--format", default="ppm", choices=["ppm", "pgm", "png", "jpeg"],
                        help="ppm (pgm for the gray layout, the default), png or jpeg")
    parser.add_argument("--png-level", type=int)
    parser.add_argument("-j", "--jobs", type=int, default=1,
                        help="the tool's jobs in each task (default 1: a worker thread a task)")
    parser.add_argument("--chunk-frames", type=int, metavar="N",
                        help="split captures into ranges of N frames, one task each")
    parser.add_argument("--retries", type=int, default=3, help="times a failed task is run again (default 3)")
    return parser


def local_cluster(workers, **options):
    """A cluster of `workers` processes of one thread on this machine, reachable on the
    loopback only, without a dashboard (the scheduler's own HTTP server on a free port),
    its logs silenced but for errors of its own (a task's failure is reported by run())."""
    from distributed import LocalCluster
    options.setdefault("silence_logs", logging.CRITICAL)
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, **options)


def _client(scheduler):
    """(client, the local cluster it started or None) for --scheduler."""
    from distributed import Client
    if scheduler == "local" or scheduler.startswith("local:"):
        cluster = local_cluster(int(scheduler[6:]) if scheduler.startswith("local:") else os.cpu_count())
        return Client(cluster), cluster
    return Client(scheduler), None


def main(argv=None):
    """The command; its exit code: 0 all converted, 1 a capture failed, 2 a usage error."""
    args = _parser().parse_args(argv)
    if args.chunk_frames is not None and args.chunk_frames < 1:
        _parser().error("--chunk-frames must be 1 or more")
    options = {"width": args.size[0], "height": args.size[1], "layout": args.layout, "name": args.name,
               "start": args.start, "skip": args.skip, "frames": args.frames, "format": args.format,
               "png_level": args.png_level, "jobs": args.jobs, "matrix": args.matrix, "range": args.range}
    try:
        _tool.convert_options(**options)
        for stream in args.inputs:
            os.stat(stream)
        if not os.path.isdir(args.output):
            raise FileNotFoundError(2, "no such folder", args.output)
    except (OSError, ValueError) as error:
        print(f"kelimage.batch: {error}", file=sys.stderr)
        return 2
    client, cluster = _client(args.scheduler)
    try:
        results = run(client, args.inputs, args.output, options, args.chunk_frames, args.retries,
                      progress=sys.stdout.isatty())
    except (OSError, ValueError) as error:
        print(f"kelimage.batch: {error}", file=sys.stderr)
        return 2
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
            print(f"kelimage.batch: {name}: {result}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
