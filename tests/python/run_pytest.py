"""ctest's entry to the Python tests: pytest with these arguments; exit 77 (skipped) without pytest, or when
no test failed and any was skipped (pytest lists which, with -rs).

Guarded by __main__: Dask's worker processes start by importing the main module again."""
import sys


class Outcomes:
    """How many tests passed and how many were skipped, from pytest's own summary."""

    passed = 0
    skipped = 0

    def pytest_terminal_summary(self, terminalreporter):
        self.passed = len(terminalreporter.stats.get("passed", []))
        self.skipped = len(terminalreporter.stats.get("skipped", []))


def main():
    try:
        import pytest
    except ImportError:
        print("pytest is not installed (python3-pytest): the Python tests are skipped")
        return 77
    outcomes = Outcomes()
    code = pytest.main(sys.argv[1:], plugins=[outcomes])
    if code == 0 and outcomes.skipped > 0:
        print(f"{outcomes.skipped} Python tests skipped, {outcomes.passed} passed")
        return 77
    return code


if __name__ == "__main__":
    sys.exit(main())
