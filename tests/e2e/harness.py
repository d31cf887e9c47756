"""Runs the real binaries as a user would, natively or through the Windows emulator.

The build passes in, through the environment:
  OSTREL_BIN         folder holding the tools, what a user runs
  OSTREL_TEST_BIN    folder holding the programs built for the tests (stubs, probes)
  OSTREL_PLATFORM    "native" or "win32"
  OSTREL_EXE_SUFFIX  "" or ".exe"
  OSTREL_EMULATOR    the program that runs a Windows executable (empty natively)
  OSTREL_SOURCE, OSTREL_BUILD   the source and build trees
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ.get("OSTREL_BIN", "")
TEST_BIN = os.environ.get("OSTREL_TEST_BIN", "")
PLATFORM = os.environ.get("OSTREL_PLATFORM", "native")
EXE = os.environ.get("OSTREL_EXE_SUFFIX", "")
EMULATOR = os.environ.get("OSTREL_EMULATOR", "")
SOURCE = os.environ.get("OSTREL_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("OSTREL_BUILD", "")
WINDOWS = PLATFORM == "win32"
# The linker ipodrive runs when no -qlink_name= is given.
DEFAULT_LINKER = "link" if WINDOWS else "lld-link"
# The assembler ipodrive runs for -quse_asm when no -qasm_name= is given.
DEFAULT_ASSEMBLER = "masm" if WINDOWS else "ipoasm"


def binary(name):
    """Path of a program built by this build, a tool or a program built for the tests;
    fails (never skips) when it is missing."""
    for folder in (BIN, TEST_BIN):
        path = os.path.join(folder, name + EXE)
        if folder and os.path.isfile(path):
            return path
    raise AssertionError("missing binary: %s in %s or %s (build it first)" % (name + EXE, BIN, TEST_BIN))


_lone_copies = {}


def lone_copy(name):
    """Path of a copy of the built tool `name` in a folder of its own, made once per run:
    ipodrive looks for its back end and assembler in its own folder first, and the
    build's bin/ holds the real ones, so tests that put stubs on the search path run
    this copy instead."""
    if name not in _lone_copies:
        import atexit
        folder = tempfile.mkdtemp(prefix="ostrel-lone-")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, name + EXE)
        shutil.copy2(binary(name), copy)
        _lone_copies[name] = copy
    return _lone_copies[name]


def sanitized():
    """Whether the programs of this build carry a sanitizer runtime, whose huge mappings
    rule out limits on the address space."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return any(line.startswith("CMAKE_CXX_FLAGS:") and "-fsanitize" in line for line in f)


def host_path(path):
    """The form of a local path that the programs under test understand."""
    if not WINDOWS:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def command(program_path, args):
    prefix = [EMULATOR] if WINDOWS else []
    return prefix + [program_path] + list(args)


def _environment(env, path_dirs):
    """The inherited environment with `env` added and `path_dirs` put in front of the
    search path the program sees."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    if path_dirs:
        if WINDOWS:
            full_env["WINEPATH"] = ";".join(host_path(d) for d in path_dirs)
        else:
            full_env["PATH"] = os.pathsep.join(list(path_dirs) + [full_env.get("PATH", "")])
    return full_env


def run(name_or_path, args=(), env=None, cwd=None, input=None, timeout=120, path_dirs=()):
    """Runs a built tool (by name) or a program (by path) and returns CompletedProcess
    with bytes stdout and stderr. `env` adds to the inherited environment; `path_dirs`
    are put in front of the search path the program sees."""
    program = name_or_path if os.sep in name_or_path else binary(name_or_path)
    full_env = _environment(env, path_dirs)
    return subprocess.run(command(program, args), env=full_env, cwd=cwd, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def install_stub(directory, *names):
    """Copies the recording stub into `directory` under each of `names` (".exe" added on
    Windows) and returns the directory."""
    os.makedirs(directory, exist_ok=True)
    source = binary("recorder")
    for name in names:
        target = os.path.join(directory, name if name.lower().endswith(".exe") else name + EXE)
        shutil.copyfile(source, target)
        os.chmod(target, 0o755)
    return directory


class StubCall:
    def __init__(self, argv, argfiles, linker_args):
        self.argv = argv                # list of str (argv[0] included)
        self.argfiles = argfiles        # list of bytes or None, one per "@" argument
        self.linker_args = linker_args  # list of bytes or None, one per -mIPOPT_linker_args=


def read_stub_log(path):
    """Parses the recording stub's log into a list of StubCall."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    calls, pos = [], 0

    def line():
        nonlocal pos
        end = data.index(b"\n", pos)
        text = data[pos:end].decode()
        pos = end + 1
        return text

    def block(tag):
        nonlocal pos
        head, length = line().split(" ")
        assert head == tag, (head, tag)
        length = int(length)
        if length < 0:
            pos += 1
            return None
        chunk = data[pos:pos + length]
        pos += length + 1
        return chunk

    while pos < len(data):
        head, argc = line().split(" ")
        assert head == "call"
        argv = [block("arg").decode("utf-8", "surrogateescape") for _ in range(int(argc))]
        argfiles = [block("argfile") for a in argv[1:] if a.startswith("@")]
        linker_args = []
        while data.startswith(b"linkargs ", pos):
            linker_args.append(block("linkargs"))
        assert line() == "end"
        calls.append(StubCall(argv, argfiles, linker_args))
    return calls


