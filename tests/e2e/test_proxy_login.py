"""End to end: the real updater under Wine logs in to company proxies with
the logged-on user's own account, as squid checks it with Samba's winbindd
(NTLM) and a Kerberos KDC (Negotiate), and to stand-ins that record the
handshake's bytes and misbehave in it.

winbindd has one socket folder per machine: this suite never runs beside
another that starts one."""
import base64
import re
import socket
import struct
import threading
import time
import unittest

from patcher_harness import (VERSION_PATH, Run, Scenario, ScenarioServer, config, driver, failure_text,
                             http_response, signed_update, version_info)
from support import logins, proxy
from test_log import log_file
from test_proxy import ProxyCase, request
from test_tls import EXE as HTTPS_EXE, PORT as TLS_PORT, context, trust_test_root

PASSWORD = "rosegarden"
STALL = 10  # the test build's stall limit
LOGIN_FIRST = b"HTTP/1.1 407 Proxy Authentication Required\r\n"


def ntlm_challenge(domain="STONELEAF"):
    """An NTLM CHALLENGE message, as a domain's server makes it: the
    domain's names, NTLMv2 session security, and a fixed server challenge."""
    name = domain.encode("utf-16-le")
    info = (struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 1, len(name)) + name +
            struct.pack("<HH", 0, 0))
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000 | \
        0x02000000 | 0x20000000 | 0x80000000
    head = 56
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), head) +
            struct.pack("<I", flags) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8 +
            struct.pack("<HHI", len(info), len(info), head + len(name)) + b"\x06\x01\xb1\x1d\0\0\0\x0f" +
            name + info)


def refusal(*challenges, close=False):
    """A proxy's 407 with an error page, as squid words it."""
    headers = ["Proxy-Authenticate: " + c for c in challenges] + (["Connection: close"] if close else [])
    return http_response(b"<html>login first</html>", "407 Proxy Authentication Required", headers=headers)


class LoginStandIn:
    """A proxy that keeps connections: each connection it takes follows the
    next script, a list of what to do after each request (the bytes to
    answer, "close" to close, "hold" to answer nothing); past its script it
    closes. Records every connection's requests."""

    def __init__(self, scripts):
        self.scripts = list(scripts)
        self.connections = []
        self.stopped = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            script = self.scripts.pop(0) if self.scripts else []
            requests = []
            self.connections.append(requests)
            threading.Thread(target=self.serve, args=(conn, script, requests), daemon=True).start()

    def serve(self, conn, script, requests):
        with conn:
            conn.settimeout(30)
            data = b""
            for answer in script:
                while b"\r\n\r\n" not in data:
                    try:
                        more = conn.recv(65536)
                    except OSError:
                        more = b""
                    if not more:
                        return
                    data += more
                end = data.index(b"\r\n\r\n") + 4
                requests.append(data[:end])
                data = data[end:]
                if answer == "close":
                    return
                if answer == "hold":
                    self.stopped.wait(60)
                    return
                conn.sendall(answer)

    def stop(self):
        self.stopped.set()
        self.sock.close()
        self.thread.join(5)


def login_token(raw, scheme):
    """The token of a request's Proxy-Authorization field, decoded."""
    found = re.search(rb"\r\nProxy-Authorization: " + scheme.encode() + rb" ([A-Za-z0-9+/=]+)\r\n", raw)
    return base64.b64decode(found.group(1)) if found else None


