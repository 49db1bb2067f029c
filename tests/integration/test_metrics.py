"""GET /metrics through the real binary: the route's HTTP behaviour, what the
counters show as the hub link, the admin API and the feed fetches go, the
text checked by promtool, and a real Prometheus scraping a running service."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import (ServiceTest, Trap, base_env, free_port, hub_config, http_request,
                     parse_response, start_hub, wait_until)
from test_news import FeedServiceTest, get

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)$")


def request(port, method, target, extra=""):
    raw = http_request(port, ("%s %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n"
                              % (method, target, extra)).encode())
    return parse_response(raw)


def scrape(port):
    """The samples of one scrape: "name{labels}" -> value."""
    code, _, headers, body, _ = get(port, "/metrics")
    assert code == 200, (code, body)
    samples = {}
    for line in body.decode("utf-8").splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, line
        samples[m.group(1)] = float(m.group(2))
    return samples


def wait_sample(port, name, predicate, what=None, timeout=15.0):
    """Scrapes until the sample `name` satisfies `predicate`; returns the last
    scrape."""
    last = {}

    def ok():
        last.update(scrape(port))
        return name in last and predicate(last[name])
    wait_until(ok, timeout=timeout, interval=0.05, what=what or name)
    return last


def promtool_check(body):
    """promtool's verdict on an exposition text: (status, output)."""
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode()


def config_for(hub_url, **settings):
    return hub_config(hub_url, **settings)


class MetricsRouteTest(ServiceTest):
    def setUp(self):
        # A hub that accepts and never answers: the link's one socket stays
        # as it is for the whole test.
        trap = Trap()
        self.addCleanup(trap.close)
        d = self.make_dir(config=config_for("ws://127.0.0.1:%d/ws" % trap.port))
        self.news = self.start_news(d)
        self.port = d.admin_port

    def test_reply_format_and_router_rules(self):
        code, _, headers, body, _ = request(self.port, "GET", "/metrics")
        self.assertEqual(code, 200)
        self.assertEqual(headers["content-type"], [CONTENT_TYPE])
        if shutil.which("promtool"):
            self.assertEqual(promtool_check(body), (0, ""))
        text = body.decode()
        for family in ("news_hub_link_up gauge", "news_hub_attempts_total counter",
                       "news_hub_failures_total counter", "news_hub_backoff_seconds gauge",
                       "news_hub_link_start_time_seconds gauge",
                       "news_admin_requests_total counter", "news_feed_fetches_total counter",
                       "news_feed_fetch_duration_seconds histogram",
                       "news_feed_items_total counter", "process_cpu_seconds_total counter",
                       "process_resident_memory_bytes gauge", "process_open_fds gauge",
                       "process_start_time_seconds gauge", "news_build_info gauge"):
            self.assertIn("\n# TYPE %s\n" % family, text)
        self.assertIn('\nnews_build_info{version="0.1.0"} 1\n', text)

        # HEAD: the headers of GET, no body.
        code, _, head_headers, body, _ = request(self.port, "HEAD", "/metrics")
        self.assertEqual((code, body), (200, b""))
        self.assertEqual(head_headers["content-type"], [CONTENT_TYPE])
        self.assertGreater(int(head_headers["content-length"][0]), 1000)

        cases = [
            # (method, target, status, header, value)
            ("POST", "/metrics", 405, "allow", "GET, HEAD"),
            ("DELETE", "/metrics", 405, "allow", "GET, HEAD"),
            ("GET", "//metrics", 301, "location", "/metrics"),
            ("GET", "/x/../metrics?a=1", 301, "location", "/metrics?a=1"),
            ("GET", "/metrics/", 404, None, None),
            ("GET", "/Metrics", 404, None, None),
            ("GET", "/metrics?x=%zz", 200, "content-type", CONTENT_TYPE),
            ("GET", "/%6detrics", 200, "content-type", CONTENT_TYPE),
        ]
        for method, target, status, header, value in cases:
            with self.subTest(method=method, target=target):
                code, _, headers, _, _ = request(self.port, method, target)
                self.assertEqual(code, status)
                if header:
                    self.assertEqual(headers[header], [value])

    def test_admin_requests_by_route_and_status(self):
        for _ in range(3):
            get(self.port, "/status")
        request(self.port, "HEAD", "/status")
        get(self.port, "/nowhere")
        request(self.port, "POST", "/status")
        get(self.port, "//status")
        # Refused before routing: headers over the limit.
        request(self.port, "GET", "/status", "X-Big: %s\r\n" % ("a" * 9000))
        # Cut off before its request was whole: no reply, nothing counted.
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"GET /status HTTP/1.1\r\n")

        s = scrape(self.port)
        want = {
            '{route="/status",code="200"}': 4,
            '{route="other",code="404"}': 1,
            '{route="other",code="405"}': 1,
            '{route="other",code="301"}': 1,
            '{route="other",code="431"}': 1,
        }
        got = {k[len("news_admin_requests_total"):]: v for k, v in s.items()
               if k.startswith("news_admin_requests_total")}
        self.assertEqual(got, want)
        # A scrape counts once its reply is made: the next one shows it.
        s = scrape(self.port)
        self.assertEqual(s['news_admin_requests_total{route="/metrics",code="200"}'], 1)

    def test_process_figures(self):
        pid = self.news.proc.pid
        s = scrape(self.port)
        # Five more connections held open: five more descriptors.
        held = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(5)]
        self.addCleanup(lambda: [c.close() for c in held])
        s2 = wait_sample(self.port, "process_open_fds", lambda v: v == s["process_open_fds"] + 5)
        with open("/proc/%d/statm" % pid) as f:
            resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        self.assertAlmostEqual(s2["process_resident_memory_bytes"], resident, delta=2 << 20)
        self.assertLess(abs(s2["process_start_time_seconds"] - time.time()), 60)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        self.assertAlmostEqual(s2["process_cpu_seconds_total"], cpu, delta=0.1)


