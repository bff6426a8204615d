"""End to end: what the real updater writes to its log under Wine, for the
support desk, and that the log is never in its way."""
import functools
import hashlib
import os
import re
import shutil
import unittest

from patcher_harness import (VERSION_PATH, Run, Scenario, UpdaterCase, config, failure_text, wine_output,
                             http_response, signed_update, unsigned_update, version_info, windows_path)

PRODUCT = "Stoneleaf"  # the test build's product name, the log's folder
LINE = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\d+) ([a-z_]+)((?: [a-z_0-9]+=(?:\"[^\"]*\"|[^ \"]*))*)"
                  rb"( \[cut\])?\r\n")
FIELD = re.compile(r' ([a-z_0-9]+)=("[^"]*"|[^ "]*)')


@functools.lru_cache(maxsize=None)
def local_app_data():
    """The Unix path of the prefix's local application data folder, as
    Windows programs find it."""
    rc, folder = wine_output(["cmd", "/c", "echo %LOCALAPPDATA%"])
    assert rc == 0, "cmd ended with %d" % rc
    rc, unix = wine_output(["winepath.exe", "-u", folder.strip()])
    assert rc == 0, "winepath ended with %d" % rc
    return unix.strip()


def log_dir():
    return os.path.join(local_app_data(), PRODUCT, "Patcher")


def log_file(suffix=""):
    return os.path.join(log_dir(), "patcher.log" + suffix)


def unescape(value):
    if value.startswith('"'):
        value = value[1:-1]
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), value)


class Event:
    def __init__(self, raw):
        m = LINE.match(raw)
        if not m:
            raise AssertionError("not a whole line of the log: %r" % raw)
        self.time, self.pid, self.name = m.group(1).decode(), int(m.group(2)), m.group(3).decode()
        self.fields = {k: unescape(v) for k, v in FIELD.findall(m.group(4).decode("ascii"))}

    def __getitem__(self, key):
        return self.fields[key]

    def __repr__(self):
        return "%s %r" % (self.name, self.fields)


def read_events(path=None):
    with open(path or log_file(), "rb") as f:
        data = f.read()
    lines = data.split(b"\r\n")
    assert lines[-1] == b"", "the log ends with a whole line"
    return [Event(line + b"\r\n") for line in lines[:-1]]


