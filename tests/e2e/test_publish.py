"""The publishing tool: writes the site for a program signed by the
publisher, and refuses any other."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from patcher_harness import SIGNING, STUB, sign

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "publish.py")


def publish(program, site, version="8"):
    return subprocess.run([sys.executable, TOOL, "--program", program, "--version", version,
                           "--cert", os.path.join(SIGNING, "publisher.crt"), "--site", site],
                          capture_output=True, text=True)


class Publish(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def program(self, name, signer=None, extra=None):
        path = os.path.join(self.tmp, name)
        if signer:
            sign(STUB, path, signer, extra)
        else:
            shutil.copy(STUB, path)
        return path

    def test_writes_the_site(self):
        program = self.program("good.exe", "publisher", "other")
        site = os.path.join(self.tmp, "site")
        out = publish(program, site)
        self.assertEqual(0, out.returncode, out.stderr)
        with open(program, "rb") as f:
            data = f.read()
        with open(os.path.join(site, "Updates", "slu8.exe"), "rb") as f:
            self.assertEqual(data, f.read())
        with open(os.path.join(site, "Validate", "getversion.php"), "rb") as f:
            self.assertEqual(b"<slversion>8</slversion>\r\n<slfilesize>%d</slfilesize>\r\n" % len(data), f.read())

    def test_refusals(self):
        cases = [
            ("unsigned", self.program("unsigned.exe"), "8"),
            ("another signer", self.program("other.exe", "other"), "8"),
            ("pinned certificate only in the bag", self.program("bag.exe", "other", "publisher"), "8"),
            ("version not a number", self.program("v.exe", "publisher"), "8b"),
        ]
        for name, program, version in cases:
            with self.subTest(name):
                site = os.path.join(self.tmp, "site-" + name.replace(" ", "-"))
                out = publish(program, site, version)
                self.assertEqual(1, out.returncode, name)
                self.assertIn("refused", out.stderr)
                self.assertFalse(os.path.exists(site), name + ": nothing is published")


if __name__ == "__main__":
    unittest.main()
