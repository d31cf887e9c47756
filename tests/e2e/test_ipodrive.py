"""ipodrive end to end: options, argument files, traces, the optimization step's
commands and outputs, object lists, failures, and that no temporary file survives."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import DEFAULT_ASSEMBLER as ASM, DEFAULT_LINKER as LINK, WINDOWS, host_path, read_stub_log

PROG = "ipodrive" + harness.EXE
NL = "\r\n" if WINDOWS else "\n"

USAGE = """Usage: {prog} [<Ostrel options>] <normal linker command-line>

Ostrel options are case-insensitive and may be any of the following:
  -qipo                        enable multi-file interprocedural optimization
  -qipo_src_type={{c|f}}         specify source language of objects
* -qasm_name=filename          change the assembler name (for -quse_asm)
* -qlink_name=filename         change the linker name
* -qipo_list=filename          change filename of object list from back-end
* -qipo_out=filename           change filename produced by -qipo_c or -qipo_s
* -qipo_c                      enable -qipo, produce ipo_out.obj; don't link
* -qipo_s                      enable -qipo, produce ipo_out.asm; don't link
* -qipo_opts={{opts|@filename}}  specify back-end options
* -qtrace                      print commands to be executed; don't execute
* -qtracex                     print commands to be executed; execute
* -quse_asm                    use assembler to generate intermediate object
  -qhelp                       print usage message
  -qv                          print version information
  NOTE: Internal options are marked by an asterisk ('*').

