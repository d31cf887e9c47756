"""End-to-end tests of devrestore: each case seeds the per-user registry from the .reg
fixtures in tests/fixtures/devrestore, runs the real program with the recording stub as
its successor, and reads the registry back."""
import os
import re
import subprocess
import time
import unittest

import harness
import regfixture

FIXTURES = os.path.join(harness.SOURCE, "tests", "fixtures", "devrestore")

IDE = "HKEY_CURRENT_USER\\Software\\Microsoft\\Developer"
PLATFORM = IDE + "\\Build System\\Components\\Platforms\\Win32 (x86)"
COMPILER_KEY = PLATFORM + "\\Tools\\32-bit C/C++ Compiler for 80x86"
LINKER_KEY = PLATFORM + "\\Tools\\COFF Linker for 80x86"
DIRECTORIES_KEY = PLATFORM + "\\Directories"
TOOLS_KEY = IDE + "\\Tools"
PRODUCT_KEY = "HKEY_CURRENT_USER\\Software\\Ostrel\\Ostrel Compiler 2.4"

# The eleven values of a Tools entry and whether each is a number.
TOOL_STEMS = [("AskArgument", True), ("CloseWindow", True), ("DefaultArguments", False),
              ("DialogName", False), ("GUITool", True), ("InitialDirectory", False),
              ("MenuName", False), ("OutputRedirect", True), ("PathName", False),
              ("ReloadNoPrompt", True), ("UseSearchPath", True)]

E = "error: "
NO_PRODUCT_PATH = E + "There was no path for the Brisal compiler."
NO_IDE_PATH = E + "There was no path for the MSDEV compiler."
KEY_NOT_DELETED = E + "failed to delete the Brisal compiler key."


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="ascii") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def reg_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def edit(text, name, line):
    """Replaces the line of value `name` in .reg text by `line` (None drops it)."""
    pattern = re.compile(r'^"%s"=.*\n' % re.escape(name), re.M)
    assert pattern.search(text), name
    return pattern.sub(lambda _: "" if line is None else line + "\n", text, count=1)


def set_string(text, name, value):
    return edit(text, name, '"%s"=%s' % (name, reg_string(value)))


def drop_key(text, key):
    """Removes a whole [key] section from .reg text."""
    pattern = re.compile(r"^\[%s\]\n(?:\".*\n)*" % re.escape(key), re.M)
    assert pattern.search(text), key
    return pattern.sub("", text, count=1)


def with_dialog_names(names):
    """The Tools fixture with the DialogName values of entries 0, 1, 2 replaced."""
    text = fixture("tools.reg")
    for i, name in enumerate(names):
        text = set_string(text, "DialogName#%d" % i, name)
    return text


def installed(tools=None, ide=None, product=None):
    """The registry as the installer leaves it: IDE keys, Tools list, product key."""
    return [fixture("ide.reg") if ide is None else ide,
            fixture("tools.reg") if tools is None else tools,
            fixture("product.reg") if product is None else product]


def joined(texts):
    """One .reg text of several fixtures (the first one's header kept)."""
    parts = [texts[0]] + [re.sub(r"\AREGEDIT4\n", "", t) for t in texts[1:]]
    return "\n".join(parts)


def tool_entry(registry, index):
    """The eleven values of Tools entry `index` as {stem: (type, data)}."""
    values = registry.get(TOOLS_KEY, {})
    return {stem: values.get("%s#%d" % (stem, index)) for stem, _ in TOOL_STEMS}


def readable(kind, data):
    """A value as ("dword", number) or ("sz", text) when it is what the tool writes; any
    other type or form (a string without its terminator) as (type, bytes)."""
    if kind == regfixture.REG_DWORD and len(data) == 4:
        return ("dword", int.from_bytes(data, "little"))
    if kind == regfixture.REG_SZ and data.endswith(b"\0") and data.count(b"\0") == 1:
        return ("sz", data[:-1].decode("latin-1"))
    return (kind, data)


