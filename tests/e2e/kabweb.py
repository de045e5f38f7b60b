"""A WebSocket caller for the web way in of kabhost serve, for tests that
need exact control of what goes on the wire (bad frames, a client that never
reads). It speaks just enough of the protocol to be a client: the upgrade,
masked frames out, frames in; its screen is rendered with pyte (80 x 25).
"""

import base64
import http.client
import os
import select
import socket
import struct
import time

import pyte

from kabtelnet import DEADLINE, Caller

BINARY, TEXT, CLOSE, PING = 0x2, 0x1, 0x8, 0x9


def upgrade_request(port, origin="default", path="/line", extra=""):
    """The bytes of a WebSocket upgrade request; origin None sends none."""
    key = base64.b64encode(os.urandom(16)).decode()
    if origin == "default":
        origin = "http://127.0.0.1:%d" % port
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


def frame(opcode, payload, fin=True):
    """A masked client frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 1 << 20 else None
    if body is None:  # large payloads: mask with a zero key (allowed, and fast)
        mask = b"\0\0\0\0"
        body = payload
    return head + mask + body


def fetch(port, path):
    """GETs path from the web way in on port; returns (status code, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def http_answer(port, request, timeout=DEADLINE):
    """Sends raw request bytes and returns (status code, whole answer) once
    the server closes or a complete header has come."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
        return status, data
    finally:
        sock.close()


class WebCaller(Caller):
    """A WebSocket caller on /line whose screen is rendered with pyte; the
    reading, waiting and hanging up are a telnet caller's."""

    ttype = "web"

    def __init__(self, port, size=(80, 25), extra=""):
        """extra: further header lines of the upgrade, each ending in CR LF."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.sendall(upgrade_request(port, extra=extra))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("no upgrade: %r" % data)
            data += chunk
        head, self._in = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("upgrade refused: %r" % head)
        self.sock.setblocking(False)
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.closed = False
        self.close_code = None
        self.raw = b""  # terminal bytes received
        self._frames()
        if size:
            self.send(TEXT, b'{"cols":%d,"rows":%d}' % size)

    def send(self, opcode, payload, fin=True):
        data = frame(opcode, payload, fin)
        end = time.monotonic() + DEADLINE
        while data:
            try:
                data = data[self.sock.send(data):]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise AssertionError("server does not read")
                select.select([], [self.sock], [], 0.2)
            except (BrokenPipeError, ConnectionResetError):
                self.closed = True
                return

    def type(self, text):
        self.send(BINARY, text.encode("utf-8") if isinstance(text, str) else text)

    def enter(self, text=""):
        self.type(text + "\r")

    def _frames(self):
        while len(self._in) >= 2:
            length = self._in[1] & 0x7F
            at = 2
            if length == 126:
                if len(self._in) < 4:
                    return
                length, at = struct.unpack(">H", self._in[2:4])[0], 4
            elif length == 127:
                if len(self._in) < 10:
                    return
                length, at = struct.unpack(">Q", self._in[2:10])[0], 10
            if len(self._in) < at + length:
                return
            opcode, payload = self._in[0] & 0x0F, self._in[at:at + length]
            self._in = self._in[at + length:]
            if opcode == BINARY or opcode == 0:
                self.raw += payload
                self.stream.feed(payload)
            elif opcode == CLOSE:
                self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0

    def _receive(self, data):
        self._in += data
        self._frames()