class TempDirTestCase(unittest.TestCase):
    """Gives each test a fresh directory, removed afterwards whatever the outcome."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="ostrel-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


NOBODY = 65534


def _own_process_count():
    uid, count = os.getuid(), 0
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid:
                count += 1
        except OSError:
            pass
    return count


def _open_to_others(path):
    """Whether a user other than the owner can reach and run `path`."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    parent = os.path.dirname(path)
    while parent != os.path.dirname(parent):
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(parent)
    return True


def run_limited(name_or_path, args=(), env=None, cwd=None, path_dirs=(), processes=40, timeout=60):
    """Runs as run() does a case that could start itself without end. Natively under a
    process limit (as the unprivileged user nobody when the tests run as root, for whom
    no limit holds: what it uses must be open to that user); under the emulator, whose
    processes all belong to one server, in a session of its own that is killed after
    `timeout` seconds. Returns CompletedProcess; returncode is None after a kill."""
    import resource
    import signal
    program = name_or_path if os.sep in name_or_path else binary(name_or_path)
    full_env = _environment(env, path_dirs)
    as_root = os.getuid() == 0
    limit = processes if as_root else _own_process_count() + processes

    def limit_processes():
        if as_root:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

    # A build tree under a private directory is closed to nobody: run a copy of the same
    # bytes under the same name from a directory nobody can reach.
    copy_dir = None
    if as_root and not WINDOWS and not _open_to_others(program):
        copy_dir = tempfile.mkdtemp(prefix="ostrel-run-")
        os.chmod(copy_dir, 0o755)
        copy = os.path.join(copy_dir, os.path.basename(program))
        shutil.copy(program, copy)
        program = copy
    try:
        proc = subprocess.Popen(command(program, args), env=full_env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=None if WINDOWS else limit_processes)
        try:
            out, err = proc.communicate(timeout=timeout)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            code = None
    finally:
        if copy_dir:
            shutil.rmtree(copy_dir, ignore_errors=True)
    return subprocess.CompletedProcess(proc.args, code, out, err)


def run_on_terminal(name_or_path, args=(), env=None, cwd=None, timeout=60):
    """Runs as run() does, with standard output and standard error on a new
    pseudo-terminal (standard input empty); returns (status, the bytes the terminal
    received, line ends as the terminal sends them: CR LF). The program runs in a
    session of its own that is killed after `timeout` seconds (status None)."""
    import pty
    import select
    import signal
    import time
    program = name_or_path if os.sep in name_or_path else binary(name_or_path)
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(command(program, args), env=_environment(env, ()), cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                start_new_session=True)
    finally:
        os.close(slave)
    received, deadline = b"", time.time() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.time()))
            if not ready:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return None, received
            try:
                data = os.read(master, 65536)
            except OSError:  # every writer has closed the terminal
                break
            if not data:
                break
            received += data
    finally:
        os.close(master)
    return proc.wait(), received


def terminal_text(data):
    """The text a terminal shows of `data` from run_on_terminal, as bytes with "\\n" line
    ends: under the emulator its console draws the text with cursor moves and erasing
    (blanks as moves to the right); those are undone. Sequences that are not such
    moves, as a program's own raw control bytes, stay."""
    import re
    if WINDOWS:
        data = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), data)
        data = re.sub(rb"\x1b\[\??[0-9;]*[HJKhl]", b"", data)
    return data.replace(b"\r", b"")


def private_wine_env(name):
    """The environment variables that run Windows programs with wine in the prefix `name`
    of the build tree (made on first use), quietly and without the browser and .NET
    parts that a new prefix would otherwise ask to install."""
    return {"WINEPREFIX": os.path.join(BUILD or SOURCE, name), "WINEARCH": "win32",
            "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}


def stop_wine_server(env):
    """Stops the Wine server of the prefix that `env` names and waits until it is gone, so
    that the next Wine program of that prefix starts a server of its own instead of
    meeting one that is shutting down."""
    for flag in ("-k", "-w"):
        subprocess.run(["wineserver", flag], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
