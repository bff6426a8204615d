"""A loopback HTTP server for tests that answers each path with exact bytes.

A scenario says what the server sends for one request path: the raw response
bytes, in writes of a chosen size with a delay between them, and how the
connection ends: "close" (orderly), "reset" (RST), "stall" (held open
until the test releases it or the server stops), or "endless" (junk without
end, until the client goes away or the server stops). The server records the exact
bytes of every request it receives.

Tests in Python use the class directly. Test programs under Wine set
scenarios over the same port with a line protocol:

    SCENARIO <path> <write_size> <delay_ms> <end> <length>\\n<bytes>
    REQUEST <path>\\n   ->  <length>\\n<bytes of the last request for path>
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server"))
from http_writer import chunked_response, http_response  # noqa: E402,F401


class Scenario:
    def __init__(self, data=b"", write_size=0, delay=0.0, end="close", hold_at=-1):
        self.data = data
        self.write_size = write_size  # 0: all in one write
        self.delay = delay            # seconds between writes
        self.end = end                # close | reset | stall | endless
        self.sent = 0                 # bytes sent so far, junk included
        self.sent_log = []            # (time a write began, bytes sent with it)
        self.hold_at = hold_at        # hold after this many bytes until released
        self.release = threading.Event()
        self.held = threading.Event()  # set once the response is held


def gzip_bytes(data):
    import zlib
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


class ScenarioServer:
    def __init__(self, port=0, host="127.0.0.1", tls=None):
        """tls: an ssl.SSLContext to speak TLS with on every connection (a
        scenario's end "close" then sends close_notify first; "cut" closes
        without it)."""
        self.tls = tls
        self.scenarios = {}
        self.requests = []  # (path, raw bytes) in arrival order
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def set(self, path, scenario):
        with self.lock:
            self.scenarios[path] = scenario
        return scenario

    def requests_for(self, path):
        """The raw bytes of every request for path, in order."""
        with self.lock:
            return [raw for p, raw in self.requests if p == path]

    def paths(self):
        """The paths asked for so far, in order."""
        with self.lock:
            return [p for p, _ in self.requests]

    def reset(self):
        """Forgets the scenarios and the requests, letting held ones go."""
        with self.lock:
            for s in self.scenarios.values():
                s.release.set()
            self.scenarios.clear()
            self.requests.clear()

    def stop(self):
        self.stopping.set()
        with self.lock:
            for s in self.scenarios.values():
                s.release.set()
        # The accept loop closes the listening socket itself, so that no
        # listener lingers behind a blocked accept once stop returns.
        self.thread.join(10)

    def _accept(self):
        self.sock.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(None)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        self.sock.close()

    def _serve(self, conn):
        try:
            if self.tls is not None:
                conn.settimeout(10)
                conn = self.tls.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            first = self._read_until(conn, b"\n")
            if first.startswith(b"SCENARIO "):
                self._control_scenario(conn, first)
            elif first.startswith(b"REQUEST "):
                path = first.split()[1].decode()
                raws = self.requests_for(path)
                raw = raws[-1] if raws else b""
                conn.sendall(b"%d\n" % len(raw) + raw)
            else:
                self._http(conn, first)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_until(self, conn, marker, limit=1 << 20):
        data = b""
        while marker not in data:
            chunk = conn.recv(1)
            if not chunk:
                break
            data += chunk
            if len(data) > limit:
                break
        return data

    def _read_exact(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def _control_scenario(self, conn, first):
        parts = first.split()
        path = parts[1].decode()
        write_size, delay_ms, end, length = int(parts[2]), int(parts[3]), parts[4].decode(), int(parts[5])
        data = self._read_exact(conn, length)
        self.set(path, Scenario(data, write_size, delay_ms / 1000.0, end))
        conn.sendall(b"ok\n")

    def _http(self, conn, first):
        raw = first
        while not raw.endswith(b"\r\n\r\n") and len(raw) < (1 << 20):
            byte = conn.recv(1)
            if not byte:
                break
            raw += byte
        parts = raw.split(b" ")
        path = parts[1].decode("latin-1") if len(parts) > 1 else ""
        with self.lock:
            self.requests.append((path, raw))
            scenario = self.scenarios.get(path)
        if scenario is None:
            conn.sendall(http_response(b"no scenario for " + path.encode(), "404 Not Found"))
            return
        self._send(conn, scenario)

    def _send(self, conn, s):
        data = s.data
        size = s.write_size or max(len(data), 1)
        sent = 0
        while sent < len(data):
            if s.hold_at >= 0 and sent >= s.hold_at and not s.release.is_set():
                s.held.set()
                s.release.wait()
                if self.stopping.is_set():
                    return
            step = size
            if s.hold_at >= 0 and sent < s.hold_at:
                step = min(step, s.hold_at - sent)
            began = time.time()
            conn.sendall(data[sent:sent + step])
            sent += step
            s.sent = sent
            s.sent_log.append((began, sent))  # these bytes could be read from `began` on
            if s.delay and sent < len(data):
                time.sleep(s.delay)
        if s.hold_at >= len(data) and not s.release.is_set():
            s.held.set()
            s.release.wait()
        if s.end == "reset":
            # Reset while the client waits in recv, after it has taken the data.
            time.sleep(0.3)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif s.end == "endless":
            junk = b"\x00junk" * 13107
            while not self.stopping.is_set():
                conn.sendall(junk)  # ends with an error once the client has gone
                s.sent += len(junk)
        elif s.end == "close" and self.tls is not None:
            try:
                conn.unwrap()  # close_notify, then the TCP close
            except (OSError, ValueError):
                pass
        elif s.end == "stall":
            s.held.set()
            while not s.release.wait(0.1) and not self.stopping.is_set():
                pass


def main():
    """Runs a server for a test program: with_server <port_file> -- command..."""
    import subprocess
    server = ScenarioServer()
    env = dict(os.environ, STONELEAF_TEST_PORT=str(server.port))
    argv = sys.argv[sys.argv.index("--") + 1:]
    try:
        rc = subprocess.call(argv, env=env)
    finally:
        server.stop()
    sys.exit(rc)


if __name__ == "__main__":
    main()
