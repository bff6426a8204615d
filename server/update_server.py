#!/usr/bin/env python3
"""The bundled update server: serves an update site over HTTP/1.1.

    server/update_server.py --site build/demo/site --port 8080

The site is what tools/publish.py writes; any static web server can serve
it just as well (see the README). GET of a file answers 200 with its bytes
and a Content-Length; anything else answers 404. For a demonstration,
--rate slows the body down to a number of bytes per second and --delay waits
before answering the version information, so each stage can be watched.
"""
import argparse
import http.server
import os
import posixpath
import socketserver
import sys
import time
import urllib.parse

from http_writer import response_head


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StoneleafUpdateServer/1"
    site = "."
    rate = 0
    delay = 0.0

    def log_message(self, fmt, *args):
        sys.stderr.write("update-server: %s %s\n" % (self.address_string(), fmt % args))

    def resolve(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in posixpath.normpath(path).split("/") if p not in ("", ".", "..")]
        full = os.path.realpath(os.path.join(self.site, *parts))
        root = os.path.realpath(self.site)
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def do_GET(self):
        full = self.resolve()
        if full is None:
            body = b"not found\n"
            self.wfile.write(response_head("404 Not Found", len(body), ["Content-Type: text/plain"]) + body)
            self.close_connection = True
            return
        if self.delay and full.endswith("getversion.php"):
            time.sleep(self.delay)
        with open(full, "rb") as f:
            data = f.read()
        self.wfile.write(response_head("200 OK", len(data), ["Content-Type: application/octet-stream",
                                                           "Server: " + self.server_version]))
        if not self.rate:
            self.wfile.write(data)
        else:
            step = max(1, self.rate // 20)
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(0.05)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--site", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--rate", type=int, default=0, help="bytes per second for bodies (0: as fast as possible)")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before the version information")
    args = parser.parse_args()
    Handler.site, Handler.rate, Handler.delay = args.site, args.rate, args.delay
    with Server((args.host, args.port), Handler) as server:
        print("update-server: serving %s on http://%s:%d/" % (args.site, args.host, args.port), flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
