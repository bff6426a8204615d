"""End to end: the real updater under Wine against the loopback server."""
import contextlib
import os
import shutil
import socket
import subprocess
import time
import unittest
import zlib

from patcher_harness import (VERSION_PATH, WINE, Run, Scenario, UpdaterCase, bar_edge, chunked_response, config, driver,
                             failure_text, gzip_bytes, http_response, padded_inside_the_signature, signed_update,
                             sign, signed_update_of_size, unsigned_update, version_info, windows_path, wine_reg)
from support import signature_cases, signing  # noqa: E402  (the harness puts tests/ on the path)
from test_log import log_file, read_events  # noqa: E402


class UpdateSequence(UpdaterCase):
    def test_equal_versions_start_the_main_program(self):
        self.offer(5)
        run = Run("equal", local_version=5)
        rc, boxes = run.run()
        self.assertEqual(0, rc)
        self.assertEqual([], boxes)
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        self.assertEqual([VERSION_PATH], self.paths())
        self.assertEqual(version_info(5), run.read("verinfo.cfg"), "verinfo.cfg stays")
        self.assertFalse(run.exists("verinfo.cfg.tmp"))

    def test_local_version_values(self):
        # The server offers the version that the local file should give, so
        # a right conversion starts the main program at once.
        cases = [
            ("no sl.ver", None, 0),
            ("no close tag", "<localversion>5", 0),
            ("leading blanks", "<localversion>   12</localversion>", 12),
            ("plus sign", "<localversion>+12</localversion>", 12),
            ("digits then a letter", "<localversion>7b</localversion>", 7),
            ("leading letter", "<localversion>b7</localversion>", 0),
            ("beyond 32 bits", "<localversion>99999999999</localversion>", 2147483647),
            ("too long for its storage", "<localversion>" + "1" * 40 + "</localversion>", 0),
        ]
        for name, text, value in self.rows(cases):
            with self.subTest(name):
                self.offer(value)
                run = Run("local-%d" % cases.index((name, text, value)), sl_ver_text=text)
                rc, boxes = run.run()
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                self.assertEqual([VERSION_PATH], self.paths())

    def test_other_version_downloads_and_starts_the_update(self):
        update = signed_update()
        for name, local in self.rows([("newer on the server", 5), ("older on the server", 9)]):
            with self.subTest(name):
                self.offer(7, update)
                run = Run("update-%d" % local, local_version=local)
                run.write("slu7.exe", "stale")
                rc, boxes = run.run()
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual([("slu7.exe", "")], run.started(), "started without parameters")
                self.assertEqual([VERSION_PATH, "/Updates/slu7.exe"], self.paths())
                self.assertEqual(update, run.read("slu7.exe"))

    def test_negative_server_version(self):
        update = signed_update()
        self.offer(-3, update)
        run = Run("negative", local_version=1)
        rc, boxes = run.run()
        self.assertEqual((0, []), (rc, boxes))
        self.assertEqual([VERSION_PATH, "/Updates/slu-3.exe"], self.paths())
        self.assertEqual([("slu-3.exe", "")], run.started())

    def test_size_mismatch_reports_100_then_starts_the_main_program(self):
        update = signed_update()
        # A complete response of the wrong size never takes the update's
        # name, nor one cut off where it grows past its size.
        cases = [("one byte more", len(update) + 1), ("one byte less", len(update) - 1), ("no slfilesize", None),
                 ("complete by its length at half the size", 2 * len(update))]
        for name, size in self.rows(cases):
            with self.subTest(name):
                self.offer(7, update, size)
                if size is None:
                    self.server.set(VERSION_PATH, Scenario(http_response(version_info(7))))
                run = Run("size-%s" % (size or 0), local_version=5)
                run.start()
                box = driver("msgbox", 30000, "--keep")
                self.assertEqual([], run.started(expect=False), "nothing starts before the report is closed")
                self.assertFalse(run.exists("slu7.exe"), "not even while the report shows")
                driver("msgbox", 5000)
                self.assertEqual(0, run.wait())
                self.assertEqual("Can't retrieve update.", box["caption"])
                self.assertEqual(failure_text(100), box["text"])
                self.assertEqual("none", box["owner"])
                self.assertEqual("OK", box["buttons"])
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                self.assertFalse(run.exists("slu7.exe"))
                self.assertEqual([], run.scratch_files())

    def test_failures_during_a_download(self):
        update = signed_update()
        cases = [
            ("version information reset", Scenario(b"HTTP/1.1 200 OK\r\n", end="reset"), None, 9),
            ("version information not found", Scenario(http_response(b"gone", "404 Not Found")), None, 10),
            ("update cut short", None, Scenario(http_response(update)[:5000]), 11),
            ("update error status", None, Scenario(http_response(b"oops", "500 Internal Server Error")), 10),
        ]
        for name, version_scenario, update_scenario, code in self.rows(cases):
            with self.subTest(name):
                self.offer(7, update, update_scenario=update_scenario)
                if version_scenario:
                    self.server.set(VERSION_PATH, version_scenario)
                run = Run("fail-%d-%d" % (code, 1 if update_scenario else 0), local_version=5)
                rc, boxes = run.run(boxes=1)
                self.assertEqual(0, rc)
                self.assertEqual(1, len(boxes))
                self.assertEqual(("Can't retrieve update.", failure_text(code), "none"),
                                 (boxes[0]["caption"], boxes[0]["text"], boxes[0]["owner"]))
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_refused_connection_shows_the_exception_and_waits(self):
        self.server.stop()
        try:
            run = Run("refused", local_version=5)
            run.write("verinfo.cfg", "old")
            run.start()
            box = driver("msgbox", 30000)
            self.assertEqual(("Exception", "Cannot connect", "status", "OK"),
                             (box["caption"], box["text"], box["owner"], box["buttons"]))
            window = driver("window")
            self.assertEqual(("Stoneleaf Patcher", "Stoneleaf Patcher"), (window["class"], window["title"]))
            self.assertEqual(0x88, int(window["exstyle"], 16) & 0x88)
            left, top, right, bottom = map(int, window["rect"].split(","))
            sw, sh = map(int, window["screen"].split(","))
            self.assertEqual((sw // 2 - 90, sh // 2 - 20, 180, 40), (left, top, right - left, bottom - top))
            self.assertFalse(run.exists("verinfo.cfg"))
            self.assertNotEqual("00ffff", driver("pixels", "2,-1")["2,-1"], "still checking: no bar")
            driver("close")
            self.assertEqual(0, run.wait(30), "closing the window ends the process with 0")
            self.assertEqual([], run.started(expect=False))
        finally:
            self.restart_server()

    def test_connection_neither_made_nor_refused(self):
        # A listener whose queue is full drops the updater's request, as a
        # firewall would: after the test build's connect limit of 4 s,
        # "Cannot connect".
        self.server.stop()
        listener = socket.socket()
        filler = socket.socket()
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", config().port))
            listener.listen(0)
            filler.connect(("127.0.0.1", config().port))
            run = Run("no-answer", local_version=5)
            began = time.time()
            run.start()
            box = driver("msgbox", 40000)
            self.assertEqual(("Exception", "Cannot connect", "status"), (box["caption"], box["text"], box["owner"]))
            self.assertGreaterEqual(time.time() - began, 4)
            driver("close")
            self.assertEqual(0, run.wait(30))
            self.assertEqual([], run.started(expect=False))
        finally:
            filler.close()
            listener.close()
            self.restart_server()

    def test_main_program_that_cannot_start(self):
        # Started by its full path only: another program registered under
        # its name is never taken instead.
        elsewhere = os.path.join(config().work, "registered-elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        shutil.copy(config().stub, os.path.join(elsewhere, "StoneleafMgr.exe"))
        key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\StoneleafMgr.exe"
        for name, registered in self.rows([("missing", False), ("missing, another registered in App Paths", True)]):
            with self.subTest(name):
                if registered:
                    wine_reg("add", key, "/ve", "/d", windows_path(os.path.join(elsewhere, "StoneleafMgr.exe")), "/f")
                    self.addCleanup(wine_reg, "delete", key, "/f")
                self.offer(5)
                run = Run("no-main-%d" % registered, local_version=5)
                os.remove(run.path("StoneleafMgr.exe"))
                run.start()
                box = driver("msgbox", 30000)
                self.assertEqual(("Exception", "Cannot start StoneleafMgr.exe", "status", "OK"),
                                 (box["caption"], box["text"], box["owner"], box["buttons"]))
                self.assertEqual(0, run.wait(30))
                self.assertEqual([], run.started(expect=False))
                self.assertFalse(os.path.exists(os.path.join(elsewhere, "started.log")), "the other one was started")

    def test_update_program_that_cannot_run(self):
        # Signed by the publisher and of the announced size, but no program:
        # the shell refuses it, the report says 19, the main program starts.
        dll = os.path.join(config().work, "signed-dll.exe")
        sign(config().planted_dll, dll)
        with open(dll, "rb") as f:
            update = f.read()
        self.offer(7, update)
        run = Run("cannot-run", local_version=5)
        rc, boxes = run.run(boxes=1)
        self.assertEqual(0, rc)
        self.assertEqual([("Can't retrieve update.", failure_text(19))], [(b["caption"], b["text"]) for b in boxes])
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_update_that_cannot_start_stays_downloading(self):
        self.offer(7, signed_update(), size=100)
        run = Run("no-start", local_version=5)
        run.write("slu7.exe", "stale")
        run.block_working_name("slu7.exe")  # the temporary file cannot be created
        run.start()
        try:
            box = driver("msgbox", 30000)
            self.assertEqual(("Exception", "Cannot write inbound socket data to output file", "status"),
                             (box["caption"], box["text"], box["owner"]))
            self.assertFalse(run.exists("slu7.exe"), "the update file is removed")
            # A repaint now shows the download phase: the bar, since the
            # version information's body counts against the announced 100.
            driver("redraw")
            self.assertEqual(0, driver("wait-pixel", 2, -1, "00ffff", 5000)["_rc"])
            driver("close")
            self.assertEqual(0, run.wait(30))
            self.assertEqual([], run.started(expect=False))
        finally:
            run.kill()

    def test_progress_bar_half_way(self):
        update = signed_update()
        body = update * (200000 // len(update) + 1)
        response = http_response(body)
        header = len(response) - len(body)
        held = Scenario(response, hold_at=header + len(body) // 2)
        self.offer(7, body, size=len(body) + 1, update_scenario=held)  # ends in the size report
        run = Run("half", local_version=5)
        run.start()
        try:
            self.assertTrue(held.held.wait(30), "the update download began")
            self.assertEqual(0, driver("wait-pixel", 85, -1, "00ffff", 10000)["_rc"], "bar at half")
            pixels = driver("pixels", "100,-1", "140,-1")
            self.assertNotEqual("00ffff", pixels["100,-1"])
            self.assertNotEqual("00ffff", pixels["140,-1"])
            held.release.set()
            self.assertEqual(failure_text(100), driver("msgbox", 30000)["text"])
            self.assertEqual(0, run.wait(60))
        finally:
            run.kill()

    def test_progress_bar_follows_the_download(self):
        body = signed_update_of_size(1 << 20)
        info = version_info(7, len(body))
        paced = Scenario(http_response(body), write_size=32 * 1024, delay=2.0 / 32)  # about 2 s
        self.server.set(VERSION_PATH, Scenario(http_response(info)))
        self.server.set("/Updates/slu7.exe", paced)
        run = Run("bar-follows", local_version=5).start()
        try:
            deadline = time.time() + 30
            while "/Updates/slu7.exe" not in self.paths() and time.time() < deadline:
                time.sleep(0.01)
            out = driver("bar-edges", 100, 30)
            client = int(out["client"])
            samples = [tuple(float(v) for v in line.split("=")[1].split()) for line in out["_lines"]
                       if line.startswith("sample=")]
            log = list(paced.sent_log)
            edges = set()
            for t, seen in samples:
                sent = max([n for when, n in log if when <= t] or [0])
                # The count starts from the version information's body.
                allowed = min(client, bar_edge(len(info) + sent, len(body)))
                self.assertLessEqual(seen, allowed, "at %.3f the bar shows %d, the server had sent %d bytes"
                                     % (t, seen, sent))
                edges.add(int(seen))
            self.assertGreaterEqual(len(edges), 10, "the bar moves with the download: %s" % sorted(edges))
            self.assertEqual(0, run.wait(30))
            self.assertEqual([("slu7.exe", "")], run.started())
        finally:
            run.kill()


class HostileServer(UpdaterCase):
    """Every byte from the server may be hostile: the updater stops at its
    limits and at the first sign of failure, and never leaves a half file."""

    def failed(self, run, code, **start):
        rc, boxes = run.run(boxes=1, **start)
        self.assertEqual(0, rc)
        self.assertEqual([("Can't retrieve update.", failure_text(code))],
                         [(b["caption"], b["text"]) for b in boxes])
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_update_past_its_announced_size_is_cut_off(self):
        update = signed_update()
        huge = update * (8 * 1024 * 1024 // len(update))
        bomb = gzip_bytes(b"\0" * (64 * 1024 * 1024))
        cases = [
            ("gzip bomb", Scenario(http_response(bomb, headers=["Content-Encoding: gzip"]))),
            ("huge plain body without a length", Scenario(b"HTTP/1.0 200 OK\r\n\r\n" + huge)),
            ("huge plain body, chunked", Scenario(chunked_response(huge, 8192))),
        ]
        for name, scenario in self.rows(cases):
            with self.subTest(name):
                self.offer(7, update, update_scenario=scenario)
                run = Run("past-size-%d" % len(scenario.data), local_version=5)
                self.failed(run, 100)
                self.assertFalse(run.exists("slu7.exe"))
                self.assertEqual([], run.scratch_files())

    def test_version_information_past_64_kib(self):
        info = version_info(7, 100) + b" " * (64 * 1024)
        cases = [("with its length", http_response(info)),
                 ("without a length", b"HTTP/1.0 200 OK\r\n\r\n" + info)]
        for name, response in self.rows(cases):
            with self.subTest(name):
                self.server.set(VERSION_PATH, Scenario(response))
                run = Run("big-info-%d" % len(response), local_version=5)
                self.failed(run, 16)
                self.assertFalse(run.exists("verinfo.cfg"))
                self.assertEqual([VERSION_PATH], self.paths())

    def test_complete_bodies_held_open_finish_at_once(self):
        update = signed_update()
        cases = [
            ("length, the update starts", Scenario(http_response(version_info(7, len(update)))),
             Scenario(http_response(update), end="stall"), [("slu7.exe", "")]),
            ("chunked, the main program starts", Scenario(chunked_response(version_info(5), 7), end="stall"),
             None, [("StoneleafMgr.exe", "_LINKED_")]),
            ("deflate without a length, the main program starts",
             Scenario(b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + zlib.compress(version_info(5)),
                      end="stall"), None, [("StoneleafMgr.exe", "_LINKED_")]),
        ]
        for name, info, update_scenario, started in self.rows(cases):
            with self.subTest(name):
                self.server.set(VERSION_PATH, info)
                if update_scenario:
                    self.server.set("/Updates/slu7.exe", update_scenario)
                run = Run("held-%d" % cases.index((name, info, update_scenario, started)), local_version=5)
                rc, boxes = run.run(timeout=20)
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual(started, run.started())
                for s in (info, update_scenario):
                    if s:
                        s.release.set()

    def test_a_server_that_stops_sending(self):
        # The test build's limit is 10 s: less than 1 KiB in that time, and
        # the download fails with 18.
        update = signed_update()
        cases = [
            ("never answers the version request", Scenario(b"", end="stall"), None),
            ("holds the update half way", None, Scenario(http_response(update)[:len(update) // 2], end="stall")),
        ]
        for name, info, update_scenario in self.rows(cases):
            with self.subTest(name):
                self.offer(7, update, update_scenario=update_scenario)
                if info:
                    self.server.set(VERSION_PATH, info)
                run = Run("stopped-%d" % (1 if info else 2), local_version=5)
                began = time.time()
                self.failed(run, 18)
                self.assertGreaterEqual(time.time() - began, 10)
                self.assertFalse(run.exists("slu7.exe"))
                self.assertEqual([], run.scratch_files())

    def test_error_status_then_an_endless_stream(self):
        self.server.set(VERSION_PATH, Scenario(b"HTTP/1.1 404 Not Found\r\n\r\n", end="endless"))
        run = Run("endless-404", local_version=5)
        self.failed(run, 10)
        self.assertFalse(run.exists("verinfo.cfg"))
        self.assertEqual([], run.scratch_files())

    def test_files_that_cannot_grow(self):
        # No file of the updater may pass 256 KiB: the raw response (plain)
        # or the decoded body (gzip) reaches that first.
        update = signed_update()
        body = update * (1024 * 1024 // len(update))
        cases = [
            ("the temporary file", Scenario(http_response(body))),
            ("the part file", Scenario(http_response(gzip_bytes(body), headers=["Content-Encoding: gzip"]))),
        ]
        for name, scenario in self.rows(cases):
            with self.subTest(name):
                self.offer(7, body, update_scenario=scenario)
                run = Run("no-room-%d" % cases.index((name, scenario)), local_version=5)
                self.failed(run, 14, max_file_bytes=256 * 1024)
                self.assertFalse(run.exists("slu7.exe"))
                self.assertEqual([], run.scratch_files())

    def test_window_closed_during_a_download_leaves_no_file(self):
        update = signed_update()
        body = update * 4
        response = http_response(body)
        held = Scenario(response, hold_at=len(response) - len(body) + len(body) // 2)
        self.offer(7, body, update_scenario=held)
        run = Run("closed", local_version=5)
        run.start()
        try:
            self.assertTrue(held.held.wait(30), "the update download began")
            self.assertEqual(0, driver("wait-pixel", 60, -1, "00ffff", 10000)["_rc"], "half of it arrived")
            driver("close")
            self.assertEqual(0, run.wait(30))
            self.assertEqual([], run.started(expect=False))
            self.assertFalse(run.exists("slu7.exe"))
            self.assertEqual([], run.scratch_files())
        finally:
            held.release.set()
            run.kill()


class Trust(UpdaterCase):
    """What the updater's folder holds cannot take the updater over."""

    def test_a_planted_dll_is_not_loaded(self):
        update = signed_update()
        cases = [("update", 7, [("slu7.exe", "")]), ("up to date", 5, [("StoneleafMgr.exe", "_LINKED_")])]
        for name, offered, started in self.rows(cases):
            with self.subTest(name):
                self.offer(offered, update)
                run = Run("planted-" + name.replace(" ", "-"), local_version=5)
                shutil.copy(config().planted_dll, run.path("wsock32.dll"))
                rc, boxes = run.run(native_dlls=["wsock32"], installed=True)
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual(started, run.started())
                self.assertFalse(run.exists("planted-dll.loaded"), "the planted DLL was loaded")


    def test_one_updater_per_folder(self):
        update = signed_update()
        # The folder under a drive letter of its own, and under Z:, as a
        # mapped drive or subst gives one folder two names.
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "m:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(config().work, drive)
        self.addCleanup(os.remove, drive)
        cases = [("same folder", True, False), ("same folder, another name", True, True), ("two folders", False, False)]
        for row, (name, same_folder, other_name) in enumerate(self.rows(cases)):
            with self.subTest(name):
                held = Scenario(http_response(version_info(7, len(update))), hold_at=0)
                self.server.set(VERSION_PATH, held)
                self.server.set("/Updates/slu7.exe", Scenario(http_response(update)))
                first = Run("lock-%d-1" % row, local_version=5).start()
                self.assertTrue(held.held.wait(30), "the first updater asked")
                second = Run.beside(first) if same_folder else Run("lock-%d-2" % row, local_version=5)
                second.start(folder_name=windows_path(second.dir) if other_name else None)
                if same_folder:
                    self.assertEqual(0, second.wait(15), "the second leaves at once, with 0")
                    self.assertEqual([VERSION_PATH], self.paths(), "and asks nothing")
                else:
                    deadline = time.time() + 30
                    while self.paths().count(VERSION_PATH) < 2 and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(2, self.paths().count(VERSION_PATH), "another folder has its own updater")
                held.release.set()
                self.assertEqual(0, first.wait(30))
                if not same_folder:
                    self.assertEqual(0, second.wait(30))
                    self.assertEqual([("slu7.exe", "")], second.started())
                self.assertEqual([("slu7.exe", "")], first.started(), "one program started per folder")
                self.assertEqual(sorted((1 if same_folder else 2) * [VERSION_PATH, "/Updates/slu7.exe"]),
                                 sorted(self.paths()))


    def test_a_folder_the_updater_cannot_write(self):
        # A product in a protected folder, for a user without the right to
        # write there (the tests run as root, so directories stand in for
        # the files the updater would write, at every name it would take).
        self.offer(5)
        run = Run("cannot-write", local_version=5)
        os.makedirs(run.path("verinfo.cfg"))
        run.block_working_name("verinfo.cfg")
        run.start()
        try:
            box = driver("msgbox", 30000)
            self.assertEqual(("Exception", "Cannot write inbound socket data to output file", "status", "OK"),
                             (box["caption"], box["text"], box["owner"], box["buttons"]))
            driver("close")
            self.assertEqual(0, run.wait(30))
            self.assertEqual([], run.started(expect=False), "nothing is started")
            self.assertEqual([VERSION_PATH], self.paths())
        finally:
            run.kill()


class OtherPrograms(UpdaterCase):
    """Another program on the desktop that sends and posts the updater's own
    messages, at every phase, changes nothing of the run."""

    def knocker(self, milliseconds):
        proc = subprocess.Popen([WINE, config().driver, "knock", str(milliseconds)], stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(proc.kill)
        return proc

    def ignored(self):
        return {(e["message"], e["reason"]) for e in read_events() if e.name == "ignored_message"}

    def test_while_checking_and_downloading(self):
        if os.path.exists(log_file()):
            os.remove(log_file())
        update = signed_update()
        self.offer(7, update, update_scenario=Scenario(http_response(update), write_size=8192, delay=0.1))
        run = Run("knocked-download", local_version=5)
        knocks = self.knocker(20000)
        rc, boxes = run.run()
        out = knocks.communicate(timeout=30)[0]
        self.assertEqual((0, []), (rc, boxes))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(update, run.read("slu7.exe"))
        self.assertIn("rounds=", out)
        # One line a kind, with the first reason met: a start inside a wait
        # or after the first, a knock with no news behind it.
        kinds = {kind for kind, _ in self.ignored()}
        self.assertTrue({"start", "other", "data", "done", "failed"} <= kinds, self.ignored())
        # Each download ended once, the sequence ran once.
        events = read_events()
        self.assertEqual(["/Validate/getversion.php", "/Updates/slu7.exe"],
                         [e["path"] for e in events if e.name == "download"])
        self.assertEqual(["update_started"], [e["outcome"] for e in events if e.name == "end"])

    def test_inside_the_boxes(self):
        cases = [
            ("the failure report", "101", failure_text(101)),
            ("the Exception box", "unreachable", "Cannot connect"),
        ]
        for name, what, text in self.rows(cases):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                if what == "101":
                    self.offer(7, unsigned_update())
                else:
                    self.server.stop()
                    self.addCleanup(self.restart_server)
                run = Run("knocked-" + what, local_version=5)
                run.start()
                box = driver("msgbox", 30000, "--keep")
                self.assertEqual(text, box.get("text"))
                knocks = driver("knock", 1500)
                self.assertEqual(0, knocks["_rc"])
                if what == "101":
                    driver("msgbox", 5000)
                    self.assertEqual(0, run.wait(30))
                    self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                else:
                    driver("msgbox", 5000)
                    driver("close")
                    self.assertEqual(0, run.wait(30))
                    self.assertEqual([], run.started(expect=False))
                messages = [e for e in read_events() if e.name == "message_box"]
                self.assertEqual(1, len(messages), "one box, shown once")
                self.assertIn(("start", "in_wait"), self.ignored())
                self.assertEqual(1, len([e for e in read_events() if e.name == "end"]))


class WhatStays(UpdaterCase):
    """After a run the folder holds the product's files, verinfo.cfg and at
    most the update program that was started: nothing unverified, nothing
    of earlier runs, and nothing written through a planted link."""

    EARLIER = ["verinfo.cfg.tmp", "verinfo.cfg.part", "slu3.exe.tmp", "slu3.exe.part", "slu-2.exe.part.77.new",
               "slu3.exe", "slu6.exe"]
    PRODUCT = ["StoneleafMgr.exe", "sl.ver", "slumber.exe", "slu3.exe.bak"]

    def plant_earlier_runs(self, run):
        for name in self.EARLIER + ["slumber.exe", "slu3.exe.bak"]:
            run.write(name, "from an earlier run" if name in self.EARLIER else "the product's own")

    def test_every_outcome_leaves_only_what_is_verified(self):
        update = signed_update()
        cases = [
            ("up to date", 5, None, None, [("StoneleafMgr.exe", "_LINKED_")], []),
            ("updated", 7, update, None, [("slu7.exe", "")], ["slu7.exe"]),
            ("unsigned, one byte more than announced", 7, unsigned_update(), len(unsigned_update()) + 1,
             [("StoneleafMgr.exe", "_LINKED_")], []),
            ("unsigned, of the announced size", 7, unsigned_update(), None, [("StoneleafMgr.exe", "_LINKED_")], []),
        ]
        for name, offered, program, size, started, kept in self.rows(cases):
            with self.subTest(name):
                self.offer(offered, program, size)
                run = Run("stays-%d" % cases.index((name, offered, program, size, started, kept)), local_version=5)
                self.plant_earlier_runs(run)
                rc, boxes = run.run(boxes=0 if kept or offered == 5 else 1)
                self.assertEqual(0, rc)
                self.assertEqual(started, run.started())
                self.assertEqual(sorted(self.PRODUCT + ["started.log", "verinfo.cfg"] + kept),
                                 sorted(os.listdir(run.dir)))
                for name in self.PRODUCT[2:]:
                    self.assertEqual(b"the product's own", run.read(name))

    def test_planted_links_lead_nowhere(self):
        update = signed_update()
        outside = os.path.join(config().work, "outside")
        os.makedirs(outside, exist_ok=True)
        for name in self.rows(["verinfo.cfg.tmp", "slu7.exe.part", "slu7.exe.tmp"]):
            with self.subTest(name):
                self.offer(7, update)
                run = Run("link-" + name, local_version=5)
                target = os.path.join(outside, name)
                with open(target, "wb") as f:
                    f.write(b"precious")
                os.symlink(target, run.path(name))
                rc, boxes = run.run()
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual([("slu7.exe", "")], run.started())
                with open(target, "rb") as f:
                    self.assertEqual(b"precious", f.read(), "the file outside the folder is untouched")
                self.assertFalse(os.path.lexists(run.path(name)), "the link is gone")
                self.assertEqual(update, run.read("slu7.exe"))

    def test_folders_at_the_working_names_block_nothing(self):
        # A folder, or a link to one, where a download's working file would
        # go: the download takes another name, and the folder stays as it
        # was, contents and all.
        update = signed_update()
        outside = os.path.join(config().work, "outside-folder")
        os.makedirs(outside, exist_ok=True)
        names = ["verinfo.cfg.tmp", "verinfo.cfg.part", "slu7.exe.tmp", "slu7.exe.part"]
        cases = [(name, kind) for name in names for kind in ("folder", "link to a folder")]
        for name, kind in self.rows(cases):
            with self.subTest(name=name, kind=kind):
                self.offer(7, update)
                run = Run("folder-" + name, local_version=5)
                if kind == "folder":
                    os.mkdir(run.path(name))
                    inside = os.path.join(run.path(name), "kept.txt")
                else:
                    os.symlink(outside, run.path(name))
                    inside = os.path.join(outside, "kept.txt")
                with open(inside, "wb") as f:
                    f.write(b"kept")
                self.assertEqual((0, []), run.run())
                self.assertEqual([("slu7.exe", "")], run.started())
                self.assertEqual(update, run.read("slu7.exe"))
                with open(inside, "rb") as f:
                    self.assertEqual(b"kept", f.read())
                self.assertEqual(["kept.txt"], os.listdir(run.path(name)))
                self.assertEqual([], run.scratch_files())


class Signatures(UpdaterCase):
    """Only an update program signed by the pinned publisher is started."""

    def rejected(self, name, update):
        self.offer(7, update)
        run = Run("sig-" + name, local_version=5)
        rc, boxes = run.run(boxes=1)
        self.assertEqual(0, rc)
        self.assertEqual([failure_text(101)], [b["text"] for b in boxes], name)
        self.assertEqual("none", boxes[0]["owner"])
        self.assertFalse(run.exists("slu7.exe"), name + ": the rejected file is removed")
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started(), name)

    def test_rejected_programs(self):
        good = signed_update()
        changed = bytearray(good)
        changed[len(good) // 3] ^= 0x01  # inside the code, same size
        cases = [
            ("unsigned", unsigned_update()),
            ("another signer", signed_update("other")),
            ("pinned certificate in the bag, another signer", signed_update("other", extra_cert="publisher")),
            ("one byte changed after signing", bytes(changed)),
            # Places to hide bytes that the signature's hash does not cover.
            ("a blob beside the signer", signed_update(then="blob")),
            ("a nested signature by another key", signed_update(then="nest:other")),
            ("an unrelated certificate in the bag", signed_update(extra_cert="other")),
        ]
        for name, update in self.rows(cases):
            with self.subTest(name):
                self.rejected(name.replace(" ", "-").replace(",", ""), update)

    def test_data_appended_after_signing(self):
        # The signature's hash leaves out the certificate table, so bytes
        # behind it would go unchecked; the updater refuses them itself.
        self.offer(7, signed_update() + b"appended after signing")
        run = Run("sig-appended", local_version=5)
        rc, boxes = run.run(boxes=1)
        self.assertEqual(0, rc)
        self.assertEqual([failure_text(101)], [b["text"] for b in boxes])
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_padding_inside_the_signature_is_refused(self):
        # Both length fields raised over 4 KiB of appended bytes: Wine's
        # signature check accepts this, so the refusal is the updater's own.
        self.rejected("padded", padded_inside_the_signature(signed_update(), b"\x90" * 4096))

    def test_signers_by_their_pins(self):
        cases = [
            # The next certificate, pinned by its key ahead of a renewal.
            ("successor pinned by its key", signed_update("successor"), True),
            # Issued under an intermediate that the signature does not carry:
            # no chain to a trusted root, but the pinned signer made it.
            ("chain without its intermediate", signed_update("chained"), True),
            ("chain with its intermediate", signed_update("chained", extra_cert="intermediate"), True),
            ("expired certificate, no timestamp", signed_update("expired"), False),
            ("timestamped by an authority of no trusted root", signed_update(timestamp_at=time.time() - 3600), True),
            # The certificate was valid in 2020 only; a timestamp of an
            # untrusted authority cannot move the signing back there.
            ("expired certificate, timestamp backdated into its validity",
             signed_update("expired", timestamp_at=1593561600), False),
        ]
        for name, update, accepted in self.rows(cases):
            with self.subTest(name):
                if accepted:
                    self.offer(7, update)
                    run = Run("pin-" + name.replace(" ", "-").replace(",", ""), local_version=5)
                    rc, boxes = run.run()
                    self.assertEqual((0, []), (rc, boxes))
                    self.assertEqual([("slu7.exe", "")], run.started())
                else:
                    self.rejected(name.replace(" ", "-").replace(",", ""), update)

    def test_revocation(self):
        # Only a signer known revoked is refused; where its revocation cannot
        # be learnt the update goes on, and the signature line says which.
        # Both signers are pinned, issued by the tests' root, carried in the
        # signature, whose revocation list names the revoked one.
        cases = [
            ("revoked, its list not served", "revoked", False, None, "unknown"),
            ("a list that cannot be fetched", "unfetched", True, None, "unknown"),
            ("revoked, its list served", "revoked", True, "signer certificate revoked", "revoked"),
            ("self-signed", "publisher", True, None, "self_signed"),
        ]
        for name, signer, served, rule, revocation in self.rows(cases):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                update = signed_update(signer, extra_cert=None if signer == "publisher" else "root")
                with contextlib.ExitStack() as stack:
                    lists = stack.enter_context(signing.RevocationLists(config().signing)) if served else None
                    if rule is None:
                        self.offer(7, update)
                        run = Run("revocation-" + name.replace(" ", "-").replace(",", ""), local_version=5)
                        self.assertEqual((0, []), run.run())
                        self.assertEqual([("slu7.exe", "")], run.started())
                    else:
                        self.rejected("revocation-" + name.replace(" ", "-").replace(",", ""), update)
                (checked,) = [e for e in read_events() if e.name == "signature"]
                self.assertEqual((rule, revocation), (checked.fields.get("rule"), checked["revocation"]), checked)
                if lists is not None and signer == "revoked":
                    self.assertGreater(lists.asked, 0, "the list was asked for")

    def test_a_revocation_list_that_never_answers(self):
        # The list's server takes no connection (a full queue drops it, as a
        # firewall would): the check ends within the test build's connect
        # limit of 4 s, and the update goes on.
        if os.path.exists(log_file()):
            os.remove(log_file())
        listener, filler = socket.socket(), socket.socket()
        self.addCleanup(listener.close)
        self.addCleanup(filler.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", signing.RevocationLists.PORT + 1))  # unfetched.crt's list
        listener.listen(0)
        filler.connect(("127.0.0.1", signing.RevocationLists.PORT + 1))
        self.offer(7, signed_update("unfetched", extra_cert="root"))
        run = Run("revocation-no-answer", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("slu7.exe", "")], run.started())
        events = read_events()
        (checked,) = [e for e in events if e.name == "signature"]
        self.assertIn(checked["revocation"], ("unknown", "timed_out"), checked)
        self.assertLessEqual(int(checked["revocation_ms"]), 4000 + 500, "the check's bound")

    def test_a_refusal_of_the_system_check_names_its_result(self):
        # Wine's WinVerifyTrust cannot verify an ECDSA Authenticode signature
        # (TRUST_E_CERT_SIGNATURE) and finds no signer; on Windows this signer
        # is found and refused as not pinned.
        if os.path.exists(log_file()):
            os.remove(log_file())
        self.rejected("ecdsa-signer", signed_update("ecdsa"))
        (checked,) = [e for e in read_events() if e.name == "signature"]
        self.assertEqual("refused by the signature check: 0x80096004", checked["rule"])  # Wine only
        self.assertEqual("0x80096004", checked["win_verify_trust"])



class SharedSignatures(UpdaterCase):
    """The shared set: what a signature carries, and a timestamp that counts
    only when the updater verifies it itself; in two halves that run side by
    side, RFC 3161 tokens and the rest."""

    rejected = Signatures.rejected

    def test_tokens(self):
        self.shared(lambda name: "token" in name)

    def test_the_rest(self):
        self.shared(lambda name: "token" not in name)

    def shared(self, which):
        cases = [c for c in signature_cases.shared_cases(signed_update, config().signing, config().work) if which(c[0])]
        for name, update, refusal in self.rows(cases):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                if refusal is None:
                    self.offer(7, update)
                    run = Run("ts-" + name.replace(" ", "-").replace("'", ""), local_version=5)
                    try:
                        self.assertEqual((0, []), run.run())
                    except AssertionError as e:
                        raise AssertionError("%s; %s" % (e, [c for c in read_events() if c.name == "signature"]))
                    self.assertEqual([("slu7.exe", "")], run.started())
                    continue
                self.rejected("ts-" + name.replace(" ", "-").replace("'", ""), update)
                (checked,) = [e for e in read_events() if e.name == "signature"]
                self.assertEqual(refusal, checked["rule"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
