"""End to end: the real updater under Wine goes the way the prefix's proxy
settings say, through tinyproxy and through scenario servers that stand for
proxies, and tells a proxy's refusals apart."""
import os
import socket
import time
import unittest

from patcher_harness import (VERSION_PATH, Run, Scenario, ScenarioServer, UpdaterCase, config, driver,
                             failure_text, http_response, signed_update, version_info)
from support import proxy
from test_log import log_file, read_events

UPDATE_PATH = "/Updates/slu7.exe"


def request(target, host):
    """The updater's request, byte for byte, for a target and a Host field."""
    return ("GET %s HTTP/1.1\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
            "application/msword, application/x-shockwave-flash, application/x-gsarcade-launch, *\r\n"
            "Accept-Language: en-us\r\n"
            "Accept-Encoding: gzip, deflate\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.0.3705; "
            ".NET CLR 1.1.4322)\r\n"
            "Host: %s\r\n"
            "Connection: close\r\n\r\n" % (target, host)).encode()


class ProxyCase(UpdaterCase):
    """The prefix's proxy settings cleared, and the log, before each test
    and each row."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = "127.0.0.1:%d" % config().port  # the server as built in

    def setUp(self):
        super().setUp()
        self.fresh()

    def tearDown(self):
        super().tearDown()
        proxy.clear()

    def fresh(self):
        proxy.clear()
        if os.path.exists(log_file()):
            os.remove(log_file())

    def rows(self, cases):
        for case in super().rows(cases):
            self.fresh()
            yield case

    def url(self, path):
        return "http://%s%s" % (self.origin, path)

    def through(self, port, host="127.0.0.1"):
        return "%s:%d" % (host, port)

    def events(self, name):
        return [e for e in read_events() if e.name == name]

    def recorder(self):
        """A scenario server that stands for a proxy: it records what it is
        asked and answers by the whole URL."""
        server = ScenarioServer(0)
        self.addCleanup(server.stop)
        return server


class Proxy(ProxyCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tinyproxy = proxy.TinyProxy(config().work)
        cls.addClassCleanup(cls.tinyproxy.stop)

    def fresh(self):
        super().fresh()
        self.tinyproxy.mark()

    def test_a_fixed_proxy_carries_both_downloads(self):
        cases = [("by name", "localhost"),
                 # No reverse name: a proxy's address is taken as it stands.
                 ("by an address without a reverse name", "127.0.0.2")]
        update = signed_update()
        for name, host in self.rows(cases):
            with self.subTest(name):
                way = self.through(self.tinyproxy.port, host)
                proxy.set_user(proxy.user_settings(proxy.PROXY, way))
                self.offer(7, update)
                run = Run("proxy-fixed", local_version=5)
                self.assertEqual((0, []), run.run())
                self.assertEqual([("slu7.exe", "")], run.started())
                self.assertEqual(["GET %s HTTP/1.1" % self.url(p) for p in (VERSION_PATH, UPDATE_PATH)],
                                 self.tinyproxy.requests())
                self.assertEqual([VERSION_PATH, UPDATE_PATH], self.paths())
                self.assertIn(b"tinyproxy", self.server.requests_for(VERSION_PATH)[0], "its Via field")
                self.assertEqual([("fixed", way)] * 2, [(e["source"], e["routes"]) for e in self.events("proxy")])
                self.assertEqual([(host, "proxy", "0")] * 2,
                                 [(e["server"], e["route"], e["code"]) for e in self.events("connect")])

    def test_bypass_lists(self):
        cases = [("the server's address", "127.0.0.1", True),
                 ("a pattern among others", "*.example;127.0.0.*", True),
                 ("names without a dot", "<local>", False),
                 ("another server", "update.example", False)]
        for name, bypass, direct in self.rows(cases):
            with self.subTest(name):
                proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(self.tinyproxy.port), bypass))
                self.offer(5)
                run = Run("proxy-bypass", local_version=5)
                self.assertEqual((0, []), run.run())
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                self.assertEqual([] if direct else ["GET %s HTTP/1.1" % self.url(VERSION_PATH)],
                                 self.tinyproxy.requests())
                if direct:
                    # Straight to the server, exactly as without a proxy.
                    self.assertEqual([request(VERSION_PATH, "localhost")], self.server.requests_for(VERSION_PATH))
                (way,) = self.events("proxy")
                self.assertEqual(("fixed", "1" if direct else "0"), (way["source"], way["bypassed"]))

    def test_a_script_picks_the_proxy_for_each_url(self):
        update_proxy = self.recorder()
        script = ('function FindProxyForURL(url, host) {\n'
                  '  if (shExpMatch(url, "*/Updates/*")) return "PROXY 127.0.0.1:%d";\n'
                  '  return "PROXY 127.0.0.1:%d";\n}\n' % (update_proxy.port, self.tinyproxy.port))
        self.server.set("/proxy.pac", Scenario(http_response(script.encode(), "200 OK")))
        proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url=self.url("/proxy.pac")))
        update = signed_update()
        self.offer(7, update)
        update_proxy.set(self.url(UPDATE_PATH), Scenario(http_response(update)))
        run = Run("proxy-script", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(["GET %s HTTP/1.1" % self.url(VERSION_PATH)], self.tinyproxy.requests())
        self.assertEqual([request(self.url(UPDATE_PATH), self.origin)],
                         update_proxy.requests_for(self.url(UPDATE_PATH)))
        self.assertEqual([("auto", "found", self.through(self.tinyproxy.port)),
                          ("auto", "asked_again", self.through(update_proxy.port))],
                         [(e["source"], e["lookup"], e["routes"]) for e in self.events("proxy")])

    def test_a_dead_proxy_is_skipped_for_the_next(self):
        dead = proxy.free_port()
        proxy.set_user(proxy.user_settings(proxy.PROXY, "127.0.0.1:%d;127.0.0.1:%d" % (dead, self.tinyproxy.port)))
        self.offer(5)
        run = Run("proxy-dead-first", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        self.assertEqual(["GET %s HTTP/1.1" % self.url(VERSION_PATH)], self.tinyproxy.requests())
        self.assertEqual([(str(dead), "6"), (str(self.tinyproxy.port), "0")],
                         [(e["port"], e["code"]) for e in self.events("connect")])

    def test_dead_proxies_leave_direct_its_time(self):
        # Three proxies whose connections are dropped (a full queue, as a
        # firewall does), then DIRECT: the proxies use what the routes have
        # less one connect limit, which DIRECT keeps (the test build's stall
        # limit of 10 s and connect limit of 4 s), and both downloads arrive
        # by DIRECT.
        ports = []
        for _ in range(3):
            listener, filler = socket.socket(), socket.socket()
            self.addCleanup(listener.close)
            self.addCleanup(filler.close)
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            filler.connect(listener.getsockname())
            ports.append(listener.getsockname()[1])
        proxy.set_user(proxy.user_settings(proxy.PROXY, ";".join("127.0.0.1:%d" % p for p in ports) + ";DIRECT"))
        update = signed_update()
        self.offer(7, update)
        run = Run("proxy-dead-then-direct", local_version=5)
        began = time.time()
        self.assertEqual((0, []), run.run(timeout=90))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertLess(time.time() - began, 2 * 10 + 20, "two downloads within the routes' bound each")
        connects = [(e["port"], e["code"]) for e in self.events("connect")]
        self.assertEqual([(str(config().port), "0")] * 2, [c for c in connects if c[1] == "0"], connects)
        self.assertEqual(2, len(self.events("routes_skipped")), "the third proxy, for each download")

    def test_a_long_list_keeps_its_direct(self):
        # Nine routes ending in DIRECT, the proxies refused at once: seven
        # proxies are tried, then DIRECT.
        dead = [proxy.free_port() for _ in range(8)]
        proxy.set_user(proxy.user_settings(proxy.PROXY, ";".join("127.0.0.1:%d" % p for p in dead) + ";DIRECT"))
        self.offer(5)
        run = Run("proxy-nine-routes", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        connects = [(e["port"], e["code"]) for e in self.events("connect")]
        self.assertEqual([(str(p), "6") for p in dead[:7]] + [(str(config().port), "0")], connects)

    def test_a_script_whose_first_proxy_is_dead(self):
        dead = proxy.free_port()
        script = 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d; DIRECT"; }\n' % dead
        self.server.set("/proxy.pac", Scenario(http_response(script.encode())))
        proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url=self.url("/proxy.pac")))
        self.offer(5)
        run = Run("proxy-script-dead", local_version=5)
        # Wine's WinHTTP gives only the first entry of a script's answer
        # (Windows gives them all, and the updater would go on to DIRECT, as
        # the row above goes on to the next proxy): here the dead proxy is
        # all there is, and the run ends as a refused connection does.
        self.run_to_exception_box(run, "Cannot connect")
        (way,) = self.events("proxy")
        self.assertEqual(("auto", "127.0.0.1:%d" % dead), (way["source"], way["auto_list"]))
        self.assertEqual(["/proxy.pac"], self.paths(), "the script alone")

    def test_a_script_whose_answer_fills_the_log_line(self):
        # Whoever answers the automatic configuration chooses the text of the
        # proxy line: an answer longer than the line is cut and marked, the
        # line stays one line of at most 1 KiB, and the run ends as the same
        # unreachable proxy with a short name would.
        name = ".".join(["p%02d" % i + "x" * 59 for i in range(12)]) + ".invalid"
        script = 'function FindProxyForURL(url, host) { return "PROXY %s:3128; DIRECT"; }\n' % name
        self.server.set("/proxy.pac", Scenario(http_response(script.encode())))
        proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url=self.url("/proxy.pac")))
        self.offer(5)
        run = Run("proxy-script-long", local_version=5)
        self.run_to_exception_box(run, "Cannot resolve server name")
        with open(log_file(), "rb") as f:
            (line,) = [raw for raw in f.read().split(b"\r\n") if b" proxy " in raw]
        self.assertLessEqual(len(line) + 2, 1024)
        self.assertTrue(line.endswith(b"[cut]") or line.endswith(b'[cut]"'), line[-40:])
        self.assertEqual(["start", "local_version", "proxy", "connect", "download", "decision", "message_box", "end"],
                         [e.name for e in read_events()])

    def test_a_script_that_never_comes(self):
        # The script's server takes the request and sends nothing: the first
        # request waits the stall limit for the lookup, then goes direct,
        # and the run ends while the lookup still waits.
        self.server.set("/proxy.pac", Scenario(b"", end="stall"))
        proxy.set_user(proxy.user_settings(proxy.SCRIPT, script_url=self.url("/proxy.pac")))
        self.offer(5)
        run = Run("proxy-script-stalls", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        (way,) = self.events("proxy")
        self.assertEqual(("timed_out", "none", "DIRECT"), (way["lookup"], way["source"], way["routes"]))
        self.assertEqual("config_url " + self.url("/proxy.pac"), way["waiting_for"], "what the lookup waited for")
        self.assertGreaterEqual(int(way["wait_ms"]), 9000)
        self.assertEqual(["/proxy.pac", VERSION_PATH], self.paths())
        self.assertEqual("main_program_started", self.events("end")[0]["outcome"])

    def test_a_fixed_proxy_that_is_not_listening(self):
        proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(proxy.free_port())))
        self.offer(5)
        run = Run("proxy-not-listening", local_version=5)
        self.run_to_exception_box(run, "Cannot connect")
        self.assertEqual([], self.paths(), "the server itself is never asked")
        self.assertEqual([], run.started(expect=False))

    def test_what_a_proxy_receives_and_what_its_answers_mean(self):
        stand_in = self.recorder()
        target = self.url(VERSION_PATH)
        cases = [("it passes the answer on", http_response(version_info(5)), None),
                 ("it wants a login", http_response(b"login first", "407 Proxy Authentication Required"), 20),
                 ("it cannot reach the server", http_response(b"unreachable", "502 Bad Gateway"), 10),
                 ("the server does not answer it", http_response(b"too slow", "504 Gateway Timeout"), 10)]
        for name, answer, code in self.rows(cases):
            with self.subTest(name):
                stand_in.reset()
                stand_in.set(target, Scenario(answer))
                proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(stand_in.port)))
                run = Run("proxy-stand-in", local_version=5)
                rc, boxes = run.run(boxes=0 if code is None else 1)
                self.assertEqual((0, [] if code is None else [failure_text(code)]), (rc, [b["text"] for b in boxes]))
                self.assertEqual([request(target, self.origin)], stand_in.requests_for(target))
                self.assertEqual([], self.paths(), "the server itself is never asked")
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_a_proxy_that_asks_for_a_basic_login(self):
        # squid with Basic alone: the login the user stored in the Credential
        # Manager for the proxy (by host:port, else by host) is sent to it;
        # a wrong one, or none, ends with code 20 as before.
        squid = proxy.Squid(config().work, [("basic", {"alice": "wonder land"})])
        self.addCleanup(squid.stop)
        where = self.through(squid.port)
        update = signed_update()
        cases = [("stored by host and port", where, "alice", "wonder land", None),
                 ("stored by host", "127.0.0.1", "alice", "wonder land", None),
                 ("a wrong password", where, "alice", "looking glass", 20),
                 ("none stored", None, None, None, 20)]
        for name, target, user, password, code in self.rows(cases):
            with self.subTest(name):
                for stale in (where, "127.0.0.1"):
                    driver("cred-delete", stale)
                if target:
                    self.assertEqual(0, driver("cred-write", target, user, password)["_rc"])
                proxy.set_user(proxy.user_settings(proxy.PROXY, where))
                self.offer(7, update)
                before = len(squid.logged())
                run = Run("proxy-basic", local_version=5)
                rc, boxes = run.run(boxes=0 if code is None else 1)
                logins = self.events("proxy_login")
                self.assertEqual("Basic", logins[0]["offered"])
                if code is None:
                    self.assertEqual((0, []), (rc, boxes))
                    self.assertEqual([("slu7.exe", "")], run.started())
                    self.assertEqual(update, run.read("slu7.exe"))
                    self.assertEqual([("Basic", target, "accepted")] * 2,
                                     [(e["used"], e["credential"], e["verdict"]) for e in logins],
                                     "both downloads logged in")
                    self.assertEqual(2, sum(" alice " in line for line in squid.logged()[before:]))
                    # Each 407 a login answered is a challenge, no failure.
                    self.assertEqual([], [e for e in self.events("download") if e["code"] != "0"])
                    self.assertEqual(["HTTP/1.1 407 Proxy Authentication Required"] * 2,
                                     [e["status"] for e in self.events("proxy_challenge")])
                else:
                    self.assertEqual((0, [failure_text(code)]), (rc, [b["text"] for b in boxes]))
                    self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                    # The proxy's verdict on a login given; none where none could be.
                    self.assertEqual("refused" if target else None, logins[0].fields.get("verdict"))
                    self.assertEqual(["20"], [e["code"] for e in self.events("download")])
                with open(log_file(), "rb") as f:
                    self.assertNotIn(b"wonder", f.read(), "no password in the log")
        for stale in (where, "127.0.0.1"):
            driver("cred-delete", stale)

    def test_what_a_basic_login_sends(self):
        # A stand-in that asks for Basic and records: the second request is
        # the first with the login after its Host line, and nothing else.
        stand_in = self.recorder()
        target = self.url(VERSION_PATH)
        stand_in.set(target, Scenario(http_response(b"login first", "407 Proxy Authentication Required",
                                                    headers=['Proxy-Authenticate: Basic realm="x"']), end="close"))
        where = self.through(stand_in.port)
        self.assertEqual(0, driver("cred-write", where, "alice", "wonder land")["_rc"])
        self.addCleanup(driver, "cred-delete", where)
        proxy.set_user(proxy.user_settings(proxy.PROXY, where))
        run = Run("proxy-basic-bytes", local_version=5)
        rc, boxes = run.run(boxes=1)
        self.assertEqual((0, [failure_text(20)]), (rc, [b["text"] for b in boxes]), "a second 407 ends it")
        plain = request(target, self.origin)
        with_login = plain.replace(b"Connection: close\r\n",
                                   b"Proxy-Authorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\nConnection: close\r\n")
        self.assertEqual([plain, with_login], stand_in.requests_for(target))
        self.assertEqual([], self.paths(), "the server itself is never asked")

    def test_the_machine_setting_when_the_user_has_none(self):
        proxy.set_machine(proxy.machine_settings(self.through(self.tinyproxy.port)))
        proxy.set_user(proxy.user_settings(proxy.DIRECT))
        self.offer(5)
        run = Run("proxy-machine", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual(["GET %s HTTP/1.1" % self.url(VERSION_PATH)], self.tinyproxy.requests())
        (way,) = self.events("proxy")
        self.assertEqual(("machine", "not_asked"), (way["source"], way["auto"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
