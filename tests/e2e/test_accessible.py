"""End to end: what a screen reader in another process hears from the real
updater's status window under Wine, through the accessibility interfaces."""
import os
import subprocess
import time
import unittest

from patcher_harness import (VERSION_PATH, WINE, Run, Scenario, UpdaterCase, config, driver, failure_text,
                             http_response, signed_update_of_size, version_info)
from test_log import log_file, read_events

STATIC_TEXT, PROGRESS_BAR, CLIENT = 0x29, 0x30, 0xA
NAME_CHANGE, SHOW, VALUE_CHANGE = 0x800C, 0x8002, 0x800E
CHECKING = "Stoneleaf is checking for updates..."


def tree():
    """The client area's object and its children, as the driver reads them
    from its own process: (role, name, value, (x, y, w, h)) each."""
    out = driver("accessible", 10000)
    if out["_rc"] != 0:
        raise AssertionError("no accessible object: %s" % out)

    def parse(text):
        role, name, value, place = text.split("|")
        return int(role, 16), name, value, tuple(int(v) for v in place.split(","))
    return parse(out["self"]), [parse(out["child%d" % i]) for i in range(1, int(out["children"]) + 1)]


def client_size():
    out = driver("window", 10000)
    return tuple(int(v) for v in out["client"].split(","))


class HeardFromAnotherProcess(UpdaterCase):

    def setUp(self):
        super().setUp()
        if os.path.exists(log_file()):
            os.remove(log_file())

    def test_tree_while_checking_and_downloading(self):
        # Checking: the version information held before its first byte.
        held = Scenario(http_response(version_info(5, 1000)), hold_at=0)  # then up to date
        self.server.set(VERSION_PATH, held)
        run = Run("checking", local_version=5).start()
        try:
            self.assertTrue(held.held.wait(30))
            self_, children = tree()
            self.assertEqual((CLIENT, "Stoneleaf Patcher"), self_[:2])
            self.assertEqual([(STATIC_TEXT, CHECKING, "")], [c[:3] for c in children])
            x, y, w, h = self_[3]
            tx, ty, tw, th = children[0][3]
            self.assertEqual((x + 2, y + 2), (tx, ty), "the text starts where it is painted")
            self.assertTrue(0 < tw <= w - 2 and 0 < th <= h - 2, "within the client area: %s" % (children[0][3],))
            time.sleep(0.5)  # the driver's second request, for the log below
            tree()
            held.release.set()
            self.assertEqual(0, run.wait(60))
        finally:
            run.kill()
        # The libraries were loaded, and the window thread made an
        # apartment, once: at the first request.
        lines = [(e.name, e.fields) for e in read_events() if e.name in ("accessible", "end")]
        self.assertEqual(["accessible", "end"], [name for name, _ in lines])
        self.assertEqual({"oleacc": "loaded", "com": "0x00000000"},
                         {k: v for k, v in lines[0][1].items() if k != "ms"})
        self.assertLess(int(lines[0][1]["ms"]), 10000)
        self.assertEqual({"outcome": "main_program_started", "exit": "0"}, lines[1][1])

        # Downloading, held half way: the percentage from the bar's numbers.
        self.reset()
        body = signed_update_of_size(200000)
        response = http_response(body)
        header = len(response) - len(body)
        held = Scenario(response, hold_at=header + len(body) // 2)
        self.offer(7, body, size=len(body) + 1, update_scenario=held)  # ends in the size report
        run = Run("half", local_version=5).start()
        try:
            self.assertTrue(held.held.wait(30))
            # The count the bar is drawn from: the version information's body,
            # then every byte of the update's response.
            counted = len(version_info(7, len(body) + 1)) + header + len(body) // 2
            percent = counted * 100 // (len(body) + 1)
            deadline = time.time() + 10
            while time.time() < deadline:
                self_, children = tree()
                if len(children) == 2 and children[1][2] == "%d%%" % percent:
                    break
                time.sleep(0.1)
            self.assertEqual([(STATIC_TEXT, "Downloading Version 7", ""), (PROGRESS_BAR, "", "%d%%" % percent)],
                             [c[:3] for c in children])
            width, height = client_size()
            self.assertEqual((self_[3][0], self_[3][1], min(179, width), min(40, height)), children[1][3],
                             "the bar's place: its scale, within the client area")
            held.release.set()
            self.assertEqual(failure_text(100), driver("msgbox", 30000)["text"])
            self.assertEqual(0, run.wait(60))
        finally:
            run.kill()

    def test_events_heard_during_a_download(self):
        body = signed_update_of_size(1 << 20)
        paced = Scenario(http_response(body), write_size=32 * 1024, delay=2.0 / 32)  # about 2 s
        self.offer(7, body, update_scenario=paced)
        recorder = subprocess.Popen([WINE, config().driver, "accessible-events", "60000"], stdout=subprocess.PIPE,
                                    text=True)
        try:
            self.assertEqual("ready=1", recorder.stdout.readline().strip())
            run = Run("events", local_version=5).start()
            try:
                self.assertEqual(0, run.wait(60))
                self.assertEqual([("slu7.exe", "")], run.started())
            finally:
                run.kill()
            out, _ = recorder.communicate(timeout=60)
            self.assertEqual(0, recorder.returncode, "the recorder saw the window come and go")
        finally:
            recorder.kill()
            recorder.stdout.close()
        events = []
        for line in out.splitlines():
            if line.startswith("event="):
                _, event, child, heard = (line[len("event="):].split(" ", 3) + [""])[:4]
                events.append((int(event, 16), int(child), heard))
        self.assertEqual([(NAME_CHANGE, 1), (NAME_CHANGE, 1), (SHOW, 2)] + [(VALUE_CHANGE, 2)] * 100,
                         [e[:2] for e in events],
                         "the two texts, the bar, then one value change for each whole percentage (blocks of "
                         "1 KiB against 1 MiB reach every one)")
        # Each is read when the recorder takes it, later than it was sent
        # (the updater answers when its window thread next takes messages):
        # the text of that moment, and a percentage that only grows. The last
        # ones can come after the updater has ended: nothing is read then.
        self.assertTrue({e[2] for e in events[:2]} <= {CHECKING, "Downloading Version 7"}, events[:2])
        heard = [int(e[2].rstrip("%")) for e in events[2:] if e[2] not in ("?", "")]
        self.assertEqual(sorted(heard), heard)
        self.assertTrue(heard and all(0 <= v <= 100 for v in heard), heard)

if __name__ == "__main__":
    unittest.main()
