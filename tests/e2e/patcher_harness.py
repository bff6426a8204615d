"""Runs the real updater under Wine in a scratch folder against the loopback
scenario server, answers its message boxes with the test driver, and reads
what the stub programs recorded. UpdaterCase is the fixture of the tests."""
import collections
import functools
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from support import signing  # noqa: E402
from support.scenario_server import (Scenario, ScenarioServer, chunked_response, gzip_bytes,  # noqa: E402,F401
                                     http_response)

VERSION_PATH = "/Validate/getversion.php"
WINE = os.environ.get("WINE", "wine")

Config = collections.namedtuple("Config", "patcher driver stub planted_dll signing port work support")


@functools.lru_cache(maxsize=None)
def config():
    """What the build gives the tests (tests/CMakeLists.txt sets it), read on
    first use."""
    e = os.environ
    return Config(e["PATCHER_EXE"], e["DRIVER_EXE"], e["STUB_EXE"], e.get("PLANTED_DLL", ""), e["SIGNING_DIR"],
                  int(e["PATCHER_PORT"]), e["E2E_WORK_DIR"], e["SUPPORT_ADDRESS"])


def failure_text(code):
    return ("There was a problem in retrieving an update.  Error Code = [%d].  Please contact %s"
            " and provide error code for assistance." % (code, config().support))


def version_info(version, size=None):
    body = "<slversion>%s</slversion>" % version
    if size is not None:
        body += "\r\n<slfilesize>%s</slfilesize>" % size
    return body.encode()


def sign(source, target, signer="publisher", extra_cert=None, timestamp_at=None):
    """Signs a copy of source with one of the test certificates."""
    signing.sign(source, target, config().signing, signer, extra_cert, timestamp_at)


_signed_cache = {}


def signed_update(signer="publisher", extra_cert=None, timestamp_at=None, then=None, timestamp_by=None):
    """The bytes of the stub program, signed; cached per way of signing.
    then: "blob" adds an unauthenticated blob afterwards, "nest:<signer>" a
    nested signature by another signer. timestamp_by: "<authority>:<digest>",
    an RFC 3161 timestamp asked over HTTP of that test authority."""
    key = (signer, extra_cert, timestamp_at, then, timestamp_by)
    if key not in _signed_cache:
        out = os.path.join(config().work, "signed-%s.exe" % "-".join(str(k) for k in key if k).replace(":", "-"))
        if timestamp_by:
            authority, digest = timestamp_by.split(":")
            with signing.TimestampAuthority(config().signing, os.path.join(config().work, "tsa-" + authority),
                                            authority, digest) as tsa:
                signing.sign(config().stub, out, config().signing, signer, extra_cert, timestamp_url=tsa.url)
        else:
            sign(config().stub, out, signer, extra_cert, timestamp_at)
        if then == "blob":
            signing.add_blob(out, out)
        elif then and then.startswith("nest:"):
            signing.nest(out, out, config().signing, then[5:])
        with open(out, "rb") as f:
            _signed_cache[key] = f.read()
    return _signed_cache[key]


def padded_inside_the_signature(signed, payload):
    """Appends payload to a signed program and raises both length fields of
    its certificate table to cover it: the directory's size and the
    WIN_CERTIFICATE's dwLength, neither of which the signature's hash covers."""
    import struct
    data = bytearray(signed + payload)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    entry = pe + 24 + (96 if magic == 0x10B else 112) + 4 * 8
    offset, size = struct.unpack_from("<II", data, entry)
    struct.pack_into("<I", data, entry + 4, size + len(payload))
    length = struct.unpack_from("<I", data, offset)[0]
    struct.pack_into("<I", data, offset, length + len(payload))
    return bytes(data)


