"""The publishing tool: writes the site for a program signed by the
publisher in a way the updater accepts, and refuses any other."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from patcher_harness import config, sign, signed_update
from support import signature_cases

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "publish.py")


def publish(program, site, version="8", ca=None, sha256=None):
    who = ["--sha256", sha256] if sha256 else ["--cert", os.path.join(config().signing, "publisher.crt")]
    cmd = [sys.executable, TOOL, "--program", program, "--version", version, "--site", site] + who
    if ca or sha256:
        cmd += ["--ca", ca or os.path.join(config().signing, "publisher.crt")]
    return subprocess.run(cmd, capture_output=True, text=True)


def read(name):
    with open(os.path.join(config().signing, name)) as f:
        return f.read().strip()


class Publish(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def program(self, name, signer=None, extra=None):
        path = os.path.join(self.tmp, name)
        if signer:
            sign(config().stub, path, signer, extra)
        else:
            shutil.copy(config().stub, path)
        return path

    def program_of(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_writes_the_site(self):
        program = self.program("good.exe", "publisher")
        site = os.path.join(self.tmp, "site")
        out = publish(program, site)
        self.assertEqual(0, out.returncode, out.stderr)
        with open(program, "rb") as f:
            data = f.read()
        with open(os.path.join(site, "Updates", "slu8.exe"), "rb") as f:
            self.assertEqual(data, f.read())
        with open(os.path.join(site, "Validate", "getversion.php"), "rb") as f:
            self.assertEqual(b"<slversion>8</slversion>\r\n<slfilesize>%d</slfilesize>\r\n" % len(data), f.read())

    def test_pins(self):
        out = subprocess.run([sys.executable, TOOL, "--pins", "--cert", os.path.join(config().signing, "publisher.crt")],
                             capture_output=True, text=True)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertEqual("certificate SHA-256: %s\nkey SHA-256:         %s\n"
                         % (read("publisher.sha256"), read("publisher.key.sha256")), out.stdout)
        program = self.program("pinned.exe", "publisher")
        for name in ("publisher.sha256", "publisher.key.sha256"):
            with self.subTest(name):
                out = publish(program, os.path.join(self.tmp, "site-" + name), sha256=read(name))
                self.assertEqual(0, out.returncode, out.stderr)
        out = publish(program, os.path.join(self.tmp, "site-other"), sha256=read("successor.key.sha256"))
        self.assertEqual(1, out.returncode, "another key's pin refuses")

    def test_what_the_updater_accepts_is_published(self):
        with open(os.path.join(config().signing, "chained.der"), "rb") as f:
            chained = hashlib.sha256(f.read()).hexdigest()
        cases = [
            ("timestamped", self.program_of("ts.exe", signed_update(timestamp_at=1800000000)), None, None),
            ("chain with its intermediate", self.program_of("chain.exe", signed_update("chained", "intermediate")),
             chained, os.path.join(config().signing, "root.crt")),
        ]
        for name, program, pin, ca in cases:
            with self.subTest(name):
                out = publish(program, os.path.join(self.tmp, "site-" + name.replace(" ", "-")), ca=ca, sha256=pin)
                self.assertEqual(0, out.returncode, out.stderr)

    def test_refusals(self):
        cases = [
            ("unsigned", self.program("unsigned.exe"), "8"),
            ("another signer", self.program("other.exe", "other"), "8"),
            ("pinned certificate only in the bag", self.program("bag.exe", "other", "publisher"), "8"),
            ("version not a number", self.program("v.exe", "publisher"), "8b"),
            # Signed by the publisher, but as no client takes it (code 101).
            ("an unrelated certificate in the bag", self.program("extra.exe", "publisher", "other"), "8"),
            ("a blob beside the signer", self.program_of("blob.exe", signed_update(then="blob")), "8"),
            ("a nested signature", self.program_of("nest.exe", signed_update(then="nest:other")), "8"),
            ("bytes after the signature", self.program_of("tail.exe", signed_update() + b"\0" * 8), "8"),
        ]
        for name, program, version in cases:
            with self.subTest(name):
                site = os.path.join(self.tmp, "site-" + name.replace(" ", "-"))
                out = publish(program, site, version)
                self.assertEqual(1, out.returncode, name)
                self.assertIn("refused", out.stderr)
                self.assertFalse(os.path.exists(site), name + ": nothing is published")

    def field(self, name, *pin_files):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("Stoneleaf Patcher %s\ncommit: x\n\nsettings:\n  STONELEAF_SIGNER_SHA256=%s\n"
                    % (name, ";".join(read(p) for p in pin_files)))
        return path

    def test_the_updaters_in_the_field(self):
        # Renewing: the successor's key signs. An updater that pins the old
        # certificate only would refuse it; once all pin the successor, it goes.
        old = self.field("1.0.0.0", "publisher.sha256")
        both = self.field("1.1.0.0", "publisher.sha256", "successor.key.sha256")
        renewed = self.program("renewed.exe", "successor")
        cases = [("an updater pins only the old certificate", [old, both], 1, "1.0.0.0"),
                 ("every updater pins the successor", [both], 0, None)]
        for name, fields, code, named in cases:
            with self.subTest(name):
                site = os.path.join(self.tmp, "site-" + name.replace(" ", "-"))
                out = subprocess.run([sys.executable, TOOL, "--program", renewed, "--version", "9", "--site", site,
                                      "--sha256", read("successor.key.sha256"),
                                      "--ca", os.path.join(config().signing, "successor.crt")] +
                                     sum((["--field", f] for f in fields), []), capture_output=True, text=True)
                self.assertEqual(code, out.returncode, out.stderr)
                if named:
                    self.assertIn("the updater %s" % named, out.stderr)
                    self.assertFalse(os.path.exists(site))
        out = publish(self.program("plain.exe", "publisher"), os.path.join(self.tmp, "site-nofield"))
        self.assertIn("no --field given", out.stderr)

    def test_versions_are_immutable_and_go_forward(self):
        site = os.path.join(self.tmp, "site")
        first = self.program("a.exe", "publisher")
        second = self.program_of("b.exe", signed_update(timestamp_at=1800000000))
        self.assertNotEqual(open(first, "rb").read(), open(second, "rb").read())
        cases = [("the first publication", first, "8", (), 0),
                 ("the same bytes again", first, "8", (), 0),
                 ("other bytes under the same version", second, "8", (), 1),
                 ("an older version", second, "7", (), 1),
                 ("an older version on purpose", second, "7", ("--allow-older",), 0)]
        for name, program, version, extra, code in cases:
            with self.subTest(name):
                out = subprocess.run([sys.executable, TOOL, "--program", program, "--version", version, "--site",
                                      site, "--cert", os.path.join(config().signing, "publisher.crt")] + list(extra),
                                     capture_output=True, text=True)
                self.assertEqual(code, out.returncode, out.stderr)
        with open(os.path.join(site, "Updates", "slu8.exe"), "rb") as f:
            self.assertEqual(open(first, "rb").read(), f.read(), "the first bytes stay")

    def test_two_publishes_at_once(self):
        # One version from two build machines at the same moment: at most one
        # wins, and the site always offers a program of the size it
        # announces.
        first = self.program("a.exe", "publisher")
        second = self.program_of("b.exe", signed_update(timestamp_at=1800000000))
        programs = {open(first, "rb").read(), open(second, "rb").read()}
        for trial in range(8):
            site = os.path.join(self.tmp, "site-%d" % trial)
            procs = [subprocess.Popen([sys.executable, TOOL, "--program", program, "--version", "8", "--site", site,
                                       "--cert", os.path.join(config().signing, "publisher.crt")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                     for program in (first, second)]
            codes = [p.wait(60) for p in procs]
            for p in procs:
                p.stderr.close()
            self.assertEqual(1, codes.count(0), "trial %d: %s" % (trial, codes))
            with open(os.path.join(site, "Updates", "slu8.exe"), "rb") as f:
                data = f.read()
            self.assertIn(data, programs)
            with open(os.path.join(site, "Validate", "getversion.php"), "rb") as f:
                self.assertIn(b"<slfilesize>%d</slfilesize>" % len(data), f.read())
            self.assertEqual(["slu8.exe"], os.listdir(os.path.join(site, "Updates")), "no working file stays")

    def test_links_in_the_site_lead_nowhere(self):
        program = self.program("good.exe", "publisher")
        outside = os.path.join(self.tmp, "outside")
        cases = [
            ("at the old working names", ["Updates/slu8.exe.publishing", "Validate/getversion.php.publishing"], 0),
            ("at the update's name", ["Updates/slu8.exe"], 1),  # other bytes under the version: refused
            ("as the Updates folder", ["Updates"], 1),
        ]
        for name, links, code in cases:
            with self.subTest(name):
                site = os.path.join(self.tmp, "site-" + name.replace(" ", "-"))
                with open(outside, "wb") as f:
                    f.write(b"not the site's")
                for link in links:
                    path = os.path.join(site, link)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    os.symlink(outside, path)
                out = publish(program, site)
                self.assertEqual(code, out.returncode, out.stderr)
                with open(outside, "rb") as f:
                    self.assertEqual(b"not the site's", f.read(), "the link's target is untouched")
                if code == 0:
                    self.assertFalse(os.path.islink(os.path.join(site, "Updates", "slu8.exe")))
                else:
                    self.assertIn("publish: refused:", out.stderr)

    def test_a_release_txt_that_is_not_text(self):
        field = os.path.join(self.tmp, "RELEASE.txt")
        with open(field, "wb") as f:
            f.write(b"\xff\xfeS\x00t\x00")
        out = subprocess.run([sys.executable, TOOL, "--program", self.program("good.exe", "publisher"), "--version",
                              "8", "--site", os.path.join(self.tmp, "site"), "--cert",
                              os.path.join(config().signing, "publisher.crt"), "--field", field],
                             capture_output=True, text=True)
        self.assertEqual(1, out.returncode)
        self.assertTrue(out.stderr.startswith("publish: refused:"), out.stderr)
        self.assertNotIn("Traceback", out.stderr)

    def test_the_shared_signatures(self):
        # The set that the updater's tests run too: the tool reaches the
        # updater's verdict on each.
        for name, data, refusal in signature_cases.shared_cases(signed_update, config().signing, self.tmp):
            with self.subTest(name):
                program = self.program_of("shared.exe", data)
                out = subprocess.run([sys.executable, TOOL, "--check", "--program", program, "--cert",
                                      os.path.join(config().signing, "publisher.crt")], capture_output=True, text=True)
                self.assertEqual(0 if refusal is None else 1, out.returncode, out.stderr)

    def test_a_certificate_with_the_publishers_serial_does_not_stand_in(self):
        # Another issuer's certificate with the publisher's serial signs; the
        # publisher's own certificate rides in the bag; both are trusted.
        publisher = os.path.join(config().signing, "publisher.crt")
        serial = subprocess.run(["openssl", "x509", "-in", publisher, "-noout", "-serial"], capture_output=True,
                                text=True, check=True).stdout.strip().split("=")[1]
        key, cert = os.path.join(self.tmp, "twin.key"), os.path.join(self.tmp, "twin.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "30", "-nodes",
                        "-subj", "/CN=Stoneleaf Twin", "-set_serial", "0x" + serial,
                        "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        program = os.path.join(self.tmp, "twin.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-ac", publisher, "-h", "sha256",
                        "-in", config().stub, "-out", program], check=True, stdout=subprocess.DEVNULL)
        bundle = os.path.join(self.tmp, "bundle.pem")
        with open(bundle, "w") as out:
            for path in (publisher, cert):
                with open(path) as f:
                    out.write(f.read())
        site = os.path.join(self.tmp, "site-twin")
        out = publish(program, site, ca=bundle)
        self.assertEqual(1, out.returncode, out.stdout)
        self.assertIn("refused", out.stderr)
        self.assertFalse(os.path.exists(site))


if __name__ == "__main__":
    unittest.main()
