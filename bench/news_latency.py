#!/usr/bin/env python3
"""Latency of GET /news for a 100-item feed against the local TLS feed
stand-in, next to curl fetching the same document with a new connection each
time. The service keeps its connection (and TLS session) to the feed between
requests; curl pays for TCP and TLS on every fetch.

    bench/news_latency.py [--build build] [--requests 200]

Everything runs on 127.0.0.1; the loops are bounded. Prints medians and 90th
percentiles in milliseconds."""

import argparse
import http.client
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
from harness import Process, ServiceDir, base_env, free_port  # noqa: E402


def feed_document(n):
    items = "".join(
        "<item><title>Headline %d: markets &amp; weather</title>"
        "<link>https://feed.corvel.example/news/en/%d</link>"
        "<pubDate>Tue, 15 Dec 2026 08:00:00 GMT</pubDate>"
        "<guid isPermaLink=\"false\">en-%d</guid>"
        "<description>A short summary of story %d that the service skips.</description></item>\n"
        % (i, i, i, i) for i in range(n))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>\n'
            "<title>bench</title>\n" + items + "</channel></rss>\n")


def summary(name, samples):
    samples = sorted(samples)
    p90 = samples[int(len(samples) * 0.9) - 1]
    print("%-44s median %7.2f ms   p90 %7.2f ms   (n=%d)"
          % (name, statistics.median(samples), p90, len(samples)))
    return statistics.median(samples)


def feed_origin_port(build):
    """The port of the build's feed origin when it is https://127.0.0.1:PORT
    (as bench/run builds it: the service then fetches the stand-in directly,
    as it fetches the real feed), else None (the built-in origin, reached
    through the stand-in's CONNECT proxy)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"NEWS_FEED_ORIGIN:STRING=https://127\.0\.0\.1:(\d+)$", line.strip())
                if m:
                    return int(m.group(1))
    except OSError:
        pass
    return None


class FeedStack:
    """The feed stand-in (TLS) serving a 100-item document, and the service
    fetching it: directly when the build's feed origin is the stand-in's
    address, else through the stand-in's CONNECT proxy. Also used by
    bench/run. `feed_args` are added to the stand-in's command line (such as
    --endless-token comment). Stop with close()."""

    def __init__(self, build, items=100, feed_args=()):
        self.news_bin = os.path.join(build, "news")
        feed_bin = os.path.join(build, "news-feed-standin")
        self.tmp = tempfile.mkdtemp(prefix="news-bench-")
        self.procs = []
        self.dir = None
        try:
            self.ca = os.path.join(self.tmp, "ca")
            subprocess.run([feed_bin, "--make-ca", self.ca], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            docs = os.path.join(self.tmp, "docs")
            os.makedirs(docs)
            with open(os.path.join(docs, "en.xml"), "w") as f:
                f.write(feed_document(items))
            self.items = items
            origin_port = feed_origin_port(build)
            self.via_proxy = origin_port is None
            argv = [feed_bin, "--cert", os.path.join(self.ca, "server.pem"), "--key",
                    os.path.join(self.ca, "server.key"), "--dir", docs]
            if self.via_proxy:
                self.proxy_port = free_port()
                argv += ["--proxy-port", str(self.proxy_port)]
            else:
                argv += ["--port", str(origin_port)]
            feed = Process(argv + list(feed_args))
            self.feed = feed
            self.procs.append(feed)
            _, line = feed.wait_line(r"^feed: listening on 127\.0\.0\.1:\d+$")
            self.feed_port = int(line.rsplit(":", 1)[1])
            env = base_env(SSL_CERT_FILE=os.path.join(self.ca, "ca.pem"))
            if self.via_proxy:
                feed.wait_line(r"^feed: proxy listening")
                env["HTTPS_PROXY"] = "http://127.0.0.1:%d" % self.proxy_port

            self.dir = ServiceDir(config="name: bench\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                                         "reconnect_base_ms: 600000\nreconnect_max_ms: 600000\n"
                                  % free_port())
            self.admin_port = self.dir.admin_port
            self.news = Process([self.news_bin, "-config", self.dir.config_path], env=env)
            self.procs.append(self.news)
            self.news.wait_line(r"^news: admin: listening on ")
        except BaseException:
            self.close()
            raise

    @property
    def feed_url(self):
        """The document on the stand-in, reached directly."""
        return "https://feed.corvel.example:%d/feed/news-data?lang=en" % self.feed_port

    def news_once(self):
        c = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=10)
        t0 = time.perf_counter()
        c.request("GET", "/news?lang=en")
        r = c.getresponse()
        body = r.read()
        dt = (time.perf_counter() - t0) * 1000
        c.close()
        if r.status != 200 or body.count(b'"guid"') != self.items:
            raise SystemExit("unexpected reply %d %r" % (r.status, body[:200]))
        return dt

    def curl_once(self, *extra):
        out = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
             "--cacert", os.path.join(self.ca, "ca.pem")] + list(extra) + [self.feed_url],
            check=True, capture_output=True, text=True, env=base_env()).stdout.split()
        if out[0] != "200":
            raise SystemExit("curl got %s" % out[0])
        return float(out[1]) * 1000

    def curl_direct(self):
        return self.curl_once("--resolve", "feed.corvel.example:%d:127.0.0.1" % self.feed_port)

    def curl_via_proxy(self):
        return self.curl_once("--proxy", "http://127.0.0.1:%d" % self.proxy_port)

    def close(self):
        for p in self.procs:
            p.stop()
        if self.dir:
            self.dir.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--requests", type=int, default=200)
    args = ap.parse_args()
    stack = FeedStack(args.build)
    try:
        for _ in range(5):  # warm-up: the first fetch opens the connection
            stack.news_once()
            stack.curl_direct()
        n = args.requests
        how = "through the proxy" if stack.via_proxy else "direct"
        ours = summary("news GET /news (%s, reused connection)" % how,
                       [stack.news_once() for _ in range(n)])
        theirs = summary("curl direct, new connection (time_total)",
                         [stack.curl_direct() for _ in range(n)])
        if stack.via_proxy:
            summary("curl via the same proxy, new connection",
                    [stack.curl_via_proxy() for _ in range(n)])
        print("ratio curl direct / news: %.2f" % (theirs / ours))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