class DevrestoreTest(harness.TempDirTestCase):
    """One seeded registry per test; the case tables below add one test per row."""

    def setUp(self):
        super().setUp()
        self.env = {}
        self.stubs = harness.install_stub(self.path("stubs"), "next")
        self.log = self.path("stub.log")
        self.prog = harness.binary("devrestore")
        if harness.WINDOWS:
            self.prog = harness.host_path(self.prog)

    def seed(self, texts):
        self.env = regfixture.seed(self, joined(texts), clear=[IDE])

    def read(self):
        """The keys the tool works on, as {key: {name: (type, data)}}; absent keys left out."""
        snapshot = {}
        for key in (COMPILER_KEY, LINKER_KEY, DIRECTORIES_KEY, TOOLS_KEY, PRODUCT_KEY):
            values = regfixture.values(self, key)
            if values is not None:
                snapshot[key] = {name: readable(*value) for name, value in values.items()}
        return snapshot

    def run_devrestore(self, *args, env=None, file_size_blocks=None, timeout=120):
        """Runs devrestore; returns (status, its message lines without the program-name
        prefix, the successor's argv lists). The store's own lines (Linux) go to
        self.store_lines. With `file_size_blocks`, files may grow to that many 512-byte
        blocks only, so that every change of the store fails (Linux)."""
        full_env = dict(self.env, STUB_LOG=harness.host_path(self.log))
        full_env.update(env or {})
        program, program_args = "devrestore", list(args)
        if file_size_blocks is not None:
            # The signal is ignored so that a write past the limit fails with EFBIG.
            program, program_args = "/bin/sh", [
                "-c", 'trap "" XFSZ; ulimit -f %d; exec "$@"' % file_size_blocks, "sh",
                self.prog] + program_args
        result = harness.run(program, program_args, env=full_env, cwd=self.tmp,
                             path_dirs=[self.stubs], timeout=timeout)
        self.stdout = result.stdout.decode("latin-1").replace("\r\n", "\n")
        lines = result.stderr.decode("latin-1").replace("\r\n", "\n").splitlines()
        store = self.env.get("OSTREL_REGISTRY")
        self.store_lines = [line for line in lines if store and line.startswith(store)]
        lines = [line for line in lines if line not in self.store_lines]
        prefix = self.prog + ": "
        for line in lines:
            self.assertTrue(line.startswith(prefix), "unexpected line %r" % line)
        messages = [line[len(prefix):] for line in lines]
        started = bool(args) and not args[0].startswith("--")
        return result.returncode, messages, self.successor_calls(started=started)

    def successor_calls(self, started):
        # On Windows the successor runs on after devrestore has ended: wait for its log.
        if harness.WINDOWS and started:
            deadline = time.time() + 30
            while time.time() < deadline:
                if os.path.exists(self.log) and open(self.log, "rb").read().endswith(b"end\n"):
                    break
                time.sleep(0.1)
        return [call.argv for call in harness.read_stub_log(self.log)]

    def assert_restored(self, registry):
        """The tool paths, the three lists and the product key after a complete run."""
        self.assertEqual(registry[COMPILER_KEY]["Executable Path"], ("sz", "cl.exe"))
        self.assertEqual(registry[LINKER_KEY]["Executable Path"], ("sz", "link.exe"))
        self.assertEqual(registry[DIRECTORIES_KEY], {
            "Include Dirs": ("sz", "c:\\a;c:\\b"),
            "Path Dirs": ("sz", "c:\\tools"),
            "Library Dirs": ("sz", "c:\\msdev\\lib")})
        self.assertNotIn(PRODUCT_KEY, registry)

    # -- complete runs and the hand-over ----------------------------------------------

    def test_complete_run_restores_everything_and_hands_over(self):
        self.seed(installed())
        before = self.read()
        argument = 'two  words "quoted" \\trailing\\'
        status, messages, calls = self.run_devrestore(
            "next", argument, "ignored", "also ignored", env={"STUB_EXIT_next": "7"})
        self.assertEqual(messages, [])
        # Linux replaces the process, so the caller sees the successor's status.
        self.assertEqual(status, 0 if harness.WINDOWS else 7)
        self.assertEqual(calls, [["next", argument]])

        after = self.read()
        self.assert_restored(after)
        # The product's entry sat at index 1: entry 0 stays, the old entry 2 moves
        # down with all eleven values and their types, and its old values stay
        # beyond the new count.
        self.assertEqual(after[TOOLS_KEY]["NumTools"], ("dword", 2))
        self.assertEqual(tool_entry(after, 0), tool_entry(before, 0))
        self.assertEqual(tool_entry(after, 1), tool_entry(before, 2))
        self.assertEqual(tool_entry(after, 2), tool_entry(before, 2))
        self.assertEqual([tool_entry(after, 1)[stem][0] for stem, _ in TOOL_STEMS],
                         ["dword" if number else "sz" for _, number in TOOL_STEMS])
        self.assertEqual(set(after[TOOLS_KEY]), set(before[TOOLS_KEY]))

        # A second run finds no product key and no product entry: it reports the
        # missing paths and the key, and changes nothing.
        status, messages, _ = self.run_devrestore()
        self.assertEqual(status, 0)
        self.assertEqual(messages, [NO_PRODUCT_PATH] * 3 + [KEY_NOT_DELETED])
        self.assertEqual(self.read(), after)

    def test_without_arguments_every_step_runs(self):
        self.seed(installed())
        self.assertEqual(self.run_devrestore(), (0, [], []))
        self.assert_restored(self.read())

    def test_successor_without_argument(self):
        self.seed(installed())
        self.assertEqual(self.run_devrestore("next"), (0, [], [["next"]]))

    def test_missing_successor_is_reported_after_every_step(self):
        self.seed(installed())
        status, messages, calls = self.run_devrestore("no-such-program", "x")
        self.assertEqual(status, 0)
        self.assertEqual(messages, ["The program 'no-such-program' could not be found."])
        self.assertEqual(calls, [])
        self.assert_restored(self.read())

    # -- options: nothing is changed or started -----------------------------------------

    def test_help_and_version_change_nothing(self):
        self.seed(installed())
        before = self.read()
        for option, expected in [("--help", r"^Usage: .*devrestore(\.exe)? \[--dry-run\] \[--\] \[program \[argument\]\]\n"),
                                 ("--version", r"^devrestore \(ostrel-tools\) \d+\.\d+\.\d+\n$")]:
            with self.subTest(option=option):
                self.assertEqual(self.run_devrestore(option, "next", "arg"), (0, [], []))
                self.assertRegex(self.stdout, expected)
                self.assertEqual(self.read(), before)

    def test_unknown_option_changes_nothing(self):
        self.seed(installed())
        before = self.read()
        status, messages, calls = self.run_devrestore("--dryrun", "next")
        self.assertEqual((status, calls, self.stdout), (2, [], ""))
        self.assertEqual(messages, [E + "unknown option '--dryrun'; see '%s --help'." % self.prog])
        self.assertEqual(self.read(), before)

    def test_double_dash_names_a_program_beginning_with_dashes(self):
        self.seed(installed())
        harness.install_stub(self.stubs, "--next")
        self.assertEqual(self.run_devrestore("--", "--next", "x"), (0, [], [["--next", "x"]]))
        self.assert_restored(self.read())

    def check_dry_run(self, seed, args=("next", "arg")):
        """The preview changes nothing, reports what the run reports, and lists exactly
        the changes the run then makes."""
        self.seed(seed)
        before = self.read()
        store = self.env.get("OSTREL_REGISTRY")
        store_bytes = read_bytes(store) if store else None
        status, preview_messages, calls = self.run_devrestore("--dry-run", *args)
        self.assertEqual((status, calls), (0, []))
        self.assertEqual(self.read(), before)
        if store:
            self.assertEqual(read_bytes(store), store_bytes)
        preview = self.stdout

        status, messages, calls = self.run_devrestore(*args)
        self.assertEqual(preview_messages, messages)
        self.assertEqual(apply_preview(before, preview), self.read())
        start = 'start "%s" with "%s"\n' % args if len(args) == 2 else 'start "%s"\n' % args
        self.assertTrue(preview.endswith(start), preview)

    def test_dry_run_lists_every_change(self):
        self.seed(installed())
        self.run_devrestore("--dry-run")
        lines = self.stdout.splitlines()
        self.assertIn("[%s]" % DIRECTORIES_KEY, lines)
        self.assertIn('  set "Include Dirs" to "c:\\a;c:\\b" (was "C:\\A;D:\\Prod\\Include;C:\\B")', lines)
        self.assertIn('  set "NumTools" to 2 (was 3)', lines)
        # Entry 0 is rewritten with its own values: no change, so not listed.
        self.assertFalse([line for line in lines if "#0" in line], lines)
        self.assertEqual(lines[-4:], ["[%s]" % PRODUCT_KEY, '  delete "Saved_compiler_path"',
                                      '  delete "XYCL_use_ycl"', "delete key [%s]" % PRODUCT_KEY])

    def test_dry_run_names_the_old_form(self):
        cases = [("hex(2):63,6c,2e,65,78,65,00", True), ("hex(1):63,6c,2e,65,78,65", False)]
        for stored, everywhere in cases:
            if harness.WINDOWS and not everywhere:
                continue  # Wine's registry keeps every string with its terminator
            with self.subTest(stored=stored):
                self.seed(installed(ide=edit(IDE_REG, "Executable Path", '"Executable Path"=' + stored)))
                self.run_devrestore("--dry-run")
                self.assertIn('  set "Executable Path" to "cl.exe" (was %s)' % stored,
                              self.stdout.splitlines())

    def test_dry_run_escapes_control_bytes_on_a_terminal(self):
        # A directory list and a successor that would set the window title or clear the
        # screen: on a terminal the preview shows them escaped, in a pipe as they are.
        ide = set_string(IDE_REG, "Path Dirs", "D:\\Prod\\Bin;C:\\\x1b]0;x\x07end")
        self.seed(installed(ide=ide))
        status, shown = harness.run_on_terminal("devrestore", ["--dry-run", "next\x9b2J"],
                                                env=self.env, cwd=self.tmp)
        self.assertEqual(status, 0, shown)
        shown = harness.terminal_text(shown)
        for raw in (b"\x07", b"\x9b", b"\x1b]"):
            self.assertNotIn(raw, shown)
        self.assertIn(b'"Path Dirs" to "c:\\\\033]0;x\\aend"', shown)
        if not harness.WINDOWS:  # U+009B as the argument arrives in UTF-8
            self.assertIn(b'start "next\\302\\2332J"', shown)
        self.run_devrestore("--dry-run", "next")
        self.assertIn('to "c:\\\x1b]0;x\x07end"', self.stdout)

    def check_tool_count(self, count_line, count_after, names=None):
        """Any count, however large, walks only the entries that exist: the run ends at
        once with the result of the smallest count that covers them."""
        tools = with_dialog_names(names) if names else fixture("tools.reg")
        reference = edit(tools, "NumTools", '"NumTools"=dword:00000004')
        self.seed(installed(tools=reference))
        _, expected_messages, _ = self.run_devrestore()
        expected = self.read()[TOOLS_KEY]

        self.seed(installed(tools=edit(tools, "NumTools", count_line)))
        _, messages, _ = self.run_devrestore(timeout=60)
        after = self.read()[TOOLS_KEY]
        self.assertEqual(messages, expected_messages)
        self.assertEqual(after.pop("NumTools"), count_after)
        expected.pop("NumTools")
        self.assertEqual(after, expected)

    # -- checks behind the case tables ------------------------------------------------

    def check_entry_removed(self, names, kept):
        self.seed(installed(tools=with_dialog_names(names)))
        before = self.read()
        self.assertEqual(self.run_devrestore(), (0, [], []))
        after = self.read()
        self.assertEqual(after[TOOLS_KEY]["NumTools"], ("dword", 2))
        self.assertEqual([tool_entry(after, d) for d in (0, 1, 2)],
                         [tool_entry(before, j) for j in kept + [2]])

    def check_tools_untouched(self, tools, expected):
        self.seed(installed(tools=tools))
        before = self.read()
        self.assertEqual(self.run_devrestore(), (0, expected, []))
        after = self.read()
        self.assertEqual(after[TOOLS_KEY], before[TOOLS_KEY])
        self.assertNotIn(PRODUCT_KEY, after)

    def check_directory_list(self, ide_list, product_dir, expected):
        ide = set_string(fixture("ide.reg"), "Include Dirs", ide_list)
        product = set_string(fixture("product.reg"), "Include_directory", product_dir)
        self.seed(installed(ide=ide, product=product))
        self.assertEqual(self.run_devrestore(), (0, [], []))
        after = self.read()[DIRECTORIES_KEY]
        self.assertEqual(after["Include Dirs"], ("sz", expected))
        self.assertEqual(after["Path Dirs"], ("sz", "c:\\tools"))

    def check_messages(self, seed, expected, product_left=None):
        self.seed(seed)
        status, messages, calls = self.run_devrestore("next", "arg")
        self.assertEqual(messages, expected)
        # Whatever failed, the hand-over still happens.
        self.assertEqual((status, calls), (0, [["next", "arg"]]))
        left = self.read().get(PRODUCT_KEY)
        self.assertEqual(sorted(left) if left is not None else None, product_left)

    def test_unreadable_value_is_not_copied(self):
        # Entry 2's path cannot be read: entry 1 keeps its own path but takes the rest.
        self.seed(installed(tools=edit(fixture("tools.reg"), "PathName#2", None)))
        before = self.read()[TOOLS_KEY]
        self.run_devrestore()
        after = self.read()[TOOLS_KEY]
        self.assertEqual(after["PathName#1"], before["PathName#1"])
        self.assertEqual(after["MenuName#1"], before["MenuName#2"])
        self.assertEqual(after["NumTools"], ("dword", 2))

    # -- a store that refuses changes (Linux) -------------------------------------------

    @unittest.skipIf(harness.WINDOWS, "the Linux store only: Wine's registry takes every write")
    def test_store_refusing_writes(self):
        self.seed(installed())
        store = self.env["OSTREL_REGISTRY"]
        before = open(store, "rb").read()
        self.assertGreater(len(before), 1024)
        status, messages, calls = self.run_devrestore("next", "arg", file_size_blocks=2)
        # Every key opens, every change fails; the recorded failures of the Tools list
        # and of the value deletions give way to the last one.
        self.assertEqual(messages, [
            E + "failed to set MSDEV compiler component string.",
            E + "Executable not returned to original correctly",
            E + "failed to set MSDEV compiler component string.",
            E + "Linker not returned to original correctly",
            KEY_NOT_DELETED])
        self.assertTrue(self.store_lines)
        self.assertEqual((status, calls), (0, [["next", "arg"]]))
        self.assertEqual(open(store, "rb").read(), before)

    @unittest.skipIf(harness.WINDOWS, "the Linux store only")
    def test_read_only_home(self):
        # The store's directory cannot be made under the home: the report names the
        # permission refused, not the directory that refusal left missing.
        home = self.path("home")
        os.makedirs(home)
        os.chmod(home, 0o555)
        os.chmod(self.tmp, 0o755)
        env = {k: v for k, v in os.environ.items() if k not in ("OSTREL_REGISTRY", "XDG_CONFIG_HOME")}
        env["HOME"] = home
        # Root may write anywhere: the run is the unprivileged user nobody's.
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
        result = subprocess.run(user + [self.prog, "next"], env=env, cwd=self.tmp,
                                stderr=subprocess.PIPE, timeout=60)
        lines = result.stderr.decode().splitlines()
        self.assertIn(home + "/.config/ostrel/registry.reg: registry store: cannot create its directory: "
                      "Permission denied", lines)
        self.assertIn(self.prog + ": " + KEY_NOT_DELETED, lines)
        self.assertEqual(os.listdir(home), [])

    @unittest.skipIf(harness.WINDOWS, "the Linux store only")
    def test_unparsable_store(self):
        self.seed(installed())
        store = self.env["OSTREL_REGISTRY"]
        with open(store, "a") as f:
            f.write("[HKEY_CURRENT_USER\\Broken\n\"unterminated\n")
        before = open(store, "rb").read()
        status, messages, calls = self.run_devrestore("next", "arg")
        self.assertEqual(messages, [
            E + "failed to open MSDEV registry key.",
            E + "Executable not returned to original correctly",
            E + "failed to open MSDEV registry key.",
            E + "Linker not returned to original correctly"]
            + [NO_PRODUCT_PATH, NO_IDE_PATH] * 3 + [KEY_NOT_DELETED])
        # The store says once why it cannot be used, and is left as it was.
        self.assertEqual(len(self.store_lines), 1)
        self.assertIn("cannot be parsed", self.store_lines[0])
        self.assertEqual((status, calls), (0, [["next", "arg"]]))
        self.assertEqual(open(store, "rb").read(), before)