class Log(UpdaterCase):
    def setUp(self):
        super().setUp()
        self.clear_log()

    def tearDown(self):
        super().tearDown()
        self.clear_log()

    def clear_log(self):
        if os.path.isfile(os.path.join(local_app_data(), PRODUCT)):
            os.remove(os.path.join(local_app_data(), PRODUCT))
        if os.path.isfile(log_dir()):
            os.remove(log_dir())
        for suffix in ("", ".1"):
            if os.path.exists(log_file(suffix)):
                os.remove(log_file(suffix))

    def events(self):
        return read_events()

    def one(self, events, name, **where):
        found = [e for e in events if e.name == name and all(e.fields.get(k) == v for k, v in where.items())]
        self.assertEqual(1, len(found), "one %s %r in %r" % (name, where, events))
        return found[0]

    def assertFields(self, event, **expected):
        self.assertEqual(expected, {k: event.fields.get(k) for k in expected}, event.name)

    def assertRun(self, events, names):
        """The run's events in order, all of one process, from start to end."""
        self.assertEqual(names, [e.name for e in events])
        self.assertEqual(1, len({e.pid for e in events}), "one process")
        self.assertEqual(sorted(e.time for e in events), [e.time for e in events], "in time order")

    def test_an_up_to_date_run(self):
        self.offer(5)
        run = Run("log-equal", local_version=5)
        self.assertEqual((0, []), run.run())
        events = self.events()
        self.assertRun(events, ["start", "local_version", "proxy", "connect", "download", "version_info", "decision",
                                "program", "end"])
        start, local, proxy, connect, download, info, decision, program, end = events
        pins = ",".join(pin[:16] for pin in open(os.path.join(config().signing, "pins")).read().strip().split(";"))
        self.assertFields(start, version=os.environ["PATCHER_VERSION"], folder=windows_path(run.dir),
                          server="127.0.0.1", port=str(config().port), pins=pins, stall_seconds="10",
                          connect_seconds="4", min_rate="16384", offline_start="0", refuse_downgrade="0")
        self.assertFields(local, value="5", sl_ver="read", leftovers_removed="0")
        # Nothing set in the prefix but Windows' default, auto-detection, which finds nothing here.
        self.assertFields(proxy, path=VERSION_PATH, source="none", routes="DIRECT", auto="failed")
        self.assertFields(connect, server="127.0.0.1", route="direct", address="127.0.0.1", host="localhost",
                          code="0")
        body = version_info(5)
        self.assertFields(download, path=VERSION_PATH, status="HTTP/1.1 200 OK", framing="length",
                          coding="identity", body_bytes=str(len(body)), raw_bytes=str(len(http_response(body))),
                          header_bytes=str(len(http_response(body)) - len(body)), code="0")
        self.assertFields(info, slversion="5", slversion_text="5", slfilesize="0", slfilesize_text="")
        self.assertFields(decision, after="version_info", local_version="5", server_version="5",
                          next="start_main_program")
        self.assertFields(program, path=windows_path(run.path("StoneleafMgr.exe")), parameters="_LINKED_",
                          result="started")
        self.assertFields(end, outcome="main_program_started", exit="0")

    def test_a_successful_update(self):
        update = signed_update()
        self.offer(7, update)
        run = Run("log-update", local_version=5)
        run.write("slu6.exe", "an earlier update")
        self.assertEqual((0, []), run.run())
        events = self.events()
        self.assertRun(events, ["start", "local_version", "proxy", "connect", "download", "version_info", "decision",
                                "proxy", "connect", "download", "decision", "signature", "decision", "program", "end"])
        self.assertFields(events[1], leftovers_removed="1")
        self.assertFields(events[5], slversion="7", slfilesize=str(len(update)))
        self.assertFields(events[6], next="download_update")
        self.assertFields(events[9], path="/Updates/slu7.exe", status="HTTP/1.1 200 OK",
                          body_bytes=str(len(update)), code="0")
        self.assertFields(events[10], after="update", received_size=str(len(update)), next="verify_update")
        signature = events[11]
        with open(os.path.join(config().signing, "publisher.der"), "rb") as f:
            publisher = hashlib.sha256(f.read()).hexdigest()
        self.assertFields(signature, file="slu7.exe", result="accepted", signer_sha256=publisher,
                          pin="certificate", timestamp="none")
        self.assertNotIn("rule", signature.fields)
        self.assertRegex(signature["win_verify_trust"], "^0x[0-9a-f]{8}$")
        self.assertRegex(signature["key_sha256"], "^[0-9a-f]{64}$")
        self.assertFields(events[12], verification="accepted", next="start_update")
        self.assertFields(events[13], path=windows_path(run.path("slu7.exe")), parameters="", result="started")
        self.assertFields(events[14], outcome="update_started")

    def test_failed_runs(self):
        update = signed_update()
        with open(os.path.join(config().signing, "other.der"), "rb") as f:
            other = hashlib.sha256(f.read()).hexdigest()
        cases = [
            # name, version scenario, update, update scenario, code, what the log must show
            ("version information not found", Scenario(http_response(b"gone", "404 Not Found")), None, None, 10,
             [("download", dict(path=VERSION_PATH, status="HTTP/1.1 404 Not Found", code="10",
                                text="Server answered with an error status")),
              ("decision", dict(after="version_info", failure="10", next="report_failure", code="10"))]),
            ("update one byte short", None, update, Scenario(http_response(update[:-1])), 100,
             [("download", dict(path="/Updates/slu7.exe", body_bytes=str(len(update) - 1), code="0")),
              ("decision", dict(after="update", announced_size=str(len(update)),
                                received_size=str(len(update) - 1), code="100"))]),
            ("update of another signer", None, signed_update("other"), None, 101,
             [("signature", dict(file="slu7.exe", result="refused", rule="signer not pinned",
                                 signer_sha256=other, pin="none")),
              ("decision", dict(verification="refused", next="report_failure", code="101"))]),
            # A captive portal's page reads as version 0: the log shows why
            # slu0.exe was asked for.
            ("a portal's page for the version information", Scenario(http_response(b"<html>Sign in</html>")),
             None, None, 10,
             [("version_info", dict(slversion="0", slversion_text="", slfilesize="0")),
              ("download", dict(path="/Updates/slu0.exe", status="HTTP/1.1 404 Not Found", code="10"))]),
            ("an unsigned update", None, unsigned_update(), None, 101,
             [("signature", dict(result="refused", rule="unsigned", pin="not_checked"))]),
            ("bytes behind the signature", None, update + b"appended after signing", None, 101,
             [("signature", dict(result="refused", rule="certificate table layout", pin="not_checked"))]),
            ("a blob beside the signer", None, signed_update(then="blob"), None, 101,
             [("signature", dict(result="refused", rule="unknown unauthenticated attribute", pin="not_checked"))]),
            ("update cut short by the server", None, update, Scenario(http_response(update)[:5000]), 11,
             [("download", dict(path="/Updates/slu7.exe", raw_bytes="5000", code="11",
                                text="Response ended early"))]),
        ]
        for case in self.rows(cases):
            name, version_scenario, offered, update_scenario, code, shows = case
            with self.subTest(name):
                self.clear_log()
                self.offer(7, offered, size=len(offered) if offered else None, update_scenario=update_scenario)
                if version_scenario:
                    self.server.set(VERSION_PATH, version_scenario)
                run = Run("log-fail-%d" % cases.index(case), local_version=5)
                rc, boxes = run.run(boxes=1)
                self.assertEqual((0, [failure_text(code)]), (rc, [b["text"] for b in boxes]))
                events = self.events()
                for event, fields in shows:
                    self.assertFields([e for e in events if e.name == event][-1], **fields)
                box = self.one(events, "message_box")
                self.assertFields(box, caption="Can't retrieve update.", text=failure_text(code), owner="none")
                self.assertEqual(["message_box", "program", "end"], [e.name for e in events][-3:])
                self.assertFields(events[-2], path=windows_path(run.path("StoneleafMgr.exe")), result="started")

    def test_what_sl_ver_held(self):
        cases = [("missing", None, "0", "missing"), ("a folder in its place", "folder", "0", "unreadable"),
                 ("digits then a letter", "<localversion>7b</localversion>", "7", "read")]
        for name, content, value, state in self.rows(cases):
            with self.subTest(name):
                self.clear_log()
                self.offer(int(value))
                run = Run("log-slver-%s" % state)
                if content == "folder":
                    os.makedirs(run.path("sl.ver"))
                elif content is not None:
                    run.write("sl.ver", content)
                self.assertEqual((0, []), run.run())
                local = self.one(self.events(), "local_version")
                self.assertFields(local, value=value, sl_ver=state)
                self.assertEqual(state == "unreadable", "error" in local.fields, local)

    def test_a_refused_connection(self):
        self.server.stop()
        try:
            run = Run("log-refused", local_version=5)
            self.run_to_exception_box(run, "Cannot connect")
            events = self.events()
            self.assertRun(events, ["start", "local_version", "proxy", "connect", "download", "decision",
                                    "message_box", "end"])
            self.assertFields(events[3], server="127.0.0.1", address="127.0.0.1", code="6", text="Cannot connect")
            self.assertFields(events[4], path=VERSION_PATH, status="", code="6", text="Cannot connect")
            self.assertFields(events[5], after="version_info", failure="6", next="show_exception", code="6",
                              reason="unreachable")
            self.assertFields(events[6], caption="Exception", text="Cannot connect", owner="status")
            self.assertFields(events[7], outcome="window_closed", exit="0")
        finally:
            self.restart_server()

    def test_a_log_that_cannot_be_written_changes_nothing(self):
        # A file where a folder of the log should be: the run is the same
        # as ever, and no log appears.
        update = signed_update()
        for where in (os.path.join(local_app_data(), PRODUCT), log_dir()):
            for name, version, expect_started in self.rows([("up to date", 5, "StoneleafMgr.exe"),
                                                            ("update", 7, "slu7.exe")]):
                with self.subTest(where=where, run=name):
                    self.clear_log()
                    shutil.rmtree(where, ignore_errors=True)
                    os.makedirs(os.path.dirname(where), exist_ok=True)
                    with open(where, "w") as f:
                        f.write("in the way")
                    self.offer(version, update)
                    run = Run("log-blocked-%d" % version, local_version=5)
                    self.assertEqual((0, []), run.run())
                    self.assertEqual([expect_started], [name for name, _ in run.started()])
                    with open(where) as f:
                        self.assertEqual("in the way", f.read())
                    self.assertFalse(os.path.exists(log_file()))
                    os.remove(where)

    def test_rotation_at_the_start_of_a_run(self):
        old_line = b"2026-01-01T00:00:00.000Z 1 start version=0\r\n"
        limit = 256 * 1024
        cases = [("at 256 KiB it stays", limit, False), ("a byte past 256 KiB it rotates", limit + 1, True),
                 ("a large log rotates", 3 * limit, True)]
        for name, size, rotated in self.rows(cases):
            with self.subTest(name):
                self.clear_log()
                os.makedirs(log_dir(), exist_ok=True)
                before = (old_line * (size // len(old_line) + 1))[:size - 2] + b"\r\n"
                with open(log_file(), "wb") as f:
                    f.write(before)
                with open(log_file(".1"), "wb") as f:
                    f.write(b"the oldest\r\n")
                self.offer(5)
                run = Run("log-rotate", local_version=5)
                self.assertEqual((0, []), run.run())
                with open(log_file(), "rb") as f:
                    now = f.read()
                with open(log_file(".1"), "rb") as f:
                    older = f.read()
                if rotated:
                    self.assertEqual(before, older, "the whole log moved, replacing the older one")
                    names = [e.name for e in read_events()]
                    self.assertEqual(("start", "end"), (names[0], names[-1]), "this run's lines alone")
                else:
                    self.assertEqual(b"the oldest\r\n", older)
                    self.assertEqual(before, now[:len(before)], "appended to")
                    self.assertEqual("start", Event(now[len(before):].split(b"\r\n")[0] + b"\r\n").name)

    def test_two_updaters_at_once_write_whole_lines(self):
        # Four updaters in four product folders, started together, a few
        # times: every line of the log is whole, and each run's lines are all
        # there in their order.
        # (Wine reuses process ids, so each round has a log of its own.)
        self.server.set(VERSION_PATH, Scenario(http_response(version_info(5))))
        for round_ in range(3):
            self.clear_log()
            together = [Run("log-together-%d-%d" % (round_, i), local_version=5) for i in range(4)]
            for run in together:
                run.start()
            for run in together:
                self.assertEqual(0, run.wait(60))
            events = self.events()  # fails on any line that is not whole
            starts = [e for e in events if e.name == "start"]
            self.assertEqual(sorted(windows_path(r.dir) for r in together), sorted(e["folder"] for e in starts))
            self.assertEqual(len(together), len({e.pid for e in starts}))
            for start in starts:
                mine = [e.name for e in events if e.pid == start.pid]
                self.assertEqual(["start", "local_version", "proxy", "connect", "download", "version_info", "decision",
                                  "program", "end"], mine, start["folder"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