class ProxyLogins(ProxyCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.samba = logins.Samba(PASSWORD)
        cls.addClassCleanup(cls.samba.stop)
        cls.kdc = logins.Kdc(PASSWORD)
        cls.addClassCleanup(cls.kdc.stop)
        cls.squids = {}

    @classmethod
    def squid(cls, *schemes):
        """squid asking for these schemes in this order, one per set for the class."""
        if schemes not in cls.squids:
            how = {"basic": {"alice": "wonder land"}, "ntlm": cls.samba, "negotiate": cls.kdc}
            cls.squids[schemes] = proxy.Squid(config().work, [(s, how[s]) for s in schemes])
            cls.addClassCleanup(cls.squids[schemes].stop)
        return cls.squids[schemes]

    def setUp(self):
        super().setUp()
        self.kdc.kinit()

    def logins(self):
        return self.events("proxy_login")

    def run_through(self, squid, name, boxes, host="127.0.0.1", tls=None):
        """An update offered (by tls, a TLS scenario server, for the https
        build), the updater run through squid; returns the run, its exit
        code, the boxes' texts and what squid logged of it."""
        before = len(squid.logged())
        proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(squid.port, host)))
        update = signed_update()
        if tls is None:
            self.offer(7, update)
        else:
            tls.set(VERSION_PATH, Scenario(http_response(version_info(7, len(update)))))
            tls.set("/Updates/slu7.exe", Scenario(http_response(update)))
        run = Run(name, local_version=5)
        rc, shown = run.run(boxes=boxes, env=self.kdc.env(), exe=HTTPS_EXE if tls is not None else None)
        return run, update, rc, [b["text"] for b in shown], squid.logged()[before:]

    def assert_updated(self, run, update, rc, boxes, logged, scheme, user):
        self.assertEqual((0, []), (rc, boxes))
        self.assertEqual([("slu7.exe", "")], run.started())
        self.assertEqual(update, run.read("slu7.exe"))
        self.assertEqual([scheme] * 2, [e["used"] for e in self.logins()], "both downloads logged in")
        self.assertEqual(2, sum((" %s " % user) in line and "TCP_MISS/200" in line for line in logged), logged)

    def assert_refused(self, run, rc, boxes):
        self.assertEqual((0, [failure_text(20)]), (rc, boxes))
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())

    def test_ntlm_with_the_logged_on_users_password(self):
        # winbindd holds the password the user logged on with: the updater
        # gives none, the package takes the user's. Once the password has
        # changed in the domain, the one held no longer logs in.
        squid = self.squid("ntlm")
        user = "%s\\\\%s" % (logins.Samba.DOMAIN, self.samba.user)
        for name, password in self.rows([("the password held", PASSWORD), ("changed since", "a new one")]):
            with self.subTest(name):
                self.samba.set_password(password)
                self.addCleanup(self.samba.set_password, PASSWORD)
                run, update, rc, boxes, logged = self.run_through(squid, "proxy-ntlm", 0 if password == PASSWORD else 1)
                if password == PASSWORD:
                    self.assert_updated(run, update, rc, boxes, logged, "NTLM", user)
                    self.assertEqual(["2", "2"], [e["rounds"] for e in self.logins()])
                else:
                    self.assert_refused(run, rc, boxes)
                    (login,) = self.logins()
                    self.assertEqual(("NTLM", "2"), (login["used"], login["rounds"]))

    def test_negotiate_with_a_kerberos_ticket(self):
        # A ticket from the logon: Negotiate in one round. Without one, a
        # proxy that also offers NTLM gets NTLM, one that does not refuses;
        # a proxy that offers Basic too still gets Negotiate, though a
        # Basic login is stored for it.
        kerberos = "%s@%s" % (self.kdc.user, logins.Kdc.REALM)
        ntlm_user = "%s\\\\%s" % (logins.Samba.DOMAIN, self.samba.user)
        cases = [("a ticket", ("negotiate",), True, "Negotiate", kerberos),
                 ("no ticket, NTLM offered too", ("negotiate", "ntlm"), False, "NTLM", ntlm_user),
                 ("no ticket, Negotiate alone", ("negotiate",), False, None, None),
                 ("a ticket, Basic offered and stored too", ("negotiate", "basic"), True, "Negotiate", kerberos)]
        for name, schemes, ticket, used, user in self.rows(cases):
            with self.subTest(name):
                squid = self.squid(*schemes)
                where = "localhost:%d" % squid.port
                if "basic" in schemes:
                    self.assertEqual(0, driver("cred-write", where, "alice", "wonder land")["_rc"])
                    self.addCleanup(driver, "cred-delete", where)
                if ticket:
                    self.kdc.kinit()
                else:
                    self.kdc.kdestroy()
                run, update, rc, boxes, logged = self.run_through(squid, "proxy-negotiate", 0 if used else 1,
                                                                  host="localhost")
                if used:
                    self.assert_updated(run, update, rc, boxes, logged, used, user)
                    self.assertEqual(["1" if used == "Negotiate" else "2"] * 2, [e["rounds"] for e in self.logins()])
                else:
                    self.assert_refused(run, rc, boxes)
                    (login,) = self.logins()
                    self.assertEqual("none", login["used"])
                    self.assertIn("sspi_status", login.fields, "why the package could not log in")
                with open(log_file(), "rb") as f:
                    text = f.read()
                self.assertNotIn(b"Proxy-Authorization", text)
                self.assertNotIn(b"wonder", text)

    @unittest.skipUnless(HTTPS_EXE, "no https build")
    def test_logins_on_the_tunnel(self):
        # Built for https, the updater asks the proxy for a tunnel; the
        # proxy's 407 to the CONNECT gets the same logins, each token on a
        # CONNECT of its own, and TLS runs inside the tunnel.
        trust_test_root()
        server = ScenarioServer(TLS_PORT, tls=context())
        self.addCleanup(server.stop)
        ntlm_user = "%s\\\\%s" % (logins.Samba.DOMAIN, self.samba.user)
        cases = [("Basic, stored", "basic", "Basic", "alice", 1),
                 ("NTLM", "ntlm", "NTLM", ntlm_user, 2),
                 ("Negotiate", "negotiate", "Negotiate", "%s@%s" % (self.kdc.user, logins.Kdc.REALM), 1)]
        for name, scheme, used, user, rounds in self.rows(cases):
            with self.subTest(name):
                squid = self.squid(scheme)
                where = "localhost:%d" % squid.port
                if scheme == "basic":
                    self.assertEqual(0, driver("cred-write", where, "alice", "wonder land")["_rc"])
                    self.addCleanup(driver, "cred-delete", where)
                run, update, rc, boxes, logged = self.run_through(squid, "tunnel-" + scheme, 0, host="localhost",
                                                                  tls=server)
                self.assertEqual((0, []), (rc, boxes))
                self.assertEqual([("slu7.exe", "")], run.started())
                self.assertEqual(update, run.read("slu7.exe"))
                self.assertEqual([(used, str(rounds), "0")] * 2,
                                 [(e["used"], e["rounds"], e["code"]) for e in self.logins()])
                # Each download: the CONNECT challenged, then let through once
                # logged in; no line calls the challenge a failure.
                self.assertEqual(["HTTP/1.1 407 Proxy Authentication Required"] * 2,
                                 [e["status"] for e in self.events("proxy_challenge")])
                self.assertEqual(["0", "0"], [e["code"] for e in self.events("tunnel")])
                self.assertEqual({"0"}, {e["code"] for e in self.events("connect") + self.events("download")})
                self.assertEqual(2, sum((" %s " % user) in line and "CONNECT localhost:%d" % TLS_PORT in line and
                                        "/200 " in line for line in logged), logged)
                self.assertEqual(request(VERSION_PATH, "localhost"), server.requests_for(VERSION_PATH)[-1])
                with open(log_file(), "rb") as f:
                    text = f.read()
                self.assertNotIn(b"Proxy-Authorization", text)
                self.assertNotIn(b"wonder", text)

    def test_what_an_ntlm_handshake_sends(self):
        # The stand-in asks for NTLM, then keeps the connection for the
        # handshake: the first token rides on a request that asks the proxy
        # to keep it, the last on the ordinary request; nothing else differs
        # from the request without a login, and the server itself is never
        # asked.
        target = self.url(VERSION_PATH)
        challenge = refusal("NTLM " + base64.b64encode(ntlm_challenge()).decode())
        answered = http_response(version_info(5))
        # Each row: what the stand-in does on the handshake's connection, and
        # the code the run ends with.
        cases = [("the proxy lets it through", [challenge, answered], None),
                 ("it asks again after the last token", [challenge, refusal("NTLM")], 20),
                 ("it closes in the middle", ["close"], 20),
                 ("it refuses the first token", [refusal("NTLM", close=True)], 20),
                 ("it cannot reach the server", [challenge, http_response(b"no", "502 Bad Gateway")], 10)]
        for name, handshake_script, code in self.rows(cases):
            with self.subTest(name):
                stand_in = LoginStandIn([[refusal("NTLM", close=True)], handshake_script])
                self.addCleanup(stand_in.stop)
                proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(stand_in.port)))
                run = Run("proxy-ntlm-bytes", local_version=5)
                rc, boxes = run.run(boxes=0 if code is None else 1, env=self.kdc.env())
                self.assertEqual((0, [] if code is None else [failure_text(code)]),
                                 (rc, [b["text"] for b in boxes]))
                self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                self.assertEqual([], self.paths(), "the server itself is never asked")
                plain = request(target, self.origin)
                self.assertEqual([plain], stand_in.connections[0])
                handshake = stand_in.connections[1]
                type1 = login_token(handshake[0], "NTLM")
                self.assertEqual(b"NTLMSSP\0\x01\0\0\0", type1[:12])
                self.assertEqual(plain.replace(b"Connection: close\r\n", b"Proxy-Authorization: NTLM %s\r\n"
                                               b"Proxy-Connection: keep-alive\r\n" % base64.b64encode(type1)),
                                 handshake[0])
                if len(handshake_script) == 1:
                    self.assertEqual(1, len(handshake), "no round after a refused or closed one")
                    continue
                self.assertEqual(2, len(handshake), "the last token on the same connection")
                type3 = login_token(handshake[1], "NTLM")
                self.assertEqual(b"NTLMSSP\0\x03\0\0\0", type3[:12])
                self.assertEqual(plain.replace(b"Connection: close\r\n", b"Proxy-Authorization: NTLM %s\r\n"
                                               b"Connection: close\r\n" % base64.b64encode(type3)), handshake[1])

    def test_a_handshake_that_stalls(self):
        # The proxy takes the first token and answers nothing: the round
        # ends at the stall limit with code 18, and the window answers
        # throughout.
        stand_in = LoginStandIn([[refusal("NTLM", close=True)], ["hold"]])
        self.addCleanup(stand_in.stop)
        proxy.set_user(proxy.user_settings(proxy.PROXY, self.through(stand_in.port)))
        run = Run("proxy-ntlm-stalls", local_version=5)
        run.start(env=self.kdc.env())
        deadline = time.time() + 20
        while (len(stand_in.connections) < 2 or not stand_in.connections[1]) and time.time() < deadline:
            time.sleep(0.02)
        started = time.time()
        pings = 4
        out = driver("answers", 1000, pings, timeout=30)
        answers = [out.get("answer%d" % i, "none") for i in range(pings)]
        self.assertEqual(["1"] * pings, [a.split()[0] for a in answers], answers)
        self.assertTrue(all(int(a.split()[1]) <= 100 for a in answers), answers)
        box = driver("msgbox", 30000)
        waited = time.time() - started
        self.assertEqual(failure_text(18), box.get("text"))
        self.assertEqual(0, run.wait(30))
        self.assertGreaterEqual(waited, STALL - 1)
        self.assertLess(waited, STALL + 5)
        (login,) = self.logins()
        self.assertEqual(("NTLM", "1", "18"), (login["used"], login["rounds"], login["code"]))

if __name__ == "__main__":
    unittest.main(verbosity=2)
