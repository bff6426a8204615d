"""The rooms of the source tree include and link one another only as the
layout page's table allows (docs/layout.md, "Which room may include which")."""
import os
import re
import unittest

ROOT = os.environ.get("STONELEAF_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*patcher_([a-z]+)\s+(?:PUBLIC|PRIVATE|INTERFACE)\s+([^)]*)\)")


def allowed():
    """{room: {rooms it may include}} from the table."""
    with open(os.path.join(ROOT, "docs", "layout.md")) as f:
        text = f.read()
    section = text.split("## Which room may include which", 1)[1]
    rules = {}
    in_table = False
    for line in section.splitlines():
        if not line.startswith("|"):
            if in_table:
                break  # the table's end
            continue
        in_table = True
        m = re.match(r"^\| `([a-z]+)/` \|(.*)\|$", line)
        if m:
            rules[m.group(1)] = set(re.findall(r"`([a-z]+)/`", m.group(2)))
    return rules


def includes():
    """[(file, room it lies in, room it includes)] for every source file."""
    found = []
    for room in sorted(os.listdir(ROOT)):
        folder = os.path.join(ROOT, room)
        if not os.path.isdir(folder) or room.startswith(".") or room in ("build", "tests"):
            continue
        for where, _, names in os.walk(folder):
            for name in names:
                if name.endswith((".cpp", ".h", ".c", ".rc")):
                    path = os.path.join(where, name)
                    with open(path, errors="replace") as f:
                        for target in INCLUDE.findall(f.read()):
                            found.append((os.path.relpath(path, ROOT), room, target))
    return found


class Layout(unittest.TestCase):
    def test_includes_run_as_the_table_says(self):
        rules = allowed()
        self.assertIn("ui", rules, "the table is there")
        rooms = set(rules)
        wrong = ["%s includes %s/" % (path, target) for path, room, target in includes()
                 if target != room and target in rooms and target not in rules.get(room, set())]
        self.assertEqual([], wrong)

    def test_libraries_link_as_the_table_says(self):
        rules = allowed()
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            text = f.read()
        links = LINK.findall(text)
        self.assertTrue(links, "the libraries are there")
        wrong = []
        for room, libraries in links:
            for other in re.findall(r"\bpatcher_([a-z]+)\b", libraries):
                if other != "logic" and other not in rules.get(room, set()):
                    wrong.append("patcher_%s links patcher_%s" % (room, other))
        self.assertEqual([], wrong)

    def test_the_table_has_no_circle(self):
        rules = allowed()

        def reaches(start, goal, seen):
            for step in rules.get(start, ()):
                if step == goal or (step not in seen and reaches(step, goal, seen | {step})):
                    return True
            return False

        self.assertEqual([], [room for room in rules if reaches(room, room, set())])


if __name__ == "__main__":
    unittest.main(verbosity=2)
