#!/usr/bin/env python3
"""Time of `news -check` on large configuration files, each shape next to the
same number of plain keys: anchors, aliases, keys that are sequences. A load
that grows faster than the file shows here as a ratio far above 1.

    bench/config_load.py [--news build/news] [--count 60000] [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time


def shapes(n):
    plain = "".join(f"key_{i}: value {i}\n" for i in range(n))
    anchors = "".join(f"key_{i}: &anchor_{i} value {i}\n" for i in range(n))
    aliases = "".join(
        f"key_{i}: &anchor_{i} value {i}\n" for i in range(n // 2)) + "".join(
        f"alias_{i}: *anchor_{i}\n" for i in range(n // 2))
    sequence_keys = "".join(f"[key, {i}]: value {i}\n" for i in range(n))
    return [("plain keys", plain), ("anchors", anchors), ("anchors and aliases", aliases),
            ("sequence keys", sequence_keys)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--news", default=os.path.join(here, "..", "build", "news"))
    ap.add_argument("--count", type=int, default=60000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump({"admin": {"port": 8081}}, f)
        rows = []
        for name, text in shapes(args.count):
            path = os.path.join(d, "config.yml")
            with open(path, "w") as f:
                f.write(text)
            times = []
            for _ in range(args.rounds):
                start = time.monotonic()
                subprocess.run([args.news, "-check", "-config", path], check=True,
                               stderr=subprocess.DEVNULL)
                times.append(time.monotonic() - start)
            rows.append((name, len(text), sorted(times)[len(times) // 2]))
    base = rows[0][2]
    print(f"| shape ({args.count:,} keys) | bytes | -check, median s | ratio to plain keys |")
    print("|---|---|---|---|")
    for name, size, t in rows:
        print(f"| {name} | {size:,} | {t:.2f} | {t / base:.1f} |")


if __name__ == "__main__":
    main()