""".format(prog=PROG)

FIXED_BACK_END = [
    "-mIPOPT_activate", "-mIPOPT_ipo_activate", "-mIPOPT_link", "-mIPOPT_save_il0",
    "-mP1OPT_print_version=FALSE", "-mP1OPT_check_stack",
    "-mGLOB_os_target=GLOB_OS_TARGET_WINNT", "-mP3OPT_asm_target=P3OPT_ASM_TARGET_MASM5",
    "-mP3OPT_obj_target=P3OPT_OBJ_TARGET_NTCOFF",
]

IPO_BANNER = PROG + ": performing multi-file optimizations (IPO)\n"


def split_ms(text):
    """Splits text as the Microsoft run time splits a command line (the linker's
    reading of a response file)."""
    words, i, n = [], 0, len(text)
    while True:
        while i < n and text[i] in " \t\r\n":
            i += 1
        if i >= n:
            return words
        word, quoted = [], False
        while i < n and (quoted or text[i] not in " \t\r\n"):
            if text[i] == "\\":
                j = i
                while j < n and text[j] == "\\":
                    j += 1
                if j < n and text[j] == '"':
                    word.append("\\" * ((j - i) // 2))
                    if (j - i) % 2:
                        word.append('"')
                    else:
                        quoted = not quoted
                    i = j + 1
                else:
                    word.append("\\" * (j - i))
                    i = j
            elif text[i] == '"':
                quoted = not quoted
                i += 1
            else:
                word.append(text[i])
                i += 1
        words.append("".join(word))


def local_path(path):
    """A path the driver printed, as this test can open it."""
    if WINDOWS and re.match(r"^[A-Za-z]:\\", path):
        if path[0] in "zZ":
            return path[2:].replace("\\", "/")
        drive = os.path.join(harness.BUILD, "wineprefix", "drive_" + path[0].lower())
        return os.path.join(drive, *path[3:].split("\\"))
    return path


class Result:
    def __init__(self, completed, calls):
        self.status = completed.returncode
        self.stdout = completed.stdout.decode("utf-8", "surrogateescape").replace(NL, "\n")
        self.stderr = completed.stderr.decode("utf-8", "surrogateescape").replace(NL, "\n")
        self.calls = calls

    def programs(self):
        return [os.path.basename(c.argv[0]) for c in self.calls]

    def argfile_words(self, call):
        """The arguments a child got through its one argument file, decoded."""
        self.check_argfile_call(call)
        return split_ms(call.argfiles[0].decode("utf-8", "surrogateescape"))

    @staticmethod
    def check_argfile_call(call):
        assert len(call.argv) == 2 and call.argv[1].startswith("@"), call.argv
        assert call.argfiles[0] is not None, call.argv


class DriverTestCase(harness.TempDirTestCase):
    """Each test gets stubs for the default linker, ccback, ftback, the default assembler
    and masm on the search path, a working directory, and a directory of its own as TMP.
    The driver runs from a folder of its own, since it would take a back end beside it
    before the one on the search path."""

    def setUp(self):
        super().setUp()
        self.bin = harness.install_stub(self.path("bin"), LINK, "ccback", "ftback", ASM, "masm", "mylink")
        self.work = self.path("work")
        self.tmpdir = self.path("tmp")
        os.makedirs(self.work)
        os.makedirs(self.tmpdir)
        self.log = self.path("stub.log")

    def write(self, name, data):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def drive(self, *args, env=None, path_dirs=None, program=None, check_clean=True):
        full_env = {"STUB_LOG": self.log, "TMP": host_path(self.tmpdir)}
        full_env.update(env or {})
        if os.path.exists(self.log):
            os.remove(self.log)
        completed = harness.run(program or harness.lone_copy("ipodrive"), list(args), env=full_env,
                                cwd=self.work, path_dirs=[self.bin] if path_dirs is None else path_dirs)
        result = Result(completed, read_stub_log(self.log))
        if check_clean:
            self.check_no_temporary_left(result)
        return result

    def check_no_temporary_left(self, result):
        # Every private directory the run named (in its children's arguments or its
        # trace) is gone, and natively TMP is as empty as before the run.
        named = set()
        for call in result.calls:
            for arg in call.argv[1:]:
                named.update(re.findall(r"[A-Za-z]:\\[^ ,]*|/[^ ,]*", arg.lstrip("@").split("=")[-1]))
        named.update(re.findall(r"^del (.*)$", result.stderr, re.M))
        for name in named:
            directory = os.path.dirname(local_path(name).replace("\\", "/"))
            if re.search(r"drv\d+-[^/]*$", directory):
                self.assertFalse(os.path.exists(directory), "temporary directory left: " + name)
        if not WINDOWS:
            self.assertEqual(os.listdir(self.tmpdir), [], "temporary files left in TMP")

    def assert_messages(self, result, text):
        self.assertEqual(result.stderr, text)

    def temp_name(self, name, suffix):
        """Checks that name is a temporary file of the run (in a private directory)."""
        self.assertRegex(name.replace("\\", "/"), r"/drv\d+-[^/]+/\d+\." + suffix + "$")
        if not WINDOWS:
            self.assertTrue(name.startswith(self.tmpdir + os.sep), name)
        return name


class OptionTests(DriverTestCase):
    def test_usage_goes_to_stdout_with_status_1_after_earlier_options(self):
        r = self.drive("-qfoo", "-qv", "-qhelp", "-qbar", "a.obj")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, USAGE)
        lines = r.stderr.split("\n")
        self.assertEqual(lines[0], PROG + ": warning: ignoring unknown option '-qfoo'")
        self.assertEqual(lines[1], "Ostrel Linker Driver Version 2.x")
        self.assertEqual(len(lines), 6)  # four banner lines, nothing after -qhelp
        self.assertEqual(r.calls, [])

    def test_version_banner_shows_the_build_values_and_the_run_goes_on(self):
        values = {}
        header = os.path.join(harness.BUILD, "driver2", "generated", "version.h")
        with open(header) as f:
            lines = f.read().splitlines()
        for line in lines:
            m = re.match(r'#define LNK_BUILD_(\w+) "(.*)"$', line.strip())
            if m:
                values[m.group(1)] = m.group(2).replace('\\"', '"').replace("\\\\", "\\")
        r = self.drive("-qv")
        lines = r.stderr.split("\n")
        self.assertEqual(lines[0], "Ostrel Linker Driver Version 2.x")
        self.assertEqual(lines[1], "Built %s %s by %s on %s in %s" % (
            values["DATE"], values["TIME"], values["USER"], values["HOST"], values["DIR"]))
        self.assertRegex(values["DATE"], r"^[A-Z][a-z]{2} [ 123]\d \d{4}$")
        self.assertRegex(values["TIME"], r"^\d\d:\d\d:\d\d$")
        # The notice in the licence's own terms.
        self.assertEqual(lines[2:4], [
            "Copyright (C) 2026 Ostrel. Licensed under the Apache License, Version 2.0.",
            'Distributed on an "AS IS" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.'])
        self.assertEqual(lines[4:], [PROG + ": executing '%s'" % LINK, ""])
        self.assertEqual(r.programs(), [LINK])
        self.assertEqual(r.calls[0].argfiles, [b""])

    def test_no_arguments_runs_the_linker_with_an_empty_argument_file(self):
        r = self.drive(env={"STUB_EXIT_" + LINK: "5"})
        self.assertEqual(r.status, 5)
        self.assert_messages(r, PROG + ": executing '%s'\n" % LINK)
        self.assertEqual(len(r.calls), 1)
        self.assertEqual(r.calls[0].argv[0], LINK)
        self.assertEqual(r.calls[0].argfiles, [b""])
        self.temp_name(r.calls[0].argv[1][1:], "arg")

    def test_driver_options_in_any_case_and_either_prefix(self):
        for spelling in ("-qipo", "-QIPO", "/qipo", "-qIpo", "/QiPo"):
            with self.subTest(spelling=spelling):
                r = self.drive(spelling, "a.obj")
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.programs(), ["ccback", LINK])

    def test_unknown_options_warn_in_order_and_are_dropped(self):
        # --help is not a -q option: it is the linker's.
        r = self.drive("-qfoo", "-x", "-q", "/OUT:a.exe", "/QBAR", "-", "--help", "lib.lib")
        self.assertEqual(r.status, 0)
        self.assert_messages(r, PROG + ": warning: ignoring unknown option '-qfoo'\n" +
                             PROG + ": warning: ignoring unknown option '-q'\n" +
                             PROG + ": warning: ignoring unknown option '/QBAR'\n" +
                             PROG + ": executing '%s'\n" % LINK)
        self.assertEqual(r.argfile_words(r.calls[0]), ["-x", "/OUT:a.exe", "-", "--help", "lib.lib"])
        self.assertEqual(r.calls[0].argfiles[0].decode(),
                         NL.join(["-x", "/OUT:a.exe", "-", "--help", "lib.lib"]) + NL)

    def test_empty_arguments_are_dropped(self):
        r = self.drive("", "a.obj", "", "b.lib")
        self.assertEqual(r.argfile_words(r.calls[0]), ["a.obj", "b.lib"])

    def test_link_name_chooses_the_program_and_its_entry_0(self):
        r = self.drive("-qlink_name=other", "-qLINK_NAME=mylink", "a.obj")
        self.assertEqual(r.status, 0)
        self.assert_messages(r, PROG + ": executing 'mylink'\n")
        self.assertEqual(r.calls[0].argv[0], "mylink")
        self.assertEqual(r.argfile_words(r.calls[0]), ["a.obj"])

    def test_option_values_keep_their_letter_case(self):
        self.write("Out.TXT", "listed.obj\n")
        r = self.drive("-qIPO_LIST=Out.TXT", "-qipo", "a.obj", env={"STUB_NO_OBJLIST": "1"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("-mIPOPT_object_files=Out.TXT", r.argfile_words(r.calls[0]))
        self.assertEqual(r.argfile_words(r.calls[1]), ["listed.obj"])
        self.assertTrue(os.path.exists(os.path.join(self.work, "Out.TXT")))  # the user's, kept

    def test_source_type_values(self):
        warning = PROG + ": warning: invalid source language, C/C++ assumed\n"
        cases = [  # value, back end, warned
            ("c", "ccback", False), ("f", "ftback", False), ("fortran", "ftback", False),
            ("F", "ccback", True), ("C", "ccback", True), ("cc", "ccback", True), ("", "ccback", True),
        ]
        for value, back_end, warned in cases:
            with self.subTest(value=value):
                r = self.drive("-qipo_src_type=" + value, "-qipo_c", "a.obj")
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.stderr.startswith(warning), warned, r.stderr)
                self.assertEqual(r.programs(), [back_end])
                source = "ipo_out." + back_end[0]
                self.assertIn("-mP1OPT_source_file_name=" + source, r.argfile_words(r.calls[0]))

    def test_back_end_options_accumulate_after_the_fixed_words(self):
        self.write("opts.txt", '-mC "-mD E"\n-mF')
        r = self.drive("-qipo_opts=-mA  -mB", "-qipo", "-qipo_opts=@opts.txt", "a.obj",
                       "-qIPO_OPTS=-mG\t-mH")
        self.assertEqual(r.status, 0, r.stderr)
        words = r.argfile_words(r.calls[0])
        self.assertEqual(words[:len(FIXED_BACK_END)], FIXED_BACK_END)
        self.assertEqual(words[len(FIXED_BACK_END):len(FIXED_BACK_END) + 6],
                         ["-mA", "-mB", "-mC", "-mD E", "-mF", "-mG\t-mH"])

    def test_missing_back_end_options_file(self):
        r = self.drive("-qipo", "-qipo_opts=@nothere.txt", "a.obj")
        self.assertEqual(r.status, 1)
        self.assert_messages(r, PROG + ": error: unable to open argument file 'nothere.txt'.\n")
        self.assertEqual(r.calls, [])


class ArgumentFileTests(DriverTestCase):
    def linked_words(self, text):
        self.write("args.rsp", text)
        r = self.drive("first", "@args.rsp", "last")
        self.assertEqual(r.status, 0, r.stderr)
        return r.argfile_words(r.calls[0])[1:-1]

    def test_word_reading_rules(self):
        cases = [
            ("a.obj b.lib\n/OUT:x.exe", ["a.obj", "b.lib", "/OUT:x.exe"]),
            ('a"b c"d', ["ab cd"]),                     # quotes only group
            ('"x y"z "" q', ["x yz", "q"]),              # a pair of quotes alone is no word
            ('x\\"y', ['x"y']),                          # backslash-quote is a literal quote
            ('x\\\\"y z"', ['x\\"y', "z"]),               # two backslashes: one, then a literal quote
            ('"x \\" y"', ['x " y']),                    # a literal quote keeps the grouping
            ('dir\\sub\\a.lib', ["dir\\sub\\a.lib"]),    # other backslashes are ordinary
            ('"open quote\nnext word', ["open quote", "next", "word"]),  # line end closes it
            ("tab\tsep\t\tx", ["tab", "sep", "x"]),
            ('"in\tquotes"', ["in\tquotes"]),
            ("v\vf\fend \v\f lone", ["v\vf\fend", "lone"]),  # VT and FF split no word
            ("  \n\t\n  ", []),
            ("", []),
            ('""', []),
            ("@nested.rsp", ["@nested.rsp"]),  # read from a file: not expanded again
        ]
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual(self.linked_words(text), words)

    def test_files_with_windows_line_ends_read_the_same_everywhere(self):
        # Written on Windows, read on any host: the carriage return of each line end is
        # no part of a word, so options act and objects keep their names.
        self.write("args.rsp", '-qipo\r\na.obj "b c.obj"\r\n/OUT:x.exe\r\n')
        r = self.drive("@args.rsp", "last.lib")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, IPO_BANNER + PROG + ": executing '" + LINK + "'\n")
        self.assertEqual(r.programs(), ["ccback", LINK])
        self.assertEqual(r.argfile_words(r.calls[0])[-2:], ["a.obj", "b c.obj"])
        self.assertEqual(r.argfile_words(r.calls[1])[1:], ["/OUT:x.exe", "last.lib"])

    def test_file_words_are_classified_and_options_honoured(self):
        self.write("args.rsp", 'a.obj "b c.obj"\n-qipo\n/OUT:x.exe "lib dir\\m.lib"')
        r = self.drive("@args.rsp", "c.OBJ")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.programs(), ["ccback", LINK])
        self.assertEqual(r.argfile_words(r.calls[0])[-3:], ["a.obj", "b c.obj", "c.OBJ"])
        # The linker gets the optimized object, then the rest with the blank kept inside.
        linked = r.argfile_words(r.calls[1])
        self.assertEqual(linked[1:], ["/OUT:x.exe", "lib dir\\m.lib"])
        self.assertIn(b'"lib dir\\m.lib"' + NL.encode(), r.calls[1].argfiles[0])

    def test_object_classification(self):
        # On Linux the suffix o, a compiler's default, names an object too.
        objects = ["a.obj", "A.OBJ", "dir\\a.Obj", "d/b.obj"] + ([] if WINDOWS else ["c.o", "d/E.O"])
        others = ["a.obj.bak", "x.obj\\plain", "x.obj/plain", "-c.obj", "/d.obj", "a.o.bak", "a.out",
                  "-o"] + (["c.o", "d/E.O"] if WINDOWS else [])
        r = self.drive("-qipo", *objects, *others)
        self.assertEqual(r.argfile_words(r.calls[0])[-len(objects):], objects)
        self.assertEqual(r.argfile_words(r.calls[1])[1:], others)

    def test_missing_argument_file(self):
        for arg, name in (("@nothere.rsp", "nothere.rsp"), ("@", "")):
            with self.subTest(arg=arg):
                r = self.drive("a.obj", arg, "-qipo")
                self.assertEqual(r.status, 1)
                self.assert_messages(r, PROG + ": error: unable to open argument file '%s'.\n" % name)
                self.assertEqual(r.calls, [])

    def test_large_argument_file_with_long_words(self):
        names = ["o%05d_%s.obj" % (i, "x" * (i % 300)) for i in range(3000)]
        self.write("big.rsp", "\n".join(names))
        r = self.drive("@big.rsp")
        self.assertEqual(r.argfile_words(r.calls[0]), names)


class TraceTests(DriverTestCase):
    def test_trace_prints_commands_runs_nothing_and_announces_deletions(self):
        r = self.drive("-qtrace", "/OUT:a b.exe", "a.obj", "(x)")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.calls, [])
        m = re.search(r"^del (.*)$", r.stderr, re.M)
        argfile = self.temp_name(m.group(1), "arg")
        self.assert_messages(r, PROG + ": executing '%s'\n%s \\\n" % (LINK, LINK) +
                             '    "/OUT:a b.exe" \\\n'
                             "    a.obj \\\n"
                             '    "(x)"\n'
                             "\n"
                             "del " + argfile + "\n\n")

    def test_trace_of_an_optimized_link_ends_without_the_object_list(self):
        r = self.drive("-qtrace", "-qipo", "a.obj", "lib.lib")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.calls, [])
        dels = re.findall(r"^del (.*)$", r.stderr, re.M)
        self.assertEqual(len(dels), 4)
        listed, obj, linker_args, argfile = (
            self.temp_name(dels[0], "txt"), self.temp_name(dels[1], "obj"),
            self.temp_name(dels[2], "arg"), self.temp_name(dels[3], "arg"))
        command = FIXED_BACK_END + [
            "-mIPOPT_object_files=" + listed, "-mIPOPT_obj_output_file_name=" + obj,
            "-mGLOB_obj_output_file=" + obj, "-mP1OPT_source_file_name=ipo_out.c",
            "-mIPOPT_linker_args=" + linker_args, "a.obj"]
        self.assert_messages(r, IPO_BANNER + "ccback \\\n" +
                             "".join("    %s \\\n" % w for w in command[:-1]) +
                             "    a.obj\n\n" +
                             PROG + ": error: couldn't open multi-file optimizations object list.\n" +
                             "".join("del %s\n\n" % d for d in dels))

    def test_trace_with_an_existing_object_list_prints_the_whole_road(self):
        self.write("list.txt", "ipo1.obj c.obj")
        r = self.drive("-qtrace", "-qipo", "-qipo_list=list.txt", "-quse_asm", "a.obj", "/OUT:a.exe")
        self.assertEqual(r.status, 0, r.stderr)
        dels = re.findall(r"^del (.*)$", r.stderr, re.M)
        asm, obj = self.temp_name(dels[0], "asm"), self.temp_name(dels[1], "obj")
        self.assertEqual(len(dels), 5)  # then the linker's arguments and two argument files
        self.assertIn(ASM + " \\\n    /Ml \\\n    /t \\\n    %s \\\n    , \\\n    %s \\\n"
                      "    , \\\n    nul \\\n    , \\\n    nul \\\n    ,\n\n" % (asm, obj), r.stderr)
        self.assertIn(PROG + ": executing '%s'\n%s \\\n" % (LINK, LINK) + "    ipo1.obj \\\n    c.obj \\\n"
                      "    /OUT:a.exe\n\n", r.stderr)

    def test_tracex_prints_and_runs(self):
        r = self.drive("-qtracex", "-qipo", "a.obj", "/OUT:a.exe", env={"STUB_EXIT_" + LINK: "4"})
        self.assertEqual(r.status, 4)
        self.assertEqual(r.programs(), ["ccback", LINK])
        obj = self.temp_name(r.argfile_words(r.calls[1])[0], "obj")
        dels = re.findall(r"^del (.*)$", r.stderr, re.M)
        self.assertEqual(len(dels), 5)  # list, object, the linker's arguments, two argument files
        self.assertEqual(dels[1], obj)
        self.assertIn(PROG + ": executing '%s'\n%s \\\n" % (LINK, LINK) + "    %s \\\n    /OUT:a.exe\n\n" % obj, r.stderr)


class KeepTests(DriverTestCase):
    def test_keep_leaves_the_argument_files_by_program_name(self):
        linker = os.path.join(self.bin, "mylink" + harness.EXE)
        r = self.drive("-qkeep", "-qipo", "-qlink_name=" + host_path(linker), "a.obj", "/OUT:a b.exe")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.calls[0].argv[1], "@ccback.arg")
        self.assertEqual(r.calls[1].argv[1], "@mylink.arg")
        kept = sorted(os.listdir(self.work))
        self.assertEqual(kept, ["ccback.arg", "mylink.arg"])
        with open(os.path.join(self.work, "mylink.arg"), "rb") as f:
            data = f.read()
        self.assertEqual(data, r.calls[1].argfiles[0])
        self.assertTrue(data.endswith(('"/OUT:a b.exe"' + NL).encode()))
        # The object list and the optimized object were still temporary.
        self.temp_name(r.argfile_words(r.calls[1])[0], "obj")


class OutputTests(DriverTestCase):
    def back_end_words(self, r):
        words = r.argfile_words(r.calls[0])
        self.assertEqual(words[:len(FIXED_BACK_END)], FIXED_BACK_END)
        return words[len(FIXED_BACK_END):]

    def test_link_mode_writes_a_temporary_object_and_links_the_list(self):
        r = self.drive("-qipo", "/OUT:a.exe", "a.obj", "lib.lib", "b.obj",
                       env={"STUB_OBJLIST": "ipo1.obj\nc.obj\n"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, IPO_BANNER + PROG + ": executing '%s'\n" % LINK)
        self.assertEqual(r.programs(), ["ccback", LINK])
        words = self.back_end_words(r)
        listed = self.temp_name(words[0].split("=", 1)[1], "txt")
        obj = self.temp_name(words[1].split("=", 1)[1], "obj")
        linker_args = self.temp_name(words[4].split("=", 1)[1], "arg")
        self.assertEqual(words, ["-mIPOPT_object_files=" + listed,
                                 "-mIPOPT_obj_output_file_name=" + obj,
                                 "-mGLOB_obj_output_file=" + obj,
                                 "-mP1OPT_source_file_name=ipo_out.c",
                                 "-mIPOPT_linker_args=" + linker_args, "a.obj", "b.obj"])
        self.assertEqual(r.argfile_words(r.calls[1]), ["ipo1.obj", "c.obj", "/OUT:a.exe", "lib.lib"])

    def test_link_mode_with_assembler(self):
        r = self.drive("-qipo", "-quse_asm", "a.obj", "-qasm_name=masm")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.programs(), ["ccback", "masm", LINK])
        words = self.back_end_words(r)
        obj = self.temp_name(words[1].split("=", 1)[1], "obj")
        self.assertEqual(words[1:], ["-mIPOPT_obj_output_file_name=" + obj,
                                     words[2], "-mP1OPT_source_file_name=ipo_out.c", words[4], "a.obj"])
        self.assertTrue(words[4].startswith("-mIPOPT_linker_args="), words)
        asm = self.temp_name(words[2][len("-mGLOB_as_output_file="):], "asm")
        self.assertTrue(words[2].startswith("-mGLOB_as_output_file="))
        # The assembler gets its positional command directly, no argument file.
        self.assertEqual(r.calls[1].argv, ["masm", "/Ml", "/t", asm, ",", obj, ",", "nul", ",", "nul", ","])
        self.assertEqual(r.argfile_words(r.calls[2]), [obj])

    def test_object_only_mode(self):
        for extra, produced in (([], "ipo_out.obj"), (["-qipo_out=prog.o"], "prog.o"),
                                (["-qipo_out=out/prog"], "out/prog.obj")):
            with self.subTest(extra=extra):
                os.makedirs(os.path.join(self.work, "out"), exist_ok=True)
                r = self.drive("-qipo_c", "a.obj", *extra)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.stderr, IPO_BANNER + PROG +
                                 ": warning: multi-file optimization object file produced; no link.\n")
                self.assertEqual(r.programs(), ["ccback"])
                words = self.back_end_words(r)
                self.temp_name(words[0].split("=", 1)[1], "txt")
                self.assertEqual(words[1:], ["-mIPOPT_obj_output_file_name=" + produced,
                                             "-mGLOB_obj_output_file=" + produced,
                                             "-mP1OPT_source_file_name=ipo_out.c", "a.obj"])
                self.assertTrue(os.path.isfile(os.path.join(self.work, produced)))
                os.remove(os.path.join(self.work, produced))

    def test_object_only_mode_with_assembler(self):
        r = self.drive("-qipo_c", "-quse_asm", "a.obj")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.programs(), ["ccback", ASM])
        words = self.back_end_words(r)
        asm = self.temp_name(words[2][len("-mGLOB_as_output_file="):], "asm")
        self.assertEqual(words[1], "-mIPOPT_obj_output_file_name=ipo_out.obj")
        self.assertEqual(r.calls[1].argv[3:6], [asm, ",", "ipo_out.obj"])
        self.assertEqual(os.listdir(self.work), ["ipo_out.obj"])

    def test_assembly_only_mode(self):
        for extra, obj, asm, programs in (
                ([], "ipo_out.obj", "ipo_out.asm", ["ccback"]),
                (["-quse_asm"], "ipo_out.obj", "ipo_out.asm", ["ccback", ASM]),
                (["-qipo_out=p.s"], "p.s", "p.s", ["ccback"])):
            with self.subTest(extra=extra):
                r = self.drive("-qipo_s", "a.obj", *extra)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertTrue(r.stderr.endswith(
                    PROG + ": warning: multi-file optimization assembly file produced; no link.\n"))
                self.assertEqual(r.programs(), programs)
                words = self.back_end_words(r)
                self.assertEqual(words[1:], ["-mIPOPT_obj_output_file_name=" + obj,
                                             "-mP3OPT_emit_asm_debug_info",
                                             "-mGLOB_as_output_file=" + asm,
                                             "-mP1OPT_source_file_name=ipo_out.c", "a.obj"])
                if len(programs) == 2:
                    self.assertEqual(r.calls[1].argv[1:], ["/Ml", "/t", asm, ",", obj, ",", "nul", ",", "nul", ","])
                self.assertEqual(sorted(os.listdir(self.work)), sorted({obj, asm} if len(programs) == 2 else {asm}))
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))

    def test_outputs_with_blanks_in_names(self):
        r = self.drive("-qipo_c", "-qipo_out=my out", "-quse_asm", "a b.obj")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.back_end_words(r)[-1], "a b.obj")
        self.assertEqual(r.calls[1].argv[5], "my out.obj")  # one argument, not two
        self.assertTrue(os.path.isfile(os.path.join(self.work, "my out.obj")))


class ObjectListTests(DriverTestCase):
    def link_with_list(self, text, *extra):
        return self.drive("-qipo", "/OUT:a.exe", "a.obj", "b.lib", *extra, env={"STUB_OBJLIST": text})

    def test_any_white_space_separates_names(self):
        for text in ("x.obj\ny.obj\n", "x.obj y.obj", "\t x.obj\t\ty.obj \r\n", "x.obj\r\ny.obj"):
            with self.subTest(text=text):
                r = self.link_with_list(text)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.argfile_words(r.calls[1]), ["x.obj", "y.obj", "/OUT:a.exe", "b.lib"])

    def test_long_names_are_used_whole(self):
        name = "d" * 150 + "\\" + "n" * 300 + ".obj"
        r = self.link_with_list(name + "\nshort.obj")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.argfile_words(r.calls[1])[:2], [name, "short.obj"])

    def test_empty_list(self):
        for text in ("", " \n\t\n"):
            with self.subTest(text=text):
                r = self.link_with_list(text)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stderr, IPO_BANNER + PROG + ": error: empty multi-file optimizations object list.\n")
                self.assertEqual(r.programs(), ["ccback"])

    def test_missing_list(self):
        r = self.drive("-qipo", "a.obj", env={"STUB_NO_OBJLIST": "1"})
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, IPO_BANNER + PROG + ": error: couldn't open multi-file optimizations object list.\n")
        self.assertEqual(r.programs(), ["ccback"])

    def test_user_list_is_written_where_asked_and_kept(self):
        r = self.drive("-qipo", "-qipo_list=mine.lst", "a.obj")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("-mIPOPT_object_files=mine.lst", r.argfile_words(r.calls[0]))
        self.assertEqual(os.listdir(self.work), ["mine.lst"])


class FailureTests(DriverTestCase):
    def test_no_objects(self):
        r = self.drive("-qipo", "/OUT:a.exe", "lib.lib")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, IPO_BANNER + PROG + ": error: no objects specified for multi-file optimization.\n")
        self.assertEqual(r.calls, [])

    def test_failing_back_end_or_assembler_passes_its_status_on(self):
        failure = PROG + ": error: problem during multi-file optimization compilation.\n"
        cases = [  # extra options, failing program, programs run
            ([], "ccback", ["ccback"]),
            (["-qipo_src_type=f"], "ftback", ["ftback"]),
            (["-quse_asm"], "ccback", ["ccback"]),
            (["-quse_asm"], ASM, ["ccback", ASM]),
            (["-qipo_c"], "ccback", ["ccback"]),
        ]
        for extra, failing, programs in cases:
            with self.subTest(extra=extra, failing=failing):
                r = self.drive("-qipo", "a.obj", *extra, env={"STUB_EXIT_" + failing: "3"})
                self.assertEqual(r.status, 3)
                self.assertEqual(r.stderr, IPO_BANNER + failure)
                self.assertEqual(r.programs(), programs)

    def test_linker_status_is_the_drivers(self):
        for status in (0, 2, 120):
            with self.subTest(status=status):
                r = self.drive("-qipo", "a.obj", env={"STUB_EXIT_" + LINK: str(status)})
                self.assertEqual(r.status, status)

    def test_programs_that_cannot_be_found(self):
        only_link = harness.install_stub(self.path("only_link"), LINK)
        cases = [  # options, missing program, messages after it
            (["-qipo", "a.obj"], "ccback",
             PROG + ": error: problem during multi-file optimization compilation.\n"),
            (["-qlink_name=nolinker", "a.obj"], "nolinker", ""),
        ]
        for args, missing, after in cases:
            with self.subTest(missing=missing):
                r = self.drive(*args, path_dirs=[only_link])
                self.assertEqual(r.status, 255)  # -1 as an exit status
                self.assertIn(PROG + ": error: could not find '%s'\n" % missing + after, r.stderr)
                self.assertTrue(r.stderr.endswith(PROG + ": error: could not find '%s'\n" % missing + after))
                self.assertEqual(r.calls, [])


class LinkerArgumentsTests(DriverTestCase):
    """In a link the back end learns, through an argument file, what follows the listed
    objects on the link line."""

    def linker_args_file(self, r):
        words = r.argfile_words(r.calls[0])
        given = [w for w in words if w.startswith("-mIPOPT_linker_args=")]
        self.assertEqual(len(given), 1, words)
        # After the options that name the outputs and the source, before the objects.
        self.assertEqual(words[words.index(given[0]) - 1], "-mP1OPT_source_file_name=ipo_out.c")
        return self.temp_name(given[0].split("=", 1)[1], "arg")

    def test_file_holds_what_follows_the_listed_objects_in_order(self):
        self.write("more.rsp", '"/LIBPATH:lib dir" tab\\there.lib q"uo\\"te.lib\n')
        r = self.drive("-qipo", "/OUT:a b.exe", "a.obj", "@more.rsp", "-qipo_opts=-mX", "b.obj",
                       "kernel32.lib", "-debug", "x.def", env={"STUB_OBJLIST": "ipo1.obj c.obj"})
        self.assertEqual(r.status, 0, r.stderr)
        self.linker_args_file(r)
        expected = ["/OUT:a b.exe", "/LIBPATH:lib dir", "tab\\there.lib", 'quo"te.lib', "kernel32.lib",
                    "-debug", "x.def"]
        [data] = r.calls[0].linker_args
        # Written as the linker's own argument file: the same bytes as what follows the objects.
        self.assertEqual(split_ms(data.decode()), expected)
        self.assertEqual(r.argfile_words(r.calls[1]), ["ipo1.obj", "c.obj"] + expected)
        self.assertTrue(r.calls[1].argfiles[0].endswith(data), (r.calls[1].argfiles[0], data))

    def test_file_of_a_link_with_objects_only_is_empty(self):
        r = self.drive("-qipo", "a.obj", "b.obj")
        self.assertEqual(r.status, 0, r.stderr)
        self.linker_args_file(r)
        self.assertEqual(r.calls[0].linker_args, [b""])

    def test_no_file_when_nothing_is_linked(self):
        for mode in ("-qipo_c", "-qipo_s"):
            with self.subTest(mode=mode):
                r = self.drive(mode, "a.obj", "kernel32.lib")
                self.assertEqual(r.status, 0, r.stderr)
                self.assertFalse(any(w.startswith("-mIPOPT_linker_args=") for w in r.argfile_words(r.calls[0])))
                self.assertEqual(r.calls[0].linker_args, [])
                for name in os.listdir(self.work):
                    os.remove(os.path.join(self.work, name))

    def test_trace_writes_the_file_as_it_writes_argument_files(self):
        self.write("list.txt", "ipo1.obj")
        r = self.drive("-qtrace", "-qipo", "-qipo_list=list.txt", "a.obj", "/OUT:a.exe")
        self.assertEqual(r.status, 0, r.stderr)
        given = re.search(r"^    -mIPOPT_linker_args=(\S+) \\$", r.stderr, re.M)
        self.assertIsNotNone(given, r.stderr)
        # Written although nothing runs, as argument files are, and deleted at exit with
        # the other temporary files in the order they were made.
        dels = re.findall(r"^del (.*)$", r.stderr, re.M)
        self.assertEqual(dels[1], self.temp_name(given.group(1), "arg"))


class ExtraObjectTests(DriverTestCase):
    """Further objects that the back end lists from the run's private directory are
    deleted with it; nothing the list names outside that directory is touched."""

    def test_extra_objects_are_linked_and_deleted(self):
        r = self.drive("-qipo", "-qtracex", "a.obj", "/OUT:a.exe",
                       env={"STUB_MORE_OBJECTS": "%s.1.obj %s.2.obj %s.1.obj"})
        self.assertEqual(r.status, 0, r.stderr)
        linked = r.argfile_words(r.calls[1])
        obj = self.temp_name(linked[0], "obj")
        stem = obj[:-len(".obj")]
        self.assertEqual(linked, [obj, stem + ".1.obj", stem + ".2.obj", stem + ".1.obj", "/OUT:a.exe"])
        # Each is deleted once, in the order the list names them, after the files made
        # before the list was read; the directory goes too (checked by drive).
        dels = re.findall(r"^del (.*)$", r.stderr, re.M)
        self.assertEqual(len(dels), 7, dels)
        self.assertEqual(dels[4:6], [stem + ".1.obj", stem + ".2.obj"])

    def test_nothing_outside_the_private_directory_is_deleted(self):
        outside = self.path("outside")
        os.makedirs(outside)
        kept = {
            os.path.join(outside, "keep.obj"): b"the user's",
            os.path.join(outside, "rel.obj"): b"relative",
            os.path.join(self.work, "a.obj"): b"the user's object",
        }
        # Named from the private directory and the names it ends in: the directory itself,
        # its parent, and a file whose name begins with the directory's.
        names = [host_path(os.path.join(outside, "keep.obj")), "../outside/rel.obj", "a.obj",
                 "%dx.obj", "%d", "%d/", "%d/.", "%d/.."]
        if not WINDOWS:  # where the private directory is made in TMP
            kept[os.path.join(self.tmpdir, "sibling.obj")] = b"beside the private directory"
            names.append("%d/../sibling.obj")
        for path, data in kept.items():
            with open(path, "wb") as f:
                f.write(data)
        r = self.drive("-qipo", "a.obj", "/OUT:a.exe", env={"STUB_MORE_OBJECTS": " ".join(names)},
                       check_clean=False)
        self.assertEqual(r.status, 0, r.stderr)
        linked = r.argfile_words(r.calls[1])
        self.assertEqual(len(linked), 2 + len(names), linked)
        private = os.path.dirname(local_path(linked[0]).replace("\\", "/"))
        for path, data in kept.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        # The file the stub wrote beside the private directory stays; the directory is gone.
        self.assertFalse(os.path.exists(private), private)
        os.remove(private + "x.obj")
        if not WINDOWS:
            self.assertEqual(os.listdir(self.tmpdir), ["sibling.obj"])


class OwnFolderTests(DriverTestCase):
    """The driver looks for its back end and assembler in its own folder before the
    search path; never for the linker."""

    def setUp(self):
        super().setUp()
        self.tools = harness.install_stub(self.path("tools"), "ccback", ASM, LINK)
        self.driver = os.path.join(self.tools, PROG)
        shutil.copyfile(harness.binary("ipodrive"), self.driver)
        os.chmod(self.driver, 0o755)
        self.only_link = harness.install_stub(self.path("only_link"), LINK)

    def test_back_end_and_assembler_beside_the_driver_run_under_their_names(self):
        r = self.drive("-qtracex", "-qipo", "-quse_asm", "a.obj", program=self.driver,
                       path_dirs=[self.only_link])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([c.argv[0] for c in r.calls], ["ccback", ASM, LINK])
        self.assertIn(IPO_BANNER + "ccback \\\n", r.stderr)
        self.assertIn("\n%s \\\n    /Ml \\\n" % ASM, r.stderr)

    def test_driver_folder_comes_before_the_search_path(self):
        # A ccback on the search path that cannot run: taking it would fail the link.
        broken = self.path("broken")
        os.makedirs(broken)
        with open(os.path.join(broken, "ccback" + harness.EXE), "wb") as f:
            f.write(b"not a program\n")
        os.chmod(os.path.join(broken, "ccback" + harness.EXE), 0o755)
        r = self.drive("-qipo", "a.obj", program=self.driver, path_dirs=[broken, self.only_link])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.programs(), ["ccback", LINK])

    def test_linker_is_not_taken_from_beside_the_driver(self):
        empty = self.path("empty")
        os.makedirs(empty)
        r = self.drive("-qipo", "a.obj", program=self.driver, path_dirs=[empty],
                       env={} if WINDOWS else {"PATH": empty})
        self.assertEqual(r.status, 255, r.stderr)
        self.assertEqual(r.programs(), ["ccback"])
        self.assertTrue(r.stderr.endswith(PROG + ": error: could not find '%s'\n" % LINK), r.stderr)


class AbsolutePathTests(DriverTestCase):
    def test_objects_by_absolute_path_all_reach_the_back_end_and_none_the_linker(self):
        a = self.write("build/a.obj", "a")
        b = self.write("build/sub/b.OBJ", "b")
        lib = self.write("build/m.lib", "m")
        objects = [host_path(a), host_path(b)]
        out = "/OUT:" + host_path(self.path("work", "x.exe"))
        libpath = "/LIBPATH:" + host_path(self.path("work", "build"))
        r = self.drive("-qipo", out, objects[0], "c.obj", libpath, objects[1], host_path(lib))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.programs(), ["ccback", LINK])
        self.assertEqual(r.argfile_words(r.calls[0])[-3:], [objects[0], "c.obj", objects[1]])
        linked = r.argfile_words(r.calls[1])
        self.temp_name(linked[0], "obj")
        self.assertEqual(linked[1:], [out, libpath, host_path(lib)])


class SelfReferenceTests(DriverTestCase):
    """A copy of the driver named like the linker, ahead of the real one on the search
    path, must pass over itself. Run under a process limit, so that a regression cannot
    fill the process table."""

    def test_a_copy_named_like_the_linker_is_passed_over(self):
        wrapper = self.path("wrapper")
        os.makedirs(wrapper)
        copy = os.path.join(wrapper, LINK + harness.EXE)
        shutil.copyfile(harness.binary("ipodrive"), copy)
        for d in (self.tmp, self.bin, self.work, self.tmpdir, wrapper):
            os.chmod(d, 0o777)
        os.chmod(copy, 0o755)
        env = {"STUB_LOG": self.log, "TMP": host_path(self.tmpdir)}
        cases = [  # label, program, search path, working directory
            ("ipodrive", harness.binary("ipodrive"), [wrapper, self.bin], self.work),
            ("the copy", copy, [wrapper, self.bin], self.work),
        ]
        if WINDOWS:  # the search looks in the current directory first
            cases.append(("current directory", harness.binary("ipodrive"), [self.bin], wrapper))
        for label, program, path_dirs, cwd in cases:
            with self.subTest(label):
                if os.path.exists(self.log):
                    os.remove(self.log)
                r = harness.run_limited(program, ["a.obj"], env=env, cwd=cwd, path_dirs=path_dirs)
                self.assertEqual(r.returncode, 0, r.stderr)
                calls = read_stub_log(self.log)
                self.assertEqual([os.path.basename(c.argv[0]) for c in calls], [LINK])
        # With only the copy to find there is no linker.
        only = env if WINDOWS else dict(env, PATH=wrapper)
        r = harness.run_limited(copy, ["a.obj"], env=only, cwd=self.work, path_dirs=[wrapper])
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertTrue(r.stderr.replace(b"\r\n", b"\n").endswith(f": error: could not find '{LINK}'\n".encode()), r.stderr)


class HostileInputTests(DriverTestCase):
    def test_argument_files_that_cannot_be_read_as_text(self):
        big = self.path("work", "big.rsp")
        with open(big, "wb") as f:
            f.write(b"a.obj\n")
            f.truncate(2 << 30)  # sparse: no disk is used
        os.makedirs(self.path("work", "dir.rsp"))
        cases = [
            ("@big.rsp", "argument file 'big.rsp' is too large"),
            ("@dir.rsp", "argument file 'dir.rsp' is a directory"),
            ("-qipo_opts=@dir.rsp", "argument file 'dir.rsp' is a directory"),
        ]
        for arg, message in cases:
            with self.subTest(arg=arg):
                r = self.drive("-qipo", "x.obj", arg)
                self.assertEqual(r.status, 1)
                self.assert_messages(r, PROG + ": error: " + message + "\n")
                self.assertEqual(r.calls, [])

    @unittest.skipIf(WINDOWS, "the emulator sets TMP from its own settings")
    def test_temporary_names_avoid_white_space_and_overlong_tmp(self):
        blank = self.path("t m p")
        deep = self.path("d" * 100, "e" * 100, "f" * 40)
        os.makedirs(blank)
        os.makedirs(deep)
        fallback = self.path("fallback")
        os.makedirs(fallback)
        for tmp in (blank, deep):
            with self.subTest(tmp=tmp[:40]):
                r = self.drive("-qipo", "a.obj", "/OUT:a.exe", env={"TMP": tmp, "TMPDIR": fallback})
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.stderr, IPO_BANNER + PROG + ": executing '" + LINK + "'\n")
                words = r.argfile_words(r.calls[0])
                listed = words[len(FIXED_BACK_END)].split("=", 1)[1]
                self.assertTrue(listed.startswith(fallback + os.sep), listed)
                # The optimized object reaches the linker as one argument.
                linked = r.argfile_words(r.calls[1])
                self.assertEqual(len(linked), 2, linked)
                self.assertTrue(linked[0].startswith(fallback + os.sep), linked)
                self.assertEqual(os.listdir(fallback), [])
                self.assertEqual(os.listdir(tmp), [])


class SignalTests(DriverTestCase):
    """An interrupted or terminated run removes its temporary files and private
    directory, then ends as the signal ends a program."""

    def interrupt(self, signal_number, waiting="ccback"):
        """Interrupts the run while `waiting` (the back end, or the linker after the back
        end has listed two extra objects) waits; returns the driver's status and its
        private directory."""
        go = self.path("go")
        for stale in (go, self.log):
            if os.path.exists(stale):
                os.remove(stale)
        env = dict(os.environ, STUB_LOG=self.log, TMP=host_path(self.tmpdir))
        env["STUB_WAIT_" + waiting] = go
        if waiting == LINK:
            env["STUB_MORE_OBJECTS"] = "%s.1.obj %s.2.obj"
        if WINDOWS:
            env["WINEPATH"] = host_path(self.bin)
        else:
            env["PATH"] = self.bin + os.pathsep + env.get("PATH", "")
        proc = subprocess.Popen(harness.command(harness.lone_copy("ipodrive"), ["-qipo", "a.obj"]),
                                env=env, cwd=self.work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        def back_end_waiting():
            """The back end's object, once the waiting program has logged its call and
            the back end has written its outputs; None before (the log may be caught
            half written)."""
            try:
                calls = read_stub_log(self.log)
            except (OSError, ValueError):
                return None
            if len(calls) != (1 if waiting == "ccback" else 2):
                return None
            words = Result.argfile_words(Result, calls[0])
            obj = local_path(words[len(FIXED_BACK_END) + 1].split("=", 1)[1])
            return obj if os.path.exists(obj) else None

        try:
            deadline = time.time() + 60
            obj = back_end_waiting()
            while obj is None and time.time() < deadline:
                time.sleep(0.05)
                obj = back_end_waiting()
            self.assertIsNotNone(obj, "the back end did not run")
            proc.send_signal(signal_number)
            proc.wait(timeout=60)
        finally:
            open(go, "w").close()  # lets the back end end
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        return proc.returncode, os.path.dirname(obj)

    @unittest.skipIf(WINDOWS, "POSIX signals")
    def test_posix_signals_remove_the_temporaries(self):
        for signal_number, waiting in ((signal.SIGINT, "ccback"), (signal.SIGTERM, "ccback"),
                                       (signal.SIGHUP, "ccback"), (signal.SIGTERM, LINK)):
            with self.subTest(signal=signal_number, waiting=waiting):
                status, private = self.interrupt(signal_number, waiting)
                self.assertEqual(status, -signal_number)
                self.assertFalse(os.path.exists(private), private)
                self.assertEqual(os.listdir(self.tmpdir), [])

    @unittest.skipUnless(WINDOWS, "Ctrl+C, as the emulator passes SIGINT on")
    def test_windows_ctrl_c_removes_the_temporaries(self):
        for waiting in ("ccback", LINK):
            with self.subTest(waiting=waiting):
                status, private = self.interrupt(signal.SIGINT, waiting)
                self.assertEqual(status, 0xC000013A & 0xFF)  # STATUS_CONTROL_C_EXIT, as the host shows it
                self.assertFalse(os.path.exists(local_path(private)), private)


if __name__ == "__main__":
    unittest.main()