class HubMetricsTest(ServiceTest):
    def news_for(self, port, **settings):
        cfg = dict(reconnect_base_ms=20, reconnect_max_ms=80)
        cfg.update(settings)
        d = self.make_dir(config=config_for("ws://127.0.0.1:%d/ws" % port, **cfg))
        self.start_news(d)
        return d.admin_port

    def test_failures_by_stage(self):
        cases = [
            # (hub stand-in flags, or None for no hub; the stage counted)
            (None, "dial"),
            (("--refuse", 503), "dial"),
            (("--refuse", 409), "refused"),
            (("--refuse", 400), "refused"),
            (("--first", json.dumps({"type": "control.hello"})), "not_ack"),
            (("--close-after", 0), "read"),
            (("--silent",), "handshake"),
        ]
        for flags, stage in cases:
            with self.subTest(flags=flags):
                hub_port = free_port() if flags is None else start_hub(self, *flags)[1]
                port = self.news_for(hub_port)
                s = wait_sample(port, 'news_hub_failures_total{stage="%s"}' % stage,
                                lambda v: v >= 1)
                others = sum(v for k, v in s.items()
                             if k.startswith("news_hub_failures_total") and stage not in k)
                self.assertEqual(others, 0, s)
                self.assertGreaterEqual(s["news_hub_attempts_total"],
                                        s['news_hub_failures_total{stage="%s"}' % stage])

    def test_link_up_while_acknowledged_then_down_with_backoff(self):
        hub, hub_port = start_hub(self)
        before = time.time()
        port = self.news_for(hub_port, reconnect_base_ms=60000, reconnect_max_ms=60000)
        s = wait_sample(port, "news_hub_link_up", lambda v: v == 1)
        since = s["news_hub_link_start_time_seconds"]
        self.assertTrue(before - 1 <= since <= time.time() + 1, since)
        self.assertEqual(s["news_hub_attempts_total"], 1)
        self.assertEqual(s["news_hub_backoff_seconds"], 0)

        hub.stop()
        s = wait_sample(port, "news_hub_link_up", lambda v: v == 0)
        self.assertEqual(s["news_hub_link_start_time_seconds"], 0)
        self.assertEqual(s['news_hub_failures_total{stage="read"}'], 1)
        # The pause after it: 60 s, jittered by a tenth either way.
        s = wait_sample(port, "news_hub_backoff_seconds", lambda v: v > 0)
        self.assertTrue(54 <= s["news_hub_backoff_seconds"] <= 66, s)


