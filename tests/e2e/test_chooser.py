"""End-to-end tests of CcChooser, the compiler chooser dialog, in the Windows build.

The program runs under Wine on a virtual desktop (`explorer /desktop=...`) drawn on a
private Xvfb display. The probe program (chooser_probe) finds its windows by caption,
reads the radio buttons and clicks controls; xdotool types on the keyboard as a user
would; the registry is seeded and read back through regfixture, whose lock keeps the
Windows tests that share the prefix's registry apart. The Linux build's CcChooser is a
terminal program on the same logic (test_chooser_terminal.py, chooser_logic_test,
chooser_store_test).
"""
import contextlib
import os
import shutil
import struct
import subprocess
import time
import unittest

import harness
import regfixture

NOT_WINDOWS = "CcChooser is a Windows dialog program; only the win32 build has it"
CAPTION = "Select Compiler"
ABOUT = "About CcChooser"
RADIO_CL, RADIO_YCL, CMD_HELP = 1000, 1001, 57670
SC_CLOSE, SC_MINIMIZE, SC_RESTORE = 0xF060, 0xF020, 0xF120
HELP_QUIT, HELP_FINDER = 2, 11


# --- reading the resources of a PE file ------------------------------------------------

def pe_resources(path):
    """{(type, id): bytes} of the first language of every resource in a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    rva_base = struct.unpack_from("<II", data, optional + 96 + 2 * 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in spans:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rva - vaddr + rawptr
        raise AssertionError("rva %x outside the sections" % rva)

    base = offset(rva_base)

    def entries(at):
        named, ids = struct.unpack_from("<12xHH", data, base + at)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name, target

    found = {}
    for kind, types in entries(0):
        for ident, langs in entries(types & 0x7FFFFFFF):
            _, leaf = next(entries(langs & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, base + leaf)
            found[(kind, ident)] = data[offset(rva):offset(rva) + size]
    return found


def sz_or_ord(data, pos):
    """A dialog template's name field: (value, next position); an ordinal is an int."""
    first = struct.unpack_from("<H", data, pos)[0]
    if first == 0:
        return "", pos + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def align(pos):
    return (pos + 3) & ~3


def dialog_template(data):
    """Header fields and controls of a plain or extended dialog template."""
    extended = data[:4] == b"\x01\x00\xff\xff"
    if extended:
        _, _, style_ex, style, count, x, y, cx, cy = struct.unpack_from("<4sIIIHhhhh", data)
        pos = 26
    else:
        style, style_ex, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", data)
        pos = 18
    menu, pos = sz_or_ord(data, pos)
    cls, pos = sz_or_ord(data, pos)
    caption, pos = sz_or_ord(data, pos)
    font = None
    if style & 0x40:  # DS_SETFONT
        if extended:
            points, weight, italic, charset = struct.unpack_from("<HHBB", data, pos)
            face, pos = sz_or_ord(data, pos + 6)
            font = (points, face, weight, italic, charset)
        else:
            points = struct.unpack_from("<H", data, pos)[0]
            face, pos = sz_or_ord(data, pos + 2)
            font = (points, face)
    controls = []
    for _ in range(count):
        pos = align(pos)
        if extended:
            _, c_ex, c_style, cx_, cy_, w, h, ident = struct.unpack_from("<IIIhhhhi", data, pos)
            pos += 24
        else:
            c_style, c_ex, cx_, cy_, w, h, ident = struct.unpack_from("<IIhhhhh", data, pos)
            pos += 18
        c_class, pos = sz_or_ord(data, pos)
        # A predefined class may be named by its ordinal or by its name.
        c_class = {0x80: "button", 0x82: "static"}.get(c_class, str(c_class).lower())
        text, pos = sz_or_ord(data, pos)
        extra = struct.unpack_from("<H", data, pos)[0]
        pos += 2 + extra
        controls.append((c_class, ident, text, (cx_, cy_), (w, h), c_style, c_ex))
    return dict(extended=extended, style=style, style_ex=style_ex, rect=(x, y, cx, cy),
                menu=menu, cls=cls, caption=caption, font=font, controls=controls)


