"""The hub link through the real binary against the hub stand-in: upgrade
headers, refusals, the acknowledgement, control replies, shutdown, back-off
and resource use over many reconnections."""

import json
import os
import re
import shutil
import signal
import unittest

from harness import (NEWS, ServiceTest, Trap, base_env, free_port, hub_config, start_hub,
                     wait_until)

FAST = dict(reconnect_base_ms=20, reconnect_max_ms=80)
RETRY = r" \u2014 reconnecting in \d+ms$"


class HubTest(ServiceTest):
    def news_for(self, port, env=None, path="/ws", scheme="ws", host="127.0.0.1", **settings):
        cfg = dict(FAST)
        cfg.update(settings)
        d = self.make_dir(config=hub_config("%s://%s:%d%s" % (scheme, host, port, path), **cfg))
        return self.start_news(d, env=env)


class UpgradeTest(HubTest):
    def test_header_set_reaches_the_hub(self):
        cases = [
            # (config key, env key, name, what the hub sees)
            ("s3cret-file", None, "news", 'service="news" protocol="1.1" credential=present'),
            ("", None, "probe", 'service="probe" protocol="1.1" credential=absent'),
            ("", "s3cret-env", "news", 'service="news" protocol="1.1" credential=present'),
        ]
        for key, env_key, name, seen in cases:
            with self.subTest(name=name, key=key, env_key=env_key):
                hub, port = start_hub(self)
                settings = {"name": name}
                if key:
                    settings["corvel_api_key"] = key
                p = self.news_for(port, env=base_env(CORVEL_API_KEY=env_key), **settings)
                hub.wait_line(r"^hub: connection 1 from 127\.0\.0\.1:\d+: " + re.escape(seen) + "$")
                p.wait_line(r"^news: corvel: connected$")
                p.signal()
                self.assertEqual(p.wait_exit(), 0)
                for line in p.lines + hub.lines:
                    self.assertNotIn("s3cret", line)

    def test_hub_demanding_a_key_checks_the_bearer_credential(self):
        hub, port = start_hub(self, "--require-key", env=base_env(HUB_API_KEY="right-key"))
        p = self.news_for(port, env=base_env(CORVEL_API_KEY="right-key"))
        p.wait_line(r"^news: corvel: connected$")

        hub2, port2 = start_hub(self, "--require-key", env=base_env(HUB_API_KEY="right-key"))
        p2 = self.news_for(port2, env=base_env(CORVEL_API_KEY="wrong-key"))
        p2.wait_line(r'^news: corvel: dial: websocket: bad handshake: status 401 "Unauthorized"' + RETRY)
        hub2.wait_line(r"^hub: connection 1: refused with 401$")
        self.assertEqual(p2.count("REJECTED"), 0)
        for line in p.lines + p2.lines + hub.lines + hub2.lines:
            self.assertNotIn("-key", line)

    def test_refusals_409_and_400_log_the_refusal_line_others_do_not(self):
        for status, refusal in ((409, True), (400, True), (403, False), (503, False)):
            with self.subTest(status=status):
                hub, port = start_hub(self, "--refuse", status)
                p = self.news_for(port, name='we"ird')
                i, line = p.wait_line(r"^news: corvel: dial: ")
                self.assertRegex(line, r"^news: corvel: dial: .*%d.*%s" % (status, RETRY))
                if refusal:
                    self.assertEqual(
                        p.lines[i - 1],
                        "news: corvel: REJECTED (%d): dial refused for service \"we\\\"ird\" \u2014 "
                        "check for a duplicate process or a misconfigured name; will keep retrying"
                        % status)
                    # Retried: a second refusal follows.
                    p.wait_line(r"^news: corvel: REJECTED \(%d\)" % status, start=i + 1)
                else:
                    p.wait_line(r"^news: corvel: dial: ", start=i + 1)
                    self.assertEqual(p.count("REJECTED"), 0)
                p.signal()
                self.assertEqual(p.wait_exit(), 0)


