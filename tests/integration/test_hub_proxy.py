"""The hub dial through real proxies started here: tinyproxy (HTTP CONNECT,
with and without Basic credentials) and microsocks (SOCKS5, with and without
user and password). The hub is addressed by the machine's host name, which
is neither "localhost" nor a loopback literal, so the proxy applies; each
proxy is bound to its own outgoing loopback address, and the hub stand-in
shows the address a connection came from, which proves the proxy carried it."""

import os
import shutil
import socket
import struct
import tempfile
import threading
import unittest

from harness import ServiceTest, Trap, base_env, free_port, hub_config, serve_each, start_hub, wait_until
from test_hub_tls import Certificates

TINYPROXY = shutil.which("tinyproxy")
MICROSOCKS = shutil.which("microsocks")


def host_name():
    """The machine's host name and the address it resolves to, or None."""
    name = socket.gethostname()
    try:
        return name, socket.gethostbyname(name)
    except OSError:
        return None


HOST = host_name()


@unittest.skipUnless(HOST, "the machine's host name does not resolve")
class ProxyTest(ServiceTest):
    def hub(self):
        """A hub on the host name's address; returns (process, URL)."""
        name, address = HOST
        hub, port = start_hub(self, "--bind", address)
        return hub, "ws://%s:%d/ws" % (name, port)

    def news(self, url, **env):
        d = self.make_dir(config=hub_config(url, reconnect_base_ms=20, reconnect_max_ms=40))
        return self.start_news(d, env=base_env(**env))

    def tinyproxy(self, outgoing, credentials=None):
        conf_dir = tempfile.mkdtemp(prefix="news-tinyproxy-")
        self.addCleanup(shutil.rmtree, conf_dir, True)
        port = free_port()
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Bind %s" % outgoing, "Timeout 60",
                 "MaxClients 20", "LogLevel Info", "Allow 127.0.0.0/8"]
        if credentials:
            lines.append("BasicAuth %s %s" % credentials)
        conf = os.path.join(conf_dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = self.start([TINYPROXY, "-d", "-c", conf])
        return p, port

    def microsocks(self, outgoing, credentials=None):
        port = free_port()
        argv = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(port), "-b", outgoing]
        if credentials:
            argv += ["-u", credentials[0], "-P", credentials[1]]
        p = self.start(argv)
        return p, port

    def wait_listening(self, port):
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(up, what="proxy on port %d" % port)

    @unittest.skipUnless(TINYPROXY, "tinyproxy is not installed")
    def test_http_connect_with_and_without_credentials(self):
        cases = [
            # (outgoing address, proxy credentials, user info in the URL, variable)
            ("127.0.0.3", None, "", "HTTP_PROXY"),
            ("127.0.0.4", ("newsuser", "pa.ss-w_rd"), "newsuser:pa%2Ess-w_rd@", "http_proxy"),
        ]
        for outgoing, creds, userinfo, variable in cases:
            with self.subTest(credentials=bool(creds)):
                hub, url = self.hub()
                proxy, port = self.tinyproxy(outgoing, creds)
                self.wait_listening(port)
                p = self.news(url, **{variable: "http://%s127.0.0.1:%d" % (userinfo, port)})
                p.wait_line(r"^news: corvel: connected$")
                hub.wait_line(r"^hub: connection 1 from %s:\d+: " % outgoing.replace(".", r"\."))
                p.stop()

    @unittest.skipUnless(TINYPROXY, "tinyproxy is not installed")
    def test_http_proxy_refusing_credentials_fails_the_dial_without_showing_them(self):
        hub, url = self.hub()
        proxy, port = self.tinyproxy("127.0.0.3", ("newsuser", "right"))
        self.wait_listening(port)
        p = self.news(url, HTTP_PROXY="http://newsuser:wrong-pw@127.0.0.1:%d" % port)
        i, line = p.wait_line(r"^news: corvel: dial: ")
        # tinyproxy answers 401 where RFC 9110 would have 407.
        self.assertRegex(line, r"proxy http://127\.0\.0\.1:%d: CONNECT refused: 40[17] " % port)
        p.wait_line(r"^news: corvel: dial: ", start=i + 1)
        for l in p.lines:
            self.assertNotIn("wrong-pw", l)
            self.assertNotIn("newsuser", l)
        self.assertEqual(hub.count("connection 1 from"), 0)

    @unittest.skipUnless(MICROSOCKS, "microsocks is not installed")
    def test_socks5_with_and_without_credentials(self):
        cases = [
            ("127.0.0.5", None, "socks5://127.0.0.1:%d"),
            ("127.0.0.6", ("sockuser", "s3cret"), "socks5://sockuser:s3cret@127.0.0.1:%d"),
        ]
        for outgoing, creds, proxy_url in cases:
            with self.subTest(credentials=bool(creds)):
                hub, url = self.hub()
                proxy, port = self.microsocks(outgoing, creds)
                self.wait_listening(port)
                p = self.news(url, HTTP_PROXY=proxy_url % port)
                p.wait_line(r"^news: corvel: connected$")
                hub.wait_line(r"^hub: connection 1 from %s:\d+: " % outgoing.replace(".", r"\."))
                for l in p.lines:
                    self.assertNotIn("s3cret", l)
                p.stop()

    @unittest.skipUnless(MICROSOCKS, "microsocks is not installed")
    def test_socks5_wrong_password_fails_the_dial(self):
        hub, url = self.hub()
        proxy, port = self.microsocks("127.0.0.5", ("sockuser", "right"))
        self.wait_listening(port)
        p = self.news(url, HTTP_PROXY="socks5://sockuser:wrong-pw@127.0.0.1:%d" % port)
        _, line = p.wait_line(r"^news: corvel: dial: ")
        self.assertIn("proxy socks5://127.0.0.1:%d: " % port, line)
        self.assertNotIn("wrong-pw", "\n".join(p.lines))

    @unittest.skipUnless(TINYPROXY, "tinyproxy is not installed")
    def test_wss_goes_through_HTTPS_PROXY(self):
        name, address = HOST
        certs = Certificates()
        self.addCleanup(certs.cleanup)
        cert, key = certs.server("hub", "DNS:%s" % name)
        hub, port = start_hub(self, "--bind", address, "--cert", cert, "--key", key)
        proxy, proxy_port = self.tinyproxy("127.0.0.7")
        self.wait_listening(proxy_port)
        dead = "http://127.0.0.1:%d" % free_port()
        d = self.make_dir(config=hub_config("wss://%s:%d/ws" % (name, port)))
        p = self.start_news(d, env=base_env(HTTPS_PROXY="http://127.0.0.1:%d" % proxy_port,
                                            HTTP_PROXY=dead, SSL_CERT_FILE=certs.ca))
        p.wait_line(r"^news: corvel: connected$")
        hub.wait_line(r"^hub: connection 1 from 127\.0\.0\.7:\d+: ")

    def test_hosts_that_bypass_the_proxy(self):
        """NO_PROXY, loopback literals and localhost go direct: the proxy
        variable names a port where nothing listens."""
        name, address = HOST
        dead = "http://127.0.0.1:%d" % free_port()
        hub, port = start_hub(self, "--bind", address)
        cases = [
            ("ws://%s:%d/ws" % (name, port), dict(HTTP_PROXY=dead, NO_PROXY="elsewhere," + name)),
            ("ws://%s:%d/ws" % (name, port), dict(http_proxy=dead, no_proxy="*")),
            ("ws://%s:%d/ws" % (name, port), dict(HTTP_PROXY=dead, no_proxy="%s:%d" % (name, port))),
        ]
        if address == "127.0.0.1":
            cases += [
                ("ws://127.0.0.1:%d/ws" % port, dict(HTTP_PROXY=dead)),
                ("ws://localhost:%d/ws" % port, dict(HTTP_PROXY=dead)),
            ]
        for n, (url, env) in enumerate(cases, start=1):
            with self.subTest(url=url, env=env):
                p = self.news(url, **env)
                p.wait_line(r"^news: corvel: connected$")
                hub.wait_line(r"^hub: connection %d from " % n)
                p.stop()

    def test_proxy_applies_and_unusable_proxies_fail_the_dial(self):
        hub, url = self.hub()
        cases = [
            ("http://127.0.0.1:%d" % free_port(), r"proxy http://127\.0\.0\.1:\d+: |connect to proxy"),
            ("ftp://user:pw@127.0.0.1:21", r'proxy from HTTP_PROXY: unsupported scheme "ftp"'),
            ("socks5h://user:pw@127.0.0.1:1080",
             r'proxy from HTTP_PROXY: unsupported scheme "socks5h"'),
            ("http://127.0.0.1:99999", r"proxy from HTTP_PROXY: "),
        ]
        for proxy, expected in cases:
            with self.subTest(proxy=proxy):
                p = self.news(url, HTTP_PROXY=proxy, NO_PROXY="other.example")
                i, line = p.wait_line(r"^news: corvel: dial: ")
                self.assertRegex(line, expected)
                self.assertNotIn(":pw@", line)
                p.wait_line(r"^news: corvel: dial: ", start=i + 1)
                p.stop()
        self.assertEqual(hub.count("from"), 0)

    def test_malformed_proxy_urls_open_no_connection_and_send_no_credential(self):
        """Each proxy URL names a port where a listening socket waits (the one
        the text before the fault would dial); it may see no connection."""
        hub, url = self.hub()
        trap = Trap()
        self.addCleanup(trap.close)
        port = trap.port
        cases = [
            ("http://user:pw-s3cret@127.0.0.1:%dabc" % port, r"proxy from HTTP_PROXY: not a valid URL"),
            ("user:pw-s3cret@127.0.0.1:%d:%d" % (port, port), r"proxy from HTTP_PROXY: not a valid URL"),
            ("socks5://user:pw-s3cret@127.0.0.1:%d-1/" % port,
             r"proxy from HTTP_PROXY: not a valid URL"),
            ("http://user:pw-s3cret@localhost%%00.example:%d" % port,
             r"proxy from HTTP_PROXY: host holding control characters"),
        ]
        for proxy, expected in cases:
            with self.subTest(proxy=proxy):
                p = self.news(url, HTTP_PROXY=proxy, NO_PROXY="other.example")
                try:
                    wait_until(lambda: trap.pending() or p.count(r"^news: corvel: dial: ") >= 2,
                               what="two dial failures or a connection")
                    self.assertEqual(trap.caught(), [])
                    _, line = p.wait_line(r"^news: corvel: dial: ")
                    self.assertRegex(line, "^news: corvel: dial: " + expected + " \u2014 ")
                    self.assertNotIn("s3cret", "\n".join(p.lines))
                finally:
                    p.stop()
                    trap.caught()  # what a failed case left behind is not the next one's
        self.assertEqual(hub.count("from"), 0)



