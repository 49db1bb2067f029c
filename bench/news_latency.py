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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--requests", type=int, default=200)
    args = ap.parse_args()
    news_bin = os.path.join(args.build, "news")
    feed_bin = os.path.join(args.build, "news-feed-standin")

    tmp = tempfile.mkdtemp(prefix="news-bench-")
    procs = []
    try:
        ca = os.path.join(tmp, "ca")
        subprocess.run([feed_bin, "--make-ca", ca], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        docs = os.path.join(tmp, "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "en.xml"), "w") as f:
            f.write(feed_document(100))
        proxy_port = free_port()
        feed = Process([feed_bin, "--cert", os.path.join(ca, "server.pem"), "--key",
                        os.path.join(ca, "server.key"), "--dir", docs,
                        "--proxy-port", str(proxy_port)])
        procs.append(feed)
        _, line = feed.wait_line(r"^feed: listening on 127\.0\.0\.1:\d+$")
        feed_port = int(line.rsplit(":", 1)[1])
        feed.wait_line(r"^feed: proxy listening")

        d = ServiceDir(config="name: bench\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                              "reconnect_base_ms: 600000\nreconnect_max_ms: 600000\n"
                       % free_port())
        env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % proxy_port,
                       SSL_CERT_FILE=os.path.join(ca, "ca.pem"))
        news = Process([news_bin, "-config", d.config_path], env=env)
        procs.append(news)
        news.wait_line(r"^news: admin: listening on ")

        def news_once():
            c = http.client.HTTPConnection("127.0.0.1", d.admin_port, timeout=10)
            t0 = time.perf_counter()
            c.request("GET", "/news?lang=en")
            r = c.getresponse()
            body = r.read()
            dt = (time.perf_counter() - t0) * 1000
            c.close()
            if r.status != 200 or body.count(b'"guid"') != 100:
                raise SystemExit("unexpected reply %d %r" % (r.status, body[:200]))
            return dt

        def curl_once(*extra):
            out = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                 "--cacert", os.path.join(ca, "ca.pem")] + list(extra)
                + ["https://feed.corvel.example:%d/feed/news-data?lang=en" % feed_port],
                check=True, capture_output=True, text=True, env=base_env()).stdout.split()
            if out[0] != "200":
                raise SystemExit("curl got %s" % out[0])
            return float(out[1]) * 1000

        direct = ["--resolve", "feed.corvel.example:%d:127.0.0.1" % feed_port]
        via_proxy = ["--proxy", "http://127.0.0.1:%d" % proxy_port]
        for _ in range(5):  # warm-up: the first fetch opens the connection
            news_once()
            curl_once(*direct)
        n = args.requests
        ours = summary("news GET /news (proxy, reused connection)", [news_once() for _ in range(n)])
        theirs = summary("curl direct, new connection (time_total)",
                         [curl_once(*direct) for _ in range(n)])
        summary("curl via the same proxy, new connection", [curl_once(*via_proxy) for _ in range(n)])
        print("ratio curl direct / news: %.2f" % (theirs / ours))
        d.cleanup()
    finally:
        for p in procs:
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
