#!/usr/bin/env python3
"""Where each code, log event and build setting is tested: read from the
tests themselves (tests/e2e/*.py, tests/unit/*.cpp, tests/*.py) and written
as the index section of docs/testing.md.

  tools/test-index.py            prints the section
  tools/test-index.py --write    writes it into docs/testing.md

tests/index_test.py fails when the section in the docs is not what this
prints, so the index cannot drift from the tests."""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOC = os.path.join(ROOT, "docs", "testing.md")
BEGIN = "<!-- test index: made by tools/test-index.py -->"
END = "<!-- end of the test index -->"

# The build settings, and how a test names each: the setting, its release
# option, the start line's field, or the test build's constant.
SETTINGS = [
    ("STONELEAF_UPDATE_HOST", r"--host\b|UpdateHost|\"server\"\]"),
    ("STONELEAF_UPDATE_PORT", r"--port\b|UpdatePort|PATCHER_PORT"),
    ("STONELEAF_UPDATE_SCHEME", r"--https\b|HTTPS_PATCHER_EXE|scheme=|exe=(HTTPS_)?EXE\b"),
    ("STONELEAF_SUPPORT_ADDRESS", r"--support\b|SUPPORT_ADDRESS"),
    ("STONELEAF_SIGNER_SHA256", r"--pins\b|SIGNER_SHA256|\bpins\b"),
    ("STONELEAF_COMPANY_NAME", r"--company\b|COMPANY_NAME|CompanyName"),
    ("STONELEAF_PRODUCT_NAME", r"--product\b|PRODUCT_NAME|\bPRODUCT\b"),
    ("STONELEAF_FILE_DESCRIPTION", r"--description\b|FileDescription"),
    ("STONELEAF_LEGAL_COPYRIGHT", r"--copyright\b|LegalCopyright"),
    ("STONELEAF_STALL_SECONDS", r"--stall-seconds\b|stall_seconds|StallSeconds|\bSTALL\b"),
    ("STONELEAF_CONNECT_SECONDS", r"--connect-seconds\b|connect_seconds|ConnectSeconds|\bCONNECT\b"),
    ("STONELEAF_MIN_RATE", r"--min-rate\b|min_rate|MinRate|\bMIN_RATE\b"),
    ("STONELEAF_OFFLINE_START", r"--offline-start\b|OFFLINE_PATCHER_EXE|OfflineStart|offline_start"),
    ("STONELEAF_REFUSE_DOWNGRADE", r"--refuse-downgrade\b|RefuseDowngrade|refuse_downgrade"),
    ("STONELEAF_VERSION", r"--version\b|PATCHER_VERSION|VERSION = "),
    ("STONELEAF_LOG", r"log_file\(|LOG_ENABLED"),
]


def test_files():
    folders = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "unit"), os.path.join(ROOT, "tests")]
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and (name.startswith("test_") or name.endswith(("_test.cpp", "_test.py"))):
                yield os.path.relpath(path, ROOT), open(path, encoding="utf-8").read().splitlines()


def tests_in(lines):
    """(test name, line) for each line: the test it stands in; a helper of
    a test class counts as its class's; elsewhere None."""
    current = None
    klass = None
    for line in lines:
        found = re.match(r"\s*def (test_\w+)\(", line) or re.match(r"TEST\((\w+), (\w+)\)", line)
        if found:
            current = found.group(1) if found.lastindex == 1 else "%s.%s" % (found.group(1), found.group(2))
        elif re.match(r"class (\w+)\((\w*Case|unittest\.TestCase)\)", line):
            klass = re.match(r"class (\w+)", line).group(1)
            current = klass
        elif re.match(r"\s+def \w+\(self", line) and klass:
            current = klass
        elif re.match(r"(class |def |TEST)", line):
            current = klass = None
        yield current, line


def codes():
    """(number, constant names) of the numbered codes, from core/Codes.h."""
    with open(os.path.join(ROOT, "core", "Codes.h"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("enum {"):text.index("};")]
    return [(int(n), c) for c, n in re.findall(r"(\w+) = (\d+),", table)]


def events():
    with open(os.path.join(ROOT, "docs", "log.md"), encoding="utf-8") as f:
        return re.findall(r"^\| `([a-z_]+)` \|", f.read(), re.M)


def where(pattern):
    found = []
    for path, lines in test_files():
        for test, line in tests_in(lines):
            if test and re.search(pattern, line):
                entry = "%s %s" % (os.path.basename(path), test)
                if entry not in found:
                    found.append(entry)
    return found


def cell(places, most=6):
    if not places:
        return "(none)"
    shown = ", ".join("`%s`" % p for p in places[:most])
    return shown + (" and %d more" % (len(places) - most) if len(places) > most else "")


def index():
    out = [BEGIN, "", "### Codes", "", "| code | tested in |", "|---|---|"]
    for number, constant in codes():
        # By its constant, its failure report's text, or a line's code field.
        pattern = r"\b%s\b|failure_text\(%d\)" % (constant, number) + (r"|code=\"%d\"" % number if number else "")
        if number >= 10:
            pattern += r"|, %d\),?\s*$" % number  # a row of a table of cases that ends in its code
        out.append("| %d (`%s`) | %s |" % (number, constant, cell(where(pattern))))
    out += ["", "### Log events", "", "| event | tested in |", "|---|---|"]
    for event in events():
        # Read by name from a run's log, or named in the order of its events.
        pattern = (r"events\(\"%s\"\)|\(\"%s\", dict\(|\.name == \"%s\"|\.name in \(.*\"%s\"|assertRun\(.*\"%s\"|"
                   r"example\(.*\"%s\"|\"%s\".*\"end\"\]" % ((event,) * 7))
        out.append("| `%s` | %s |" % (event, cell(where(pattern))))
    out += ["", "### Build settings", "", "| setting | tested in |", "|---|---|"]
    for setting, pattern in SETTINGS:
        out.append("| `%s` | %s |" % (setting, cell(where(r"\b%s\b|%s" % (setting, pattern)))))
    out += ["", END]
    return "\n".join(out)


def main():
    text = index()
    if "--write" in sys.argv:
        with open(DOC, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc:
            doc = doc[:doc.index(BEGIN)] + text + doc[doc.index(END) + len(END):]
        else:
            doc = doc.rstrip("\n") + "\n\n## Where each code, event and setting is tested\n\n" + text + "\n"
        with open(DOC, "w", encoding="utf-8") as f:
            f.write(doc)
    else:
        print(text)


if __name__ == "__main__":
    main()
