"""GET /news through the real binary against the real feed stand-in over TLS,
with a test CA made for the test, reached through an HTTP CONNECT proxy as
the service would reach the outside feed."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import (FEED, NEWS, ServiceTest, base_env, free_port, http_request,
                     parse_response, wait_until)

ORIGIN = "https://feed.corvel.example"


class ConnectProxy:
    """A tiny HTTP CONNECT proxy that sends every tunnel to one local port,
    which a test may change between requests. Closing either side of a
    tunnel closes the other, so a client that goes away is seen upstream."""

    def __init__(self):
        self.upstream = None
        self.targets = []
        self._lock = threading.Lock()
        self._server = socket.socket()
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(64)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                client.close()
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with self._lock:
            self.targets.append(line)
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        t.start()
        pump(client, upstream)
        t.join()
        client.close()
        upstream.close()

    def connects(self):
        with self._lock:
            return list(self.targets)

    def close(self):
        self._server.close()


def get(port, target, method="GET"):
    raw = http_request(port, f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       .encode())
    return parse_response(raw)


def items(body):
    return json.loads(body.decode("utf-8"))


class FeedCA:
    """For a test class: a certificate authority of the feed stand-in's
    making (`ca`) in a scratch folder (`tmp`), and a CONNECT proxy (`proxy`)
    that carries the service's fetches to a feed of the test's choosing."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="news-feed-")
        cls.ca = os.path.join(cls.tmp, "ca")
        subprocess.run([FEED, "--make-ca", cls.ca], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.proxy = ConnectProxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()


class FeedServiceTest(FeedCA, ServiceTest):
    """Base class: a feed stand-in behind the proxy, and the service set up to
    fetch from it."""

    def feed(self, *args, files=None):
        """Starts a feed stand-in; the proxy tunnels to it from now on."""
        d = tempfile.mkdtemp(dir=self.tmp)
        for name, content in (files or {}).items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        p = self.start([FEED, "--cert", os.path.join(self.ca, "server.pem"),
                        "--key", os.path.join(self.ca, "server.key"), "--dir", d] + list(args))
        _, line = p.wait_line(r"^feed: listening on 127\.0\.0\.1:\d+$")
        self.proxy.upstream = int(line.rsplit(":", 1)[1])
        return p

    def service(self, **env):
        """Starts the service with the proxy and the test CA unless overridden."""
        settings = {"HTTPS_PROXY": "http://127.0.0.1:%d" % self.proxy.port,
                    "SSL_CERT_FILE": os.path.join(self.ca, "ca.pem")}
        settings.update(env)
        d = self.make_dir(config="name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                                 "reconnect_base_ms: 60000\nreconnect_max_ms: 60000\n"
                          % free_port())
        p = self.start_news(d, env=base_env(**settings))
        return p, d.admin_port

    def assertError(self, response, status, text):
        code, _, headers, body, _ = response
        self.assertEqual(code, status, body)
        self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
        self.assertEqual(headers["x-content-type-options"], ["nosniff"])
        if isinstance(text, re.Pattern):
            self.assertRegex(body.decode(), text)
        else:
            self.assertEqual(body.decode(), text + "\n")


class NewsTest(FeedServiceTest):
    def test_language_choice_and_connection_reuse(self):
        feed = self.feed()
        _, port = self.service()
        connects = len(self.proxy.connects())
        cases = [("/news", "en"), ("/news?lang=", "en"), ("/news?lang=ja", "ja"),
                 ("/news?lang=EN", "en"), ("/news?lang=pt-BR", "en"),
                 ("/news?lang=xx&lang=ja", "en"), ("/news?lang=zh-CN", "zh-CN"),
                 ("/news?lang=zh-cn", "en"), ("/news?lang=zh%2DTW", "zh-TW"),
                 ("/news?a=b+c&lang=ko", "ko")]
        for target, lang in cases:
            with self.subTest(target=target):
                seen = len(feed.lines)
                code, _, headers, body, _ = get(port, target)
                self.assertEqual(code, 200, body)
                self.assertEqual(headers["content-type"], ["application/json"])
                self.assertEqual(items(body)[0]["title"], "Sample headline for " + lang)
                _, line = feed.wait_line(r"^feed: GET ", start=seen)
                self.assertEqual(line, "feed: GET /feed/news-data?lang=" + lang)
        # One tunnel, one TLS session: the connection to the feed is reused.
        self.assertEqual(self.proxy.connects()[connects:], ["CONNECT feed.corvel.example:443 HTTP/1.1"])

    def test_feeds_are_fetched_on_a_thread_below_the_rest(self):
        self.feed()
        p, port = self.service()

        def nices():
            out = {}
            for tid in os.listdir("/proc/%d/task" % p.proc.pid):
                with open("/proc/%d/task/%s/stat" % (p.proc.pid, tid)) as f:
                    out[int(tid)] = int(f.read().rsplit(")", 1)[1].split()[16])
            return out

        before = nices()
        code, _, _, body, _ = get(port, "/news")
        self.assertEqual(code, 200, body)
        after = nices()
        main = after[p.proc.pid]
        # The feeds' thread, started by the first GET /news, runs five levels
        # below the process (as would any thread it started); every thread
        # there was before runs at the process's level.
        lowered = {tid: n for tid, n in after.items() if n != main}
        self.assertTrue(lowered, after)
        self.assertEqual(set(lowered.values()), {min(main + 5, 19)}, after)
        self.assertFalse(set(lowered) & set(before), before)
        self.assertTrue(all(n == main for n in before.values()), before)

    def test_status_other_than_200(self):
        for status, text in ((404, "404 Not Found"), (204, "204 No Content"),
                             (500, "500 Internal Server Error")):
            with self.subTest(status=status):
                self.feed("--status", str(status))
                _, port = self.service()
                self.assertError(get(port, "/news"), 502, "news feed returned " + text)

    def test_redirects(self):
        for count in (1, 9):
            with self.subTest(redirects=count):
                feed = self.feed("--redirects", str(count))
                _, port = self.service()
                connects = len(self.proxy.connects())
                code, _, _, body, _ = get(port, "/news?lang=de")
                self.assertEqual(code, 200, body)
                self.assertEqual(items(body)[0]["guid"], "de-1")
                # The stand-in logs each request before answering it; its
                # lines reach us through a pipe, so wait for them.
                wait_until(lambda: feed.count(r"^feed: GET ") == count + 1, timeout=5,
                           what="%d requests at the feed" % (count + 1))
                # A redirect whose body came whole leaves its connection
                # for the next request.
                self.assertEqual(len(self.proxy.connects()) - connects, 1)
        feed = self.feed("--redirects", "10")
        _, port = self.service()
        self.assertError(get(port, "/news?lang=de"), 502,
                         'Get "%s/hop/10?lang=de": stopped after 10 redirects' % ORIGIN)
        wait_until(lambda: feed.count(r"^feed: GET ") == 10, timeout=5, what="10 requests")

    def test_redirect_is_followed_whatever_its_body_does(self):
        # A redirect is its status and its Location: a body that breaks off,
        # stops coming or never ends must neither fail the fetch nor hold it
        # to the time limit. Its connection is given up instead.
        for mode in ("cut", "stall", "endless"):
            with self.subTest(mode=mode):
                feed = self.feed("--redirects", "2", "--redirect-body", mode)
                _, port = self.service()
                code, _, _, body, _ = get(port, "/news?lang=de")
                self.assertEqual(code, 200, body)
                self.assertEqual(items(body)[0]["guid"], "de-1")
                wait_until(lambda: feed.count(r"^feed: GET ") == 3, timeout=5,
                           what="3 requests at the feed")
                if mode == "endless":
                    # The test proxy does not always pass the close of a
                    # tunnel that is full in both directions on to the
                    # stand-in; the 200 above is the proof.
                    continue
                gone = r"^feed: redirect body cut off$" if mode == "cut" else \
                    r"^feed: client went away$"
                wait_until(lambda: feed.count(gone) == 2, timeout=5,
                           what="both redirect connections given up")

    def test_time_limit_covers_headers_and_body(self):
        # Before the answer the request failed; once a 200 arrived, it is the
        # reading of the document that failed, and its cause stands alone.
        for mode, prefix in (
                ("--stall-headers",
                 r'Get "https://feed\.corvel\.example/feed/news-data\?lang=en": '),
                ("--slow-body", "")):
            with self.subTest(mode=mode):
                self.feed(mode, "8000")
                _, port = self.service()
                self.assertError(get(port, "/news"), 502, re.compile(
                    "^" + prefix + r"Operation timed out after (4999|5\d{3}) milliseconds"
                    r"(?! .*Get ).*\n$"))

    def test_body_broken_off_gives_the_readers_cause(self):
        feed = self.feed("--cut-body")
        _, port = self.service()
        code, _, _, body, _ = get(port, "/news")
        self.assertEqual(code, 502, body)
        text = body.decode()
        self.assertFalse(text.startswith("Get "), text)
        self.assertRegex(text, r"^[^\n]+\n$")
        wait_until(lambda: feed.count(r"^feed: body cut off$") >= 1, timeout=5,
                   what="the stand-in cutting the body")

    def test_stalled_fetch_does_not_block_other_requests(self):
        feed = self.feed("--stall-headers", "8000")
        _, port = self.service()
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("news", get(port, "/news")))
        t.start()
        feed.wait_line(r"^feed: GET /feed/news-data\?lang=en$")
        code, _, _, body, _ = get(port, "/status")
        self.assertEqual((code, body), (200, b'{"ok":true}'))
        self.assertTrue(t.is_alive(), "the /news reply came before the /status reply")
        t.join(15)
        self.assertEqual(result["news"][0], 502)

    def test_documents(self):
        tricky = ('<?xml version="1.0" encoding="utf-8"?>\r\n<!-- feed -->\r\n'
                  '<rss xmlns:dc="d"><channel><title>skip</title>'
                  '<item><title>A <b>B</b> C</title><link>L1</link><pubDate>P1</pubDate></item>'
                  '<item><dc:title><![CDATA[<a&b>]]> &amp; &#x2028;"\\\t\r\n\x7f\u65e5</dc:title>'
                  '<guid isPermaLink="false">g</guid><guid>g2</guid></item>'
                  '</channel><channel><item><link>L3</link></item></channel></rss>\n<junk')
        want = ('[{"title":"A  C","link":"L1","pubDate":"P1","guid":""},'
                '{"title":"\\u003ca\\u0026b\\u003e \\u0026 \\u2028\\"\\\\\\t\\n\x7f\u65e5",'
                '"link":"","pubDate":"","guid":"g2"},'
                '{"title":"","link":"L3","pubDate":"","guid":""}]\n').encode()
        # Larger than what the service lets wait unparsed, so that the
        # transfer is paused and resumed on its way: every item, in order.
        many = ["<item><title>t%d</title><guid>%s</guid></item>" % (i, "g" * 500)
                for i in range(8000)]
        large = "<rss><channel><!--" + "c" * (3 << 20) + "-->" + "".join(many) + "</channel></rss>"
        want_large = ("[" + ",".join('{"title":"t%d","link":"","pubDate":"","guid":"%s"}'
                                     % (i, "g" * 500) for i in range(8000)) + "]\n").encode()
        cases = [
            ("en", tricky, 200, want),
            ("es", large, 200, want_large),
            ("ja", "", 502, b"EOF\n"),
            ("ko", "<rss><channel/></rss>", 200, b"[]\n"),
            ("de", "<rss><channel><item><title>a&nbsp;b</title></item></channel></rss>",
             502, b"XML syntax error on line 1: undefined entity\n"),
            ("fr", '<?xml version="1.0" encoding="ISO-8859-1"?><rss/>', 502,
             re.compile(rb'^xml: encoding "ISO-8859-1" .*\n$')),
            ("it", "<rss>\n<channel>\n<item></channel></rss>", 502,
             re.compile(rb"^XML syntax error on line 3: .*\n$")),
        ]
        self.feed(files={lang + ".xml": doc for lang, doc, _, _ in cases})
        _, port = self.service()
        for lang, _, status, body_want in cases:
            with self.subTest(lang=lang):
                code, _, headers, body, _ = get(port, "/news?lang=" + lang)
                self.assertEqual(code, status, body)
                if isinstance(body_want, re.Pattern):
                    self.assertRegex(body, body_want)
                else:
                    self.assertEqual(body, body_want)

    def test_text_before_the_root_must_be_well_formed(self):
        # What stands before the root is passed over, but checked as the
        # rest of the document is.
        good = b"<rss><channel><item><guid>g</guid></item></channel></rss>"
        cases = [
            (b"&nbsp;\n" + good, "1: undefined entity"),
            (b'<!DOCTYPE rss [<!ENTITY x "y">]>\n&x;' + good, "2: undefined entity"),
            (b"news & weather\n" + good, "1: invalid character entity reference"),
            (b"<!-- c -->\n\n\xff" + good, "3: invalid UTF-8"),
            (b"\x01" + good, "1: character U+0001 is not allowed"),
            (b"&#1;" + good, "1: reference to invalid character number"),
            (b"a ]]> b" + good, '1: "]]>" outside a CDATA section'),
            (b"<!-- \xc3\x28 -->" + good, "1: invalid UTF-8"),
            (b"<!DOCTYPE rss [\x02]>" + good, "1: character U+0002 is not allowed"),
        ]
        langs = ["en", "ja", "ko", "de", "fr", "it", "es", "ru", "tr"]
        ok = b"\xef\xbb\xbfnews &amp; &#x65E5; \xe6\x97\xa5\r\n<!-- & -->" + good
        files = {lang + ".xml": doc for lang, (doc, _) in zip(langs, cases)}
        files["pt.xml"] = ok
        self.feed(files=files)
        _, port = self.service()
        for lang, (_, want) in zip(langs, cases):
            with self.subTest(lang=lang, want=want):
                self.assertError(get(port, "/news?lang=" + lang), 502,
                                 "XML syntax error on line " + want)
        code, _, _, body, _ = get(port, "/news?lang=pt")
        self.assertEqual((code, body), (200, b'[{"title":"","link":"","pubDate":"","guid":"g"}]\n'))

    def test_the_body_is_read_as_utf8_whatever_its_bytes_suggest(self):
        # A document in another encoding is refused as the UTF-8 it is not,
        # whether its bytes, a byte order mark or a declaration suggest the
        # other encoding; only a UTF-8 document is read.
        doc = "<rss><channel><item><title>caf\u00e9</title><guid>g1</guid></item></channel></rss>\n"
        cases = [
            ("en", doc.encode("utf-16-le"), "XML syntax error on line 1: "),
            ("ja", ('<?xml version="1.0" encoding="ISO-8859-1"?>' + doc).encode("utf-16-le"),
             "XML syntax error on line 1: "),
            ("ko", ('<?xml version="1.0" encoding="UTF-16"?>' + doc).encode("utf-16-le"),
             "XML syntax error on line 1: "),
            ("de", ('<?xml version="1.1"?>' + doc).encode("utf-16-le"),
             "XML syntax error on line 1: "),
            ("fr", doc.encode("utf-16-be"), "XML syntax error on line 1: "),
            ("it", doc.encode("utf-16"), "XML syntax error on line 1: "),
            ("es", doc.encode("utf-32-le"), "XML syntax error on line 1: "),
            ("ru", doc.encode("utf-32-be"), "XML syntax error on line 1: "),
            ("tr", b"\xef\xbb\xbf" + ('<?xml version="1.0" encoding="UTF-16"?>' + doc).encode(),
             'xml: encoding "UTF-16" '),
        ]
        files = {lang + ".xml": body for lang, body, _ in cases}
        files["pt.xml"] = doc.encode("utf-8")
        self.feed(files=files)
        _, port = self.service()
        for lang, _, want in cases:
            with self.subTest(lang=lang):
                self.assertError(get(port, "/news?lang=" + lang), 502,
                                 re.compile("^" + re.escape(want) + ".*\n$"))
        code, _, _, body, _ = get(port, "/news?lang=pt")
        self.assertEqual(code, 200, body)
        self.assertEqual(items(body), [{"title": "caf\u00e9", "link": "", "pubDate": "",
                                        "guid": "g1"}])

    def test_head_has_the_headers_of_get_and_no_body(self):
        self.feed()
        _, port = self.service()
        g = get(port, "/news?lang=ja")
        h = get(port, "/news?lang=ja", method="HEAD")
        self.assertEqual((h[0], g[0]), (200, 200))
        drop = {"date"}
        self.assertEqual({k: v for k, v in h[2].items() if k not in drop},
                         {k: v for k, v in g[2].items() if k not in drop})
        self.assertEqual(h[3], b"")
        self.assertEqual(h[4], b"")

    def test_untrusted_certificate(self):
        self.feed()
        _, port = self.service(SSL_CERT_FILE=None)
        self.assertError(get(port, "/news"), 502, re.compile(
            r'^Get "https://feed\.corvel\.example/feed/news-data\?lang=en": .*certificate.*\n$'))

    def test_no_proxy_bypasses_the_proxy(self):
        self.feed()
        before = len(self.proxy.connects())
        _, port = self.service(NO_PROXY="feed.corvel.example")
        self.assertError(get(port, "/news"), 502, re.compile(
            r'^Get "https://feed\.corvel\.example/feed/news-data\?lang=en": .*\n$'))
        self.assertEqual(len(self.proxy.connects()), before)

    def test_through_the_stand_ins_own_proxy_lower_case_variable(self):
        proxy_port = free_port()
        feed = self.feed("--proxy-port", str(proxy_port))
        feed.wait_line(r"^feed: proxy listening on 127\.0\.0\.1:%d$" % proxy_port)
        _, port = self.service(HTTPS_PROXY=None, https_proxy="http://127.0.0.1:%d" % proxy_port)
        code, _, _, body, _ = get(port, "/news?lang=ja")
        self.assertEqual(code, 200, body)
        feed.wait_line(r"^feed: proxy: CONNECT feed\.corvel\.example:443$")

    def test_proxy_credentials_never_reach_the_reply(self):
        # curl repeats a proxy setting it cannot use, as it was written.
        self.feed()
        for proxy in ("http://probe:s3cr3t@127.0.0.1:99999", "foo://probe:s3cr3t@127.0.0.1:1"):
            with self.subTest(proxy=proxy):
                _, port = self.service(HTTPS_PROXY=proxy)
                code, _, _, body, _ = get(port, "/news")
                self.assertEqual(code, 502, body)
                self.assertTrue(body.startswith(b"Get "), body)
                self.assertNotIn(b"s3cr3t", body)
                self.assertNotIn(b"probe:", body)

    def test_client_going_away_cancels_the_fetch(self):
        feed = self.feed("--stall-headers", "20000")
        news, port = self.service()
        logged = len(news.lines)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /news HTTP/1.1\r\nHost: x\r\n\r\n")
        feed.wait_line(r"^feed: GET /feed/news-data\?lang=en$")
        s.close()
        # Far sooner than the stall or the 5 s limit would end it.
        feed.wait_line(r"^feed: client went away$", timeout=4)
        # The service goes on serving and has logged nothing about it.
        code, _, _, body, _ = get(port, "/status")
        self.assertEqual(code, 200)
        self.assertEqual([l for l in news.lines[logged:] if not l.startswith("news: corvel: ")],
                         [])

    def test_client_closing_its_sending_side_cancels_the_fetch_and_gets_a_502(self):
        # The error names the URL last asked for, a redirect's target included.
        for redirects, path in (("0", r"/feed/news-data\?lang=en"), ("1", r"/hop/1\?lang=en")):
            with self.subTest(redirects=redirects):
                feed = self.feed("--stall-headers", "20000", "--redirects", redirects)
                news, port = self.service()
                logged = len(news.lines)
                s = socket.create_connection(("127.0.0.1", port))
                self.addCleanup(s.close)
                s.sendall(b"GET /news HTTP/1.1\r\nHost: x\r\n\r\n")
                feed.wait_line(r"^feed: GET " + path + "$")
                s.shutdown(socket.SHUT_WR)
                s.settimeout(4)  # far sooner than the stall or the 5 s limit
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
                code, _, headers, body, _ = parse_response(reply)
                self.assertEqual(code, 502)
                self.assertEqual(headers["connection"], ["close"])
                self.assertRegex(body.decode(), r'^Get "https://feed\.corvel\.example' + path +
                                 r'": cancel[^\n]*\n$')
                feed.wait_line(r"^feed: client went away$", timeout=4)
                self.assertEqual(
                    [l for l in news.lines[logged:] if not l.startswith("news: corvel: ")], [])

    def test_shutdown_waits_for_a_fetch_in_progress(self):
        feed = self.feed("--stall-headers", "1500")
        news, port = self.service()
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("news", get(port, "/news?lang=ja")))
        t.start()
        feed.wait_line(r"^feed: GET /feed/news-data\?lang=ja$")
        news.signal(signal.SIGTERM)
        t.join(15)
        code, _, _, body, _ = result["news"]
        self.assertEqual(code, 200, body)
        self.assertEqual(items(body)[0]["guid"], "ja-1")
        self.assertEqual(news.wait_exit(), 0)
        self.assertEqual(news.lines[-1], "news: stopped")


if __name__ == "__main__":
    unittest.main()
