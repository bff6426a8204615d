"""The built updater carries icon group 107 in US English with its four images."""
import os
import subprocess
import tempfile
import unittest

PATCHER = os.environ["PATCHER_EXE"]


class Icon(unittest.TestCase):
    def test_group_107(self):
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


if __name__ == "__main__":
    unittest.main()
