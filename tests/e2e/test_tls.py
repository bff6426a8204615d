"""End to end: the updater built for https (the test build's own, for
localhost on port 47443) under Wine, against TLS servers on loopback with
certificates of the tests' own roots, one of which the prefix's current
user trusts."""
import os
import socket
import ssl
import threading
import time
import unittest

from patcher_harness import (VERSION_PATH, Run, Scenario, ScenarioServer, UpdaterCase, config, driver, failure_text,
                             http_response, signed_update, version_info, windows_path)
from support import proxy, signing
from test_log import log_file, read_events
from test_proxy import request

PORT = 47443
MIRROR = "cdn.stoneleaf.test"  # a second name for loopback, where the suite runs apart
EXE = os.environ.get("HTTPS_PATCHER_EXE", "")
OFFLINE_EXE = os.environ.get("HTTPS_OFFLINE_PATCHER_EXE", "")


def context(certificate="localhost", oldest=ssl.TLSVersion.TLSv1_2, newest=None):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = oldest
    if newest is not None:
        tls.maximum_version = newest
        tls.set_ciphers("DEFAULT:@SECLEVEL=0")
    tls.load_cert_chain(os.path.join(config().signing, "tls-%s.crt" % certificate),
                        os.path.join(config().signing, "tls-%s.key" % certificate))
    return tls


class RawServer:
    """A listener on the TLS port that answers each connection with what
    answer(conn) does."""

    def __init__(self, answer, port=PORT):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(8)
        self.held = []
        self.thread = threading.Thread(target=self._accept, args=(answer,), daemon=True)
        self.thread.start()

    def _accept(self, answer):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            answer(conn)

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # lets the blocked accept go
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        for conn in self.held:
            conn.close()