class URLTest(HubTest):
    def test_unusable_hub_urls_fail_the_dial_and_are_retried(self):
        cases = [
            ("http://127.0.0.1:1/ws", r'bad scheme "http": want ws or wss'),
            ("ws://user:pw-s3cret@127.0.0.1:1/ws", r"user information in the hub URL is not allowed"),
            ('"ws://user:pw-s3cret@bad host/ws"', r"malformed ws or wss URL$"),
            ("ws://127.0.0.1:99999/ws", r'invalid port "99999"'),
            ("ws:///ws", r'no host in URL "ws:///ws"'),
            ('"not a url"', r'malformed ws or wss URL "not a url"'),
            ('""', r'malformed ws or wss URL ""'),
        ]
        for url, reason in cases:
            with self.subTest(url=url):
                d = self.make_dir(config=hub_config(url, **FAST))
                p = self.start_news(d)
                i, line = p.wait_line(r"^news: corvel: dial: ")
                self.assertRegex(line[:line.index(" \u2014 ")], r"^news: corvel: dial: " + reason)
                p.wait_line(r"^news: corvel: dial: ", start=i + 1)
                self.assertNotIn("s3cret", "\n".join(p.lines))
                p.stop()


    def test_malformed_urls_open_no_connection_and_send_no_credential(self):
        """Each URL names a port where a listening socket waits (the one the
        text before the fault would dial); none may see a connection."""
        here = Trap()
        self.addCleanup(here.close)
        tp = here.port
        cases = [
            ("ws://127.0.0.1:%dabc/ws" % tp, here, "malformed ws or wss URL {q}"),
            ("ws://127.0.0.1:%d:%d/ws" % (tp, tp), here, "malformed ws or wss URL {q}"),
            ("ws://127.0.0.1:%d-1/ws" % tp, here, "malformed ws or wss URL {q}"),
            ("ws://127.0.0.1:%d x/ws" % tp, here, "malformed ws or wss URL {q}"),
            ("ws://localhost%%00.example:%d/ws" % tp, here, "host holding control characters"),
            ("ws://127.0.0.1:%d/ws#top" % tp, here, r"a fragment \(#\) in the hub URL is not allowed"),
        ]
        # Without a valid port the text would dial 80 (or 8 for "8a0"): traps
        # there on an address of the loopback range of their own, when the
        # tests may bind low ports.
        low = "127.%d.%d.%d" % (os.getpid() % 200 + 20, os.getpid() // 200 % 250 + 1, 99)
        for port, urls in ((80, ["ws://%s:abc/ws", "ws://%s:-1/ws", "ws://%s:/ws"]),
                           (8, ["ws://%s:8a0/ws"])):
            try:
                trap = Trap(low, port)
            except OSError:
                continue  # no privilege for low ports: those cases still run, unwatched
            self.addCleanup(trap.close)
            for url in urls:
                reason = 'invalid port ""' if url.endswith(":/ws") else "malformed ws or wss URL {q}"
                cases.append((url % low, trap, reason))
        for url, trap, reason in cases:
            with self.subTest(url=url):
                d = self.make_dir(config=hub_config(json.dumps(url), corvel_api_key="s3cret-key",
                                                    **FAST))
                p = self.start_news(d)
                try:
                    wait_until(lambda: trap.pending() or p.count(r"^news: corvel: dial: ") >= 2,
                               what="two dial failures or a connection")
                    self.assertEqual(trap.caught(), [])
                    _, line = p.wait_line(r"^news: corvel: dial: ")
                    self.assertRegex(line, "^news: corvel: dial: " +
                                     reason.format(q=re.escape(json.dumps(url))) + RETRY)
                    self.assertNotIn("s3cret", "\n".join(p.lines))
                finally:
                    p.stop()
                    trap.caught()  # what a failed case left behind is not the next one's


# A name server on 127.0.0.1:53 for a network namespace of the test's own:
# it says that no name exists, or (with "silent") never answers. Each query
# is one line on standard output. Beside it, a SOCKS5 proxy on port 1080
# that takes connections and never says a word.
NAME_SERVER = """\
import ctypes, socket, sys
ctypes.CDLL(None).prctl(1, 9)  # killed when the service ends
proxy = socket.socket()
proxy.bind(("127.0.0.1", 1080))
proxy.listen(16)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(512)
    print("query", flush=True)
    if sys.argv[1] != "silent" and len(q) >= 12:
        s.sendto(q[:2] + bytes([0x81, 0x83]) + q[4:], peer)
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                     "needs root, unshare and ip for a network namespace of its own")
class LookupTest(HubTest):
    """The service's own lookups in a network namespace whose resolv.conf
    names the test's name server."""

    def news_in_namespace(self, d, answer, env):
        d.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
        d.write("names.py", NAME_SERVER)
        log = os.path.join(d.path, "names.log")
        script = ("ip link set lo up && mount --bind %s /etc/resolv.conf && "
                  "{ python3 -u %s %s > %s & } && "
                  "while ! grep -q ready %s 2>/dev/null; do sleep 0.01; done && exec %s -config %s"
                  % (os.path.join(d.path, "resolv.conf"), os.path.join(d.path, "names.py"),
                     answer, log, log, NEWS, d.config_path))
        p = self.start(["unshare", "-mn", "sh", "-c", script], env=env)
        p.wait_line(r"^news: admin: listening on ")
        return p, log

    def test_a_name_that_does_not_exist_fails_the_dial_for_the_hub_and_for_a_proxy(self):
        cases = [
            ("hub", {}, "lookup hub.example: Host not found (authoritative)"),
            ("proxy", {"HTTP_PROXY": "http://proxy.example:3128"},
             "lookup proxy http://proxy.example:3128: Host not found (authoritative)"),
        ]
        for name, extra, error in cases:
            with self.subTest(name):
                d = self.make_dir(config=hub_config("ws://hub.example:8080/ws", **FAST))
                p, _ = self.news_in_namespace(d, "nxdomain", base_env(**extra))
                _, line = p.wait_line(r"^news: corvel: dial: ")
                self.assertRegex(line, "^news: corvel: dial: " + re.escape(error) + RETRY)
                p.stop()

    def test_a_stop_during_a_lookup_by_name_of_a_proxy_is_at_once(self):
        # The hub's name behind a SOCKS5 proxy is the proxy's to look up; the
        # proxy's own name is looked up here, as an HTTP proxy's is.
        cases = [
            ("proxy", "ws", {"HTTP_PROXY": "http://proxy.example:3128"}),
            ("socks5 proxy", "wss", {"HTTPS_PROXY": "socks5://proxy.example:1080"}),
        ]
        for name, scheme, extra in cases:
            with self.subTest(name):
                d = self.make_dir(config=hub_config("%s://hub.example/ws" % scheme, **FAST))
                p, log = self.news_in_namespace(d, "silent", base_env(**extra))
                wait_until(lambda: "query" in open(log).read(), what="a lookup asking")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(10), 0)  # the lookup itself would take minutes
                self.assertEqual(p.lines[-1], "news: stopped")


