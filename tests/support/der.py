"""DER as the tests take signatures apart and put them together again: an
element is (tag, value), value the content bytes of a primitive element or
the list of elements of a constructed one; encoding gives the same bytes
back for what decoding read."""


def decode(data):
    """The one element that data holds."""
    element, end = _read(data, 0)
    if end != len(data):
        raise ValueError("bytes after the element")
    return element


def _read(data, at):
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    content = data[at:at + length]
    if len(content) != length:
        raise ValueError("element past the end")
    if tag & 0x20:
        children, pos = [], 0
        while pos < length:
            child, pos = _read(content, pos)
            children.append(child)
        return (tag, children), at + length
    return (tag, content), at + length


def encode(element):
    tag, value = element
    content = b"".join(encode(child) for child in value) if isinstance(value, list) else value
    n = len(content)
    if n < 0x80:
        header = bytes([tag, n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        header = bytes([tag, 0x80 | len(size)]) + size
    return header + content


def oid(dotted):
    """An OBJECT IDENTIFIER element."""
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return (0x06, body)


SEQUENCE, SET, OCTET_STRING, CONTEXT_0, CONTEXT_1 = 0x30, 0x31, 0x04, 0xA0, 0xA1
