"""Every text the updater can show in a box has its row in the table of
codes (core/Codes.cpp). The boxes show the table's texts (HttpErrorText,
HttpGetErrorText, FindCode) or an exception's message; so every message
thrown with a text of its own must be the table's, or be of a kind that
never reaches a box, for the reason given below."""
import os
import re
import unittest

ROOT = os.environ.get("STONELEAF_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ROOMS = ("app", "core", "net", "policy", "trust", "ui")

# Exceptions whose own texts never reach a box, and why: each is caught
# where it is raised toward the sequence and told by the table instead.
NEVER_SHOWN = {
    # The download's worker: Get turns a failure to start it into "start 3";
    # the other refusals are of states the updater never asks for.
    "EThreadException": "net/HttpGet.cpp",
    # The file loader and the tag reader: sl.ver's reading takes any failure
    # as no version; the version information's read-back is the table's
    # "version information" row.
    "EFileUtilsException": "app/UpdateSequence.cpp",
    "ESimpleXmlException": "app/UpdateSequence.cpp",
}


def sources():
    for room in ROOMS:
        for folder, _, names in os.walk(os.path.join(ROOT, room)):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as f:
                        yield os.path.relpath(path, ROOT), f.read()


def table_texts():
    with open(os.path.join(ROOT, "core", "Codes.cpp"), encoding="utf-8") as f:
        return set(re.findall(r'\{CODE_\w+, \w+, "((?:[^"\\]|\\.)*)"', f.read()))


class Codes(unittest.TestCase):
    def test_every_text_thrown_is_the_tables(self):
        texts = table_texts()
        self.assertIn("Cannot connect", texts)
        wrong = []
        for path, text in sources():
            for kind, message in re.findall(r'throw (E\w+Exception)\(\s*\w+,\s*"((?:[^"\\]|\\.)*)"', text):
                if message not in texts and kind not in NEVER_SHOWN:
                    wrong.append("%s: %s(%r) has no row" % (path, kind, message))
        self.assertEqual([], wrong)

    def test_what_never_shows_is_caught_on_its_way(self):
        # Each kind that never shows is caught where the reason says.
        for kind, where in NEVER_SHOWN.items():
            with open(os.path.join(ROOT, where), encoding="utf-8") as f:
                text = f.read()
            caught = re.search(r"catch \(const (%s|EBaseException)&" % kind, text)
            self.assertTrue(caught, "%s is not caught in %s" % (kind, where))

    def test_boxes_show_only_the_tables_texts(self):
        # The box's own calls: a message of an exception, a failure report,
        # or a text of the table; never a literal.
        for path, text in sources():
            for call in re.findall(r"ShowMessageBox\(([^;]*)\);", text):
                self.assertNotRegex(call, r'^[^,]*,\s*"', "%s: a box with a text of its own: %s" % (path, call))


if __name__ == "__main__":
    unittest.main()
