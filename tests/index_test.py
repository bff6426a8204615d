"""docs/testing.md's index of where each code, log event and build setting
is tested is the one tools/test-index.py reads from the tests: run it with
--write after changing tests."""
import os
import subprocess
import sys
import unittest

ROOT = os.environ.get("STONELEAF_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


class Index(unittest.TestCase):
    def test_the_docs_index_is_the_tests(self):
        made = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "test-index.py")], capture_output=True,
                              text=True, check=True).stdout.strip()
        with open(os.path.join(ROOT, "docs", "testing.md"), encoding="utf-8") as f:
            docs = f.read()
        self.assertIn(made, docs, "docs/testing.md's index is stale: run tools/test-index.py --write")


if __name__ == "__main__":
    unittest.main()