def signed_update_of_size(size):
    """A signed program of about size bytes: the stub with data behind it,
    signed over all of it; cached."""
    key = ("size", size)
    if key not in _signed_cache:
        raw = os.path.join(config().work, "padded-%d.raw" % size)
        out = os.path.join(config().work, "padded-%d.exe" % size)
        shutil.copy(config().stub, raw)
        with open(raw, "ab") as f:
            f.write(bytes(range(256)) * max(0, (size - os.path.getsize(raw) - 4096) // 256))
        sign(raw, out)
        with open(out, "rb") as f:
            _signed_cache[key] = f.read()
    return _signed_cache[key]


def unsigned_update():
    with open(config().stub, "rb") as f:
        return f.read()


def windows_path(unix_path):
    """The name of a Unix path on Wine's drive Z:, which maps /."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def wine_reg(*args):
    """Runs Wine's reg with the arguments, quietly."""
    subprocess.run([WINE, "reg"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def wine_output(args, timeout=30):
    """Runs a Windows program under Wine to its end and returns (exit code,
    what it printed). The output goes through a file, never a pipe: a
    process of Wine's that the program starts (a service, the desktop)
    would hold a pipe open for as long as it lives, and its reader would
    wait that long."""
    import tempfile
    with tempfile.TemporaryFile() as out:
        rc = subprocess.run([WINE] + [str(a) for a in args], stdout=out, stderr=subprocess.DEVNULL,
                            timeout=timeout).returncode
        out.seek(0)
        return rc, out.read().decode("latin-1")


def driver(*args, timeout=30):
    rc, out = wine_output([config().driver] + list(args), timeout)
    values = {}
    for line in out.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k] = v
    values["_rc"] = rc
    values["_lines"] = out.splitlines()
    return values


def bar_edge(received, expected):
    """The bar's right edge, in the window's own arithmetic."""
    if expected == 0:
        return 0
    return int(received / expected * 100 * 180 * (5368709 / 2 ** 29))


class Run:
    """One run of the updater in its own scratch folder."""

    everything = []  # so a failed test leaves no updater behind

    @classmethod
    def kill_all(cls):
        for run in cls.everything:
            run.kill()
        cls.everything = []

    def __init__(self, name, local_version=None, sl_ver_text=None):
        Run.everything.append(self)
        self.dir = os.path.join(config().work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        shutil.copy(config().stub, os.path.join(self.dir, "StoneleafMgr.exe"))
        if sl_ver_text is not None:
            self.write("sl.ver", sl_ver_text)
        elif local_version is not None:
            self.write("sl.ver", "<localversion>%s</localversion>" % local_version)
        self.proc = None

    @classmethod
    def beside(cls, other):
        """A second run in the folder of another, which stays as it is."""
        run = cls.__new__(cls)
        Run.everything.append(run)
        run.dir = other.dir
        run.proc = None
        return run

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(self.path(name))

    def start(self, max_file_bytes=None, native_dlls=(), installed=False, folder_name=None, exe=None, env=None):
        """max_file_bytes: no file that the updater writes may grow past this
        (a full disk, as far as the updater can tell). native_dlls: DLL names
        for which Wine prefers a DLL found on the search path to its own.
        installed: run a copy of the updater that lies in the run folder, as
        in a product's folder, where Windows looks for DLLs first.
        folder_name: the Windows name of the run folder to start it in (Wine
        otherwise names it by the drive that reaches it by the longest path).
        exe: another build of the updater to run. env: variables to add to
        the updater's environment (a Kerberos configuration and ticket
        cache, say)."""
        def limit_files():
            import resource
            import signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
            resource.setrlimit(resource.RLIMIT_FSIZE, (max_file_bytes, max_file_bytes))
        extra = env or {}
        env = dict(os.environ)
        env.update(extra)
        # Wine's WinHTTP takes http_proxy for the machine's proxy setting
        # (Windows does not): the tests set the prefix's settings themselves.
        env.pop("http_proxy", None)
        if native_dlls:
            env["WINEDLLOVERRIDES"] = ";".join([env.get("WINEDLLOVERRIDES", "")] +
                                               ["%s=n,b" % name for name in native_dlls])
        exe = exe or config().patcher
        if installed:
            exe = self.path("StoneleafPatcher.exe")
            shutil.copy(config().patcher, exe)
        command = [WINE, exe]
        if folder_name:
            command = [WINE, "cmd", "/c", "cd /d %s && start /wait %s" % (folder_name, windows_path(exe))]
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env,
                                     preexec_fn=limit_files if max_file_bytes else None)
        return self

    def wait(self, timeout=60):
        """Waits for the updater to end and returns its exit code. A message
        box that shows up meanwhile is one the test did not expect: it is
        answered, so the run can end, and fails the test by name."""
        deadline = time.time() + timeout
        unexpected = []
        while self.proc.poll() is None:
            if time.time() > deadline:
                raise subprocess.TimeoutExpired(config().patcher, timeout)
            box = driver("msgbox", 250)
            if box["_rc"] == 0:
                unexpected.append("%r: %r" % (box.get("caption"), box.get("text")))
        if unexpected:
            raise AssertionError("unexpected message box: " + "; ".join(unexpected))
        return self.proc.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def started(self, expect=True, timeout=15):
        """The programs the updater started: (name, command line) in order."""
        log = self.path("started.log")
        deadline = time.time() + (timeout if expect else 1.0)
        while time.time() < deadline and not os.path.exists(log):
            time.sleep(0.05)
        if not os.path.exists(log):
            return []
        time.sleep(0.1)
        with open(log, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        return [tuple(line.split("\t")[:2]) for line in lines]

    def block_working_name(self, target):
        """Folders at every name a download of target would write its raw
        response to, as in a folder the user cannot write."""
        for name in [target + ".tmp"] + ["%s.%d.tmp" % (target, k) for k in range(1, 10)]:
            os.makedirs(self.path(name))

    def scratch_files(self):
        """The download files in the folder: raw responses, part files and
        files made to replace them; none may outlive a run."""
        return sorted(n for n in os.listdir(self.dir)
                      if n.endswith((".tmp", ".part", ".new")) and not os.path.isdir(self.path(n)))

    def run(self, boxes=0, timeout=60, **start):
        """Starts the updater, answers `boxes` message boxes in turn, and
        waits for it to end. Returns (exit code, [box, ...])."""
        self.start(**start)
        seen = []
        try:
            for _ in range(boxes):
                box = driver("msgbox", 30000)
                if box["_rc"] != 0:
                    break
                seen.append(box)
            rc = self.wait(timeout)
        finally:
            self.kill()
        return rc, seen


class DesktopKeeper:
    """Holds a window open for the whole session, so that Wine's desktop is
    up before the updater and the driver start side by side."""

    def __enter__(self):
        import select
        self.proc = subprocess.Popen([WINE, config().driver, "hold"], stdout=subprocess.PIPE, text=True)
        # Wine and its desktop come up in seconds; a start that hangs fails
        # the class here, not the whole suite at its timeout.
        if not select.select([self.proc.stdout], [], [], 90)[0] or not self.proc.stdout.readline():
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("Wine's desktop did not come up within 90 s (driver hold)")
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


class UpdaterCase(unittest.TestCase):
    """One scenario server and one desktop per class; every test starts with
    no scenario, no request and no updater left running."""

    @classmethod
    def setUpClass(cls):
        cls.server = ScenarioServer(config().port)
        cls.addClassCleanup(lambda: cls.server.stop())
        cls.enterClassContext(DesktopKeeper())

    def setUp(self):
        self.reset()

    def tearDown(self):
        Run.kill_all()

    def reset(self):
        Run.kill_all()
        self.server.reset()

    def rows(self, cases):
        """The rows of a table of cases, the fixture reset before each."""
        for case in cases:
            self.reset()
            yield case

    def run_to_exception_box(self, run, text, exe=None):
        """Starts the updater (or another build, exe) and expects the
        "Exception" box with text, owned by the status window that stays;
        closes the window and returns the box once the updater has ended
        with status 0."""
        run.start(exe=exe)
        box = driver("msgbox", 30000)
        self.assertEqual(("Exception", text), (box.get("caption"), box.get("text")))
        driver("close")
        self.assertEqual(0, run.wait(30))
        return box

    def paths(self):
        """The paths the server was asked for, in order."""
        return self.server.paths()

    def restart_server(self):
        self.server.stop()
        type(self).server = ScenarioServer(config().port)

    def offer(self, version, update=None, size=None, update_scenario=None, name=None):
        """Sets what the server answers: the version information, and the
        update program under its name."""
        if update is not None and size is None:
            size = len(update)
        self.server.set(VERSION_PATH, Scenario(http_response(version_info(version, size))))
        path = "/Updates/" + (name or "slu%s.exe" % version)
        if update_scenario is not None:
            self.server.set(path, update_scenario)
        elif update is not None:
            self.server.set(path, Scenario(http_response(update)))
