"""Runs the README's examples as a reader would: every ```sh block after the first
(which is the set-up itself), each in a fresh directory where build/default is the
build under test, with bash -euo pipefail. A block that calls ffmpeg is skipped
where ffmpeg is not installed. Exits 0 when every block ran, 1 at the first that
failed (with its output), 77 when none could run.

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


def main(readme, build, python):
    text = open(readme, encoding="utf-8").read()
    blocks = re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)[1:]
    ran = 0
    with tempfile.TemporaryDirectory() as top:
        shims = os.path.join(top, "bin")
        os.mkdir(shims)
        os.symlink(python, os.path.join(shims, "python3"))
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ.get("PATH", ""))
        for number, block in enumerate(blocks, 1):
            if "ffmpeg" in block and shutil.which("ffmpeg") is None:
                print(f"example {number}: skipped, ffmpeg is not installed")
                continue
            package = os.path.join(build, "python", "kelimage")
            built = os.path.isdir(package) and any(name.startswith("_kelimage") for name in os.listdir(package))
            if "PYTHONPATH=build/default/python" in block and not built:
                print(f"example {number}: skipped, the Python module is not built")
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
            ran += 1
    return 0 if ran else 77


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
