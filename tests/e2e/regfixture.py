"""Gives an end-to-end test its own registry contents and reads them back.

Natively the programs keep the registry in a .reg text file named by OSTREL_REGISTRY;
each test gets a private one. Under Wine they use Wine's real registry in the build's
prefix, which every Windows test shares: `seed` then imports the text with `reg import`
and holds a lock (a file in the build tree) until the test ends, so tests that use the
registry never overlap, and the keys it seeded are deleted again afterwards.

    import regfixture
    from harness import TempDirTestCase, run

    class T(TempDirTestCase):
        def test_flag(self):
            env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 1}))
            result = run("ccdispatch", ["-c", "a.c"], env=env, path_dirs=[...])
            self.assertEqual(regfixture.query(self, regfixture.PRODUCT_KEY, "XYCL_use_ycl"), 1)

seed(test, text, clear=()) -> dict
    Replaces the test's registry with the keys of `text` (a .reg file's text, header
    included; see product_key) and returns the environment to pass to `run` (always
    pass it: natively it keeps the programs away from the user's own registry). Under
    Wine the keys of `text`, the keys in `clear` and PRODUCT_ROOT are deleted before the
    import and again when the test ends. Call it before running programs; calling it
    again in the same test (for each case of a table) replaces the contents.
query(test, key, value) -> None | int | str | bytes
    A value as stored: a REG_DWORD as int, a REG_SZ as str (up to its first NUL), any
    other type as bytes; None when the key or the value is absent.
key_exists(test, key) -> bool
values(test, key) -> dict or None: every value of the key, {name: (type, bytes)}.
delete_key(test, key): deletes a key with everything below it (fixture set-up only).
product_key(values, extra="") -> str
    The text of a .reg file holding the product key with `values` ({name: int or str};
    int becomes dword:, str a string value) followed by `extra` (more sections).
load(path) -> str: the text of a fixture file under tests/fixtures.

Keys are full paths from the root ("HKEY_CURRENT_USER\\Software\\..."); key and value
names compare without regard to case, as in the registry.
"""
import fcntl
import os
import subprocess
import tempfile

import harness

PRODUCT_ROOT = "HKEY_CURRENT_USER\\Software\\Ostrel"
PRODUCT_KEY = PRODUCT_ROOT + "\\Ostrel Compiler 2.4"
HEADER = "Windows Registry Editor Version 5.00"

REG_SZ = 1
REG_DWORD = 4


def product_key(values, extra=""):
    lines = [HEADER, "", "[%s]" % PRODUCT_KEY]
    for name, value in values.items():
        if isinstance(value, int):
            lines.append('"%s"=dword:%08x' % (_escape(name), value & 0xFFFFFFFF))
        else:
            lines.append('"%s"="%s"' % (_escape(name), _escape(value)))
    return "\n".join(lines) + "\n" + extra


def load(name):
    with open(os.path.join(harness.SOURCE, "tests", "fixtures", name), "rb") as f:
        return _decode(f.read())


def seed(test, text, clear=()):
    if not harness.WINDOWS:
        path = _store_path(test)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        return {"OSTREL_REGISTRY": path}
    _lock(test)
    keys = [PRODUCT_ROOT] + list(clear) + [k for k in parse(text) if not k.startswith("-")]
    for key in keys:
        _wine_reg("delete", key, "/f", check=False)
    test.addCleanup(lambda: [_wine_reg("delete", k, "/f", check=False) for k in keys])
    if parse(text):
        handle, path = tempfile.mkstemp(suffix=".reg", dir=test.tmp)
        os.close(handle)
        _write_for_import(path, text)
        _wine_reg("import", harness.host_path(path))
    return {}


def values(test, key):
    if not harness.WINDOWS:
        keys = _store_keys(test)
        return None if keys is None else _lookup(keys, key)
    handle, path = tempfile.mkstemp(suffix=".reg", dir=test.tmp)
    os.close(handle)
    os.remove(path)
    if _wine_reg("export", key, harness.host_path(path), "/y", check=False).returncode != 0:
        return None
    with open(path, "rb") as f:
        return _lookup(parse(_decode(f.read())), key)


