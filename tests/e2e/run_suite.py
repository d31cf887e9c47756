"""Runs one end-to-end file as CTest's test: exit 0 when it passed, 1 when a case failed,
and 77 (which CTest reports as skipped) when every case skipped, as the Windows-only
suites do in a Linux build.

    python3 run_suite.py test_dynfold
"""
import sys
import unittest

SKIPPED = 77


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
