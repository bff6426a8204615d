"""The bytes of HTTP/1.1 responses, for the bundled update server and the
test servers alike."""


def response_head(status="200 OK", length=None, headers=()):
    """A status line and header fields: a Content-Length when given,
    Connection: close, then the given fields."""
    lines = ["HTTP/1.1 " + status]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    lines.append("Connection: close")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def http_response(body, status="200 OK", headers=None):
    """A whole response with Content-Length, as a plain server sends it."""
    return response_head(status, len(body), headers or ()) + body


def chunked_response(body, chunk=4096, headers=None):
    """A whole response in chunked framing, as nginx or apache send it."""
    out = [response_head("200 OK", None, ["Transfer-Encoding: chunked"] + list(headers or ()))]
    for at in range(0, len(body), chunk):
        part = body[at:at + chunk]
        out += [b"%x\r\n" % len(part), part, b"\r\n"]
    return b"".join(out) + b"0\r\n\r\n"
