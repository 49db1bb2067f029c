"""The admin server through the real binary: routes, reply forms, connection
handling, loopback-only listening, limits, graceful shutdown and the service
manager notices, all over raw sockets with exact bytes."""

import fcntl
import os
import random
import signal
import socket
import struct
import termios
import tempfile
import time
import unittest

from harness import (NEWS, ServiceTest, base_env, built_with_sanitizer, free_port, send_queue,
                     wait_until)


def config_text(hub_port=None):
    """A configuration whose hub address points at a port of the test's choice
    (nothing listens there unless the test says so)."""
    return "name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n" % (hub_port or free_port())


class Client:
    """One HTTP/1.x connection that reads responses one at a time."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed; have %r" % self.buf)
        self.buf += data

    def response(self, head=False):
        """(status, reason, headers, body, raw) of the next response; headers:
        lower-case name -> list of values, in order."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        top, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = top.decode("latin-1").split("\r\n")
        version, status, reason = lines[0].split(" ", 2)
        self.assert_version(version)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.lower(), []).append(value.strip())
        n = 0 if head else int(headers.get("content-length", ["0"])[0])
        while len(rest) < n:
            self._fill()
            rest = self.buf.partition(b"\r\n\r\n")[2]
        body = rest[:n]
        raw = top + b"\r\n\r\n" + body
        self.buf = rest[n:]
        return int(status), reason, headers, body, raw

    @staticmethod
    def assert_version(version):
        if version != "HTTP/1.1":
            raise AssertionError("status line version %r" % version)

    def at_eof(self):
        """True when the server has closed the connection (nothing more came)."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def get(path, extra=b"", method=b"GET", version=b"HTTP/1.1"):
    return method + b" " + path + b" " + version + b"\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"


class AdminTest(ServiceTest):
    def serve(self, env=None):
        self.dir = self.make_dir(config=config_text())
        self.proc = self.start_news(self.dir, env=env)
        self.port = self.dir.admin_port
        return self.proc

    def client(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        return c

    def one(self, raw, head=False):
        """Sends one request on a fresh connection; returns its response."""
        c = self.client()
        c.send(raw)
        return c.response(head=head)


class RoutesTest(AdminTest):
    def setUp(self):
        self.serve()

    def test_status_is_exactly_ok_true(self):
        for path in (b"/status", b"/status?x=1", b"/status?"):
            with self.subTest(path=path):
                status, reason, headers, body, _ = self.one(get(path))
                self.assertEqual((status, reason), (200, "OK"))
                self.assertEqual(headers["content-type"], ["application/json"])
                self.assertEqual(headers["content-length"], ["11"])
                self.assertEqual(body, b'{"ok":true}')

    def test_head_gets_the_get_headers_without_body(self):
        c = self.client()
        c.send(get(b"/status") + get(b"/status", method=b"HEAD") + get(b"/status"))
        g = c.response()
        h = c.response(head=True)
        after = c.response()  # proves the HEAD reply carried no body bytes
        self.assertEqual(h[0], 200)
        strip = lambda hs: {k: v for k, v in hs.items() if k != "date"}
        self.assertEqual(strip(h[2]), strip(g[2]))
        self.assertEqual(h[2]["content-length"], ["11"])
        self.assertEqual(h[3], b"")
        self.assertEqual(after[3], b'{"ok":true}')

    def test_wrong_method_is_405_with_allow(self):
        cases = [(b"POST", b"/status"), (b"DELETE", b"/news"), (b"PUT", b"/status"),
                 (b"OPTIONS", b"/status"), (b"get", b"/status"), (b"POST", b"/status?x=1")]
        for method, path in cases:
            with self.subTest(method=method, path=path):
                extra = b"Content-Length: 0\r\n" if method in (b"POST", b"PUT") else b""
                status, reason, headers, body, _ = self.one(get(path, extra, method=method))
                self.assertEqual((status, reason), (405, "Method Not Allowed"))
                self.assertEqual(headers["allow"], ["GET, HEAD"])
                self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(headers["x-content-type-options"], ["nosniff"])
                self.assertEqual(headers["content-length"], ["19"])
                self.assertEqual(body, b"Method Not Allowed\n")

    def test_unknown_paths_are_404(self):
        for path in (b"/status/", b"/Status", b"/", b"/STATUS", b"/statusx", b"/news/",
                     b"/news/x", b"/stat", b"/status%2F"):
            with self.subTest(path=path):
                status, reason, headers, body, _ = self.one(get(path))
                self.assertEqual((status, reason), (404, "Not Found"))
                self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(headers["x-content-type-options"], ["nosniff"])
                self.assertEqual(body, b"404 page not found\n")

    def test_unclean_paths_redirect_with_query(self):
        cases = [
            (b"GET", b"//status?x=1", "/status?x=1"),
            (b"GET", b"//status", "/status"),
            (b"GET", b"/./status", "/status"),
            (b"GET", b"/status/.", "/status"),
            (b"GET", b"/a/../status?lang=ja&b=%20", "/status?lang=ja&b=%20"),
            (b"GET", b"/../../status", "/status"),
            (b"GET", b"//status//", "/status/"),
            (b"GET", b"/news/..", "/"),
            (b"POST", b"//status", "/status"),
            (b"HEAD", b"///news?lang=de", "/news?lang=de"),
            (b"GET", b"/%2e%2e/status", "/status"),
        ]
        for method, path, location in cases:
            with self.subTest(method=method, path=path):
                status, reason, headers, body, _ = self.one(
                    get(path, method=method), head=method == b"HEAD")
                self.assertEqual((status, reason), (301, "Moved Permanently"))
                self.assertEqual(headers["location"], [location])

    def test_delete_news_is_405_but_news_route_exists(self):
        status, _, headers, _, _ = self.one(get(b"/news", method=b"DELETE"))
        self.assertEqual(status, 405)
        self.assertEqual(headers["allow"], ["GET, HEAD"])

    def test_absolute_form_target_ignores_the_host(self):
        status, _, _, body, _ = self.one(get(b"http://elsewhere.example/status"))
        self.assertEqual((status, body), (200, b'{"ok":true}'))

    def test_percent_encoded_path_matches_decoded(self):
        status, _, _, body, _ = self.one(get(b"/%73tatus"))
        self.assertEqual((status, body), (200, b'{"ok":true}'))


class ConnectionTest(AdminTest):
    def setUp(self):
        self.serve()

    def test_keep_alive_serves_requests_one_after_another(self):
        c = self.client()
        for _ in range(3):
            c.send(get(b"/status"))
            status, _, headers, body, _ = c.response()
            self.assertEqual((status, body), (200, b'{"ok":true}'))
            self.assertNotIn("connection", headers)

    def test_pipelined_requests_are_answered_in_order(self):
        c = self.client()
        c.send(get(b"/status") + get(b"/nope") + get(b"/status", method=b"HEAD")
               + get(b"//status?q") + get(b"/status", method=b"POST", extra=b"Content-Length: 3\r\n")
               + b"abc" + get(b"/status"))
        self.assertEqual(c.response()[0], 200)
        self.assertEqual(c.response()[0], 404)
        self.assertEqual(c.response(head=True)[0], 200)
        self.assertEqual(c.response()[2]["location"], ["/status?q"])
        self.assertEqual(c.response()[0], 405)
        self.assertEqual(c.response()[3], b'{"ok":true}')

    def test_http10_closes_unless_keep_alive_asked(self):
        c = self.client()
        c.send(b"GET /status HTTP/1.0\r\n\r\n")
        status, _, headers, body, _ = c.response()
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(headers["connection"], ["close"])
        self.assertTrue(c.at_eof())

        k = self.client()
        for _ in range(2):
            k.send(b"GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, _, headers, _, _ = k.response()
            self.assertEqual(status, 200)
            self.assertEqual(headers["connection"], ["keep-alive"])

    def test_reply_the_socket_cannot_take_whole_is_finished_later(self):
        # Requests sent one at a time, each once the reply to the one before
        # has gone out, and nothing read: the replies fill our receive queue
        # and the service's send queue until one can only be partly written
        # (or not at all). It must still arrive whole and in order, and the
        # connection go on serving.
        c = socket.socket()
        self.addCleanup(c.close)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.settimeout(10)
        c.connect(("127.0.0.1", self.port))
        reader = Client.__new__(Client)
        reader.sock, reader.buf = c, b""
        c.sendall(get(b"/status"))
        size = len(reader.response()[4])
        ours = c.getsockname()[1]

        def written():
            """Reply bytes the service has written: in our receive queue or
            still in its send queue."""
            inq = struct.unpack("i", fcntl.ioctl(c, termios.FIONREAD, b"\0" * 4))[0]
            return inq + send_queue(self.port, ours)

        sent = 0
        while sent < 100000:
            c.sendall(get(b"/status"))
            sent += 1
            deadline = time.monotonic() + 1.0
            while written() < sent * size and time.monotonic() < deadline:
                time.sleep(0)  # a reply takes tens of microseconds
            if written() < sent * size:
                break  # this reply did not go out whole: it is left to finish
        self.assertLess(sent, 100000, "the send queues never filled")
        c.sendall(get(b"/status", method=b"HEAD"))
        for i in range(sent):
            status, _, _, body, raw = reader.response()
            self.assertEqual((status, body, len(raw)), (200, b'{"ok":true}', size), "reply %d" % i)
        status, _, headers, body, _ = reader.response(head=True)
        self.assertEqual((status, headers["content-length"]), (200, ["11"]))
        c.sendall(get(b"/status"))
        self.assertEqual(reader.response()[3], b'{"ok":true}')

    def test_connection_close_is_honoured(self):
        c = self.client()
        c.send(get(b"/status", b"Connection: close\r\n") + get(b"/status"))
        status, _, headers, _, _ = c.response()
        self.assertEqual(status, 200)
        self.assertEqual(headers["connection"], ["close"])
        self.assertTrue(c.at_eof())

    def test_expect_continue_gets_interim_reply(self):
        c = self.client()
        c.send(get(b"/status", b"Content-Length: 4\r\nExpect: 100-continue\r\n", method=b"POST"))
        self.assertEqual(c.response()[0], 100)
        c.send(b"data")
        self.assertEqual(c.response()[0], 405)


class FramingTest(AdminTest):
    """The request head read as a proxy in front of the service would read
    the same bytes: every Connection field counts, the body's end is never in
    doubt, and a head that could be read two ways is refused and the
    connection closed. Each request is followed by a second one that must
    not be answered when the connection ends."""

    HIDDEN = b"GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n"

    def setUp(self):
        self.serve()

    def ends_after(self, raw, status, head=False):
        """Sends `raw` and the hidden request; asserts one reply of `status`
        with Connection: close, then the server's close."""
        c = self.client()
        c.send(raw + self.HIDDEN)
        got, _, headers, _, _ = c.response(head=head)
        self.assertEqual(got, status)
        self.assertEqual(headers.get("connection"), ["close"])
        self.assertTrue(c.at_eof(), "the hidden request was read: %r" % c.buf)

    def stays_after(self, raw, status, connection):
        """Sends `raw` and the hidden request; asserts a reply of `status`
        with the Connection field `connection` (None: none), then the
        hidden request's 404."""
        c = self.client()
        c.send(raw + self.HIDDEN)
        got, _, headers, _, _ = c.response()
        self.assertEqual(got, status)
        self.assertEqual(headers.get("connection"), connection)
        self.assertEqual(c.response()[0], 404)

    def test_close_in_any_connection_field_ends_the_connection(self):
        cases = [
            (b"HTTP/1.1", b"Connection: keep-alive\r\nConnection: close\r\n"),
            (b"HTTP/1.1", b"Connection: te\r\nConnection: close\r\n"),
            (b"HTTP/1.1", b"Connection: foo\r\nConnection: bar, close\r\n"),
            (b"HTTP/1.1", b"Connection: keep-alive, CLOSE\r\n"),
            (b"HTTP/1.0", b"Connection: keep-alive, close\r\n"),
            (b"HTTP/1.0", b"Connection: close, keep-alive\r\n"),
            (b"HTTP/1.0", b"Connection: keep-alive\r\nConnection: close\r\n"),
            (b"HTTP/1.0", b"Connection: foo\r\n"),
        ]
        for version, fields in cases:
            with self.subTest(version=version, fields=fields):
                self.ends_after(get(b"/status", fields, version=version), 200)

    def test_keep_alive_stays_when_nothing_says_close(self):
        cases = [
            (b"HTTP/1.1", b"Connection: foo\r\nConnection: bar\r\n", None),
            (b"HTTP/1.1", b"Connection: keep-alive\r\n", None),
            (b"HTTP/1.0", b"Connection: foo\r\nConnection: Keep-Alive\r\n", ["keep-alive"]),
            (b"HTTP/1.0", b"Connection: te, keep-alive\r\n", ["keep-alive"]),
        ]
        for version, fields, connection in cases:
            with self.subTest(version=version, fields=fields):
                self.stays_after(get(b"/status", fields, version=version), 200, connection)

    def test_heads_that_could_be_read_two_ways_are_refused(self):
        te = lambda *codings: b"".join(b"Transfer-Encoding: %s\r\n" % c for c in codings)
        chunk_end = b"0\r\n\r\n"
        cases = [
            # HTTP/1.0 has no transfer coding: the framing is in doubt.
            ("1.0 chunked", get(b"/status", te(b"chunked") + b"Connection: keep-alive\r\n",
                                b"POST", b"HTTP/1.0") + chunk_end, 400),
            ("1.0 chunked GET", get(b"/status", te(b"chunked") + b"Connection: keep-alive\r\n",
                                    version=b"HTTP/1.0") + chunk_end, 400),
            ("1.0 chunked and a length",
             get(b"/status", te(b"chunked") + b"Content-Length: 5\r\nConnection: keep-alive\r\n",
                 b"POST", b"HTTP/1.0") + chunk_end, 400),
            # Chunked after a coding this server does not know.
            ("gzip, chunked", get(b"/status", te(b"gzip, chunked"), b"POST") + chunk_end, 501),
            ("gzip then chunked fields", get(b"/status", te(b"gzip", b"chunked"), b"POST")
             + chunk_end, 501),
            # Chunked other than last.
            ("chunked then gzip fields", get(b"/status", te(b"chunked", b"gzip"), b"POST")
             + chunk_end, 400),
            ("chunked with a length", get(b"/status", te(b"chunked") + b"Content-Length: 5\r\n",
                                          b"POST") + chunk_end, 400),
            # Which host the request is for.
            ("1.1 without Host", b"GET /status HTTP/1.1\r\n\r\n", 400),
            ("two Host", get(b"/status", b"Host: other\r\n"), 400),
            ("two Host in 1.0", get(b"/status", b"Host: other\r\n", version=b"HTTP/1.0"), 400),
            ("Host with a blank", b"GET /status HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
            ("Host with a path", b"GET /status HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
            ("Host with user", b"GET /status HTTP/1.1\r\nHost: u@a\r\n\r\n", 400),
            ("Host with a bad port", b"GET /status HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400),
            ("blank before a colon", get(b"/status", b"X-A : b\r\n"), 400),
            ("blank before the first field", b"GET /status HTTP/1.1\r\n Host: x\r\n\r\n", 400),
            # An expectation this server cannot meet.
            ("unknown expectation", get(b"/status", b"Expect: 200-ok\r\n"), 417),
            ("continue and more", get(b"/status", b"Expect: 100-continue, x\r\n"), 417),
            ("continue, then more", get(b"/status", b"Expect: 100-continue\r\nExpect: y\r\n"),
             417),
            ("1.0 unknown expectation", get(b"/status", b"Expect: x\r\n", version=b"HTTP/1.0"),
             417),
        ]
        for what, raw, status in cases:
            with self.subTest(what):
                self.ends_after(raw, status)

    def test_heads_read_one_way_are_served(self):
        cases = [
            ("Host with a port", b"Host: 127.0.0.1:8080\r\n", b"HTTP/1.1"),
            ("Host an IPv6 address", b"Host: [::1]:80\r\n", b"HTTP/1.1"),
            ("Host empty", b"Host:\r\n", b"HTTP/1.1"),
            ("1.0 without Host", b"Connection: keep-alive\r\n", b"HTTP/1.0"),
            ("1.0 with 100-continue", b"Expect: 100-continue\r\nConnection: keep-alive\r\n",
             b"HTTP/1.0"),
        ]
        for what, fields, version in cases:
            with self.subTest(what):
                raw = b"GET /status " + version + b"\r\n" + fields + b"\r\n"
                self.stays_after(raw, 200, ["keep-alive"] if version == b"HTTP/1.0" else None)

    def test_http10_continue_expectation_gets_no_interim_reply(self):
        c = self.client()
        c.send(get(b"/status", b"Content-Length: 4\r\nExpect: 100-continue\r\n", b"POST",
                   b"HTTP/1.0") + b"data")
        self.assertEqual(c.response()[0], 405)

    def test_chunked_body_read_to_its_end(self):
        c = self.client()
        c.send(get(b"/status", b"Transfer-Encoding: Chunked\r\n", b"POST")
               + b"3\r\nabc\r\n0\r\n\r\n" + self.HIDDEN)
        self.assertEqual(c.response()[0], 405)
        self.assertEqual(c.response()[0], 404)


def non_loopback_address():
    """An IPv4 address of this machine outside 127.0.0.0/8, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))  # no packet is sent
            addr = s.getsockname()[0]
    except OSError:
        return None
    return None if addr.startswith("127.") else addr


class ListenTest(AdminTest):
    def test_only_127_0_0_1_is_served(self):
        self.serve()
        self.assertEqual(self.one(get(b"/status"))[0], 200)
        hosts = ["127.0.0.2", "127.1.2.3"]
        other = non_loopback_address()
        if other:
            hosts.append(other)
        for host in hosts:
            with self.subTest(host=host):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((host, self.port), timeout=5).close()
        with self.assertRaises(OSError):
            socket.create_connection(("::1", self.port), timeout=5).close()

    def test_port_taken_is_fatal_and_hub_never_contacted(self):
        hub = socket.socket()
        self.addCleanup(hub.close)
        hub.bind(("127.0.0.1", 0))
        hub.listen(16)
        hub.setblocking(False)
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        d = self.make_dir(config=config_text(hub.getsockname()[1]),
                          admin_port=taken.getsockname()[1])
        p = self.start([NEWS, "-config", d.config_path])
        self.assertEqual(p.wait_exit(), 1)
        self.assertEqual(len(p.lines), 2, p.lines)
        self.assertTrue(p.lines[0].startswith("news: starting"))
        self.assertRegex(p.lines[1], r"^news: admin: admin listen: .*127\.0\.0\.1:%d.*"
                         r"Address already in use$" % d.admin_port)
        with self.assertRaises(BlockingIOError):
            hub.accept()


class DescriptorShortageTest(AdminTest):
    @unittest.skipIf(built_with_sanitizer(), "a sanitizer runtime needs descriptors of its own")
    def test_accept_survives_running_out_of_descriptors(self):
        limit = 32
        # The hub link keeps dialling a port where nothing listens, so it also
        # meets the shortage and must report it as it is.
        d = self.make_dir(config=config_text() + "reconnect_base_ms: 20\nreconnect_max_ms: 50\n")
        self.port = d.admin_port
        p = self.start(["prlimit", "--nofile=%d:%d" % (limit, limit), NEWS, "-config", d.config_path])
        p.wait_line(r"^news: admin: listening on 127\.0\.0\.1:\d+$")
        fds = lambda: len(os.listdir("/proc/%d/fd" % p.proc.pid))
        # More clients than descriptors: the kernel completes their handshakes,
        # the service accepts until it has none left (EMFILE).
        clients = []
        for _ in range(limit + 8):
            c = self.client()
            c.send(get(b"/status"))
            clients.append(c)
        wait_until(lambda: fds() >= limit, what="descriptors used up")
        p.wait_line(r"^news: corvel: dial: connect to 127\.0\.0\.1:\d+: Too many open files — "
                    r"reconnecting in \d+ms$")
        # Each client that got its reply leaves, which gives a descriptor back;
        # the accept loop, having backed off, takes the next waiting client.
        for i, c in enumerate(clients):
            try:
                status, _, _, body, _ = c.response()
            except OSError as e:
                self.fail("client %d: %s; service alive: %s; log: %s"
                          % (i, e, p.proc.poll() is None, p.lines[-20:]))
            self.assertEqual((status, body), (200, b'{"ok":true}'))
            c.close()
        self.assertIsNone(p.proc.poll())
        self.assertEqual(p.count(r"^news: admin server"), 0)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(20), 0)


class LimitsTest(AdminTest):
    def setUp(self):
        self.serve()

    def refused(self, raw, status):
        c = self.client()
        c.send(raw)
        got, _, headers, body, _ = c.response()
        self.assertEqual(got, status)
        self.assertEqual(headers["connection"], ["close"])
        self.assertTrue(body.startswith(b"%d " % status))
        self.assertTrue(c.at_eof())

    def test_refusals(self):
        many = b"".join(b"X-F%d: v\r\n" % i for i in range(101))
        cases = [
            ("header too large", get(b"/status", b"X-Big: " + b"a" * 9000 + b"\r\n"), 431),
            ("target too large", get(b"/" + b"a" * 9000), 431),
            ("too many fields", get(b"/status", many), 431),
            ("body too large", get(b"/status", b"Content-Length: 1048577\r\n", b"POST"), 413),
            ("garbage", b"GARBAGE\r\n\r\n", 400),
            ("bad version", b"GET /status HTTX/1.1\r\n\r\n", 400),
            ("version 2", b"GET /status HTTP/2.0\r\n\r\n", 505),
            ("version 0.9", b"GET /status HTTP/0.9\r\n\r\n", 505),
            ("bad header line", get(b"/status", b"No colon here\r\n"), 400),
            ("bad length", get(b"/status", b"Content-Length: abc\r\n"), 400),
            ("two lengths", get(b"/status", b"Content-Length: 1\r\nContent-Length: 2\r\n"), 400),
            ("bad chunk", get(b"/status", b"Transfer-Encoding: chunked\r\n", b"POST") + b"zz\r\n", 400),
            ("control in target", b"GET /sta\x01tus HTTP/1.1\r\n\r\n", 400),
            ("broken escape", get(b"/%zz"), 400),
            ("blank inside the target", b"GET /sta tus HTTP/1.1\r\n\r\n", 400),
            ("blank inside the query", b"GET /status?a b HTTP/1.1\r\n\r\n", 400),
        ]
        # A body in a coding other than chunked has no known end: read on, it
        # would be taken for the next request. A coding this server does not
        # know is not implemented; chunked twice, or no coding at all, is a
        # malformed head.
        smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        for coding, status in ((b"gzip", 501), (b"xchunked", 501), (b"identity", 501),
                               (b"", 400), (b"chunked, gzip", 501), (b"chunked, chunked", 400)):
            cases.append(("transfer coding " + coding.decode(),
                          get(b"/status", b"Transfer-Encoding: " + coding + b"\r\n", b"POST")
                          + smuggled, status))
        for what, raw, status in cases:
            with self.subTest(what):
                self.refused(raw, status)

    def test_limits_are_inclusive(self):
        fields = b"".join(b"X-F%d: v\r\n" % i for i in range(99))  # plus Host: 100
        status, _, _, body, _ = self.one(get(b"/status", fields))
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        c = self.client()
        c.send(get(b"/status", b"Content-Length: 1048576\r\n", b"POST") + b"x" * 1048576)
        self.assertEqual(c.response()[0], 405)
        c.send(get(b"/status"))
        self.assertEqual(c.response()[0], 200)

    def test_bad_clients_never_disturb_others(self):
        keeper = self.client()
        keeper.send(get(b"/status"))
        self.assertEqual(keeper.response()[0], 200)
        # One that stops half-way through its headers, one that sends half a
        # body, and a burst of random bytes on fresh connections.
        stuck = self.client()
        stuck.send(b"GET /status HTTP/1.1\r\nHost: x\r\nX-Half: ")
        half = self.client()
        half.send(get(b"/status", b"Content-Length: 100\r\n", b"POST") + b"x" * 10)
        rng = random.Random(7)
        for i in range(40):
            blob = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
            if i % 2:
                blob = b"GET /status HTTP/1.1\r\n" + blob + b"\r\n\r\n"
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            try:
                s.sendall(blob)
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass  # read to the server's close; must not hang
            except ConnectionResetError:
                pass
            finally:
                s.close()
        keeper.send(get(b"/status"))
        self.assertEqual(keeper.response()[3], b'{"ok":true}')
        self.assertEqual(self.one(get(b"/status"))[0], 200)
        self.assertIsNone(self.proc.proc.poll())
        self.assertFalse([l for l in self.proc.lines if "admin server" in l or "writeJSON" in l])


class ShutdownTest(AdminTest):
    def listener_closed(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
            return False
        except (ConnectionRefusedError, ConnectionResetError):
            # Reset: the connection waited in the backlog of a listener that
            # was closed before accepting it.
            return True

    def finish(self):
        self.assertEqual(self.proc.wait_exit(20), 0)
        self.assertEqual(self.proc.lines[-1], "news: stopped")
        self.assertFalse([l for l in self.proc.lines if l.startswith("news: admin") and "listening" not in l])

    def test_idle_keep_alive_connection_is_closed_at_once(self):
        self.serve()
        c = self.client()
        c.send(get(b"/status"))
        self.assertEqual(c.response()[0], 200)
        self.proc.signal(signal.SIGTERM)
        # Well below the 5 s allowed to a connection that has sent nothing.
        self.assertEqual(self.proc.wait_exit(3), 0)
        self.assertTrue(c.at_eof())
        self.finish()

    def test_request_being_read_is_finished_and_answered(self):
        self.serve()
        c = self.client()
        c.send(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        wait_until(lambda: self.proc.proc.poll() is None, what="service up")
        self.proc.signal(signal.SIGTERM)
        wait_until(self.listener_closed, what="listener closed")
        self.assertNotIn("news: stopped", self.proc.lines)
        c.send(b"\r\n")
        status, _, headers, body, _ = c.response()
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(headers["connection"], ["close"])
        self.assertTrue(c.at_eof())
        self.finish()

    def test_new_silent_connection_may_still_send_its_request(self):
        self.serve()
        c = self.client()
        self.proc.signal(signal.SIGTERM)
        wait_until(self.listener_closed, what="listener closed")
        c.send(get(b"/status"))
        status, _, headers, body, _ = c.response()
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(headers["connection"], ["close"])
        self.finish()

    def test_silent_connection_is_closed_after_its_grace(self):
        self.serve()
        c = self.client()
        self.proc.signal(signal.SIGTERM)
        self.finish()
        self.assertTrue(c.at_eof())

    def test_client_that_stops_reading_is_abandoned(self):
        self.serve()
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        # Pipeline requests without reading any reply until the server can
        # write no more and so stops reading too.
        req = get(b"/status") * 200
        stalled_since = None
        while True:
            try:
                s.send(req)
                stalled_since = None
            except BlockingIOError:
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 1.0:
                    break
                time.sleep(0.01)
        self.proc.signal(signal.SIGTERM)
        self.finish()


class NotifyTest(AdminTest):
    def test_ready_and_stopping_notices(self):
        tmp = tempfile.mkdtemp(prefix="news-notify-")
        self.addCleanup(lambda: os.rmdir(tmp))
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(os.unlink, path)
        self.addCleanup(sock.close)
        sock.settimeout(10)
        p = self.serve(env=base_env(NOTIFY_SOCKET=path))
        self.assertEqual(sock.recv(4096), b"READY=1")
        self.assertTrue(any(l.startswith("news: admin: listening on") for l in p.lines))
        p.signal(signal.SIGTERM)
        self.assertEqual(sock.recv(4096), b"STOPPING=1")
        self.finish_ok(p)

    def test_abstract_socket_is_notified(self):
        name = "news-notify-%d" % os.getpid()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind("\0" + name)
        self.addCleanup(sock.close)
        sock.settimeout(10)
        p = self.serve(env=base_env(NOTIFY_SOCKET="@" + name))
        self.assertEqual(sock.recv(4096), b"READY=1")
        p.signal(signal.SIGTERM)
        self.assertEqual(sock.recv(4096), b"STOPPING=1")
        self.finish_ok(p)

    def finish_ok(self, p):
        self.assertEqual(p.wait_exit(), 0)
        self.assertEqual(p.lines[-1], "news: stopped")


if __name__ == "__main__":
    unittest.main()
