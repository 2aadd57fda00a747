"""ctest's entry to the Python tests: pytest with these arguments, or exit 77 (skipped) without pytest."""
import sys

try:
    import pytest
except ImportError:
    print("pytest is not installed (python3-pytest): the Python tests are skipped")
    sys.exit(77)

sys.exit(pytest.main(sys.argv[1:]))