class AcknowledgementTest(HubTest):
    def test_silent_hub_fails_the_handshake_after_5s_while_pings_get_pongs(self):
        hub, port = start_hub(self, "--silent", "--ping-every", 300)
        p = self.news_for(port)
        _, line = p.wait_line(r"^news: corvel: handshake: ", timeout=15)
        self.assertRegex(line, r"^news: corvel: handshake: i/o timeout" + RETRY)
        # Every ping was answered with its own data.
        sent = [m.group(1) for m in map(re.compile(r'sent ping "(ping-\d+)"').search, hub.lines) if m]
        self.assertGreaterEqual(len(sent), 5)
        for data in sent[:5]:
            hub.wait_line(r'^hub: connection 1: got pong "%s"$' % data)
        self.assertEqual(p.count("connected"), 0)

    def test_wrong_first_message_is_refused_with_its_type(self):
        cases = [
            ("not json", '""'),
            ('{"type":"control.ACK"}', '"control.ACK"'),
            ('[{"type":"control.ack"}]', '""'),
            ('{"type":" control.ack"}', '" control.ack"'),
            ('{"type":"control.ack","seq":"7"}', '""'),
            ("null", '""'),
        ]
        for first, shown in cases:
            with self.subTest(first=first):
                hub, port = start_hub(self, "--first", first)
                p = self.news_for(port)
                _, line = p.wait_line(r"^news: corvel: expected control\.ack")
                self.assertEqual(line, "news: corvel: expected control.ack, got type=%s "
                                       "\u2014 reconnecting in 20ms" % shown)
                self.assertEqual(p.count("connected"), 0)
                p.stop()

    def test_binary_ack_with_extra_fields_is_accepted_and_later_messages_dropped(self):
        ack = ('{"id":"a","type":"control.ack","version":"9","ts":1.5e3,"payload":{"big": [1,2]},'
               '"extra":{"x":[null]},"Routing":{"replayable":true}}')
        # ts with a fraction makes the envelope fail to decode: use a clean one.
        ack = ack.replace('"ts":1.5e3,', '"ts":1500,')
        hub, port = start_hub(self, "--first", ack, "--binary", "--send", "hello",
                              "--send-bytes", 3 * 1024 * 1024, "--drop-after", 1500)
        p = self.news_for(port)
        i, _ = p.wait_line(r"^news: corvel: connected$")
        hub.wait_line(r"^hub: connection 1: sent messages$")
        _, line = p.wait_line(r"^news: corvel: read: ", start=i)
        self.assertRegex(line, r"^news: corvel: read: unexpected EOF" + RETRY)
        # Nothing was ever sent back as a data message.
        self.assertEqual(hub.count("received a message"), 0)

    def test_ack_with_bytes_that_are_not_utf8_in_an_unread_field_is_accepted(self):
        # "\udcff" reaches the stand-in's argument as the single byte 0xff.
        hub, port = start_hub(self, "--first", '{"type":"control.ack","id":"a\udcffb"}')
        p = self.news_for(port)
        p.wait_line(r"^news: corvel: connected$")
        self.assertEqual(p.count("expected control.ack"), 0)

    def test_ack_with_escapes_of_lone_surrogates_is_read(self):
        # The escapes as JSON text: a backslash, "u" and four hex digits.
        cases = [
            ('{"type":"control.ack","id":"\\ud800"}', None),
            ('{"type":"control.ack","payload":{"name":"x\\udce9.txt","n":[1]}}', None),
            ('{"type":"control.ack","extra":"\\udce9","\\ud800":["\\udc00\\ud800"]}', None),
            ('{"type":"control.ack","ack":{"reason":"\\ud800\\ud800"},'
             '"persistent_meta":{"\\udce9":"\\udce9"}}', None),
            ('{"type":"control.ack\\ud800"}', '"control.ack\ufffd"'),
        ]
        for first, refused_as in cases:
            with self.subTest(first=first):
                hub, port = start_hub(self, "--first", first)
                p = self.news_for(port)
                if refused_as is None:
                    p.wait_line(r"^news: corvel: connected$")
                    self.assertEqual(p.count("expected control.ack"), 0)
                else:
                    _, line = p.wait_line(r"^news: corvel: expected control\.ack")
                    self.assertEqual(line, "news: corvel: expected control.ack, got type=%s "
                                           "\u2014 reconnecting in 20ms" % refused_as)
                p.stop()

    def test_close_from_hub_is_echoed_then_read_error_and_reconnect(self):
        hub, port = start_hub(self, "--close-after", 50, "--close-code", 1000)
        p = self.news_for(port)
        hub.wait_line(r'^hub: connection 1: received close 1000 ""$')
        _, line = p.wait_line(r"^news: corvel: read: ")
        self.assertRegex(line, r"^news: corvel: read: websocket: close 1000" + RETRY)
        hub.wait_line(r"^hub: connection 2 from ")

    def test_shutdown_while_connected_closes_without_a_close_frame(self):
        hub, port = start_hub(self)
        p = self.news_for(port)
        p.wait_line(r"^news: corvel: connected$")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait_exit(), 0)
        self.assertEqual(p.lines[-1], "news: stopped")
        self.assertEqual(p.count(r"^news: corvel: (read|dial|handshake)"), 0)
        hub.wait_line(r"^hub: connection 1: connection ended: ")
        self.assertEqual(hub.count("received close"), 0)


