"""Faults from the outside world through the real binary: a hub that resets
the connection, never answers or floods the link; a feed that never ends or
nests without end; thousands of idle admin clients; and a stop signal in
every state of the hub link. The service must stay up, keep its memory
bounded and stop cleanly."""

import os
import resource
import signal
import socket
import ssl
import struct
import threading
import unittest

from harness import (FEED, NEWS, ServiceTest, base_env, free_port, http_request, hub_config,
                     parse_response, proc_status, sanitized, start_hub, tcp_states,
                     wait_until)
from test_hub_protocol import ACK, RawHub, frame
from test_news import FeedCA

MiB = 1024 * 1024
FAST = dict(reconnect_base_ms=20, reconnect_max_ms=20)


def status_ok(port):
    raw = http_request(port, b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    code, _, _, body, _ = parse_response(raw)
    return (code, body) == (200, b'{"ok":true}')


def get_news(port, timeout=15.0):
    raw = http_request(port, b"GET /news HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       timeout=timeout)
    return parse_response(raw)


class FaultTest(ServiceTest):
    """Memory is checked as the growth of the peak (VmHWM) over a fault, and
    only where no sanitizer runs: their shadow memory and quarantine say
    nothing about what the service keeps."""

    def peak(self, p):
        return proc_status(p.proc.pid)["VmHWM"]

    def assertGrewLess(self, p, base, bound, what=""):
        if sanitized(p.proc.pid):
            return
        grown = self.peak(p) - base
        self.assertLess(grown, bound, "peak memory grew by %d bytes%s" % (grown, what))

    def news_for(self, hub_port, **settings):
        cfg = dict(FAST)
        cfg.update(settings)
        d = self.make_dir(config=hub_config("ws://127.0.0.1:%d/ws" % hub_port, **cfg))
        p = self.start_news(d)
        return p, d.admin_port

    def assertStopsCleanly(self, p, timeout=10):
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(timeout), 0)
        self.assertEqual(p.lines[-1], "news: stopped")


class HubFaultTest(FaultTest):
    def test_reset_after_the_ack_is_logged_and_the_link_comes_back(self):
        hub = RawHub(self)
        p, admin = self.news_for(hub.port)
        for attempt in range(2):
            c = hub.next()
            c.accept_upgrade()
            seen = len(p.lines)
            c.sock.sendall(frame(1, ACK))
            i, _ = p.wait_line(r"^news: corvel: connected$", start=seen)
            # Linger 0: close sends a reset instead of a FIN.
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sock.close()
            _, line = p.wait_line(r"^news: corvel: read: ", start=i)
            self.assertRegex(line, r"^news: corvel: read: Connection reset by peer "
                                   r"\u2014 reconnecting in 20ms$")
        hub.next()  # and it dials again
        self.assertTrue(status_ok(admin))
        self.assertIsNone(p.proc.poll())

    def test_huge_messages_after_the_ack_are_dropped_as_they_stream_in(self):
        size = 64 * MiB
        hub = RawHub(self)
        p, admin = self.news_for(hub.port)
        c = hub.next()
        c.accept_upgrade()
        c.sock.sendall(frame(1, ACK))
        i, _ = p.wait_line(r"^news: corvel: connected$")
        base = self.peak(p)

        def one_frame(send):
            send(bytes([0x82, 127]) + struct.pack("!Q", size))
            block = b"\xab" * MiB
            for _ in range(size // MiB):
                send(block)

        def fragments(send):
            piece = 64 * 1024
            for n in range(size // piece):
                op = 2 if n == 0 else 0
                send(frame(op, b"\xcd" * piece, fin=n == size // piece - 1))

        def header_only_frames(send):
            # Empty continuation frames, sent in pieces that each end one
            # byte into a frame header, each followed by a ping whose pong
            # shows that the piece was taken: every read of the service
            # then ends inside a header, never at a frame boundary. A
            # quarter of the size: each frame costs far more to read than
            # its two bytes.
            send(bytes([0x02, 0x00, 0x00]))
            piece = b"\x00" + b"\x00\x00" * 8190 + frame(9) + b"\x00"
            for _ in range(size // 4 // len(piece)):
                send(piece)
                self.assertEqual(c.read_frame(), (True, 10, True, b""))
            send(b"\x00" + bytes([0x80, 0x00]))

        for name, send_message in (("one frame", one_frame), ("64 KiB fragments", fragments),
                                   ("header-only frames", header_only_frames)):
            with self.subTest(name):
                sent = [0]

                def send(data):
                    c.sock.sendall(data)
                    sent[0] += len(data)
                    # Half-way through, the admin API still answers.
                    if sent[0] >= size // 2 > sent[0] - len(data):
                        self.assertTrue(status_ok(admin))

                send_message(send)
                # The message is over when the ping after it gets its pong.
                c.sock.sendall(frame(9, name.encode()))
                self.assertEqual(c.read_frame(), (True, 10, True, name.encode()))
                self.assertGrewLess(p, base, size // 4)
        self.assertEqual(p.count(r"^news: corvel: (read|dial|handshake)"), 0)
        self.assertTrue(status_ok(admin))


class StopTest(FaultTest):
    """SIGTERM in each state of the hub link ends the process at once."""

    def test_stop_in_every_state_of_the_link(self):
        def connect_pending(test):
            # A listener whose accept queue is full drops further SYNs, so
            # the service's connect stays pending.
            lsock = socket.socket()
            test.addCleanup(lsock.close)
            lsock.bind(("127.0.0.1", 0))
            lsock.listen(0)
            port = lsock.getsockname()[1]
            for _ in range(2):
                filler = socket.socket()
                test.addCleanup(filler.close)
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
            wait_until(lambda: "01" in tcp_states(os.getpid(), port), what="a queued connection")
            p, _ = test.news_for(port)
            wait_until(lambda: "02" in tcp_states(p.proc.pid, port), what="SYN sent")
            return p

        def upgrade_unanswered(test):
            hub = RawHub(test)
            p, _ = test.news_for(hub.port)
            c = hub.next()
            line, _ = c.read_request()
            test.assertTrue(line.startswith("GET /ws "))
            return p

        def ack_awaited(test):
            hub = RawHub(test)
            p, _ = test.news_for(hub.port)
            c = hub.next()
            c.accept_upgrade()
            # The pong shows that the service is reading for the ack.
            c.sock.sendall(frame(9, b"waiting"))
            test.assertEqual(c.read_frame(), (True, 10, True, b"waiting"))
            return p

        def connected(test):
            _, port = start_hub(test)
            p, _ = test.news_for(port)
            p.wait_line(r"^news: corvel: connected$")
            return p

        def backing_off(test):
            p, _ = test.news_for(free_port(), reconnect_base_ms=60000, reconnect_max_ms=60000)
            p.wait_line(r"reconnecting in 60000ms$")
            return p

        for state in (connect_pending, upgrade_unanswered, ack_awaited, connected, backing_off):
            with self.subTest(state.__name__):
                p = state(self)
                # Every time limit of the link is longer than this wait.
                self.assertStopsCleanly(p, timeout=4)
                self.assertEqual(p.count(r"^news: corvel: (read|dial|handshake)"), 0
                                 if state is not backing_off else 1)


class Feed:
    """An HTTPS server on 127.0.0.1 with the test CA's feed certificate that
    answers every request with 200 and the body `stream` yields, for as
    long as it yields and the client reads."""

    def __init__(self, test, ca, stream):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        self.ctx = ctx
        self.stream = stream
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(8)
        self.port = self.lsock.getsockname()[1]
        self.sent = 0
        test.addCleanup(self.lsock.close)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                sock, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(sock,), daemon=True).start()

    def _answer(self, sock):
        try:
            with self.ctx.wrap_socket(sock, server_side=True) as s:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = s.recv(4096)
                    if not data:
                        return
                    head += data
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n"
                          b"Connection: close\r\n\r\n")
                for chunk in self.stream():
                    s.sendall(chunk)
                    self.sent += len(chunk)
                s.unwrap()
        except (OSError, ssl.SSLError):
            pass


class FeedFaultTest(FeedCA, FaultTest):
    def service(self):
        env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % self.proxy.port,
                       SSL_CERT_FILE=os.path.join(self.ca, "ca.pem"))
        d = self.make_dir(config=hub_config("ws://127.0.0.1:%d/ws" % free_port(),
                                            reconnect_base_ms=60000, reconnect_max_ms=60000))
        p = self.start_news(d, env=env)
        return p, d.admin_port

    def fetch(self, stream):
        """GET /news against a feed serving `stream`: (status, body, bytes
        the feed sent, growth of the service's peak memory)."""
        feed = Feed(self, self.ca, stream)
        self.proxy.upstream = feed.port
        p, admin = self.service()
        base = self.peak(p)
        code, _, _, body, _ = get_news(admin)
        self.assertTrue(status_ok(admin))
        return p, base, code, body.decode(), feed.sent

    def test_endless_body_is_refused_with_memory_bounded(self):
        def endless(head, unit):
            def stream():
                yield head
                block = unit * (64 * 1024 // len(unit))
                while True:
                    yield block
            return stream

        # The time limit ends the reading of the document: its cause alone.
        timeout = r"^Operation timed out after \d+ milliseconds"
        parser_limit = (r"^xml: document needs more than 16 MiB to parse "
                        r"\(elements nested too deep or a token too long\)\n$")
        items_limit = r"^xml: items larger than 16 MiB in all\n$"
        # The items may take 16 MiB; a growing buffer may hold twice that.
        items_bound = 64 * MiB
        cases = [
            # Read and dropped until the time limit ends the fetch.
            ("text before the root", endless(b"", b" \n"), timeout, 64 * MiB),
            ("skipped elements", endless(b"<rss><channel><x>", b"<y a='1'>text</y>"), timeout,
             64 * MiB),
            # Held until their end, which never comes: refused at a limit,
            # or at the time limit where the machine is too slow to reach it
            # in 5 s.
            ("comment", endless(b"<rss><!--", b"comment "), parser_limit + "|" + timeout,
             64 * MiB),
            ("attribute value", endless(b"<rss a='", b"value "), parser_limit + "|" + timeout,
             64 * MiB),
            ("field text", endless(b"<rss><channel><item><title>", b"text "),
             items_limit + "|" + timeout, items_bound),
            ("items", endless(b"<rss><channel>", b"<item/>"), items_limit + "|" + timeout,
             items_bound),
        ]
        for name, stream, want, bound in cases:
            with self.subTest(name):
                p, base, code, body, sent = self.fetch(stream)
                self.assertEqual(code, 502, body)
                self.assertRegex(body, want)
                if want is timeout and not sanitized(p.proc.pid):
                    self.assertGreater(sent, 64 * MiB, "the feed sent too little to tell")
                self.assertGrewLess(p, base, bound, " while the feed sent %d" % sent)

    def test_endless_token_ends_at_the_parser_limit_while_status_answers(self):
        # Expat reads an unfinished token again from its start with every
        # piece it is given: unless that is deferred until the token has
        # doubled, a token that never ends costs time quadratic in its length
        # on the event loop, and the fetch runs into the time limit long
        # before the parser's memory limit while /status waits behind it.
        parser_limit = ("xml: document needs more than 16 MiB to parse "
                        "(elements nested too deep or a token too long)\n")
        cases = [("comment", b"<rss><!--", b"comment "),
                 ("attribute value", b"<rss><channel a='", b"value 1 "),
                 ("processing instruction", b"<rss><?pi ", b"process ")]
        for name, head, unit in cases:
            with self.subTest(name):
                def stream(head=head, unit=unit):
                    yield head
                    block = unit * (64 * 1024 // len(unit))
                    while True:
                        yield block
                feed = Feed(self, self.ca, stream)
                self.proxy.upstream = feed.port
                p, admin = self.service()
                result = {}
                t = threading.Thread(target=lambda: result.setdefault("news", get_news(admin)))
                t.start()
                probes = 0
                while t.is_alive():  # bounded by the fetch's own time limit
                    self.assertTrue(status_ok(admin))
                    probes += 1
                t.join()
                code, _, _, body, _ = result["news"]
                self.assertEqual(code, 502, body)
                if sanitized(p.proc.pid) and body.startswith(b"Operation timed out"):
                    continue  # too slow to reach the limit in 5 s
                self.assertEqual(body.decode(), parser_limit)
                self.assertGreater(probes, 0)

    def test_deep_nesting(self):
        def doc(head, depth, tail):
            return lambda: iter([head + b"<a>" * depth + b"</a>" * depth + tail])

        item = b"<item><title>t</title></item>"
        too_deep = ("xml: document needs more than 16 MiB to parse "
                    "(elements nested too deep or a token too long)\n")
        cases = [
            ("50,000 levels", doc(b"<rss>", 50000, b"<channel>" + item + b"</channel></rss>"),
             200, '[{"title":"t","link":"","pubDate":"","guid":""}]\n'),
            ("a million around the channel",
             doc(b"<rss>", 1000000, b"<channel>" + item + b"</channel></rss>"), 502, too_deep),
            ("a million inside a title",
             doc(b"<rss><channel><item><title>x", 1000000, b"y</title></item></channel></rss>"),
             502, too_deep),
            ("a million never closed", lambda: iter([b"<rss>" + b"<a>" * 1000000]), 502, too_deep),
        ]
        for name, stream, status, want in cases:
            with self.subTest(name):
                p, base, code, body, _ = self.fetch(stream)
                self.assertEqual((code, body), (status, want))
                self.assertGrewLess(p, base, 64 * MiB)


class AdminFaultTest(FaultTest):
    def test_ten_thousand_idle_connections(self):
        count = 10000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = count + 200
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("the descriptor limit %d is below %d" % (hard, need))
        if soft != resource.RLIM_INFINITY and soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        d = self.make_dir(config=hub_config("ws://127.0.0.1:%d/ws" % free_port(),
                                            reconnect_base_ms=60000, reconnect_max_ms=60000))
        p = self.start(["prlimit", "--nofile=%d:%d" % (need, need), NEWS,
                        "-config", d.config_path])
        p.wait_line(r"^news: admin: listening on 127\.0\.0\.1:\d+$")
        accepted = lambda: tcp_states(p.proc.pid, local_port=d.admin_port).count("01")
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", d.admin_port), timeout=30))
        try:
            wait_until(lambda: accepted() >= count,
                       timeout=180, interval=0.2, what="all connections accepted")
        except AssertionError as e:
            raise AssertionError("%s: %d of %d; log:\n%s" % (
                e, accepted(), count,
                "\n".join(p.lines))) from None
        self.assertTrue(status_ok(d.admin_port))
        self.assertEqual(p.count(r"^news: admin server"), 0)
        # Idle clients that never sent a request are closed at the latest
        # when their grace for a first request ends.
        self.assertStopsCleanly(p, timeout=30)


if __name__ == "__main__":
    unittest.main()
