"""End to end: the support page's example lines (docs/support.md) are the
log's own. Each fault the page describes is made here with the real
updater under Wine, and the line it logs is compared with the page's: the
same event, the same fields in the same order, and the same values of the
fields that tell the cause. With SUPPORT_PAGE_WRITE=1 the page's examples
are written anew from the lines made here (times, ports and folders are
those of the run)."""
import os
import re
import unittest

from patcher_harness import (VERSION_PATH, Run, Scenario, ScenarioServer, UpdaterCase, config, driver, failure_text,
                             http_response, signed_update, unsigned_update, version_info)
from support import proxy
from test_log import Event, log_file

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "support.md")
EXAMPLE = re.compile(r"(<!-- example: ([a-z0-9-]+) -->\n```text\n)(.*?)(\n```)", re.S)
# The fields whose values say what happened; the others (times, sizes,
# ports, folders) are the run's own.
TELLING = {"code", "text", "rule", "result", "reason", "stall", "verdict", "next", "after", "outcome", "caption",
           "status", "path", "lookup", "name", "from", "used", "offered", "credential", "failure", "verification",
           "local_version", "server_version", "sl_ver", "value", "min_rate"}


def page_examples():
    with open(PAGE, encoding="utf-8") as f:
        return {m.group(2): m.group(3) for m in EXAMPLE.finditer(f.read())}


def log_lines():
    with open(log_file(), "rb") as f:
        return [line.decode("latin-1") for line in f.read().split(b"\r\n") if line]


def event_of(line):
    return Event(line.encode("latin-1") + b"\r\n")


def shape(line):
    """The event, its fields in order and the telling values (a loopback
    server's port is the run's own)."""
    event = event_of(line)
    return event.name, [(k, re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:<port>", v) if k in TELLING else None)
                        for k, v in event.fields.items()]


class SupportPage(UpdaterCase):
    made = {}

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("SUPPORT_PAGE_WRITE") == "1" and cls.made:
            with open(PAGE, encoding="utf-8") as f:
                text = f.read()
            text = EXAMPLE.sub(lambda m: m.group(1) + cls.made.get(m.group(2), m.group(3)) + m.group(4), text)
            with open(PAGE, "w", encoding="utf-8") as f:
                f.write(text)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.addCleanup(proxy.clear)
        if os.path.exists(log_file()):
            os.remove(log_file())

    def example(self, key, event, **fields):
        """The line of the log for event (the last one whose fields hold
        these values) is the page's example key."""
        read = [(line, event_of(line)) for line in log_lines()]
        found = [line for line, e in read if e.name == event and all(e.fields.get(k) == v for k, v in fields.items())]
        self.assertTrue(found, "no %s line with %r in the log: %r" % (event, fields, log_lines()))
        self.made[key] = found[-1]
        if os.environ.get("SUPPORT_PAGE_WRITE") == "1":
            return
        examples = page_examples()
        self.assertIn(key, examples, "the page has no example " + key)
        self.assertEqual(shape(examples[key]), shape(found[-1]), key)

    def test_cannot_connect(self):
        self.server.stop()
        try:
            run = Run("support-unreachable", local_version=5)
            self.run_to_exception_box(run, "Cannot connect")
        finally:
            self.restart_server()
        self.example("unreachable-connect", "connect", code="6")
        self.example("unreachable-decision", "decision", reason="unreachable")

    def test_error_status(self):
        self.server.set(VERSION_PATH, Scenario(http_response(b"gone", "404 Not Found")))
        run = Run("support-404", local_version=5)
        self.assertEqual(0, run.run(boxes=1)[0])
        self.example("error-status", "download", code="10")

    def test_too_slow(self):
        update = signed_update()
        self.offer(7, update, update_scenario=Scenario(http_response(update), write_size=6144, delay=0.5))
        run = Run("support-slow", local_version=5)
        rc, boxes = run.run(boxes=1, timeout=60)
        self.assertEqual([failure_text(18)], [b["text"] for b in boxes])
        self.example("below-min-rate", "download", stall="below_min_rate")

    def test_cut_short(self):
        update = signed_update()
        self.offer(7, update, update_scenario=Scenario(http_response(update)[:5000]))
        run = Run("support-cut", local_version=5)
        self.assertEqual(0, run.run(boxes=1)[0])
        self.example("ended-early", "download", code="11")

    def test_unsigned_update(self):
        self.offer(7, unsigned_update())
        run = Run("support-unsigned", local_version=5)
        self.assertEqual(0, run.run(boxes=1)[0])
        self.example("unsigned", "signature", rule="unsigned")

    def test_another_signer(self):
        self.offer(7, signed_update("other"))
        run = Run("support-other-signer", local_version=5)
        self.assertEqual(0, run.run(boxes=1)[0])
        self.example("not-pinned", "signature", rule="signer not pinned")

    def test_proxy_login_refused(self):
        # A proxy that asks for Basic and refuses the stored login.
        stand_in = ScenarioServer(0)
        self.addCleanup(stand_in.stop)
        asked = http_response(b"login first", "407 Proxy Authentication Required",
                              headers=['Proxy-Authenticate: Basic realm="x"'])
        stand_in.set("http://127.0.0.1:%d%s" % (config().port, VERSION_PATH), Scenario(asked, end="close"))
        where = "127.0.0.1:%d" % stand_in.port
        self.assertEqual(0, driver("cred-write", where, "alice", "wonder land")["_rc"])
        self.addCleanup(driver, "cred-delete", where)
        proxy.set_user(proxy.user_settings(proxy.PROXY, where))
        run = Run("support-proxy-refused", local_version=5)
        self.assertEqual(0, run.run(boxes=1)[0])
        self.example("proxy-challenge", "proxy_challenge")
        self.example("proxy-login-refused", "proxy_login", verdict="refused")
        self.example("proxy-refused-download", "download", code="20")

    def test_update_every_start(self):
        # The update program does not write sl.ver: each start asks again.
        update = signed_update()
        self.offer(7, update)
        run = Run("support-every-start", local_version=5)
        self.assertEqual((0, []), run.run())
        self.example("every-start-local", "local_version")
        self.example("every-start-decision", "decision", next="download_update")

    def test_main_program_missing(self):
        self.offer(5)
        run = Run("support-no-main", local_version=5)
        os.remove(run.path("StoneleafMgr.exe"))
        rc, boxes = run.run(boxes=1)
        self.example("main-missing", "end", outcome="main_program_not_started")

    def test_up_to_date(self):
        self.offer(5)
        run = Run("support-up-to-date", local_version=5)
        self.assertEqual((0, []), run.run())
        self.example("up-to-date", "decision", next="start_main_program")


if __name__ == "__main__":
    unittest.main()
