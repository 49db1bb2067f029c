"""GET /news at the edges of the feed connection, through the real binary: a
feed that keeps its connections open and answers exactly as a test scripts
it (documents that end while the connection stays open, answers nobody
asked for, bodies longer than announced), and clients that leave while
their fetch is under way."""

import json
import os
import random
import socket
import ssl
import struct
import threading
import time
import unittest

from harness import FEED, NEWS, ServiceTest, base_env, free_port, http_request, parse_response, \
    receive_queues, wait_until
from test_news import FeedCA


def document(guid, padding=b""):
    return (b"<rss><channel><item><title>t</title><guid>" + guid.encode() +
            b"</guid></item></channel></rss>" + padding)


def answer(body, length=None, status=b"200 OK", extra=b""):
    """An HTTP/1.1 answer that keeps the connection; `length` is the
    Content-Length announced (the body's own by default)."""
    length = len(body) if length is None else length
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/rss+xml\r\n" + extra +
            b"Content-Length: " + str(length).encode() + b"\r\n\r\n" + body)


def lang_of(target):
    return target.rsplit("lang=", 1)[1] if "lang=" in target else ""


class ScriptedFeed:
    """An HTTPS server on 127.0.0.1 with the test CA's feed certificate that
    keeps every connection open and answers each request with the steps
    `script(target)` returns: bytes (written in one piece, so in TLS records
    of their own), a number (a pause in seconds), "hold" (keep the
    connection open, reading nothing more, until the client closes it) or
    "cut" (close without the TLS close). It records which connection each
    request came on."""

    def __init__(self, test, ca, script):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        self.ctx = ctx
        self.script = script
        self.requests = []  # (connection number, target)
        self.answered = []  # targets whose steps are all done
        self._lock = threading.Lock()
        self._connections = 0
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        test.addCleanup(self.lsock.close)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                sock, _ = self.lsock.accept()
            except OSError:
                return
            with self._lock:
                self._connections += 1
                number = self._connections
            threading.Thread(target=self._connection, args=(sock, number), daemon=True).start()

    def _connection(self, sock, number):
        try:
            s = self.ctx.wrap_socket(sock, server_side=True)
        except (OSError, ssl.SSLError):
            sock.close()
            return
        try:
            self._exchange(s, number)
        except (OSError, ssl.SSLError):
            pass
        finally:
            s.close()  # without the TLS close

    def _exchange(self, s, number):
        s.settimeout(15)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = s.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
            with self._lock:
                self.requests.append((number, target))
            for step in self.script(target):
                if isinstance(step, (int, float)):
                    time.sleep(step)
                elif step == "hold":
                    while s.recv(65536):
                        pass
                    return
                elif step == "cut":
                    return  # closed without the TLS close
                else:
                    s.sendall(step)
            with self._lock:
                self.answered.append(target)

    def connection_of(self, lang):
        with self._lock:
            return [n for n, t in self.requests if lang_of(t) == lang]

    def has_answered(self, lang):
        with self._lock:
            return any(lang_of(t) == lang for t in self.answered)


def get(port, target, timeout=15.0):
    raw = http_request(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % target).encode(), timeout=timeout)
    return parse_response(raw)


def guids(body):
    return [item["guid"] for item in json.loads(body.decode("utf-8"))]