class BackoffTest(HubTest):
    def test_backoff_doubles_to_the_cap_with_jitter(self):
        port = free_port()  # nothing listens: every dial is refused at once
        p = self.news_for(port, reconnect_base_ms=20, reconnect_max_ms=150)
        p.wait_line(r"reconnecting in 150ms$")
        p.wait_line(r"reconnecting in 150ms$", start=p.wait_line(r"reconnecting in 150ms$")[0] + 1)
        shown = [int(re.search(r"in (\d+)ms$", l).group(1)) for l in p.lines if "reconnecting" in l]
        self.assertEqual(shown[:5], [20, 40, 80, 150, 150])
        for line in p.lines:
            if "reconnecting" in line:
                self.assertRegex(line, r"^news: corvel: dial: connect to 127\.0\.0\.1:%d: "
                                       r"Connection refused" % port + RETRY)

    def test_base_above_max_uses_base_after_reset_and_max_otherwise(self):
        p = self.news_for(free_port(), reconnect_base_ms=90, reconnect_max_ms=30)
        p.wait_line(r"reconnecting in 30ms$")
        p.wait_line(r"reconnecting in 30ms$", start=p.wait_line(r"reconnecting in 30ms$")[0] + 1)
        shown = [int(re.search(r"in (\d+)ms$", l).group(1)) for l in p.lines if "reconnecting" in l]
        self.assertEqual(shown[:3], [90, 30, 30])

    def test_delays_of_zero_and_below_start_the_service_and_floor_the_backoff(self):
        p = self.news_for(free_port(), reconnect_base_ms=0, reconnect_max_ms=-5)
        i, _ = p.wait_line(r"reconnecting in \d+ms$")
        p.wait_line(r"reconnecting in \d+ms$", start=i + 1)
        shown = {int(re.search(r"in (\d+)ms$", l).group(1)) for l in p.lines if "reconnecting" in l}
        # A back-off of 1 ms with its jitter of -10 %..+10 %, whole milliseconds.
        self.assertLessEqual(shown, {0, 1})
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(timeout=5), 0)

    def test_long_attempt_resets_the_backoff(self):
        port = free_port()
        p = self.news_for(port, reconnect_base_ms=20, reconnect_max_ms=80)
        p.wait_line(r"reconnecting in 80ms$")
        # Now a hub that holds each connection for a little over 10 seconds.
        hub, _ = start_hub(self, "--port", port, "--drop-after", 10300)
        i, _ = p.wait_line(r"^news: corvel: connected$", timeout=15)
        _, line = p.wait_line(r"^news: corvel: read: ", start=i, timeout=20)
        self.assertTrue(line.endswith("reconnecting in 20ms"), line)
        # The next attempt is short again: it doubles from the base.
        hub.stop()
        _, line = p.wait_line(r"^news: corvel: dial: ", start=i, timeout=20)
        self.assertTrue(line.endswith("reconnecting in 40ms"), line)

    def test_largest_backoffs_never_retry_at_once(self):
        top = 2**63 - 1
        # (base, max): the wait drawn from the first back-off is beyond any
        # test, so a second attempt means the wait came out short.
        for base, most in ((top, top), (9 * 10**18, top), (top, 1), (2**62, 2**62)):
            with self.subTest(base=base, max=most):
                # Several at once: each draws its own jitter, and only some
                # draws went wrong.
                ps = [self.news_for(free_port(), reconnect_base_ms=base, reconnect_max_ms=most)
                      for _ in range(3)]
                firsts = [p.wait_line(r"reconnecting in %dms$" % base)[0] for p in ps]
                for p, i in zip(ps, firsts):
                    with self.assertRaises(AssertionError):
                        p.wait_line(r"^news: corvel: ", start=i + 1, timeout=1.5)
                for p, i in zip(ps, firsts):
                    p.signal()
                    self.assertEqual(p.wait_exit(timeout=5), 0)
                    self.assertEqual(p.lines[i + 1:], ["news: stopped"])

    def test_shutdown_during_a_wait_ends_the_loop_at_once(self):
        p = self.news_for(free_port(), reconnect_base_ms=60000, reconnect_max_ms=60000)
        p.wait_line(r"reconnecting in 60000ms$")
        p.signal()
        self.assertEqual(p.wait_exit(timeout=5), 0)
        self.assertEqual(p.lines[-1], "news: stopped")


class ResourceTest(HubTest):
    def test_many_reconnections_leave_fds_and_threads_flat(self):
        hub, port = start_hub(self, "--drop-after", 0)
        p = self.news_for(port, reconnect_base_ms=1, reconnect_max_ms=1)
        pid = p.proc.pid

        def fds():
            return len(os.listdir("/proc/%d/fd" % pid))

        def threads():
            with open("/proc/%d/status" % pid) as f:
                return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.M).group(1))

        def cycles():
            return p.count(r"^news: corvel: connected$")

        wait_until(lambda: cycles() >= 30, timeout=30, what="30 connections")
        fd0, th0 = fds(), threads()
        wait_until(lambda: cycles() >= 330, timeout=60, what="330 connections")
        # A connection may be in flight at either sample; nothing accumulates.
        self.assertLessEqual(fds(), fd0 + 1)
        self.assertEqual(threads(), th0)


if __name__ == "__main__":
    unittest.main()
