"""ctest's entry to the Python tests: pytest with these arguments, or exit 77 (skipped) without pytest.

Guarded by __main__: Dask's worker processes start by importing the main module again."""
import sys


def main():
    try:
        import pytest
    except ImportError:
        print("pytest is not installed (python3-pytest): the Python tests are skipped")
        return 77
    return pytest.main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
