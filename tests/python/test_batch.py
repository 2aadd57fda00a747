"""python3 -m kelimage.batch run as a user runs it, on captures of ffmpeg, against a local Dask
cluster of two worker processes (loopback only) started once for the module."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import run_tool, write_stream
from kelimage import batch

distributed = pytest.importorskip("distributed")
# Debian's tornado and distributed of 2022 say this on every cluster.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

FFMPEG = shutil.which("ffmpeg")
needs_ffmpeg = pytest.mark.skipif(FFMPEG is None, reason="ffmpeg is not installed: it makes the test's captures")

# Of every capture: what ffmpeg makes it of (testsrc2 at 40 x 24), and its frames.
CAPTURES = {
    "colour.y4m": (["-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"], 9),
    "mono.y4m": (["-pix_fmt", "gray", "-f", "yuv4mpegpipe"], 5),
    "cam_40x24_nv12.yuv": (["-pix_fmt", "nv12", "-f", "rawvideo"], 7),
}
# A raw capture whose name says nothing: 48 x 16 UYVY only when -s and --layout say so.
PLAIN = ("plain.yuv", 48, 16, 6)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """(scheduler address, client, flag): while the flag file exists, each worker waits a
    little as it begins a conversion, so that a test can kill a worker holding a task."""
    flag = tmp_path_factory.mktemp("cluster") / "slow"

    class SlowWhileFlagged(distributed.WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish == "executing" and str(key).startswith("kelimage-convert") and os.path.exists(flag):
                time.sleep(0.4)

    with batch.local_cluster(2) as local, distributed.Client(local) as client:
        client.register_worker_plugin(SlowWhileFlagged(), name="slow-while-flagged")
        yield local.scheduler_address, client, flag


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """{file name: path} of the captures of CAPTURES and PLAIN, made once."""
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed: it makes the test's captures")
    folder = tmp_path_factory.mktemp("captures")
    made = {}
    for name, (output, frames) in CAPTURES.items():
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=40x24:rate=25",
                        "-frames:v", str(frames), *output, str(folder / name)], check=True)
        made[name] = folder / name
    name, width, height, frames = PLAIN
    made[name] = write_stream(folder / name, width, height, frames, seed=3)
    return made


def run_batch(address, inputs, out, *options, env=None, cwd=None):
    """The command as a user runs it: (exit code, stderr)."""
    done = subprocess.run([sys.executable, "-m", "kelimage.batch", "--scheduler", address, *map(str, inputs),
                           "-o", str(out), *map(str, options)],
                          capture_output=True, text=True, timeout=120, env=env, cwd=cwd)
    return done.returncode, done.stderr


def finish(address, inputs, out, *options):
    code, stderr = run_batch(address, inputs, out, *options)
    assert code == 0, stderr
    return stderr


def pictures(folder):
    return {n: (folder / n).read_bytes() for n in sorted(os.listdir(folder)) if not n.startswith(".")}


def tool_pictures(tool, path, folder, *options):
    """What one `kelimage convert` of the capture writes: {name: bytes}."""
    folder.mkdir(parents=True)
    run_tool(tool, "convert", "-q", *options, "-o", folder, path)
    return pictures(folder)


def manifest(folder):
    return json.loads((folder / ".kelimage-manifest.json").read_text())


@needs_ffmpeg
@pytest.mark.parametrize("options", [[], ["--chunk-frames", "2"], ["--chunk-frames", "4", "--hash"],
                                     ["-s", "48x16", "--layout", "uyvy422", "--chunk-frames", "3"]],
                         ids=["whole", "chunks-of-2", "chunks-of-4-hashed", "size-given"])
def test_each_capture_comes_out_as_one_convert_of_it_gives_it(cluster, captures, tool, tmp_path, options):
    # A YUV4MPEG2 4:2:0 and a mono one, and a raw capture sized by its name, in one batch; with
    # -s and --layout also a raw capture that says nothing, which they are for (the others keep
    # their own terms). The output folder, two levels deep, is made.
    address, _, _ = cluster
    inputs = [captures[name] for name in CAPTURES]
    if "-s" in options:
        inputs.append(captures[PLAIN[0]])
    out = tmp_path / "out" / "new"
    finish(address, inputs, out, *options)
    assert sorted(os.listdir(out)) == sorted(path.stem for path in inputs)
    for path in inputs:
        own = ["-s", "48x16", "--layout", "uyvy422"] if path.name == PLAIN[0] else []
        expected = tool_pictures(tool, path, tmp_path / "ref" / path.stem, *own)
        assert pictures(out / path.stem) == expected, path.name
        recorded = manifest(out / path.stem)["pictures"]
        assert [p["name"] for p in recorded] == list(expected)
        assert [p["size"] for p in recorded] == [len(data) for data in expected.values()]
        if "--hash" in options:
            assert [p["sha256"] for p in recorded] == [hashlib.sha256(d).hexdigest() for d in expected.values()]
        else:
            assert all("sha256" not in p for p in recorded)


@needs_ffmpeg
@pytest.mark.skipif(os.environ.get("KELIMAGE_CONTAINERS") != "1", reason="the library was built without FFmpeg's libraries")
def test_a_tagged_container_follows_its_tags_as_convert_does(cluster, tool, tmp_path):
    # FFV1 in Matroska tagged BT.709, full range: with no --matrix the batch's pictures are the
    # tool's, the matrix and range taken from the tags (the formula's would differ).
    address, _, _ = cluster
    path = tmp_path / "tagged.mkv"
    subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=40x24:rate=25", "-frames:v", "4",
                    "-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "pc", str(path)],
                   check=True)
    out = tmp_path / "out"
    finish(address, [path], out, "--chunk-frames", "2")
    expected = tool_pictures(tool, path, tmp_path / "ref")
    assert pictures(out / "tagged") == expected
    assert expected != tool_pictures(tool, path, tmp_path / "exact", "--matrix", "exact")


@needs_ffmpeg
def test_options_of_one_convert_hold_over_chunks(cluster, captures, tool, tmp_path):
    # Skip, frames, start and a name pattern over ranges of 2: the numbering is one run's.
    address, _, _ = cluster
    path = captures["colour.y4m"]
    options = ["--skip", "2", "--frames", "5", "--start", "10", "--name", "f%03d.png", "--png-level", "3"]
    finish(address, [path], tmp_path / "out", "--chunk-frames", "2", *options)
    expected = tool_pictures(tool, path, tmp_path / "ref", *options)
    assert list(expected) == [f"f{n:03d}.png" for n in range(10, 15)]
    assert pictures(tmp_path / "out" / "colour") == expected


@needs_ffmpeg
def test_a_rerun_skips_finished_captures(cluster, captures, tmp_path):
    address, _, _ = cluster
    inputs = [captures[name] for name in CAPTURES]
    out = tmp_path / "out"
    finish(address, inputs, out, "--chunk-frames", "3")
    written = {p: p.stat().st_mtime_ns for p in out.glob("*/*")}
    before = {capture: pictures(out / capture) for capture in os.listdir(out)}
    os.truncate(out / "colour" / "rgb_0002.ppm", 10)  # a picture cut short: done again
    # A manifest naming a file outside its folder stands for nothing, even where that file has
    # the size recorded: done again.
    record = manifest(out / "mono")
    outside = out / "colour" / "rgb_0001.ppm"
    record["pictures"] = [{"name": "../colour/rgb_0001.ppm", "size": outside.stat().st_size}]
    (out / "mono" / ".kelimage-manifest.json").write_text(json.dumps(record))
    stderr = finish(address, inputs, out, "--chunk-frames", "3")
    assert [line for line in stderr.splitlines()] == ["kelimage.batch: cam_40x24_nv12: finished before, skipped"]
    assert {capture: pictures(out / capture) for capture in os.listdir(out)} == before
    for path, stamp in written.items():
        redone = path.parent.name in ("colour", "mono")
        assert (path.stat().st_mtime_ns == stamp) != redone, path
    # Other options are another run: nothing is skipped.
    stderr = finish(address, inputs, out, "--chunk-frames", "3", "--start", "2")
    assert "skipped" not in stderr


@needs_ffmpeg
def test_a_capture_that_fails_is_named_and_the_others_finish(captures, tmp_path):
    # On workers of the command's own (local:2), whose output is the command's: nothing is said
    # but the failures and the note of a capture with bytes after its last frame.
    inputs = tmp_path / "in"
    inputs.mkdir()
    short = inputs / "short_40x24_nv12.yuv"
    short.write_bytes(b"\0" * 100)  # less than one frame
    # Converted, with a note: 100 bytes after its last frame.
    tail = inputs / "tail_40x24_nv12.yuv"
    tail.write_bytes(captures["cam_40x24_nv12.yuv"].read_bytes() + b"\0" * 100)
    good = captures["colour.y4m"]
    out = tmp_path / "out"
    code, stderr = run_batch("local:2", [captures[PLAIN[0]], short, inputs / "missing.yuv", good, tail], out,
                             "--retries", "0", "--chunk-frames", "3", cwd=tmp_path)
    assert code == 1
    said = {}
    for line in stderr.splitlines():
        prefix, capture, reason = line.split(": ", 2)
        assert prefix == "kelimage.batch" and capture not in said, stderr
        said[capture] = reason
    assert sorted(said) == ["missing", "plain", "short_40x24_nv12", "tail_40x24_nv12"], stderr
    assert "plain.yuv" in said["plain"] and "size" in said["plain"] and "-s WxH" in said["plain"]
    assert "short_40x24_nv12.yuv" in said["short_40x24_nv12"] and "less than one" in said["short_40x24_nv12"]
    assert "missing.yuv" in said["missing"]
    assert said["tail_40x24_nv12"] == "ignored 100 trailing bytes"
    assert sorted(os.listdir(out)) == ["colour", "short_40x24_nv12", "tail_40x24_nv12"]
    assert os.listdir(out / "short_40x24_nv12") == []
    assert (out / "colour" / ".kelimage-manifest.json").exists()
    assert len(manifest(out / "tail_40x24_nv12")["pictures"]) == CAPTURES["cam_40x24_nv12.yuv"][1]


@needs_ffmpeg
def test_a_worker_killed_mid_run_changes_nothing(cluster, captures, tool, tmp_path):
    address, client, flag = cluster
    inputs = [captures[name] for name in CAPTURES]
    out = tmp_path / "out"
    flag.touch()
    try:
        process = subprocess.Popen([sys.executable, "-m", "kelimage.batch", "--scheduler", address,
                                    *map(str, inputs), "-o", str(out), "--chunk-frames", "2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
        _, stderr = process.communicate(timeout=60)
        assert process.returncode == 0, stderr
    finally:
        flag.unlink()
    for path in inputs:
        assert pictures(out / path.stem) == tool_pictures(tool, path, tmp_path / "ref" / path.stem), path.name


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("case", ["no-scheduler", "workers-die-at-start", "default-workers-die-at-start"])
def test_a_cluster_that_does_not_come_up_is_an_error_not_a_hang(tmp_path, case):
    env = dict(os.environ)
    if case == "no-scheduler":
        address, timeout = f"tcp://127.0.0.1:{free_port()}", "1"
        expected = f"kelimage.batch: no scheduler answered at {address} within 1 s"
    else:
        # Every local worker ends as it starts (a preload of the worker's own), and its
        # nanny starts it again for ever.
        dying = tmp_path / "die_at_start.py"
        dying.write_text("import os\n\ndef dask_setup(worker):\n    os._exit(3)\n")
        env["DASK_DISTRIBUTED__WORKER__PRELOAD"] = json.dumps([str(dying)])
        env["DASK_LOGGING__DISTRIBUTED"] = "error"
        if case == "workers-die-at-start":
            address, timeout = "local:2", "2"
            expected = "kelimage.batch: local:2: 0 of 2 local workers up within 2 s"
        else:
            # local without a count: the toolkit's default count, here KELIMAGE_JOBS.
            env["KELIMAGE_JOBS"] = "3"
            address, timeout = "local", "2"
            expected = "kelimage.batch: local: 0 of 3 local workers up within 2 s"
    capture = tmp_path / "cam_40x24_nv12.yuv"
    capture.write_bytes(bytes(40 * 24 * 3 // 2))
    code, stderr = run_batch(address, [capture], tmp_path / "out", "--timeout", timeout, env=env, cwd=tmp_path)
    assert code == 1
    assert [line for line in stderr.splitlines() if line.startswith("kelimage.batch")] == [expected], stderr
    assert "Traceback" not in stderr
    assert not (tmp_path / "out").exists()


def test_a_bad_kelimage_jobs_is_a_usage_error_for_a_local_cluster_of_the_default_count(tmp_path):
    capture = tmp_path / "cam_40x24_nv12.yuv"
    capture.write_bytes(bytes(40 * 24 * 3 // 2))
    code, stderr = run_batch("local", [capture], tmp_path / "out", env=dict(os.environ, KELIMAGE_JOBS="many"),
                             cwd=tmp_path)
    assert code == 2
    assert stderr.splitlines()[-1] == ("python3 -m kelimage.batch: error: KELIMAGE_JOBS must be a whole number "
                                       "from 1 to 1024, not 'many'"), stderr
    assert not (tmp_path / "out").exists()