def key_exists(test, key):
    if not harness.WINDOWS:
        keys = _store_keys(test) or {}
        return any(_same(k, key) or k.lower().startswith(key.lower() + "\\") for k in keys)
    return _wine_reg("query", key, check=False).returncode == 0


def query(test, key, value):
    found = values(test, key)
    if found is None:
        return None
    for name, (kind, data) in found.items():
        if _same(name, value):
            if kind == REG_DWORD and len(data) == 4:
                return int.from_bytes(data, "little")
            if kind == REG_SZ:
                return data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
            return data
    return None


def delete_key(test, key):
    if harness.WINDOWS:
        _wine_reg("delete", key, "/f", check=False)
        return
    path = _store_path(test)
    if not os.path.exists(path):
        return
    with open(path, "rb") as f:
        text = _decode(f.read())
    out, skip = [], False
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("["):
            name = stripped[1:-1]
            skip = _same(name, key) or name.lower().startswith(key.lower() + "\\")
        if not skip:
            out.append(line)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out))


def parse(text):
    """{key path: {value name: (type, bytes)}} of .reg text; "-key" for a removal."""
    keys, current, pending = {}, None, ""
    for raw in text.split("\n"):
        line = raw.rstrip("\r")
        if pending:
            line, pending = pending + line.strip(), ""
        if line.rstrip().endswith("\\") and "=hex" in line:
            pending = line.rstrip()[:-1]
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith(";") or stripped in ("REGEDIT4", HEADER):
            continue
        if stripped.startswith("["):
            current = keys.setdefault(stripped[1:-1], {})
            continue
        name, rest = _split_value(stripped)
        if current is None or rest == "-":
            continue
        if rest.startswith('"'):
            current[name] = (REG_SZ, _unescape(rest[1:-1]).encode("utf-8", "surrogateescape") + b"\0")
        elif rest.startswith("dword:"):
            current[name] = (REG_DWORD, int(rest[6:], 16).to_bytes(4, "little"))
        elif rest.startswith("hex"):
            kind = 3
            if rest.startswith("hex("):
                kind = int(rest[4:rest.index(")")], 16)
            digits = rest[rest.index(":") + 1:]
            current[name] = (kind, bytes(int(b, 16) for b in digits.replace(" ", "").split(",") if b))
    return keys


def _split_value(line):
    if line.startswith("@"):
        return "", line[line.index("=") + 1:].strip()
    i, name = 1, ""
    while i < len(line) and line[i] != '"':
        if line[i] == "\\" and i + 1 < len(line):
            i += 1
        name += line[i]
        i += 1
    return name, line[i + 1:].lstrip(" \t=").strip() if "=" in line[i:] else ""


def _escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _unescape(text):
    out, i = "", 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
        out += text[i]
        i += 1
    return out


def _same(a, b):
    return a.lower() == b.lower()


def _lookup(keys, key):
    for name, vals in keys.items():
        if _same(name, key):
            return vals
    return None


def _decode(data):
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("utf-8", "surrogateescape")


def _store_keys(test):
    """The parsed Linux store of `test`, or None when it has no store file."""
    path = _store_path(test)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return parse(_decode(f.read()))


def _store_path(test):
    return os.path.join(test.tmp, "registry.reg")


def _write_for_import(path, text):
    text = text.replace("\r\n", "\n").replace("\n", "\r\n")
    with open(path, "wb") as f:
        if text.lstrip().startswith("REGEDIT4"):
            f.write(text.encode("cp1252", "replace"))
        else:
            f.write(b"\xff\xfe" + text.encode("utf-16-le"))


def _lock(test):
    if getattr(test, "_regfixture_locked", False):
        return
    test._regfixture_locked = True
    test.addCleanup(setattr, test, "_regfixture_locked", False)
    lock = open(os.path.join(harness.BUILD or tempfile.gettempdir(), "wine-registry.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    test.addCleanup(lock.close)  # closing releases the lock, after the keys are gone


def _wine_reg(*args, check=True):
    result = subprocess.run([harness.EMULATOR, "reg"] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError("wine reg %s failed (%d): %s" % (
            " ".join(args), result.returncode, result.stderr.decode(errors="replace")))
    return result