def apply_preview(registry, preview):
    """The registry `registry` (as DevrestoreTest.read gives it) after the changes that
    a --dry-run `preview` lists."""
    result = {key: dict(values) for key, values in registry.items()}
    key = None
    for line in preview.splitlines():
        head = re.fullmatch(r"\[(.*)\]", line)
        deleted = re.fullmatch(r"delete key \[(.*)\]", line)
        value = re.fullmatch(r'  set "(.*?)" to (?:"(.*?)"|(\d+))'
                             r'(?: \(was (?:".*"|\d+|hex\([0-9a-f]+\):[0-9a-f,]*)\))?', line)
        removed = re.fullmatch(r'  delete "(.*)"', line)
        if head:
            key = head.group(1)
        elif deleted:
            result.pop(deleted.group(1))
        elif value:
            name, text, number = value.groups()
            result[key][name] = ("sz", text) if number is None else ("dword", int(number))
        elif removed:
            del result[key][removed.group(1)]
        else:
            assert line.startswith("start "), line
    return result


def add_cases(check, cases):
    """Adds one test per row of `cases` (title, arguments...), run by method `check`."""
    for title, *args in cases:
        name = "test_%s_%s" % (check[len("check_"):], re.sub(r"\W+", "_", title).strip("_"))
        assert not hasattr(DevrestoreTest, name), name
        setattr(DevrestoreTest, name,
                lambda self, check=check, args=args: getattr(self, check)(*args))