class SocksRecorder:
    """A SOCKS5 proxy without authentication that carries every connection
    to one hub, whatever address it is asked for, and records each connect
    request as (address type, address, port). The address types: 1 IPv4,
    3 a name, 4 IPv6."""

    def __init__(self, hub_port):
        self.hub_port = hub_port
        self.requests = []
        self._lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        serve_each(self.sock, self._serve)

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self, conn):
        try:
            _, count = self._read(conn, 2)
            self._read(conn, count)
            conn.sendall(b"\x05\x00")
            _, _, _, kind = self._read(conn, 4)
            if kind == 1:
                address = socket.inet_ntop(socket.AF_INET, self._read(conn, 4))
            elif kind == 4:
                address = socket.inet_ntop(socket.AF_INET6, self._read(conn, 16))
            else:
                address = self._read(conn, self._read(conn, 1)[0]).decode("latin-1")
            (port,) = struct.unpack("!H", self._read(conn, 2))
            with self._lock:
                self.requests.append((kind, address, port))
            hub = socket.create_connection(("127.0.0.1", self.hub_port))
            conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        except (OSError, EOFError):
            conn.close()
            return
        back = threading.Thread(target=self._pipe, args=(hub, conn), daemon=True)
        back.start()
        self._pipe(conn, hub)
        back.join()
        conn.close()
        hub.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def seen(self):
        with self._lock:
            return list(self.requests)

    def close(self):
        self.sock.close()


