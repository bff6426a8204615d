"""Releases: scripts/release.sh builds the release preset, strips, signs and
checks. Two releases of this checkout, made in two folders at two times in
two time zones, hold the same unsigned bytes; what ships has no symbols and
no debug information; the signed updater does what the test build does."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from support import signing  # noqa: E402

SOURCE = os.environ["SOURCE_DIR"]
WORK = os.environ["RELEASE_WORK_DIR"]
SIGNING = os.environ["SIGNING_DIR"]
PORT = os.environ["PATCHER_PORT"]
SUPPORT = os.environ["SUPPORT_ADDRESS"]
HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "1.2.3.4"  # the releases' own, told apart from the test build's


def copy_checkout(target):
    """The files of this checkout (tracked, and new ones not ignored), as a
    fresh clone with these changes would hold them."""
    if os.path.exists(target):
        shutil.rmtree(target)
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = os.path.join(SOURCE, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(target, name))


def release(checkout, *args, env=None, prefix=(), cwd=None):
    return subprocess.run(list(prefix) + ["sh", os.path.join(checkout, "scripts", "release.sh"),
                                          "--host", "127.0.0.1", "--port", PORT, "--support", SUPPORT] + list(args),
                          cwd=cwd or checkout, env=dict(os.environ, **(env or {})), capture_output=True, text=True)


def pe_head(path):
    """(time stamp, symbol count, section names) of a PE file. A name longer
    than 8 bytes (".eh_frame", ".debug_info") is kept in the string table
    behind the symbols, and the section table says "/<offset>"."""
    data = read(path)
    at = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[at:at + 4] == b"PE\0\0"
    sections, stamp, symbols_at, symbols = struct.unpack_from("<HIII", data, at + 6)
    optional = struct.unpack_from("<H", data, at + 20)[0]
    table = at + 24 + optional
    strings = symbols_at + 18 * symbols
    names = []
    for i in range(sections):
        name = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
        if name.startswith("/"):
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode()
        names.append(name)
    return stamp, symbols, names


def certificate_entry_offset(data):
    """Where the PE's certificate table directory entry is."""
    at = struct.unpack_from("<I", data, 0x3C)[0]
    return at + 24 + 96 + 4 * 8   # PE32: the directory starts 96 bytes into the optional header


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pins = read(os.path.join(SIGNING, "pins")).decode().strip()
        cls.first = os.path.join(WORK, "first")
        cls.second = os.path.join(WORK, "elsewhere", "second checkout")
        copy_checkout(cls.first)
        copy_checkout(cls.second)
        # The first: from a PEM certificate and key named from the folder
        # they are in.
        made = release(cls.first, "--pins", pins, "--cert", "publisher.crt", "--key", "publisher.key",
                       "--version", VERSION, env={"TZ": "UTC"}, cwd=SIGNING)
        assert made.returncode == 0, made.stdout + made.stderr
        # The second: from a .pfx with a password, with a timestamp, in
        # another time zone, four years later by the clock.
        password = os.path.join(WORK, "pfx.pass")
        with open(password, "w") as f:
            f.write("correct horse\n")
        cls.pfx = os.path.join(WORK, "publisher.pfx")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", os.path.join(SIGNING, "publisher.crt"),
                        "-inkey", os.path.join(SIGNING, "publisher.key"), "-passout", "file:" + password,
                        "-out", cls.pfx], check=True)
        cls.wrong_password = os.path.join(WORK, "wrong.pass")
        with open(cls.wrong_password, "w") as f:
            f.write("battery staple\n")
        with signing.TimestampAuthority(SIGNING, os.path.join(WORK, "tsa")) as tsa:
            made = release(cls.second, "--version", VERSION, "--pins", pins, "--pkcs12", cls.pfx, "--pass-file", password,
                           "--timestamp", tsa.url, "--tsa-ca", os.path.join(SIGNING, "tsa.crt"),
                           env={"TZ": "Pacific/Kiritimati", "SOURCE_DATE_EPOCH": "1234567890"},
                           prefix=("faketime", "-f", "+1500d"))
            cls.timestamps = tsa.queries
        assert made.returncode == 0, made.stdout + made.stderr
        cls.out = os.path.join(cls.first, "build", "release-out")
        cls.second_out = os.path.join(cls.second, "build", "release-out")

    def test_two_releases_hold_the_same_bytes(self):
        for name in ("StoneleafPatcher.unsigned.exe", "StoneleafPatcher.unstripped.exe"):
            with self.subTest(name):
                self.assertEqual(sha256(os.path.join(self.out, name)), sha256(os.path.join(self.second_out, name)))
        sums = [read(os.path.join(d, "SHA256SUMS")).decode().splitlines() for d in (self.out, self.second_out)]
        unsigned = [[line for line in s if line.endswith("StoneleafPatcher.unsigned.exe")] for s in sums]
        self.assertEqual(1, len(unsigned[0]))
        self.assertEqual(unsigned[0], unsigned[1])

    def test_the_rebuild_command_makes_the_same_bytes(self):
        # RELEASE.txt says how to make the same unsigned bytes again: its
        # command, run as it stands in the other checkout, to sign elsewhere.
        text = read(os.path.join(self.out, "RELEASE.txt")).decode().splitlines()
        command = text[text.index("rebuild (the same StoneleafPatcher.unsigned.exe, from this commit):") + 1].strip()
        self.assertTrue(command.startswith("scripts/release.sh --no-sign --version '%s'" % VERSION), command)
        out = os.path.join(WORK, "unsigned")
        made = subprocess.run(["sh", "-c", command + " --out '%s'" % out], cwd=self.second, capture_output=True,
                              text=True)
        self.assertEqual(0, made.returncode, made.stderr)
        self.assertEqual(["RELEASE.txt", "SHA256SUMS", "StoneleafPatcher.unsigned.exe",
                          "StoneleafPatcher.unstripped.exe", "policy"], sorted(os.listdir(out)))
        self.assertEqual(sha256(os.path.join(self.out, "StoneleafPatcher.unsigned.exe")),
                         sha256(os.path.join(out, "StoneleafPatcher.unsigned.exe")))

    def test_the_sums_are_those_of_the_files(self):
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.out,
                                 capture_output=True, text=True)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)
        self.assertEqual(3, checked.stdout.count(": OK"))
        text = read(os.path.join(self.out, "RELEASE.txt")).decode()
        self.assertIn("STONELEAF_UPDATE_PORT=%s" % PORT, text)
        self.assertIn("\n  STONELEAF_CONNECT_SECONDS=10\n", text, "the limit in force, as the start line says")
        for name in ("StoneleafPatcher.exe", "StoneleafPatcher.unsigned.exe", "StoneleafPatcher.unstripped.exe"):
            self.assertIn("\n  %s %d\n" % (name, os.path.getsize(os.path.join(self.out, name))), text)
        # The administrative template beside the updater, and in the list.
        for name in ("policy/StoneleafPatcher.admx", "policy/en-US/StoneleafPatcher.adml"):
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)), name)
            self.assertIn("\n  %s\n" % name, text)
        self.assertIn("key SHA-256:         %s" % read(os.path.join(SIGNING, "publisher.key.sha256")).decode().strip(),
                      text)

    def test_what_ships_has_no_symbols_and_no_time(self):
        for name in ("StoneleafPatcher.exe", "StoneleafPatcher.unsigned.exe"):
            with self.subTest(name):
                stamp, symbols, sections = pe_head(os.path.join(self.out, name))
                self.assertEqual((0, 0), (stamp, symbols))
                self.assertIn(".text", sections)
                self.assertEqual([], [s for s in sections if s.startswith(".debug")])
        stamp, symbols, sections = pe_head(os.path.join(self.out, "StoneleafPatcher.unstripped.exe"))
        self.assertEqual(0, stamp)
        self.assertGreater(symbols, 0)
        self.assertIn(".debug_info", sections)

    def test_signing_adds_only_the_signature(self):
        for out in (self.out, self.second_out):
            with self.subTest(out):
                unsigned = read(os.path.join(out, "StoneleafPatcher.unsigned.exe"))
                signed = read(os.path.join(out, "StoneleafPatcher.exe"))
                entry = certificate_entry_offset(unsigned)
                table_at, table_size = struct.unpack_from("<II", signed, entry)
                self.assertEqual((len(unsigned) + 7) & ~7, table_at)
                self.assertEqual(len(signed), table_at + table_size)
                # Beside the table, only the checksum and the table's entry change.
                checksum = struct.unpack_from("<I", unsigned, 0x3C)[0] + 24 + 64

                def masked(data):
                    return data[:checksum] + data[checksum + 4:entry] + data[entry + 8:len(unsigned)]
                self.assertEqual(masked(unsigned), masked(signed))
                checked = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "publish.py"), "--check",
                                          "--program", os.path.join(out, "StoneleafPatcher.exe"),
                                          "--cert", os.path.join(SIGNING, "publisher.crt")],
                                         capture_output=True, text=True)
                self.assertEqual(0, checked.returncode, checked.stderr)
        verified = subprocess.run(["osslsigncode", "verify", "-in", os.path.join(self.second_out, "StoneleafPatcher.exe"),
                                   "-CAfile", os.path.join(SIGNING, "publisher.crt"),
                                   "-TSA-CAfile", os.path.join(SIGNING, "tsa.crt")], capture_output=True, text=True)
        self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)
        self.assertEqual(1, self.timestamps)

    def test_the_signed_updater_starts_and_updates(self):
        work = os.path.join(WORK, "e2e")
        os.makedirs(work, exist_ok=True)
        run = subprocess.run([sys.executable, "-m", "unittest", "-v",
                              "test_updater.UpdateSequence.test_equal_versions_start_the_main_program",
                              "test_updater.UpdateSequence.test_other_version_downloads_and_starts_the_update",
                              "test_resources"],
                             cwd=HERE, capture_output=True, text=True,
                             env=dict(os.environ, PATCHER_EXE=os.path.join(self.out, "StoneleafPatcher.exe"),
                                      E2E_WORK_DIR=work, PATCHER_VERSION=VERSION))
        self.assertEqual(0, run.returncode, run.stderr[-3000:])
        self.assertIn("OK", run.stderr.splitlines()[-1])
        # The log's start line tells this updater apart: its version, its
        # pins and its limits.
        sys.path.insert(0, HERE)
        from test_log import read_events
        starts = [e for e in read_events() if e.name == "start" and e["folder"].endswith("equal")]
        pins = ",".join(p[:16] for p in read(os.path.join(SIGNING, "pins")).decode().strip().split(";"))
        self.assertEqual((VERSION, pins, "60", "10", "1024", "0", "0"),
                         tuple(starts[-1][k] for k in ("version", "pins", "stall_seconds", "connect_seconds",
                                                       "min_rate", "offline_start", "refuse_downgrade")))

    def test_help(self):
        made = subprocess.run(["sh", os.path.join(self.first, "scripts", "release.sh"), "--help"],
                              capture_output=True, text=True)
        self.assertEqual(0, made.returncode, made.stderr)
        self.assertIn("--version A.B.C.D", made.stdout)

    def test_what_a_release_refuses_before_it_builds(self):
        missing = os.path.join(WORK, "nowhere.tsa")
        closed = "http://127.0.0.1:9/"   # the discard port: nothing listens on loopback
        cases = [
            ((), "no signing certificate given. Pass --cert publisher.crt --key publisher.key"),
            (("--cert", os.path.join(SIGNING, "publisher.crt"), "--key", os.path.join(SIGNING, "other.key")),
             "other.key is not the key of %s" % os.path.join(SIGNING, "publisher.crt")),
            (("--pkcs12", self.pfx, "--pass-file", self.wrong_password),
             "cannot read %s: not a PKCS#12 file, or the password (--pass-file) is wrong" % self.pfx),
            (("--cert", os.path.join(SIGNING, "publisher.crt"), "--key", os.path.join(SIGNING, "publisher.key"),
              "--timestamp", closed), "the timestamp server %s cannot be reached" % closed),
            (("--no-sign",), "--no-sign needs --pins"),
            (("--pkcs12", missing), "no such file: %s" % missing),
            (("--no-sign", "--pins", "ab", "--stall-seconds", "4"), "--stall-seconds must be a number from 5 to 3600"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = os.path.join(WORK, "refused")
                made = release(self.first, "--out", out, *args)
                self.assertNotEqual(0, made.returncode)
                self.assertTrue(made.stderr.startswith("release: "), made.stderr)
                self.assertIn(message, made.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