def version_blocks(data, pos=0):
    """(key, value bytes, children) of a version-information block at pos."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    key, at = sz_or_ord(data, pos + 6)
    at = align(at)
    size = value_length * (2 if kind == 1 else 1)
    value = data[at:at + size]
    at = align(at + size)
    children = []
    while at < pos + length:
        child = version_blocks(data, at)
        children.append(child[:3])
        at = align(at + child[3])
    return key, value, children, length


BUTTON, STATIC = "button", "static"
CHILD_VISIBLE = 0x50000000
WS_GROUP, WS_TABSTOP = 0x00020000, 0x00010000


@unittest.skipUnless(harness.WINDOWS, NOT_WINDOWS)
class ChooserResourceTest(unittest.TestCase):
    """The resources compiled into CcChooser.exe, as a dialog manager reads them."""

    @classmethod
    def setUpClass(cls):
        cls.res = pe_resources(harness.binary("CcChooser"))

    def test_main_dialog_template(self):
        d = dialog_template(self.res[(5, 102)])
        self.assertTrue(d["extended"])
        self.assertEqual((d["style"], d["style_ex"]), (0x90C800C0, 0x00040000))
        self.assertEqual(d["rect"], (0, 0, 235, 61))
        self.assertEqual((d["menu"], d["cls"], d["caption"]), ("", "", CAPTION))
        self.assertEqual(d["font"], (8, "MS Sans Serif", 0, 0, 1))
        self.assertEqual(d["controls"], [
            (BUTTON, 1, "OK", (178, 7), (50, 14), CHILD_VISIBLE | WS_TABSTOP | 1, 0),
            (BUTTON, 2, "Cancel", (178, 23), (50, 14), CHILD_VISIBLE | WS_TABSTOP, 0),
            (BUTTON, 1000, "&Microsoft (R) 32-bit C/C++ Optimizing Compiler", (7, 25), (161, 8),
             CHILD_VISIBLE | WS_GROUP | 9, 0),
            (BUTTON, 1001, "&Ostrel C/C++ Compiler", (7, 36), (116, 8), CHILD_VISIBLE | 9, 0),
            (BUTTON, CMD_HELP, "&Help", (178, 40), (50, 14), CHILD_VISIBLE | WS_TABSTOP, 0),
            (STATIC, -1, "Select the C/C++ compiler you wish to use.", (7, 9), (166, 12),
             CHILD_VISIBLE | WS_GROUP, 0),
        ])

    def test_about_box_template(self):
        d = dialog_template(self.res[(5, 100)])
        self.assertFalse(d["extended"])
        self.assertEqual((d["style"], d["style_ex"]), (0x80C800C0, 0))
        self.assertEqual((d["rect"], d["caption"], d["font"]), ((0, 0, 217, 55), ABOUT, (8, "MS Sans Serif")))
        controls = d["controls"]
        self.assertEqual(len(controls), 4)
        self.assertEqual(controls[0], (STATIC, -1, 128, (11, 17), (18, 20), CHILD_VISIBLE | 3, 0))
        self.assertEqual(controls[1], (STATIC, -1, "CcChooser Version 1.03", (40, 17), (119, 8),
                                       CHILD_VISIBLE | WS_GROUP | 0x80, 0))
        notice = controls[2]
        self.assertEqual((notice[0], notice[1], notice[3], notice[4], notice[5]),
                         (STATIC, -1, (40, 32), (119, 8), CHILD_VISIBLE | WS_GROUP))
        self.assertTrue(notice[2])
        self.assertEqual(controls[3], (BUTTON, 1, "OK", (171, 20), (39, 14),
                                       CHILD_VISIBLE | WS_GROUP | WS_TABSTOP | 1, 0))

    def test_string_table_holds_only_the_about_item(self):
        strings = [k for k in self.res if k[0] == 6]
        self.assertEqual(strings, [(6, 101 // 16 + 1)])
        block, texts, pos = self.res[(6, 7)], [], 0
        for _ in range(16):
            n = struct.unpack_from("<H", block, pos)[0]
            texts.append(block[pos + 2:pos + 2 + 2 * n].decode("utf-16-le"))
            pos += 2 + 2 * n
        self.assertEqual(texts[101 % 16], "&About CcChooser...")
        self.assertEqual([t for i, t in enumerate(texts) if i != 101 % 16 and t], [])

    def test_icon_group_has_a_32_and_a_16_pixel_image_of_16_colours(self):
        group = self.res[(14, 128)]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 2))
        sizes = []
        for i in range(count):
            w, h, colours, _, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual((colours, planes, bits), (16, 1, 4))
            image = self.res[(3, ident)]
            self.assertEqual(len(image), size)
            header = struct.unpack_from("<IiiHH", image)
            self.assertEqual(header, (40, w, 2 * h, 1, 4))
            sizes.append((w, h))
        self.assertEqual(sorted(sizes), [(16, 16), (32, 32)])

    def test_version_block(self):
        key, fixed, children, _ = version_blocks(self.res[(16, 1)])
        self.assertEqual(key, "VS_VERSION_INFO")
        (sig, _, file_ms, file_ls, prod_ms, prod_ls, mask, flags, os_, kind, sub,
         date_ms, date_ls) = struct.unpack("<13I", fixed)
        self.assertEqual(sig, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, prod_ms, prod_ls), (0x10000, 0x30001, 0x10000, 0x30001))
        self.assertEqual((mask, flags, os_, kind, sub), (0x3F, 0, 0x4, 1, 0))
        blocks = {k: c for k, _, c in children}
        (table_key, _, strings), = blocks["StringFileInfo"]
        self.assertEqual(table_key, "040904b0")
        values = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in strings}
        notice = values.pop("LegalCopyright")
        self.assertTrue(notice)
        self.assertEqual(values, {
            "CompanyName": "", "FileDescription": "CcChooser MFC Application",
            "FileVersion": "1, 0, 3, 1", "InternalName": "CHOOSECC",
            "OriginalFilename": "CHOOSECC.EXE", "ProductName": "CcChooser Application",
            "ProductVersion": "1, 0, 3, 1"})
        (var_key, translation, _), = blocks["VarFileInfo"]
        self.assertEqual((var_key, struct.unpack("<HH", translation)), ("Translation", (0x409, 0x4B0)))


# --- driving the dialog ----------------------------------------------------------------

def start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns (process, display)."""
    read, write = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                "-nolisten", "tcp"], pass_fds=[write],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        process.kill()
        process.wait()
        raise AssertionError("Xvfb did not start")
    return process, ":" + number


