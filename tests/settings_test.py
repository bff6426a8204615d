"""The build settings are written once, in cmake/Settings.table: the
README's table of them names each with the table's default, and the
release script takes each by the option the table gives."""
import os
import re
import unittest

ROOT = os.environ.get("STONELEAF_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def table():
    with open(os.path.join(ROOT, "cmake", "Settings.table"), encoding="utf-8") as f:
        return [line.rstrip("\n").split("|") for line in f if line.startswith("STONELEAF_")]


class Settings(unittest.TestCase):
    def test_rows_are_whole(self):
        rows = table()
        self.assertGreater(len(rows), 10)
        for row in rows:
            self.assertEqual(6, len(row), row)
            self.assertNotIn(";", "|".join(row), "CMake reads the table as a list")

    def test_the_readme_names_each_with_its_default(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        documented = dict(re.findall(r"^\| `(STONELEAF_[A-Z0-9_]+)` \| .* \| ([^|]*) \|$", readme, re.M))
        for variable, option, name, default, range_, meaning in table():
            with self.subTest(variable):
                self.assertIn(variable, documented, "the README's table lacks it")
                shown = documented[variable].strip()
                # A default told in words (computed, required) stands; a value is the table's.
                if re.fullmatch(r"`[^`]*`", shown):
                    self.assertEqual("`%s`" % default, shown)

    def test_the_release_takes_each_by_its_option(self):
        with open(os.path.join(ROOT, "scripts", "release.sh"), encoding="utf-8") as f:
            script = f.read()
        self.assertIn("cmake/Settings.table", script)
        for variable, option, name, default, range_, meaning in table():
            self.assertNotIn("-D%s=" % variable, script, "the -D flags come from the table")


if __name__ == "__main__":
    unittest.main()
