"""End to end: what the network can do to a run of the real updater under
Wine. The window answers while the sequence waits on the network and can be
closed at any moment of it; every wait has its bound (the test build's: a
stall limit of 10 s, a connect limit of 4 s, a least rate of 16 KiB/s for
the update); and a build with offline start opens the product when its
server cannot be reached."""
import contextlib
import os
import select
import socket
import time

from patcher_harness import (VERSION_PATH, Run, Scenario, UpdaterCase, config, driver, failure_text, http_response,
                             signed_update, version_info)
from support import proxy
from test_log import log_file, read_events

STALL = 10
CONNECT = 4
MIN_RATE = 16384  # the test build's least rate
UPDATE_PATH = "/Updates/slu7.exe"


class FullQueue:
    """A listener whose queue is full: a connection to it is neither made
    nor refused, as with a firewall that drops the request."""

    def __init__(self, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        while len(self.fillers) < 16:
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(filler)
            if not select.select([], [filler], [], 0.3)[1]:
                return  # this one waits: the queue is full
        raise AssertionError("the listener's queue never filled")

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


def events(name=None):
    return [e for e in read_events() if name is None or e.name == name]


class Network(UpdaterCase):
    def setUp(self):
        super().setUp()
        proxy.clear()
        if os.path.exists(log_file()):
            os.remove(log_file())

    def tearDown(self):
        super().tearDown()
        proxy.clear()

    def rows(self, cases):
        for case in super().rows(cases):
            proxy.clear()
            if os.path.exists(log_file()):
                os.remove(log_file())
            yield case

    def without_server(self, row):
        """Stops the built-in port's server for a row; it comes back after."""
        self.server.stop()
        row.callback(self.restart_server)

    def full_queue(self, row, port=0):
        queue = FullQueue(port)
        row.callback(queue.close)
        return queue

    def assertAnswersThenCloses(self, run, interval, pings):
        """The window answers each of pings asks, interval ms apart, within
        100 ms; then closing it ends the run within 1 s as anywhere else.
        (Under Xvfb, with no window manager, Wine's X11 driver waits 2 s for
        one to withdraw the window being destroyed: that is apart.)"""
        out = driver("answers", interval, pings, "--close", timeout=60)
        answers = [out.get("answer%d" % i, "none") for i in range(pings)]
        self.assertEqual(["1"] * pings, [a.split()[0] for a in answers], answers)
        self.assertTrue(all(int(a.split()[1]) <= 100 for a in answers), answers)
        ended, handled, after = out["closed"].split()
        self.assertEqual("1", ended, "the process ended")
        self.assertLessEqual(int(handled), 1000 + 2100, "WM_CLOSE handled")
        self.assertLessEqual(int(after), 1000, "ended after WM_CLOSE was handled")
        self.assertEqual(0, run.wait(10))
        self.assertEqual([], run.started(expect=False))
        self.assertEqual(("window_closed", "0"), (events("end")[-1]["outcome"], events("end")[-1]["exit"]))
        self.assertEqual([], run.scratch_files())

    def test_the_window_answers_and_closes_during_every_wait(self):
        # Each row holds the run in one wait for longer than the pings last.
        def connection_never_made(row):
            self.without_server(row)
            self.full_queue(row, config().port)

        def script_never_comes(row):
            self.server.set("/proxy.pac", Scenario(b"", end="stall"))
            proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url="http://127.0.0.1:%d/proxy.pac"
                                               % config().port))

        def proxy_never_answers_the_connection(row):
            queue = self.full_queue(row)
            proxy.set_user(proxy.user_settings(proxy.PROXY, "127.0.0.1:%d" % queue.port))

        # The connection's waits last the connect limit, the script's the stall limit.
        cases = [("a proxy script that never comes", script_never_comes, 500, 10),
                 ("a connection never made", connection_never_made, 300, 5),
                 ("a proxy that never takes the connection", proxy_never_answers_the_connection, 300, 5)]
        for name, arrange, interval, pings in self.rows(cases):
            with self.subTest(name), contextlib.ExitStack() as row:
                arrange(row)
                run = Run("answers", local_version=5)
                run.start()
                self.assertAnswersThenCloses(run, interval, pings)
                if arrange is script_never_comes:
                    # Closed during the lookup: its line all the same.
                    (way,) = events("proxy")
                    self.assertEqual(("window_closed", "config_url http://127.0.0.1:%d/proxy.pac" % config().port),
                                     (way["lookup"], way["waiting_for"]))

    def test_a_script_that_loops_for_the_update_goes_direct(self):
        # The script answers for the version information and never for the
        # update: after the stall limit the update goes the first answer's way.
        script = ('function FindProxyForURL(url, host) {\n'
                  '  if (url.indexOf("/Updates/") >= 0) { while (true) {} }\n'
                  '  return "DIRECT";\n}\n')
        self.server.set("/proxy.pac", Scenario(http_response(script.encode())))
        proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url="http://127.0.0.1:%d/proxy.pac" % config().port))
        update = signed_update()
        self.offer(7, update)
        run = Run("script-loops", local_version=5)
        began = time.time()
        self.assertEqual((0, []), run.run(timeout=STALL + 30))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertLess(time.time() - began, STALL + 15)
        first, second = events("proxy")
        self.assertEqual(("found", "auto"), (first["lookup"], first["source"]))
        self.assertEqual((UPDATE_PATH, "timed_out", "DIRECT"), (second["path"], second["lookup"], second["routes"]))
        self.assertGreaterEqual(int(second["wait_ms"]), STALL * 1000 - 100)
        self.assertEqual(update, run.read("slu7.exe"))

    def test_answers_too_slow_for_their_bounds(self):
        update = signed_update()
        body = version_info(7, len(update)) + b"\r\n" + b" " * 3000
        cases = [
            # 1 KiB in each stall limit, which the stall rule alone let pass.
            ("version information at 1 KiB per 9 s", Scenario(http_response(body), write_size=1024,
                                                                delay=STALL - 1), None, 18, "version_not_whole"),
            ("update below the least rate", None, Scenario(http_response(update), write_size=6144, delay=0.5), 18,
             "below_min_rate"),
            ("update just above it", None, Scenario(http_response(update), write_size=10240, delay=0.5), None, None),
        ]
        for name, info, paced, code, rule in self.rows(cases):
            with self.subTest(name):
                self.offer(7, update, update_scenario=paced)
                if info:
                    self.server.set(VERSION_PATH, info)
                run = Run("slow-%s" % ("info" if info else "update"), local_version=5)
                began = time.time()
                rc, boxes = run.run(boxes=0 if code is None else 1, timeout=60)
                took = time.time() - began
                self.assertEqual(0, rc)
                if code is None:
                    self.assertEqual([], boxes)
                    self.assertEqual([("slu7.exe", "")], run.started())
                    self.assertGreater(took, STALL, "long enough for the rate to count")
                    continue
                self.assertEqual([failure_text(code)], [b["text"] for b in boxes])
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                ended = [e for e in events("download") if e["code"] != "0"]
                self.assertEqual(str(code), ended[-1]["code"])
                # Which of the stall limit's rules it was, and for the rate the rate.
                self.assertEqual(rule, ended[-1]["stall"])
                if rule == "below_min_rate":
                    self.assertEqual(str(MIN_RATE), ended[-1]["min_rate"])
                    self.assertLess(int(ended[-1]["rate"]), MIN_RATE)
                    self.assertGreater(int(ended[-1]["rate"]), MIN_RATE // 4)
                # From the request on: the stall limit, and the first block's wait.
                self.assertLess(int(ended[-1]["ms"]), STALL * 1000 + 1500, ended[-1])
                self.assertGreaterEqual(int(ended[-1]["ms"]), STALL * 1000 - 100, ended[-1])
                self.assertEqual([], run.scratch_files())

    def test_eight_proxies_that_never_take_the_connection(self):
        row = contextlib.ExitStack()
        self.addCleanup(row.close)
        queues = [self.full_queue(row) for _ in range(8)]
        listed = ";".join("127.0.0.1:%d" % q.port for q in queues)
        proxy.set_user(proxy.user_settings(proxy.PROXY, listed))
        run = Run("eight-dead", local_version=5)
        began = time.time()
        self.run_to_exception_box(run, "Cannot connect")
        self.assertLess(time.time() - began, STALL + 8)
        tried = events("connect")
        # Each gets the connect limit, all of them the stall limit.
        self.assertEqual([str(q.port) for q in queues[:len(tried)]], [e["port"] for e in tried])
        self.assertEqual(STALL // CONNECT + 1, len(tried))
        # The routes not tried, each named, with why.
        (skipped,) = events("routes_skipped")
        self.assertEqual((";".join("127.0.0.1:%d" % q.port for q in queues[len(tried):]), "no_time_left"),
                         (skipped["routes"], skipped["reason"]))
        self.assertLessEqual(sum(int(e["connect_ms"]) for e in tried), STALL * 1000 + 300)
        self.assertTrue(all(int(e["connect_ms"]) <= CONNECT * 1000 + 300 for e in tried), tried)

    def test_offline_start(self):
        # Built with offline start, a server out of reach opens the product
        # without a box; the test build (without) shows the "Exception" box.
        def refused(row):
            self.without_server(row)

        def not_resolved(row):
            proxy.set_user(proxy.user_settings(proxy.PROXY, "no-such-proxy.invalid:3128"))

        def never_made(row):
            self.without_server(row)
            self.full_queue(row, config().port)

        # The log tells refused from timed out by the system's error number
        # (WSAECONNREFUSED, WSAETIMEDOUT; for the name WSAHOST_NOT_FOUND, or
        # WSATRY_AGAIN where no name server answers); the box's text stays
        # the same.
        cases = [("refused", refused, 6, "Cannot connect", {"10061"}),
                 ("a name that does not resolve", not_resolved, 5, "Cannot resolve server name", {"11001", "11002"}),
                 ("a connection never made", never_made, 6, "Cannot connect", {"10060"})]
        for name, arrange, code, text, error in self.rows(cases):
            with self.subTest(name), contextlib.ExitStack() as row:
                arrange(row)
                run = Run("offline", local_version=5)
                began = time.time()
                self.assertEqual((0, []), run.run(exe=os.environ["OFFLINE_PATCHER_EXE"]))
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                self.assertLess(time.time() - began, STALL + 8)
                (decision,) = events("decision")
                self.assertEqual(("version_info", str(code), "start_main_program", "unreachable"),
                                 (decision["after"], decision["failure"], decision["next"], decision["reason"]))
                self.assertEqual("main_program_started", events("end")[-1]["outcome"])
                self.assertEqual([], events("message_box"))
                connect, download = events("connect")[-1], events("download")[-1]
                self.assertEqual((str(code), str(code)), (connect["code"], download["code"]))
                self.assertIn(connect.fields.get("error"), error)
                self.assertEqual(connect.fields.get("error"), download.fields.get("error"))

                os.remove(log_file())
                run = Run("online-only", local_version=5)
                self.run_to_exception_box(run, text)
                self.assertEqual([], run.started(expect=False))

    def test_offline_start_still_reports_a_server_that_answers_badly(self):
        self.server.set(VERSION_PATH, Scenario(http_response(b"gone", "404 Not Found")))
        run = Run("offline-404", local_version=5)
        rc, boxes = run.run(boxes=1, exe=os.environ["OFFLINE_PATCHER_EXE"])
        self.assertEqual((0, [failure_text(10)]), (rc, [b["text"] for b in boxes]))
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