class FeedMetricsTest(FeedServiceTest):
    """Fetches counted by language and outcome; reuses the feed tests'
    stand-in, CA and proxy."""

    def fetches(self, s):
        return {k[len("news_feed_fetches_total"):]: v for k, v in s.items()
                if k.startswith("news_feed_fetches_total") and v}

    def test_outcomes(self):
        cases = [
            # (stand-in flags, env override, target, label, status of the reply)
            ((), {}, "/news?lang=ja", '{lang="ja",outcome="ok"}', 200),
            ((), {}, "/news?lang=xx", '{lang="en",outcome="ok"}', 200),
            (("--status", "500"), {}, "/news?lang=de", '{lang="de",outcome="bad_status"}', 502),
            (("--broken",), {}, "/news?lang=fr", '{lang="fr",outcome="invalid"}', 502),
            ((), {"SSL_CERT_FILE": "/dev/null"}, "/news?lang=zh-CN",
             '{lang="zh-CN",outcome="error"}', 502),
        ]
        for flags, env, target, label, status in cases:
            with self.subTest(label=label):
                self.feed(*flags)
                _, port = self.service(**env)
                code, _, _, body, _ = get(port, target)
                self.assertEqual(code, status, body)
                s = scrape(port)
                self.assertEqual(self.fetches(s), {label: 1})
                self.assertEqual(s["news_feed_fetch_duration_seconds_count"], 1)
                self.assertEqual(s['news_feed_fetch_duration_seconds_bucket{le="+Inf"}'], 1)
                self.assertEqual(s['news_feed_fetch_duration_seconds_bucket{le="5"}'], 1)
                items = len(json.loads(body)) if status == 200 else 0
                self.assertEqual(s["news_feed_items_total"], items)
                self.assertEqual(s['news_admin_requests_total{route="/news",code="%d"}'
                                   % status], 1)

    def test_cancelled_fetch(self):
        feed = self.feed("--stall-headers", "20000")
        _, port = self.service()
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(b"GET /news?lang=ko HTTP/1.1\r\nHost: x\r\n\r\n")
        feed.wait_line(r"^feed: GET /feed/news-data\?lang=ko$")
        c.close()
        s = wait_sample(port, 'news_feed_fetches_total{lang="ko",outcome="cancelled"}',
                        lambda v: v == 1)
        self.assertEqual(self.fetches(s), {'{lang="ko",outcome="cancelled"}': 1})
        self.assertEqual(s["news_feed_items_total"], 0)


PROMETHEUS = shutil.which("prometheus")


@unittest.skipUnless(PROMETHEUS, "prometheus is not installed")
class PrometheusScrapeTest(ServiceTest):
    """A real Prometheus server scrapes the service every half second; its
    query API must show the hub link up after the acknowledgement and down
    once the hub has gone."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="news-prom-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def query(self, prom_port, expr):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            prom_port, urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=5) as r:
            reply = json.load(r)
        assert reply["status"] == "success", reply
        return [(x["metric"], x["value"][1]) for x in reply["data"]["result"]]

    def wait_query(self, prom_port, expr, value, timeout=30.0):
        def ok():
            try:
                got = self.query(prom_port, expr)
            except OSError:
                return False
            return [v for _, v in got] == [value]
        wait_until(ok, timeout=timeout, interval=0.2, what="%s == %s" % (expr, value))

    def test_prometheus_sees_the_link_come_and_go(self):
        hub, hub_port = start_hub(self)
        d = self.make_dir(config=config_for("ws://127.0.0.1:%d/ws" % hub_port,
                                            reconnect_base_ms=60000, reconnect_max_ms=60000))
        self.start_news(d)

        prom_port = free_port()
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                    "scrape_configs:\n  - job_name: news\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % d.admin_port)
        self.start([PROMETHEUS, "--config.file=" + config,
                    "--storage.tsdb.path=" + os.path.join(self.tmp, "data"),
                    "--web.listen-address=127.0.0.1:%d" % prom_port],
                   env=base_env(HOME=self.tmp))

        # The scrape itself succeeds (the text parses), and the link is up.
        self.wait_query(prom_port, 'up{job="news"}', "1")
        self.wait_query(prom_port, 'news_hub_link_up{job="news"}', "1")
        self.wait_query(prom_port, 'news_hub_attempts_total{job="news"}', "1")
        hub.stop()
        self.wait_query(prom_port, 'news_hub_link_up{job="news"}', "0")
        self.wait_query(prom_port, 'news_hub_failures_total{job="news",stage="read"}', "1")
        self.wait_query(prom_port, 'up{job="news"}', "1")


if __name__ == "__main__":
    unittest.main()
