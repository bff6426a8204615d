"""The built updater's resources: icon group 107 in US English with its four
images, the application manifest and the version resource."""
import os
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

PATCHER = os.environ["PATCHER_EXE"]
VERSION = os.environ["PATCHER_VERSION"]


def resource(type_, name):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "resource")
        subprocess.run(["wrestool", "-x", "--raw", "--type=%s" % type_, "--name=%s" % name, "-o", out, PATCHER],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


def version_blocks(data, at=0):
    """Reads one VS_VERSIONINFO block at `at`: (key, value bytes, text, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + value_bytes]
    text = value.decode("utf-16-le").rstrip("\0") if kind == 1 else None
    pos = (pos + value_bytes + 3) & ~3
    children = []
    while pos < end:
        child, pos = version_blocks(data, pos)
        children.append(child)
        pos = (pos + 3) & ~3
    return (key, value, text, children), end


class Resources(unittest.TestCase):
    def test_icon_group_107(self):
        listing = subprocess.run(["wrestool", "-l", PATCHER], capture_output=True, text=True, check=True).stdout
        groups = [line for line in listing.splitlines() if "type=group_icon" in line]
        self.assertEqual(1, len(groups), listing)
        self.assertIn("--name=107 ", groups[0])
        self.assertIn("--language=1033 ", groups[0])
        with tempfile.TemporaryDirectory() as tmp:
            ico = os.path.join(tmp, "107.ico")
            subprocess.run(["wrestool", "-x", "--type=group_icon", "--name=107", "-o", ico, PATCHER], check=True)
            images = subprocess.run(["icotool", "-l", ico], capture_output=True, text=True, check=True).stdout
        found = []
        for line in images.splitlines():
            fields = dict(f.lstrip("-").split("=") for f in line.split() if "=" in f)
            found.append((int(fields["width"]), int(fields["height"]), int(fields["bit-depth"])))
        self.assertEqual([(48, 48, 24), (32, 32, 32), (24, 24, 32), (16, 16, 32)], found)

    def test_manifest(self):
        root = ET.fromstring(resource(24, 1))
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1"}
        level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        self.assertEqual(("asInvoker", "false"), (level.get("level"), level.get("uiAccess")))
        systems = [e.get("Id") for e in root.findall("c:compatibility/c:application/c:supportedOS", ns)]
        self.assertEqual(["{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], systems)
        controls = root.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
        self.assertEqual(("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df"),
                         (controls.get("name"), controls.get("version"), controls.get("publicKeyToken")))
        self.assertIsNone(root.find(".//{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware"))

    def test_version(self):
        (key, fixed, _, children), _ = version_blocks(resource(16, 1))
        self.assertEqual("VS_VERSION_INFO", key)
        signature, _, ms, ls, pms, pls = struct.unpack_from("<IIIIII", fixed)
        self.assertEqual(0xFEEF04BD, signature)
        major, minor, patch, build = map(int, VERSION.split("."))
        self.assertEqual(((major << 16) | minor, (patch << 16) | build), (ms, ls), "file version")
        self.assertEqual((ms, ls), (pms, pls), "product version")
        blocks = {c[0]: c for c in children}
        (table_key, _, _, strings), = blocks["StringFileInfo"][3]
        self.assertEqual("040904b0", table_key, "US English, code page 1200")
        values = {s[0]: s[2] for s in strings}
        quad = VERSION
        self.assertEqual({"CompanyName": "Stoneleaf", "FileDescription": "Stoneleaf Patcher", "FileVersion": quad,
                          "InternalName": "StoneleafPatcher", "LegalCopyright": "Copyright (C) Stoneleaf",
                          "OriginalFilename": "StoneleafPatcher.exe", "ProductName": "Stoneleaf",
                          "ProductVersion": quad}, values)
        (translation,) = blocks["VarFileInfo"][3]
        self.assertEqual((0x0409, 1200), struct.unpack("<HH", translation[1]))


if __name__ == "__main__":
    unittest.main()
