"""Runs the README's examples as a reader would: every ```sh block after the first
(which is the set-up itself), each in a fresh directory where build/default is the
build under test, with bash -euo pipefail. A block that calls ffmpeg is skipped
where ffmpeg is not installed, one that names PNG or JPEG where the tool was built
without it, one that runs a kelimage command or option this build does not have (its
`--help` does not name it). The same runs docs/cookbook.md, whose first block is its set-up too. Exits 1 at the first block that failed (with its output), else 77
(skipped) when any block was skipped, 0 when every block ran.

  run_readme_examples.py README BUILD_DIR PYTHON
PYTHON is the interpreter the Python package was built for; it is the one that
`python3` names in the examples.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def tool_writes(tool, extension, top):
    """Whether the tool writes pictures of this extension: false only where it says it was built without them."""
    source = os.path.join(top, "probe.ppm")
    with open(source, "wb") as f:
        f.write(b"P6\n1 1\n255\n\x00\x00\x00")
    done = subprocess.run([tool, "mirror", source, os.path.join(top, "probe." + extension)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return not (done.returncode == 2 and "built without" in done.stderr)


def unbuilt_commands(tool, block, known):
    """The kelimage commands and options of `block` that this tool's help does not name."""
    missing = []
    for command, rest in re.findall(r"cli/kelimage\s+([a-z]+)([^|;\n]*)", block):
        if command not in known:
            done = subprocess.run([tool, command, "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
            known[command] = done.stdout + done.stderr if done.returncode == 0 else None
        if known[command] is None:
            missing.append(f"'{command}'")
            continue
        missing += [f"'{command} {option}'" for option in re.findall(r"(?<!\S)(--[a-z][a-z0-9-]*)", rest)
                    if not re.search(re.escape(option) + r"\b", known[command])]
    return sorted(set(missing))


def main(readme, build, python):
    text = open(readme, encoding="utf-8").read()
    blocks = re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)[1:]
    skipped = 0
    with tempfile.TemporaryDirectory() as top:
        shims = os.path.join(top, "bin")
        os.mkdir(shims)
        os.symlink(python, os.path.join(shims, "python3"))
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ.get("PATH", ""))
        tool = os.path.join(build, "cli", "kelimage")
        formats = {"PNG": (r"png", "png", "libspng"), "JPEG": (r"jpe?g", "jpg", "libjpeg")}
        missing = {name: library for name, (_, extension, library) in formats.items()
                   if not tool_writes(tool, extension, top)}
        known = {}
        for number, block in enumerate(blocks, 1):
            if "ffmpeg" in block and shutil.which("ffmpeg") is None:
                print(f"example {number}: skipped, ffmpeg is not installed")
                skipped += 1
                continue
            unbuilt = [name for name in missing if re.search(r"\b" + formats[name][0] + r"\b", block, re.I)]
            if unbuilt:
                print(f"example {number}: skipped, the tool is built without {', '.join(missing[n] for n in unbuilt)}")
                skipped += 1
                continue
            absent = unbuilt_commands(tool, block, known)
            if absent:
                print(f"example {number}: skipped, this kelimage has no {', '.join(absent)}")
                skipped += 1
                continue
            package = os.path.join(build, "python", "kelimage")
            built = os.path.isdir(package) and any(name.startswith("_kelimage") for name in os.listdir(package))
            if "PYTHONPATH=build/default/python" in block and not built:
                print(f"example {number}: skipped, the Python module is not built")
                skipped += 1
                continue
            work = os.path.join(top, f"example{number}")
            os.makedirs(os.path.join(work, "build"))
            os.symlink(os.path.abspath(build), os.path.join(work, "build", "default"))
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=work, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"example {number} failed with exit code {done.returncode}:\n{block}")
                print(done.stdout[-2000:], done.stderr[-2000:], sep="\n")
                return 1
            print(f"example {number}: ok")
    if skipped:
        print(f"{skipped} of the {len(blocks)} examples skipped")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