add_cases("check_entry_removed", [
    # (DialogName of entries 0, 1, 2; the old entries that end up at 0 and 1)
    ("first", ["&Select Compiler", "Spy++", "OLE View"], [1, 2]),
    ("middle", ["Spy++", "&Select Compiler", "OLE View"], [0, 2]),
    ("last", ["Spy++", "OLE View", "&Select Compiler"], [0, 1]),
    ("first of two", ["&Select Compiler", "&Select Compiler", "OLE View"], [1, 2]),
])

add_cases("check_tools_untouched", [
    ("near misses", with_dialog_names(["&Select Compiler...", "&select compiler", "&Select Compile"]), []),
    ("no entry", with_dialog_names(["Spy++", "OLE View", "Other"]), []),
    ("entry beyond the count",
     edit(with_dialog_names(["Spy++", "OLE View", "&Select Compiler"]),
          "NumTools", '"NumTools"=dword:00000002'), []),
    ("no count", edit(fixture("tools.reg"), "NumTools", None),
     [E + "failed to open MSDEV registry key."]),
    ("zero count", edit(fixture("tools.reg"), "NumTools", '"NumTools"=dword:00000000'), []),
])

add_cases("check_tool_count", [
    # (NumTools as stored, NumTools afterwards[, DialogName of entries 0, 1, 2])
    ("largest", '"NumTools"=dword:ffffffff', ("dword", 0xFFFFFFFE)),
    # A string reads as the number its first bytes spell.
    ("string", '"NumTools"="100"', ("dword", 0x00303030)),
    ("largest without the entry", '"NumTools"=dword:ffffffff', ("dword", 0xFFFFFFFF),
     ["Spy++", "OLE View", "Other"]),
])