class SocksNameTest(ServiceTest):
    """Through a SOCKS5 proxy the hub's name is the proxy's to resolve: the
    service asks for the name itself and never looks it up."""

    def news(self, url, proxy_port):
        d = self.make_dir(config=hub_config(url, reconnect_base_ms=20, reconnect_max_ms=40))
        return self.start_news(
            d, env=base_env(HTTP_PROXY="socks5://127.0.0.1:%d" % proxy_port))

    def test_the_proxy_is_given_a_name_and_address_literals_as_addresses(self):
        hub, hub_port = start_hub(self)
        port = free_port()  # only ever named in the request to the proxy
        cases = [
            ("ws://only.proxy.test:%d/ws" % port, (3, "only.proxy.test", port)),
            ("ws://Only.Proxy.Test.:%d/ws" % port, (3, "Only.Proxy.Test.", port)),
            ("ws://192.0.2.10:%d/ws" % port, (1, "192.0.2.10", port)),
            ("ws://[2001:db8::10]:%d/ws" % port, (4, "2001:db8::10", port)),
            ("ws://only.proxy.test/ws", (3, "only.proxy.test", 80)),
        ]
        for n, (url, asked) in enumerate(cases, start=1):
            with self.subTest(url=url):
                proxy = SocksRecorder(hub_port)
                self.addCleanup(proxy.close)
                p = self.news(url, proxy.port)
                p.wait_line(r"^news: corvel: connected$")
                hub.wait_line(r"^hub: connection %d from " % n)
                self.assertEqual(proxy.seen(), [asked])
                for line in p.lines:
                    self.assertNotIn("lookup", line)
                p.stop()

    def test_a_name_too_long_for_the_proxy_fails_the_dial_unasked(self):
        proxy = SocksRecorder(free_port())
        self.addCleanup(proxy.close)
        name = ".".join(["a" * 60] * 5)  # 304 bytes: one length byte holds 255
        p = self.news("ws://%s:8080/ws" % name, proxy.port)
        _, line = p.wait_line(r"^news: corvel: dial: ")
        self.assertIn("proxy socks5://127.0.0.1:%d: host name longer than 255 bytes" % proxy.port,
                      line)
        self.assertEqual(proxy.seen(), [])

    @unittest.skipUnless(MICROSOCKS and os.geteuid() == 0 and shutil.which("unshare"),
                         "needs microsocks, root and unshare for a hosts file of its own")
    def test_microsocks_resolves_a_name_only_it_knows(self):
        # The proxy runs with a hosts file of its own, bound over /etc/hosts
        # in a mount namespace that only it sees: there, and nowhere else,
        # only.proxy.test is the hub's loopback address.
        hub, hub_port = start_hub(self)
        tmp = tempfile.mkdtemp(prefix="news-socks-hosts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 only.proxy.test\n")
        port = free_port()
        self.start(["unshare", "-m", "sh", "-c",
                    'mount --bind "$0" /etc/hosts && exec "$1" -i 127.0.0.1 -p "$2" -b 127.0.0.8',
                    hosts, MICROSOCKS, str(port)])
        wait_until(lambda: _listening(port), what="microsocks on port %d" % port)
        p = self.news("ws://only.proxy.test:%d/ws" % hub_port, port)
        p.wait_line(r"^news: corvel: connected$")
        hub.wait_line(r"^hub: connection 1 from 127\.0\.0\.8:\d+: ")
        for line in p.lines:
            self.assertNotIn("lookup", line)


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
