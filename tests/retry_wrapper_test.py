"""Checks the Windows build's unit-test wrapper (build/win32/wine-test.sh): it runs a
test again only when the test printed GoogleTest's passing result and then ended with a
crash status, and passes every other outcome on at once.

    OSTREL_TEST_WRAPPER=build/win32/wine-test.sh python3 -m unittest retry_wrapper_test
"""
import os
import subprocess
import sys
import tempfile
import unittest

WRAPPER = os.environ.get("OSTREL_TEST_WRAPPER", "")

PASSED = "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 1 test.\n"
FAILED = "[  FAILED  ] s.c\n[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n"


class RetryWrapperTest(unittest.TestCase):
    def run_wrapped(self, first_output, first_status, second_status=0):
        """Runs a fake test through the wrapper: its first run prints `first_output` and
        ends with `first_status`, a second run prints the passing result and ends with
        `second_status`. Returns (wrapper's status, runs, retry log)."""
        with tempfile.TemporaryDirectory(prefix="ostrel-retry-") as tmp:
            runs = os.path.join(tmp, "runs")
            log = os.path.join(tmp, "retries.log")
            fake = ("import os, sys\n"
                    "runs = open(%r, 'a+'); runs.write('x'); runs.seek(0); n = len(runs.read()); runs.close()\n"
                    "sys.stdout.write(%r if n == 1 else %r); sys.stdout.flush()\n"
                    "os._exit(%d if n == 1 else %d)\n"
                    % (runs, first_output, PASSED, first_status, second_status))
            result = subprocess.run([WRAPPER, sys.executable, "-c", fake], capture_output=True, text=True,
                                    env=dict(os.environ, OSTREL_RETRY_LOG=log), timeout=60)
            with open(runs) as f:
                count = len(f.read())
            retries = open(log).read() if os.path.exists(log) else ""
            return result.returncode, count, retries

    def test_only_a_crash_after_the_passing_result_runs_again(self):
        cases = [
            # first output, first status, second status, wrapper's status, runs
            (PASSED, 0, 0, 0, 1),
            (PASSED, 5, 0, 0, 2),          # passed, then crashed while exiting
            (PASSED, 5, 3, 3, 2),          # ... and the second run decides
            (PASSED, 1, 0, 1, 1),          # GoogleTest's own failure status
            (FAILED, 1, 0, 1, 1),
            (FAILED, 5, 0, 5, 1),          # a crash after a failure is a failure
            ("[ RUN      ] s.c\n", 5, 0, 5, 1),  # crashed inside the test
            ("", 0, 0, 0, 1),
        ]
        for output, first, second, status, runs in cases:
            with self.subTest(output=output, first=first, second=second):
                got_status, got_runs, retries = self.run_wrapped(output, first, second)
                self.assertEqual((got_status, got_runs), (status, runs))
                self.assertEqual(retries.count("running it once more"), runs - 1)


if __name__ == "__main__":
    unittest.main()