LONG_DIR = "D:\\" + "Prod" * 80                      # 323 characters
add_cases("check_directory_list", [
    # (Include Dirs, Include_directory, Include Dirs afterwards)
    ("middle", "C:\\A;D:\\Prod\\Include;C:\\B", "D:\\PROD\\INCLUDE", "c:\\a;c:\\b"),
    ("first", "D:\\Prod\\Include;C:\\B", "D:\\PROD\\INCLUDE", "c:\\b"),
    ("last", "C:\\A;D:\\Prod\\Include", "D:\\PROD\\INCLUDE", "c:\\a"),
    ("whole list", "D:\\Prod\\Include", "D:\\PROD\\INCLUDE", ""),
    # Not in the list: untouched, letter case included.
    ("absent", "C:\\A;C:\\B", "D:\\PROD\\INCLUDE", "C:\\A;C:\\B"),
    # A user's entry that only contains the directory is never cut.
    ("longer entry", "C:\\A;D:\\Prod\\Include2", "D:\\Prod\\Include", "C:\\A;D:\\Prod\\Include2"),
    ("subdirectory", "D:\\Prod\\Include\\Old;C:\\A", "D:\\Prod\\Include", "D:\\Prod\\Include\\Old;C:\\A"),
    ("whole entry after a longer one", "D:\\Prod\\Include2;D:\\Prod\\Include", "D:\\Prod\\Include",
     "d:\\prod\\include2"),
    # Far beyond a 255-character buffer, and nothing cut.
    ("long", "C:\\" + "u" * 400 + ";" + LONG_DIR + ";C:\\" + "v" * 200, LONG_DIR,
     "c:\\" + "u" * 400 + ";c:\\" + "v" * 200),
])

