"""python3 -m kelimage.batch on a local Dask cluster of three workers (loopback only)."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import run_tool, write_stream
from kelimage import batch

distributed = pytest.importorskip("distributed")
# Debian's tornado and distributed of 2022 say this on every cluster.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# (capture, width, height, layout, frames): mixed lengths, both layouts
CAPTURES = [("a", 7), ("b", 1), ("c.long", 9), ("d", 4), ("e", 2), ("f", 6)]
SIZES = {"uyvy422": (48, 16), "yuyv422": (30, 10)}


@pytest.fixture(scope="module")
def cluster(tmp_path_factory, tool):
    # The workers run the tool through a wrapper that waits a little while a flag file
    # exists, so that a test can kill a worker in the middle of its task.
    scratch = tmp_path_factory.mktemp("cluster")
    flag = scratch / "slow"
    wrapper = scratch / "kelimage"
    wrapper.write_text(f'#!/bin/sh\n[ -e "{flag}" ] && sleep 0.4\nexec "{tool}" "$@"\n')
    wrapper.chmod(0o755)
    saved = os.environ.get("KELIMAGE_TOOL")
    os.environ["KELIMAGE_TOOL"] = str(wrapper)
    try:
        with batch.local_cluster(3) as local, distributed.Client(local) as client:
            yield local.scheduler_address, client, flag
    finally:
        os.environ["KELIMAGE_TOOL"] = saved


def make_captures(directory, layout):
    width, height = SIZES[layout]
    directory.mkdir(exist_ok=True)
    return [write_stream(directory / f"{name}.yuv", width, height, frames, seed=len(name) + frames)
            for name, frames in CAPTURES]


def run_batch(address, streams, out, layout, *options):
    width, height = SIZES[layout]
    return subprocess.Popen([sys.executable, "-m", "kelimage.batch", "--scheduler", address, *map(str, streams),
                             "-o", str(out), "-s", f"{width}x{height}", "--layout", layout, *map(str, options)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    return stderr


def single_runs(tool, streams, out, layout):
    """What one `kelimage convert` of each capture writes: {capture: {name: bytes}}."""
    width, height = SIZES[layout]
    result = {}
    for stream in streams:
        capture = out / os.path.splitext(stream.name)[0]
        capture.mkdir(parents=True)
        run_tool(tool, "convert", "-q", "-s", f"{width}x{height}", "--layout", layout[:4], "-o", capture, stream)
        result[capture.name] = pictures(capture)
    return result


def pictures(capture):
    return {n: (capture / n).read_bytes() for n in sorted(os.listdir(capture)) if not n.startswith(".")}


def results(out):
    return {capture: pictures(out / capture) for capture in sorted(os.listdir(out))}


@pytest.mark.parametrize("layout", ["uyvy422", "yuyv422"])
def test_captures_come_out_as_single_converts_give_them(cluster, tool, tmp_path, layout):
    address, _, _ = cluster
    streams = make_captures(tmp_path / "in", layout)
    (tmp_path / "out").mkdir()
    finish(run_batch(address, streams, tmp_path / "out", layout, "--chunk-frames", 2))
    assert results(tmp_path / "out") == single_runs(tool, streams, tmp_path / "ref", layout)
    manifest = json.loads((tmp_path / "out" / "c.long" / ".kelimage-manifest.json").read_text())
    assert [p["name"] for p in manifest["pictures"]] == [f"rgb_{n:04d}.ppm" for n in range(1, 10)]


def test_a_worker_killed_mid_run_changes_nothing(cluster, tool, tmp_path):
    address, client, flag = cluster
    streams = make_captures(tmp_path / "in", "uyvy422")
    (tmp_path / "out").mkdir()
    flag.touch()
    try:
        process = run_batch(address, streams, tmp_path / "out", "uyvy422", "--chunk-frames", 2)
        victim = None
        deadline = time.monotonic() + 30
        while victim is None and time.monotonic() < deadline:
            busy = [worker for worker, keys in client.processing().items() if keys]
            if busy:
                victim = client.run(os.getpid, workers=busy[:1])[busy[0]]
            else:
                time.sleep(0.05)
        assert victim is not None, "no task ran"
        os.kill(victim, signal.SIGKILL)
        finish(process)
    finally:
        flag.unlink()
    assert results(tmp_path / "out") == single_runs(tool, streams, tmp_path / "ref", "uyvy422")


def test_a_rerun_skips_finished_captures(cluster, tmp_path):
    address, _, _ = cluster
    streams = make_captures(tmp_path / "in", "yuyv422")
    out = tmp_path / "out"
    out.mkdir()
    finish(run_batch(address, streams, out, "yuyv422"))
    written = {p: p.stat().st_mtime_ns for p in out.glob("*/*")}
    before = results(out)
    os.truncate(out / "d" / "rgb_0002.ppm", 10)  # a picture cut short: d is done again
    stderr = finish(run_batch(address, streams, out, "yuyv422"))
    assert sorted(line.split(":")[1].strip() for line in stderr.splitlines() if "skipped" in line) == \
        ["a", "b", "c.long", "e", "f"]
    assert results(out) == before
    for path, stamp in written.items():
        assert (path.stat().st_mtime_ns == stamp) == (path.parent.name != "d"), path


def test_a_capture_that_fails_is_named_and_the_others_finish(cluster, tmp_path):
    address, _, _ = cluster
    streams = make_captures(tmp_path / "in", "uyvy422")[:2]
    short = tmp_path / "in" / "short.yuv"
    short.write_bytes(b"\0" * 100)
    out = tmp_path / "out"
    out.mkdir()
    process = run_batch(address, [short, *streams], out, "uyvy422", "--retries", 0)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelimage.batch: short: kelimage: ") and "less than one" in lines[0]
    assert not (out / "short" / ".kelimage-manifest.json").exists() and os.listdir(out / "short") == []
    assert all((out / s.stem / ".kelimage-manifest.json").exists() for s in streams)