def moved(where, status="301 Moved Permanently"):
    return Scenario(("HTTP/1.1 %s\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % (status, where)).encode())


def trust_test_root():
    """The tests' TLS root among the current user's trusted roots in the
    prefix."""
    der = os.path.join(config().work, "tls-ca.der")
    os.makedirs(config().work, exist_ok=True)
    with open(der, "wb") as f:
        f.write(signing.pem_to_der(os.path.join(config().signing, "tls-ca.crt")))
    out = driver("add-root", windows_path(der))
    assert out["_rc"] == 0, out


@unittest.skipUnless(EXE, "no https build")
class Tls(UpdaterCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        trust_test_root()

    def setUp(self):
        super().setUp()
        if os.path.exists(log_file()):
            os.remove(log_file())

    def serve(self, tls):
        server = ScenarioServer(PORT, tls=tls)
        self.addCleanup(server.stop)
        return server

    def raw(self, answer):
        server = RawServer(answer)
        self.addCleanup(server.stop)
        return server

    def events(self, name):
        return [e for e in read_events() if e.name == name]

    def test_the_update_over_tls(self):
        server = self.serve(context())
        update = signed_update()
        server.set(VERSION_PATH, Scenario(http_response(version_info(7, len(update)))))
        server.set("/Updates/slu7.exe", Scenario(http_response(update)))
        run = Run("tls-update", local_version=5)
        self.assertEqual((0, []), run.run(exe=EXE))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(update, run.read("slu7.exe"))
        # Inside TLS the plain mode's bytes, the Host field the configured name.
        self.assertEqual(request(VERSION_PATH, "localhost"), server.requests_for(VERSION_PATH)[0])
        (first, second) = self.events("tls")
        self.assertEqual(("localhost", "TLS1.2", "0", "CN=localhost"),
                         (first["server"], first["protocol"], first["code"], first["subject"]))
        self.assertEqual("CN=Stoneleaf Test tls-ca", first["issuer"])
        self.assertEqual("https", self.events("start")[0]["scheme"])

    def test_up_to_date_over_tls(self):
        server = self.serve(context())
        server.set(VERSION_PATH, Scenario(http_response(version_info(5))))
        run = Run("tls-equal", local_version=5)
        self.assertEqual((0, []), run.run(exe=EXE))
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_refusals(self):
        untrusted = "The server's certificate is not trusted"
        insecure = "Cannot make a secure connection"

        def garbage(conn):
            conn.sendall(b"\x16\x03\x01\x00\x05hello garbage" * 4)
            conn.close()

        def plain_http(conn):
            # As a plain server answers a hello it cannot read.
            conn.recv(4096)
            conn.sendall(http_response(b"<html>Bad Request</html>", "400 Bad Request"))
            conn.close()

        cases = [
            ("a root nobody trusts", lambda: self.serve(context("untrusted")), untrusted, 22),
            ("a certificate for another name", lambda: self.serve(context("wrong-name")), untrusted, 22),
            ("an expired certificate", lambda: self.serve(context("expired")), untrusted, 22),
            ("plain HTTP on the TLS port", lambda: self.raw(plain_http), insecure, 21),
            ("garbage for a hello", lambda: self.raw(garbage), insecure, 21),
            ("TLS 1.0 alone", lambda: self.serve(context(oldest=ssl.TLSVersion.TLSv1, newest=ssl.TLSVersion.TLSv1)),
             insecure, 21),
        ]
        for name, start, text, code in self.rows(cases):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                server = start()
                try:
                    if isinstance(server, ScenarioServer):
                        server.set(VERSION_PATH, Scenario(http_response(version_info(7))))
                    run = Run("tls-refused-%d" % cases.index((name, start, text, code)), local_version=5)
                    self.run_to_exception_box(run, text, exe=EXE)
                    self.assertEqual([], run.started(expect=False))
                    (line,) = self.events("tls")
                    self.assertEqual(str(code), line["code"], line)
                    self.assertIn("error", line.fields)
                finally:
                    server.stop()

    def test_a_server_that_never_answers_the_hello(self):
        # Takes the connection and sends nothing: within the test build's
        # connect limit of 4 s, "Cannot connect", the window answering.
        self.raw(lambda conn: None)
        run = Run("tls-silent", local_version=5)
        began = time.time()
        run.start(exe=EXE)
        out = driver("answers", 500, 4, timeout=30)
        answers = [out.get("answer%d" % i, "none") for i in range(4)]
        self.assertEqual(["1"] * 4, [a.split()[0] for a in answers], answers)
        box = driver("msgbox", 30000)
        self.assertEqual(("Exception", "Cannot connect"), (box.get("caption"), box.get("text")))
        self.assertLess(time.time() - began, 4 + 6)
        driver("close")
        self.assertEqual(0, run.wait(30))
        (line,) = self.events("tls")
        self.assertEqual("6", line["code"])

    def test_a_close_without_close_notify_is_an_early_end(self):
        # A body framed by the close: whole with the server's close_notify,
        # cut short (11) without it.
        for name, end, code in self.rows([("with close_notify", "close", None), ("without", "cut", 11)]):
            with self.subTest(name):
                server = ScenarioServer(PORT, tls=context())
                try:
                    body = version_info(5)
                    server.set(VERSION_PATH,
                               Scenario(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, end=end))
                    run = Run("tls-close-" + end, local_version=5)
                    rc, boxes = run.run(boxes=0 if code is None else 1, exe=EXE)
                    self.assertEqual(0, rc)
                    if code is None:
                        self.assertEqual([], boxes)
                    else:
                        self.assertEqual([failure_text(code)], [b["text"] for b in boxes])
                finally:
                    server.stop()

    def test_through_the_proxy_by_connect(self):
        # The proxy Windows is set to use carries a tunnel (CONNECT) to the
        # server, and TLS runs inside it; a proxy that refuses the tunnel
        # is told apart.
        tinyproxy = proxy.TinyProxy(os.path.join(config().work, "tls-proxy"))
        self.addCleanup(tinyproxy.stop)
        self.addCleanup(proxy.clear)
        proxy.set_user(proxy.user_settings(proxy.PROXY, "127.0.0.1:%d" % tinyproxy.port))
        server = self.serve(context())
        update = signed_update()
        server.set(VERSION_PATH, Scenario(http_response(version_info(7, len(update)))))
        server.set("/Updates/slu7.exe", Scenario(http_response(update)))
        run = Run("tls-tunnel", local_version=5)
        self.assertEqual((0, []), run.run(exe=EXE))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(["CONNECT localhost:47443 HTTP/1.1"] * 2, tinyproxy.requests())
        self.assertEqual(request(VERSION_PATH, "localhost"), server.requests_for(VERSION_PATH)[0])
        tunnels = self.events("tunnel")
        self.assertEqual([("localhost:47443", "0")] * 2, [(t["target"], t["code"]) for t in tunnels])

    def test_a_redirects_server_has_its_own_route(self):
        # The routes are chosen for the server that each hop asks: the
        # bypass list names the redirect's server, which is reached direct,
        # while the configured one goes through the proxy.
        try:
            socket.gethostbyname(MIRROR)
        except OSError:
            self.skipTest("no second name for loopback here")
        tinyproxy = proxy.TinyProxy(os.path.join(config().work, "tls-proxy-bypass"))
        self.addCleanup(tinyproxy.stop)
        self.addCleanup(proxy.clear)
        fixed = "127.0.0.1:%d" % tinyproxy.port
        proxy.set_user(proxy.user_settings(proxy.PROXY, fixed, bypass=MIRROR))
        server = self.serve(context())
        mirror = ScenarioServer(47444, tls=context("mirror"))
        self.addCleanup(mirror.stop)
        update = signed_update()
        server.set(VERSION_PATH, moved("https://%s:47444/v" % MIRROR))
        mirror.set("/v", Scenario(http_response(version_info(7, len(update)))))
        server.set("/Updates/slu7.exe", Scenario(http_response(update)))
        run = Run("tls-redirect-bypassed", local_version=5)
        self.assertEqual((0, []), run.run(exe=EXE))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(["CONNECT localhost:47443 HTTP/1.1"] * 2, tinyproxy.requests())
        self.assertEqual([("localhost:47443", fixed), (MIRROR + ":47444", "DIRECT"), ("localhost:47443", fixed)],
                         [(e["server"], e["routes"]) for e in self.events("proxy")])

    def test_a_proxy_that_refuses_the_tunnel(self):
        def refuse(status, framing):
            def answer(conn):
                conn.recv(4096)
                conn.sendall(("HTTP/1.1 %s\r\n%s\r\n" % (status, framing)).encode())
                conn.close()
            return answer
        self.addCleanup(proxy.clear)
        wanted = "407 Proxy Authentication Required"
        for name, status, framing, text in self.rows([
                ("forbidden", "403 Forbidden", "Content-Length: 0\r\n", "Server answered with an error status"),
                ("a login wanted", wanted, "Content-Length: 0\r\n", "The proxy requires authentication"),
                # Its page framed by the close, as an HTTP/1.0 proxy sends it.
                ("a login wanted, its page till the close", wanted, "Connection: close\r\n\r\nlogin first",
                 "The proxy requires authentication")]):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                stand_in = RawServer(refuse(status, framing), port=0)
                try:
                    proxy.set_user(proxy.user_settings(proxy.PROXY, "127.0.0.1:%d" % stand_in.port))
                    run = Run("tls-tunnel-refused-" + name.replace(" ", "-").replace(",", ""), local_version=5)
                    self.run_to_exception_box(run, text, exe=EXE)
                    # A 407 is the proxy's challenge, which stands without a scheme to answer it.
                    (tunnel,) = self.events("proxy_challenge" if status.startswith("407") else "tunnel")
                    self.assertEqual("HTTP/1.1 " + status, tunnel["status"])
                finally:
                    stand_in.stop()

    def test_redirects(self):
        # Both downloads follow a redirect to a server of another name with
        # its own certificate (cdn.stoneleaf.test, where the suite runs
        # apart; else localhost on another port), and within the server to
        # another path; plain HTTP, a sixth hop, a loop and a Location that
        # is no URL are refused with 10.
        update = signed_update()
        try:
            socket.gethostbyname(MIRROR)
            mirror, certificate = MIRROR, "mirror"
        except OSError:
            mirror, certificate = "localhost", "localhost"
        other = ScenarioServer(47444, tls=context(certificate))
        self.addCleanup(other.stop)
        cases = [
            ("followed", [(VERSION_PATH, moved("https://%s:47444/v/info.php" % mirror)),
                          ("/Updates/slu7.exe", moved("/Updates/elsewhere/slu7.exe", "307 Temporary Redirect")),
                          ("/Updates/elsewhere/slu7.exe", moved("https://%s:47444/u/slu7.exe" % mirror,
                                                                                 "308 Permanent Redirect"))],
             [("/v/info.php", Scenario(http_response(version_info(7, len(update))))),
              ("/u/slu7.exe", Scenario(http_response(update)))], None),
            ("to plain HTTP", [(VERSION_PATH, moved("http://localhost:47380/x"))], [], "not_https"),
            ("a loop", [(VERSION_PATH, moved("/a")), ("/a", moved("/b", "302 Found")), ("/b", moved("/a"))], [], "loop"),
            ("six hops", [(VERSION_PATH, moved("/1"))] + [("/%d" % i, moved("/%d" % (i + 1))) for i in range(1, 6)],
             [], "too_many"),
            ("no URL", [(VERSION_PATH, moved("https://local host/"))], [], "malformed_location"),
        ]
        for name, here, there, refusal in self.rows(cases):
            with self.subTest(name):
                if os.path.exists(log_file()):
                    os.remove(log_file())
                server = ScenarioServer(PORT, tls=context())
                try:
                    other.reset()
                    for path, scenario in here:
                        server.set(path, scenario)
                    for path, scenario in there:
                        other.set(path, scenario)
                    run = Run("tls-redirect-" + name.replace(" ", "-"), local_version=5)
                    if refusal is None:
                        self.assertEqual((0, []), run.run(exe=EXE))
                        self.assertEqual([("slu7.exe", "")], run.started())
                        self.assertEqual(update, run.read("slu7.exe"))
                        self.assertEqual(["/v/info.php", "/u/slu7.exe"], other.paths())
                        self.assertEqual(["localhost", mirror, "localhost", "localhost", mirror],
                                         [e["server"] for e in self.events("tls")])
                    else:
                        rc, boxes = run.run(boxes=1, exe=EXE)
                        self.assertEqual([failure_text(10)], [b["text"] for b in boxes])
                    results = [e["result"] for e in self.events("redirect")]
                    self.assertEqual(refusal or "followed", results[-1], results)
                finally:
                    server.stop()

    def test_offline_start_with_an_untrusted_certificate(self):
        # A captive portal's or an interception's certificate keeps the
        # server away: with offline start, the product opens.
        server = self.serve(context("untrusted"))
        server.set(VERSION_PATH, Scenario(http_response(version_info(7))))
        run = Run("tls-offline", local_version=5)
        self.assertEqual((0, []), run.run(exe=OFFLINE_EXE))
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        (decision,) = self.events("decision")
        self.assertEqual(("22", "unreachable"), (decision["failure"], decision["reason"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