IDE_REG, TOOLS_REG, PRODUCT_REG = installed()
SUBKEY = "\n[" + PRODUCT_KEY + "\\Sub]\n\"x\"=\"y\"\n"
TOO_LONG = "x" * 1100
KEPT_DIRS = ["Binary_directory", "Include_directory", "Lib_directory"]
add_cases("check_messages", [
    # (title, seed, message lines, values left in the product key or None when it is gone)
    ("compiler tool key absent", installed(ide=drop_key(IDE_REG, COMPILER_KEY)),
     [E + "failed to open MSDEV registry key.", E + "Executable not returned to original correctly"]),
    ("linker tool key absent", installed(ide=drop_key(IDE_REG, LINKER_KEY)),
     [E + "failed to open MSDEV registry key.", E + "Linker not returned to original correctly"]),
    ("directories key absent", installed(ide=drop_key(IDE_REG, DIRECTORIES_KEY)), [NO_IDE_PATH] * 3),
    ("one list absent", installed(ide=edit(IDE_REG, "Path Dirs", None)), [NO_IDE_PATH]),
    ("one product directory absent", installed(product=edit(PRODUCT_REG, "Lib_directory", None)),
     [NO_PRODUCT_PATH]),
    ("product directory too long",
     installed(product=set_string(PRODUCT_REG, "Binary_directory", TOO_LONG)), [NO_PRODUCT_PATH]),
    ("product key absent", [IDE_REG, TOOLS_REG], [NO_PRODUCT_PATH] * 3 + [KEY_NOT_DELETED]),
    ("product key and directories absent", [drop_key(IDE_REG, DIRECTORIES_KEY), TOOLS_REG],
     [NO_PRODUCT_PATH, NO_IDE_PATH] * 3 + [KEY_NOT_DELETED]),
    ("tools key absent", [IDE_REG, PRODUCT_REG], [E + "failed to open MSDEV registry key."]),
    ("entry value absent", installed(tools=edit(TOOLS_REG, "PathName#2", None)),
     [E + "failed to get MSDEV compiler component string."]),
    ("entry value too long", installed(tools=set_string(TOOLS_REG, "DefaultArguments#2", TOO_LONG)),
     [E + "failed to get MSDEV compiler component string."]),
    ("dialog name unreadable", installed(tools=edit(TOOLS_REG, "DialogName#0", None)),
     [E + "failed to get MSDEV compiler component string."]),
    ("saved compiler path absent", installed(product=edit(PRODUCT_REG, "Saved_compiler_path", None)),
     [E + "failed to delete the value in the registry key."]),
    ("flag absent", installed(product=edit(PRODUCT_REG, "XYCL_use_ycl", None)),
     [E + "failed to delete the value in the registry key."]),
    # A subkey keeps the key: its two values go, the directories stay.
    ("product key with a subkey", installed(product=PRODUCT_REG + SUBKEY), [KEY_NOT_DELETED], KEPT_DIRS),
    # A failed deletion of the saved path skips the flag.
    ("saved path absent and a subkey",
     installed(product=edit(PRODUCT_REG, "Saved_compiler_path", None) + SUBKEY),
     [KEY_NOT_DELETED], KEPT_DIRS + ["XYCL_use_ycl"]),
    # Only the last recorded failure is printed, once.
    ("several recorded failures", [IDE_REG, edit(PRODUCT_REG, "Saved_compiler_path", None)],
     [E + "failed to delete the value in the registry key."]),
    ("failures in every step", [drop_key(drop_key(IDE_REG, COMPILER_KEY), DIRECTORIES_KEY)],
     [E + "failed to open MSDEV registry key.", E + "Executable not returned to original correctly"]
     + [NO_PRODUCT_PATH, NO_IDE_PATH] * 3 + [KEY_NOT_DELETED]),
])