class FeedEdgeTest(FeedCA, ServiceTest):
    def service(self, script, proxy_port=None):
        feed = ScriptedFeed(self, self.ca, script)
        self.proxy.upstream = feed.port
        env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % (proxy_port or self.proxy.port),
                       SSL_CERT_FILE=os.path.join(self.ca, "ca.pem"))
        d = self.make_dir(config="name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                                 "reconnect_base_ms: 60000\nreconnect_max_ms: 60000\n"
                          % free_port())
        p = self.start_news(d, env=env)
        return p, d.admin_port, feed

    def assertItems(self, code, body, want):
        self.assertEqual(code, 200, body)
        self.assertEqual(guids(body), want)

    def assertNoSanitizerReport(self, p):
        self.assertFalse([l for l in p.lines if "Sanitizer" in l], "\n".join(p.lines))

    def test_document_is_answered_at_the_root_end_after_a_long_token(self):
        # A token longer than what the reader re-reads at once is parsed in
        # large steps; the bytes that follow it must still be read as they
        # come, so the document is answered at the root's end tag while the
        # feed keeps the connection open, or when it breaks it off after.
        item = b"<item><guid>g</guid></item></channel></rss>"
        kib = 1024
        cases = [
            ("comment", b"<rss><channel><!--" + b"c" * (100 * kib) + b"-->" + item, "hold"),
            ("attribute value", b"<rss><channel a='" + b"v" * (200 * kib) + b"'>" + item,
             "hold"),
            ("attribute value full of '>'", b'<rss><channel a="' + b"> " * (100 * kib) + b'">' +
             item, "hold"),
            ("processing instruction", b"<rss><channel><?pi " + b"p" * (100 * kib) + b"?>" + item,
             "hold"),
            ("element name", b"<rss><channel><x" + b"x" * (100 * kib) + b"/>" + item, "hold"),
            ("comment, then the connection cut", b"<rss><channel><!--" + b"c" * (100 * kib) +
             b"-->" + item, "cut"),
        ]
        for name, doc, end in cases:
            with self.subTest(name):
                def script(target, doc=doc, end=end):
                    # More announced than sent: only the root's end can end
                    # the document.
                    return [answer(b"", length=len(doc) + 1000)] + \
                        [doc[i:i + 16 * kib] for i in range(0, len(doc), 16 * kib)] + [end]
                p, port, _ = self.service(script)
                started = time.monotonic()
                code, _, _, body, _ = get(port, "/news")
                self.assertEqual(code, 200, body)
                self.assertEqual(guids(body), ["g"])
                # Far sooner than the 5 s limit that the bug waited for.
                self.assertLess(time.monotonic() - started, 4.5)
                self.assertNoSanitizerReport(p)

    def test_kept_connection_with_unread_bytes_carries_no_other_request(self):
        # After an answer, a kept connection that has received anything
        # nobody asked for is closed: the next request goes on a new one and
        # gets its own answer. One that stayed clean is reused.
        def stray(lang):
            return answer(document("stray-after-" + lang))

        cases = [
            # (name, steps for lang=en, whether the bytes wait in the socket)
            ("clean", lambda: [answer(document("en"))], False),
            ("a second answer in a record of its own",
             lambda: [answer(document("en")), stray("en")], True),
            ("a second answer 0.3 s later",
             lambda: [answer(document("en")), 0.3, stray("en")], True),
            ("a Content-Length too short, the rest in the same record",
             lambda: [answer(document("en", b"\n" * 40), length=len(document("en")))], False),
            ("a Content-Length too short, the body in a record of its own",
             lambda: [answer(b"", length=len(document("en"))), document("en", b"\n" * 40)],
             False),
            ("a Content-Length too short, the rest in a record of its own",
             lambda: [answer(document("en"), length=len(document("en"))), b"\n" * 40], True),
        ]
        for name, steps, in_socket in cases:
            with self.subTest(name):
                def script(target, steps=steps):
                    lang = lang_of(target)
                    return steps() if lang == "en" else [answer(document(lang))]
                p, port, feed = self.service(script)
                code, _, _, body, _ = get(port, "/news?lang=en")
                self.assertItems(code, body, ["en"])
                wait_until(lambda: feed.has_answered("en"), timeout=5, what="the answer sent")
                if in_socket:
                    wait_until(lambda: any(receive_queues(p.proc.pid, self.proxy.port)),
                               timeout=5, what="the unasked-for bytes at the service")
                for lang in ("ja", "ko"):
                    code, _, _, body, _ = get(port, "/news?lang=" + lang)
                    self.assertItems(code, body, [lang])
                if name == "clean":
                    self.assertEqual(feed.connection_of("ja"), feed.connection_of("en"))
                else:
                    self.assertNotEqual(feed.connection_of("ja"), feed.connection_of("en"))
                self.assertNoSanitizerReport(p)

    def test_redirect_connection_with_unread_bytes_is_not_reused(self):
        # Within one fetch too: the redirect's connection carries the next
        # request only when its answer was read to its exact end.
        def redirect(body, length=None, status=b"301 Moved Permanently"):
            return answer(body, length=length, status=status,
                          extra=b"Location: /hop/1?lang=de\r\n")

        cases = [
            ("clean", [redirect(b"moved\n")]),
            # The body's record holds more than announced: the rest waits
            # decrypted in the TLS session.
            ("a Content-Length too short, the body in a record of its own",
             [redirect(b"", length=3), b"moved\n"]),
            ("a Content-Length too short, all in one record", [redirect(b"moved\n", length=3)]),
            # Exactly the announced body, then an answer nobody asked for
            # yet, all in one write: it must not answer the next hop.
            ("a second answer in the same write",
             [redirect(b"moved", status=b"302 Found") + answer(document("stray"))]),
        ]
        for name, first in cases:
            with self.subTest(name):
                def script(target, first=first):
                    return first if target.startswith("/feed/") else [answer(document("de"))]
                p, port, feed = self.service(script)
                code, _, _, body, _ = get(port, "/news?lang=de")
                self.assertItems(code, body, ["de"])
                with feed._lock:
                    conns = [n for n, _ in feed.requests]
                self.assertEqual(len(conns), 2, feed.requests)
                if name == "clean":
                    self.assertEqual(conns[0], conns[1])
                else:
                    self.assertNotEqual(conns[0], conns[1])
                self.assertNoSanitizerReport(p)

    def test_connection_left_early_is_not_reused(self):
        # The reader stops at the root's end tag, or at a fault, with body
        # bytes still to come: that connection is closed, never reused.
        cases = [
            ("root ended, body goes on",
             [answer(document("en"), length=len(document("en")) + 100), 0.3, b" " * 100],
             200, b'[{"title":"t","link":"","pubDate":"","guid":"en"}]\n'),
            ("bad document",
             [answer(b"<rss><channel><item><title>x</item>", length=1000), 0.3, b" " * 100],
             502, None),
        ]
        for name, steps, status, want in cases:
            with self.subTest(name):
                def script(target, steps=steps):
                    lang = lang_of(target)
                    return steps if lang == "en" else [answer(document(lang))]
                p, port, feed = self.service(script)
                code, _, _, body, _ = get(port, "/news?lang=en")
                self.assertEqual(code, status, body)
                if want is not None:
                    self.assertEqual(body, want)
                code, _, _, body, _ = get(port, "/news?lang=ja")
                self.assertItems(code, body, ["ja"])
                self.assertNotEqual(feed.connection_of("ja"), feed.connection_of("en"))
                self.assertNoSanitizerReport(p)

    def test_time_limit_covers_every_wait_of_the_fetch(self):
        # The 5 s limit runs from the request to the end of the body, whatever
        # the peer stops at: the proxy's answer, the TLS handshake, the
        # headers.
        silent = socket.socket()  # accepts, then never says a word
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        held = []
        self.addCleanup(lambda: [c.close() for c in held])

        def hold_all():
            while True:
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    return
        threading.Thread(target=hold_all, daemon=True).start()
        url = r'^Get "https://feed\.corvel\.example/feed/news-data\?lang=en": '
        timed_out = r"(Operation|Connection) timed out after \d+ milliseconds"
        cases = [
            ("proxy never answers CONNECT", silent.getsockname()[1], None, url + timed_out),
            ("TLS handshake never answered", None, silent.getsockname()[1], url + timed_out),
            ("headers never end", None, None, r"^Get .*: (%s|.*[Hh]eader)" % timed_out),
        ]
        for name, proxy_port, upstream, want in cases:
            with self.subTest(name):
                endless = [b"HTTP/1.1 200 OK\r\n"] + [b"X-More: " + b"m" * 1000 + b"\r\n"] * 2000
                p, port, _ = self.service(lambda target: endless + ["hold"], proxy_port=proxy_port)
                if upstream:
                    self.proxy.upstream = upstream
                started = time.monotonic()
                code, _, _, body, _ = get(port, "/news")
                self.assertEqual(code, 502, body)
                self.assertRegex(body.decode(), want)
                self.assertLess(time.monotonic() - started, 9)
                self.assertNoSanitizerReport(p)

    def test_time_limit_covers_a_name_lookup_that_never_ends(self):
        # The system's resolver asks a name server that never answers, and
        # would wait 150 s for it: the fetch gives up at its 5 s limit, and
        # the lookup left behind holds up neither the feed loop nor the next
        # requests. The service runs in a mount namespace of its own where
        # /etc/resolv.conf names that server.
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            server.bind(("127.0.0.77", 53))
        except OSError as e:
            self.skipTest("cannot run a name server on 127.0.0.77:53: %s" % e)
        self.addCleanup(server.close)
        d = self.make_dir(config="name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                                 "reconnect_base_ms: 60000\nreconnect_max_ms: 60000\n"
                          % free_port())
        d.write("resolv.conf", "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n")
        env = base_env(SSL_CERT_FILE=os.path.join(self.ca, "ca.pem"))
        wrapper = ["unshare", "--mount", "sh", "-c",
                   'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                   os.path.join(d.path, "resolv.conf"), NEWS, "-config", d.config_path]
        p = self.start(wrapper, env=env)
        p.wait_line(r"^news: admin: listening on 127\.0\.0\.1:\d+$")
        port = d.admin_port
        results = {}

        def fetch(name, lang):
            started = time.monotonic()
            results[name] = (get(port, "/news?lang=" + lang, timeout=30),
                             time.monotonic() - started)

        # One client goes away during its lookup; two wait for theirs.
        leaver = socket.create_connection(("127.0.0.1", port))
        leaver.sendall(b"GET /news?lang=ko HTTP/1.1\r\nHost: x\r\n\r\n")
        server.settimeout(10)
        server.recvfrom(4096)  # its lookup has asked the name server
        leaver.close()
        threads = [threading.Thread(target=fetch, args=(n, n)) for n in ("en", "ja")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for name in ("en", "ja"):
            self.assertIn(name, results, "no answer within 30 s")
            (code, _, _, body, _), took = results[name]
            self.assertEqual(code, 502, body)
            self.assertRegex(body.decode(), r'^Get "https://feed\.corvel\.example/feed/'
                             r'news-data\?lang=%s": Resolving timed out after \d+ '
                             r'milliseconds\n$' % name)
            self.assertLess(took, 9)
        # The loop is free for the next request at once.
        started = time.monotonic()
        code, _, _, body, _ = get(port, "/news", timeout=30)
        self.assertEqual(code, 502, body)
        self.assertLess(time.monotonic() - started, 9)
        self.assertNoSanitizerReport(p)

    def test_clients_leaving_while_admin_connections_churn(self):
        # Clients leave GET /news (reset) while their fetch is under way, as
        # other clients open and close admin connections back to back: the
        # feed loop closes and stops watching curl's sockets while the main
        # loop accepts and closes its own. No descriptor may be acted on by
        # a loop that does not own it; under ThreadSanitizer (which ends the
        # process at a report) the service must come through.
        p, port, feed = self.service(lambda target: [0.3, answer(document(lang_of(target)))])
        # ThreadSanitizer saw the fault within 260 to 660 cancelled requests.
        deadline = time.monotonic() + 10
        cancelled = [0]
        lock = threading.Lock()

        def running():
            with lock:
                return time.monotonic() < deadline and cancelled[0] < 1000

        def leaver(seed):
            rnd = random.Random(seed)
            while running():
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                except OSError:
                    continue
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.sendall(b"GET /news?lang=ja HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(rnd.uniform(0.06, 0.75))
                s.close()
                with lock:
                    cancelled[0] += 1

        def churner():
            while running():
                try:
                    raw = http_request(port, b"GET /status HTTP/1.1\r\nHost: x\r\n"
                                             b"Connection: close\r\n\r\n", timeout=5)
                except OSError:
                    continue
                self.assertTrue(raw.startswith(b"HTTP/1.1 200"), raw)

        threads = [threading.Thread(target=leaver, args=(i,)) for i in range(40)]
        threads += [threading.Thread(target=churner) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertIsNone(p.proc.poll(), "\n".join(p.lines))
        self.assertNoSanitizerReport(p)
        self.assertGreater(cancelled[0], 100)
        code, _, _, body, _ = get(port, "/news?lang=ko")
        self.assertItems(code, body, ["ko"])


if __name__ == "__main__":
    unittest.main()