@unittest.skipUnless(harness.WINDOWS, NOT_WINDOWS)
class ChooserDialogTest(harness.TempDirTestCase):
    """The dialog as a user meets it, one program run per test."""

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "import"):
            if not shutil.which(tool):
                raise AssertionError("%s is needed for the dialog tests (scripts/setup.sh)" % tool)
        cls.xvfb, cls.display = start_xvfb()
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        try:
            cls.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            cls.xvfb.kill()
            cls.xvfb.wait()

    def env(self):
        return dict(self.reg_env, DISPLAY=self.display)

    def start(self, values=None):
        """Seeds the registry (no product key when `values` is None), starts the program on
        a desktop of its own and waits for the dialog."""
        text = regfixture.product_key(values) if values is not None else regfixture.HEADER + "\n"
        self.reg_env = regfixture.seed(self, text)
        ChooserDialogTest.runs += 1
        self.desktop = "chooser%d-%d" % (os.getpid(), ChooserDialogTest.runs)
        full_env = dict(os.environ, **self.env())
        self.program = subprocess.Popen(
            [harness.EMULATOR, "explorer", "/desktop=%s,1024x768" % self.desktop,
             harness.host_path(harness.binary("CcChooser"))],
            env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        self.probe("wait-dialog", CAPTION, timeout_ms=60000)

    def stop(self):
        if self.program.poll() is None:
            self.probe("kill", CAPTION, timeout_ms=200, check=False)
            self.program.kill()
            self.program.wait()

    def probe(self, *args, timeout_ms=10000, check=True):
        result = harness.run(harness.binary("chooser_probe"),
                             ["--desktop", self.desktop, "--timeout", str(timeout_ms)] + list(args),
                             env=self.env(), timeout=timeout_ms / 1000 + 60)
        if check and result.returncode != 0:
            self.fail("probe %s failed (%d): %s" % (" ".join(map(str, args)), result.returncode,
                                                   result.stderr.decode(errors="replace")))
        return result

    def checked(self):
        return self.probe("checked", CAPTION).stdout.decode().split()

    def keys(self, *keys):
        """Types on the keyboard into the window under the pointer (the dialog)."""
        rect = [int(v) for v in self.probe("rect", CAPTION).stdout.split()]
        x, y = (rect[4] + rect[6]) // 2, (rect[5] + rect[7]) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=self.env(), check=True)
        for key in keys:
            subprocess.run(["xdotool", "key", key], env=self.env(), check=True)
            time.sleep(0.3)

    def assert_program_ends(self):
        self.probe("wait-gone", CAPTION)
        try:
            self.program.wait(60)  # the desktop closes once its last program has ended
        except subprocess.TimeoutExpired:
            self.fail("CcChooser did not end after its dialog closed")

    def assert_no_error_box(self):
        found = self.probe("find-text", "Error picking a compiler.", timeout_ms=1500, check=False)
        self.assertNotEqual(found.returncode, 0, "unexpected error box: %s" % found.stdout)

    @contextlib.contextmanager
    def own_run(self):
        """One case of a table: its program, registry seed and directory are gone (and the
        registry lock released) before the next case starts, whatever the outcome."""
        try:
            yield
        finally:
            self.doCleanups()
            self.setUp()

    def flag(self):
        return regfixture.query(self, regfixture.PRODUCT_KEY, "XYCL_use_ycl")

    def end(self, how):
        if how == "ok":
            self.probe("click", CAPTION, "1")
        elif how == "cancel":
            self.probe("click", CAPTION, "2")
        elif how == "escape":
            self.keys("Escape")
        elif how == "close box":
            self.probe("sysmenu", CAPTION, str(SC_CLOSE))

    def test_flag_cases(self):
        cases = [
            # (stored flag, buttons checked on entry, clicks, how it ends, flag afterwards)
            ({}, ["1000"], [], "ok", 0),
            ({"XYCL_use_ycl": 0}, ["1000"], [RADIO_YCL], "ok", 1),
            ({"XYCL_use_ycl": 1}, ["1001"], [], "ok", 1),
            ({"XYCL_use_ycl": 1}, ["1001"], [RADIO_CL], "ok", 0),
            ({"XYCL_use_ycl": 3}, ["none"], [], "ok", 0),
            ({"XYCL_use_ycl": 3}, ["none"], [RADIO_YCL], "ok", 1),
            ({"XYCL_use_ycl": 3}, ["none"], [RADIO_YCL], "cancel", 3),
            ({"XYCL_use_ycl": 1}, ["1001"], [RADIO_CL], "escape", 1),
            ({"XYCL_use_ycl": 0}, ["1000"], [RADIO_YCL], "close box", 0),
            ({"XYCL_use_ycl": "0"}, ["none"], [], "ok", 0),
        ]
        for values, shown, clicks, how, after in cases:
            with self.subTest(values=values, clicks=clicks, end=how), self.own_run():
                self.start(values)
                self.assertEqual(self.checked(), shown)
                for control in clicks:
                    self.probe("click", CAPTION, str(control))
                if clicks:
                    self.assertEqual(self.checked(), [str(clicks[-1])])
                self.end(how)
                self.assert_no_error_box()
                self.assert_program_ends()
                self.assertEqual(self.flag(), after)

    def test_no_product_key(self):
        for how in ("ok", "cancel"):
            with self.subTest(end=how), self.own_run():
                self.start(None)
                self.assertEqual(self.checked(), ["1000"])
                self.end(how)
                if how == "ok":
                    box = self.probe("find-text", "Error picking a compiler.").stdout.decode()
                    lines = box.splitlines()
                    self.assertEqual(lines[0], "caption\tCcChooser")
                    # The text and one OK button (an empty static is the unused icon place).
                    self.assertEqual(sorted(l for l in lines[1:] if l != "Static\t"),
                                     ["Button\tOK", "Static\tError picking a compiler."])
                    self.probe("click", "CcChooser", "1")
                else:
                    self.assert_no_error_box()
                self.assert_program_ends()
                self.assertFalse(regfixture.key_exists(self, regfixture.PRODUCT_KEY))

    def test_about_box_from_the_system_menu(self):
        self.start({"XYCL_use_ycl": 1})
        # The user's way: Alt+Space opens the system menu, whose last item is ours.
        self.keys("alt+space", "Up", "Return")
        about = self.probe("children", ABOUT).stdout.decode("latin-1").splitlines()
        texts = [line.split("\t")[5] for line in about]
        self.assertEqual(texts[1:2] + texts[3:], ["CcChooser Version 1.03", "OK"])
        self.probe("find", CAPTION)  # the main dialog stays open
        self.probe("click", ABOUT, "1")
        self.probe("wait-gone", ABOUT)
        for _ in range(2):  # and again, by its command
            self.probe("sysmenu", CAPTION, "16")
            self.probe("find", ABOUT)
            self.probe("click", ABOUT, "1")
            self.probe("wait-gone", ABOUT)
        self.assertEqual(self.checked(), ["1001"])
        self.end("cancel")
        self.assert_program_ends()
        self.assertEqual(self.flag(), 1)

    def test_help_opens_contents_and_closing_quits_help(self):
        # A stand-in for the help engine: a window of its class that logs every request.
        log = self.path("help.log")
        self.start({"XYCL_use_ycl": 0})
        stub = subprocess.Popen(
            [harness.EMULATOR, harness.binary("chooser_probe"), "--desktop", self.desktop,
             "--timeout", "60000", "help-stub", harness.host_path(log)],
            env=dict(os.environ, **self.env()), stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_stub, stub)
        self.assertEqual(stub.stdout.readline().strip(), b"ready")
        self.probe("click", CAPTION, str(CMD_HELP))
        expected = harness.host_path(os.path.join(harness.BIN, "CcChooser.HLP"))
        self.assertEqual(self.wait_log(log, 1), [(HELP_FINDER, expected)])
        self.probe("find", CAPTION)
        self.end("cancel")
        self.assert_program_ends()
        self.assertEqual(self.wait_log(log, 2)[1][0], HELP_QUIT)
        stub.wait(30)
        self.assertEqual(self.flag(), 0)

    @staticmethod
    def stop_stub(stub):
        if stub.poll() is None:
            stub.kill()
            stub.wait()
        stub.stdout.close()

    def wait_log(self, log, count):
        deadline = time.time() + 20
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log, encoding="latin-1") as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return [(int(l.split("\t")[0]), l.split("\t")[1]) for l in lines]
            time.sleep(0.1)
        self.fail("the help engine got fewer than %d requests" % count)

    def test_minimize_and_restore(self):
        self.start({"XYCL_use_ycl": 1})
        self.probe("sysmenu", CAPTION, str(SC_MINIMIZE))
        self.assertEqual(self.wait_iconic("1"), "1")
        self.probe("sysmenu", CAPTION, str(SC_RESTORE))
        self.assertEqual(self.wait_iconic("0"), "0")
        self.assertEqual(self.checked(), ["1001"])
        self.end("ok")
        self.assert_program_ends()
        self.assertEqual(self.flag(), 1)

    def wait_iconic(self, state):
        for _ in range(50):
            now = self.probe("iconic", CAPTION).stdout.decode().strip()
            if now == state:
                break
            time.sleep(0.1)
        return now

    def test_dialog_renders(self):
        self.start({"XYCL_use_ycl": 1})
        controls = [line.split("\t") for line in
                    self.probe("children", CAPTION).stdout.decode().splitlines()]
        # Creation order is template order; every control is shown.
        self.assertEqual([int(c[0]) & 0xFFFF for c in controls], [1, 2, 1000, 1001, CMD_HELP & 0xFFFF, 0xFFFF])
        self.assertEqual({c[3] for c in controls}, {"1"})
        time.sleep(1)  # let the window finish painting
        shot = os.path.join(harness.BUILD or self.tmp, "chooser-dialog.png")
        subprocess.run(["import", "-window", "root", shot], env=self.env(), check=True)
        rect = [int(v) for v in self.probe("rect", CAPTION).stdout.split()]
        left, top, right, bottom = rect[:4]
        pixels = self.rgb(shot, left, top, right - left, bottom - top)
        colours = set(pixels)
        self.assertGreaterEqual(len(colours), 4, "the dialog looks blank: %s" % shot)
        # The caption shows the program's icon: its yellow bar on the blue tile.
        caption = self.rgb(shot, left, top, 28, rect[5] - top)
        self.assertIn((255, 255, 0), caption, "no program icon in the caption: %s" % shot)
        self.assertIn((0, 0, 255), caption)
        # Text is drawn in the client area: dark pixels on the face colour.
        client = self.rgb(shot, rect[4], rect[5], rect[6] - rect[4], rect[7] - rect[5])
        self.assertTrue(any(sum(p) < 150 for p in client), "no text drawn: %s" % shot)
        self.end("cancel")
        self.assert_program_ends()

    def rgb(self, png, x, y, w, h):
        raw = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                              "-depth", "8", "rgb:-"], stdout=subprocess.PIPE, check=True).stdout
        return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


if __name__ == "__main__":
    unittest.main()