add_cases("check_dry_run", [
    # (seed[, the successor and its argument])
    ("complete", installed()),
    ("product key absent", [IDE_REG, TOOLS_REG]),
    ("saved path absent and a subkey",
     installed(product=edit(PRODUCT_REG, "Saved_compiler_path", None) + SUBKEY)),
    ("flag absent", installed(product=edit(PRODUCT_REG, "XYCL_use_ycl", None))),
    ("entry value absent", installed(tools=edit(TOOLS_REG, "PathName#2", None))),
    ("tools key absent", [IDE_REG, PRODUCT_REG], ("next",)),
    ("largest count", installed(tools=edit(TOOLS_REG, "NumTools", '"NumTools"=dword:ffffffff'))),
    # Values that read as what the run writes but are stored in another type or form:
    # the run rewrites them, so the preview lists them.
    ("compiler path as hex(2)",
     installed(ide=edit(IDE_REG, "Executable Path", '"Executable Path"=hex(2):63,6c,2e,65,78,65,00'))),
    ("compiler path without its terminator",
     installed(ide=edit(IDE_REG, "Executable Path", '"Executable Path"=hex(1):63,6c,2e,65,78,65'))),
    ("entry values of other types",
     installed(tools=edit(edit(TOOLS_REG, "AskArgument#0", '"AskArgument#0"=hex:00,00,00,00'),
                          "MenuName#0", '"MenuName#0"=hex(2):53,70,26,79,2b,2b,00'))),
])


if __name__ == "__main__":
    unittest.main()
