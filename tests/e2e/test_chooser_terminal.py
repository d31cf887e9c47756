"""End-to-end tests of CcChooser's terminal form, the Linux build's program: the listing
and the number asked for, --show and --set, against a private registry store. The
Windows build's program is the dialog (test_chooser.py)."""
import os
import subprocess
import unittest

import harness
import regfixture

MARKED_CL = ["  * 1  Microsoft (R) 32-bit C/C++ Optimizing Compiler", "    2  Ostrel C/C++ Compiler"]
MARKED_YCL = ["    1  Microsoft (R) 32-bit C/C++ Optimizing Compiler", "  * 2  Ostrel C/C++ Compiler"]
UNMARKED = ["    1  Microsoft (R) 32-bit C/C++ Optimizing Compiler", "    2  Ostrel C/C++ Compiler"]
PROMPT = "Number (Enter keeps the marked one): "
ERROR = "error: Error picking a compiler."
NO_KEY = object()  # seed: no product key at all
NO_FLAG = object()  # seed: the product key without the flag


@unittest.skipIf(harness.WINDOWS, "the terminal form is the Linux build's program")
class ChooserTerminalTest(harness.TempDirTestCase):

    def seed(self, flag):
        if flag is NO_KEY:
            text = regfixture.HEADER + "\n"
        else:
            text = regfixture.product_key({} if flag is NO_FLAG else {"XYCL_use_ycl": flag})
        self.env = regfixture.seed(self, text)

    def chooser(self, *args, answers=b""):
        """(status, stdout, the message lines without the program-name prefix)."""
        prog = harness.binary("CcChooser")
        result = harness.run(prog, args, env=self.env, input=answers, timeout=30)
        lines = result.stderr.decode().splitlines()
        for line in lines:
            self.assertTrue(line.startswith(prog + ": "), line)
        return result.returncode, result.stdout.decode(), [line[len(prog) + 2:] for line in lines]

    def flag(self):
        return regfixture.query(self, regfixture.PRODUCT_KEY, "XYCL_use_ycl")

    def test_asks_for_a_number_as_the_dialog_does(self):
        cases = [
            # (flag, answers, the listing, status, flag afterwards, messages)
            (0, b"2\n", MARKED_CL, 0, 1, []),
            (1, b"1\n", MARKED_YCL, 0, 0, []),
            # An empty answer is OK with the marked choice; for a flag that marks
            # neither, OK stores the negation of the flag, as the dialog's does.
            (1, b"\n", MARKED_YCL, 0, 1, []),
            (3, b"\n", UNMARKED, 0, 0, []),
            (3, b" 2 \r\n", UNMARKED, 0, 1, []),
            (NO_FLAG, b"\n", MARKED_CL, 0, 0, []),
            # The end of the input is Cancel: nothing is stored, also when it ends a
            # line that has no line end yet.
            (1, b"", MARKED_YCL, 0, 1, []),
            (0, b"2", MARKED_CL, 0, 0, []),
            # One line is one answer, up to 255 bytes: a longer one, or one holding a
            # NUL, is no answer at all, never a few answers or a shorter one.
            (0, b" " * 254 + b"2\n", MARKED_CL, 0, 1, []),
            (3, b" " * 255 + b"2\n", UNMARKED, 0, 3, []),
            (0, b"x" * 255 + b"2\n", MARKED_CL, 0, 0, []),
            (1, b"1\0junk\n", MARKED_YCL, 0, 1, []),
            (3, b"\0\n", UNMARKED, 0, 3, []),
            # No product key: it is never created.
            (NO_KEY, b"2\n", MARKED_CL, 1, None, [ERROR]),
        ]
        for flag, answers, listing, status, after, messages in cases:
            with self.subTest(flag=flag, answers=answers):
                self.seed(flag)
                got_status, out, got_messages = self.chooser(answers=answers)
                self.assertEqual(out.split("\n")[:3],
                                 ["Select the C/C++ compiler you wish to use."] + listing)
                self.assertEqual((got_status, got_messages), (status, messages))
                self.assertEqual(self.flag(), after)
                if flag is NO_KEY:
                    self.assertFalse(regfixture.key_exists(self, regfixture.PRODUCT_KEY))

    def test_asks_again_until_the_answer_is_a_choice(self):
        again = "Please answer 1, 2 or an empty line."
        for answers, asked in [(b"x\n3\n12\n2\n", 4), (b"1\0\n" + b"x" * 100000 + b"\n2\n", 3)]:
            with self.subTest(answers=answers[:20]):
                self.seed(0)
                status, out, messages = self.chooser(answers=answers)
                self.assertEqual((status, messages, self.flag()), (0, [], 1))
                self.assertEqual((out.count(PROMPT), out.count(again)), (asked, asked - 1))

    def test_endless_input_without_line_ends_stores_nothing(self):
        # A line that runs on past a megabyte ends the input, as Ctrl-D would.
        self.seed(3)
        prog = harness.binary("CcChooser")
        with open("/dev/zero", "rb") as zero:
            result = subprocess.run([prog], env=dict(os.environ, **self.env), stdin=zero,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((result.returncode, result.stderr, self.flag()), (0, b"", 3))
        self.assertEqual(result.stdout.decode().count(PROMPT), 1)

    def test_show_prints_what_the_dispatcher_runs(self):
        for flag, shown in [(0, "cl"), (1, "ycl"), (3, "ycl"), (NO_FLAG, "cl"), (NO_KEY, "cl")]:
            with self.subTest(flag=flag):
                self.seed(flag)
                self.assertEqual(self.chooser("--show"), (0, shown + "\n", []))

    def test_set_stores_the_choice(self):
        for flag, name, after in [(0, "ycl", 1), (3, "cl", 0), (NO_FLAG, "ycl", 1)]:
            with self.subTest(flag=flag, name=name):
                self.seed(flag)
                self.assertEqual(self.chooser("--set", name), (0, "", []))
                self.assertEqual(self.flag(), after)
        self.seed(NO_KEY)
        self.assertEqual(self.chooser("--set", "ycl"), (1, "", [ERROR]))
        self.assertFalse(regfixture.key_exists(self, regfixture.PRODUCT_KEY))

    def test_bad_arguments_change_nothing(self):
        prog = harness.binary("CcChooser")
        for args in [("--set",), ("--set", "YCL"), ("--set", "cl", "x"), ("--pick",), ("2",)]:
            with self.subTest(args=args):
                self.seed(1)
                self.assertEqual(self.chooser(*args), (2, "", [
                    "error: bad arguments; usage: %s [--show | --set cl|ycl]" % prog]))
                self.assertEqual(self.flag(), 1)

    def test_help_and_version(self):
        self.seed(1)
        status, out, messages = self.chooser("--help")
        self.assertEqual((status, messages), (0, []))
        self.assertRegex(out, r"^Usage: .*CcChooser \[--show \| --set cl\|ycl\]\n")
        status, out, messages = self.chooser("--version")
        self.assertEqual((status, messages), (0, []))
        self.assertRegex(out, r"^CcChooser \(ostrel-tools\) \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
