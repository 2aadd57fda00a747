#!/usr/bin/env bash
# `pip install` of the project as a user runs it: a new venv of Debian's python3 that sees the
# system's packages (numpy), pip offline (no index, no build isolation: setuptools and CMake of
# the system), then the installed package used from another folder: imported from the venv, its
# version the project's, a picture saved and loaded back. Checks that the install leaves nothing
# in the source tree. Usage: tests/python/pip_install.sh (PYTHON=... for another interpreter).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python=${PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(Lumbrook VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "pip_install.sh: no project(Lumbrook VERSION ...) in CMakeLists.txt"; exit 1; }

# What the source tree holds before, to compare after: setuptools would leave its build/lib.*,
# build/bdist.* and build/temp.* and a kelimage.egg-info at the top or in python/.
listing() { (cd "$root" && ls -A . python && { ls -A build 2>/dev/null || true; }); }
before=$(listing)

"$python" -m venv --system-site-packages "$work/venv"
(cd "$root" && env -u PYTHONPATH "$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
    --no-cache-dir .)

after=$(listing)
if [ "$before" != "$after" ]; then
  echo "pip_install.sh: the install left files in the source tree:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi

cd /
env -u PYTHONPATH KELIMAGE_VERSION="$version" "$work/venv/bin/python" - "$work" <<'EOF'
import os
import sys

import numpy as np

import kelimage

assert kelimage.__file__.startswith(sys.prefix + os.sep), f"kelimage imported from {kelimage.__file__}, not the venv"
assert kelimage.__version__ == os.environ["KELIMAGE_VERSION"], \
    f"kelimage.__version__ is {kelimage.__version__!r}, the project's is {os.environ['KELIMAGE_VERSION']!r}"
picture = np.random.default_rng(1).integers(0, 256, size=(17, 23, 3), dtype=np.uint8)
names = ["p.ppm", "p.pam"] + (["p.png"] if kelimage.HAVE_PNG else [])
for name in names:
    path = os.path.join(sys.argv[1], name)
    kelimage.save(picture, path)
    assert np.array_equal(kelimage.load(path), picture), name
assert np.array_equal(kelimage.mirror(kelimage.load(path)), picture[:, ::-1])
print(f"pip install: kelimage {kelimage.__version__} from {os.path.dirname(kelimage.__file__)}, "
      f"{', '.join(names)} saved and loaded back")
EOF
