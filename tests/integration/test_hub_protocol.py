"""The hub link's WebSocket behaviour on the wire, against a raw server
written here, so that the test can send malformed frames and read the
service's exact replies: the upgrade request, masking, pong and close
replies, and close 1002 for each protocol violation."""

import base64
import hashlib
import socket
import struct
import unittest

from harness import ServiceTest, hub_config

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
ACK = b'{"type":"control.ack"}'


def frame(opcode, payload=b"", fin=True, rsv=0):
    """An unmasked server frame."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + struct.pack("!H", n)
    else:
        head = bytes([b0, 127]) + struct.pack("!Q", n)
    return head + payload


class RawConn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed during the request")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return lines[0], headers

    def accept_upgrade(self, accept=None, status_line="HTTP/1.1 101 Switching Protocols",
                       eol="\r\n", lines=("Upgrade: websocket", "Connection: Upgrade")):
        line, headers = self.read_request()
        key = headers["sec-websocket-key"][0].encode()
        if accept is None:
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        head = [status_line, *lines, "Sec-WebSocket-Accept: " + accept, "", ""]
        self.sock.sendall(eol.join(head).encode())
        return line, headers

    def read_frame(self):
        """(fin, opcode, masked, payload unmasked) of the next client frame."""
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        masked = bool(b1 & 0x80)
        mask = self._need(4) if masked else b"\0\0\0\0"
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(self._need(n)))
        return bool(b0 & 0x80), b0 & 0x0F, masked, data

    def at_eof(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class RawHub:
    """Accepts one connection at a time on 127.0.0.1."""

    def __init__(self, test):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        test.addCleanup(self.lsock.close)
        self.test = test

    def next(self, timeout=10):
        self.lsock.settimeout(timeout)
        sock, _ = self.lsock.accept()
        sock.settimeout(10)
        conn = RawConn(sock)
        self.test.addCleanup(conn.close)
        return conn


class ProtocolTest(ServiceTest):
    def news_for(self, hub, path="/ws", **settings):
        cfg = dict(reconnect_base_ms=20, reconnect_max_ms=20)
        cfg.update(settings)
        d = self.make_dir(config=hub_config("ws://127.0.0.1:%d%s" % (hub.port, path), **cfg))
        return self.start_news(d)

    def connected(self, hub, p, start=0):
        c = hub.next()
        c.accept_upgrade()
        c.sock.sendall(frame(1, ACK))
        i, _ = p.wait_line(r"^news: corvel: connected$", start=start)
        return c, i + 1

    def test_upgrade_request(self):
        hub = RawHub(self)
        p = self.news_for(hub, path="/hub/ws?x=1&y=%20", name="news", corvel_api_key="k")
        c = hub.next()
        line, headers = c.read_request()
        self.assertEqual(line, "GET /hub/ws?x=1&y=%20 HTTP/1.1")
        self.assertEqual(headers["host"], ["127.0.0.1:%d" % hub.port])
        self.assertEqual(headers["upgrade"], ["websocket"])
        self.assertEqual(headers["connection"], ["Upgrade"])
        self.assertEqual(headers["sec-websocket-version"], ["13"])
        self.assertEqual(len(base64.b64decode(headers["sec-websocket-key"][0])), 16)
        self.assertEqual(headers["authorization"], ["Bearer k"])
        self.assertEqual(headers["x-service-name"], ["news"])
        self.assertEqual(headers["x-protocol-version"], ["1.1"])
        for absent in ("sec-websocket-extensions", "sec-websocket-protocol", "cookie",
                       "x-service-cid"):
            self.assertNotIn(absent, headers)
        self.assertIn("user-agent", headers)
        p.stop()

    def test_bad_acceptance_fails_the_dial_without_refusal_line(self):
        hub = RawHub(self)
        p = self.news_for(hub)
        c = hub.next()
        c.accept_upgrade(accept="AAAAAAAAAAAAAAAAAAAAAAAAAAA=")
        _, line = p.wait_line(r"^news: corvel: dial: ")
        self.assertIn("Sec-WebSocket-Accept", line)
        self.assertEqual(p.count("REJECTED"), 0)

    def test_answers_without_a_reason_phrase_or_with_bare_line_feeds(self):
        # Status lines without a reason phrase and heads whose lines end in LF
        # alone are common; they are read like any other answer.
        for status_line, eol in (("HTTP/1.1 101", "\r\n"),
                                 ("HTTP/1.1 101 Switching Protocols", "\n")):
            with self.subTest(status_line=status_line, eol=eol):
                hub = RawHub(self)
                p = self.news_for(hub)
                c = hub.next()
                c.accept_upgrade(status_line=status_line, eol=eol)
                c.sock.sendall(frame(1, ACK))
                p.wait_line(r"^news: corvel: connected$")
                p.stop()
        for head in (b"HTTP/1.1 409\r\nContent-Length: 0\r\n\r\n",
                     b"HTTP/1.1 409 Conflict\nContent-Length: 0\n\n"):
            with self.subTest(head=head):
                hub = RawHub(self)
                p = self.news_for(hub, name="dup")
                c = hub.next()
                c.read_request()
                c.sock.sendall(head)
                _, line = p.wait_line(r"^news: corvel: ")
                self.assertTrue(line.startswith('news: corvel: REJECTED (409): dial refused for '
                                                'service "dup"'), line)
                p.stop()

    def test_answers_with_headers_on_several_lines(self):
        # A header given on several lines is one list; an empty extensions
        # header names no extension.
        for lines in (("Upgrade: websocket", "Connection: keep-alive", "Connection: Upgrade"),
                      ("Upgrade: h2c", "Upgrade: websocket", "Connection: Upgrade"),
                      ("Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Extensions:")):
            with self.subTest(lines=lines):
                hub = RawHub(self)
                p = self.news_for(hub)
                c = hub.next()
                c.accept_upgrade(lines=lines)
                c.sock.sendall(frame(1, ACK))
                p.wait_line(r"^news: corvel: connected$")
                p.stop()
        hub = RawHub(self)
        p = self.news_for(hub)
        hub.next().accept_upgrade(lines=("Upgrade: websocket", "Connection: Upgrade",
                                         "Sec-WebSocket-Extensions: x", "Sec-WebSocket-Extensions:"))
        p.wait_line(r"^news: corvel: dial: websocket: bad handshake: unrequested extension")

    def test_control_replies_are_masked_and_exact(self):
        hub = RawHub(self)
        p = self.news_for(hub)
        # Before the ack: a ping is answered all the same.
        c = hub.next()
        c.accept_upgrade()
        c.sock.sendall(frame(9, b"early"))
        self.assertEqual(c.read_frame(), (True, 10, True, b"early"))
        c.sock.sendall(frame(1, ACK))
        i, _ = p.wait_line(r"^news: corvel: connected$")

        # Pings get pongs with the same data; pongs and data are ignored,
        # fragmented messages of either kind included.
        c.sock.sendall(frame(10, b"unasked") + frame(1, b"te", fin=False) + frame(0, b"xt")
                       + frame(2, b"\xff" * 70000) + frame(9, b"") + frame(9, b"x" * 125))
        self.assertEqual(c.read_frame(), (True, 10, True, b""))
        self.assertEqual(c.read_frame(), (True, 10, True, b"x" * 125))

        # A close with a reason is answered with the same code, no reason.
        c.sock.sendall(frame(8, struct.pack("!H", 1000) + b"bye"))
        self.assertEqual(c.read_frame(), (True, 8, True, struct.pack("!H", 1000)))
        self.assertTrue(c.at_eof())
        _, line = p.wait_line(r"^news: corvel: read: ", start=i)
        self.assertRegex(line, r'^news: corvel: read: websocket: close 1000 "bye" \u2014 reconnecting in 20ms$')

        # An empty close is answered with an empty close; 4999 is echoed.
        for payload, reply in ((b"", b""), (struct.pack("!H", 4999), struct.pack("!H", 4999))):
            c, i = self.connected(hub, p, start=i)
            c.sock.sendall(frame(8, payload))
            self.assertEqual(c.read_frame(), (True, 8, True, reply))
            p.wait_line(r"^news: corvel: read: websocket: close", start=i)

    def test_protocol_violations_get_close_1002(self):
        cases = [
            ("reserved bits", frame(1, b"hi", rsv=4)),
            ("unknown opcode", frame(3)),
            ("masked frame", bytes([0x81, 0x82, 1, 2, 3, 4, ord("h") ^ 1, ord("i") ^ 2])),
            ("control frame too long", frame(9, b"x" * 126)),
            ("fragmented control frame", frame(9, b"p", fin=False)),
            ("close code 1004", frame(8, struct.pack("!H", 1004))),
            ("close code 999", frame(8, struct.pack("!H", 999))),
            ("close code 1014", frame(8, struct.pack("!H", 1014))),
            ("close code 2999", frame(8, struct.pack("!H", 2999))),
            ("close code 5000", frame(8, struct.pack("!H", 5000))),
            ("close reason not UTF-8", frame(8, struct.pack("!H", 1000) + b"\xff\xfe")),
            ("1-byte close", frame(8, b"\x03")),
            ("continuation with no message", frame(0, b"x")),
            ("data frame inside a message", frame(1, b"a", fin=False) + frame(2, b"b")),
        ]
        hub = RawHub(self)
        p = self.news_for(hub)
        start = 0
        for name, bad in cases:
            with self.subTest(name=name):
                c, start = self.connected(hub, p, start=start)
                c.sock.sendall(bad)
                fin, opcode, masked, payload = c.read_frame()
                self.assertEqual((fin, opcode, masked), (True, 8, True))
                self.assertEqual(struct.unpack("!H", payload[:2])[0], 1002)
                self.assertGreater(len(payload), 2)  # a reason naming the fault
                payload[2:].decode("utf-8")
                self.assertTrue(c.at_eof())
                i, line = p.wait_line(r"^news: corvel: read: ", start=start)
                self.assertIn("read: websocket: protocol error: ", line)
                start = i + 1

    def test_first_message_over_the_limit_fails_the_handshake_with_1009(self):
        hub = RawHub(self)
        p = self.news_for(hub)
        c = hub.next()
        c.accept_upgrade()
        # The header alone announces the size; the service refuses at once, so
        # the payload is never sent (sending it would race with the close).
        c.sock.sendall(bytes([0x81, 127]) + struct.pack("!Q", 1024 * 1024 + 1))
        fin, opcode, masked, payload = c.read_frame()
        self.assertEqual((opcode, masked, payload[:2]), (8, True, struct.pack("!H", 1009)))
        p.wait_line(r"^news: corvel: handshake: websocket: message larger than 1048576 bytes")

    def test_hub_closing_before_the_ack_is_a_handshake_error(self):
        hub = RawHub(self)
        p = self.news_for(hub)
        c = hub.next()
        c.accept_upgrade()
        c.close()
        p.wait_line(r"^news: corvel: handshake: unexpected EOF \u2014 reconnecting in 20ms$")


if __name__ == "__main__":
    unittest.main()
