"""The hub link over wss: certificates from a test CA made here with the
openssl command, trusted through SSL_CERT_FILE; untrusted certificates and
wrong host names fail the dial and are retried."""

import os
import ssl
import subprocess
import tempfile
import threading
import shutil
import unittest

from harness import ServiceTest, base_env, free_port, hub_config, start_hub
from test_hub_protocol import ACK, RawHub, frame


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Certificates:
    """A CA and server certificates signed by it, in a scratch directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="news-tls-")
        self.ca = self.make_ca("ca")
        self.other_ca = self.make_ca("other-ca")

    def path(self, name):
        return os.path.join(self.dir, name)

    def make_ca(self, name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                "-subj", "/CN=news test " + name, cwd=self.dir)
        return self.path(name + ".pem")

    def server(self, name, san):
        """A server certificate for the subjectAltName `san`; (cert, key)."""
        with open(self.path(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name,
                cwd=self.dir)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                "-extfile", name + ".ext", cwd=self.dir)
        return self.path(name + ".pem"), self.path(name + ".key")

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TLSTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.good = cls.certs.server("localhost", "DNS:localhost,IP:127.0.0.1")
        cls.wrong_name = cls.certs.server("elsewhere", "DNS:elsewhere.example")

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def news_for(self, url, ca):
        d = self.make_dir(config=hub_config(url, reconnect_base_ms=20, reconnect_max_ms=40))
        env = base_env(SSL_CERT_FILE=ca, SSL_CERT_DIR=self.certs.dir)
        return self.start_news(d, env=env)

    def test_trusted_certificate_connects(self):
        cert, key = self.good
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                hub, port = start_hub(self, "--cert", cert, "--key", key)
                p = self.news_for("wss://%s:%d/ws" % (host, port), self.certs.ca)
                p.wait_line(r"^news: corvel: connected$")
                hub.wait_line(r'^hub: connection 1 from .*service="news"')
                p.signal()
                self.assertEqual(p.wait_exit(), 0)

    def test_untrusted_or_misnamed_certificate_fails_the_dial_and_retries(self):
        cases = [
            ("untrusted CA", self.good, self.certs.other_ca),
            ("wrong host name", self.wrong_name, self.certs.ca),
        ]
        for name, (cert, key), ca in cases:
            with self.subTest(name=name):
                hub, port = start_hub(self, "--cert", cert, "--key", key)
                p = self.news_for("wss://localhost:%d/ws" % port, ca)
                i, line = p.wait_line(r"^news: corvel: dial: ")
                self.assertRegex(line, r"^news: corvel: dial: tls: .*certificate verify failed")
                p.wait_line(r"^news: corvel: dial: tls: ", start=i + 1)
                self.assertEqual(p.count("connected"), 0)
                p.stop()

    def test_a_hub_that_stops_reading_is_cut_off_by_the_control_reply_limit(self):
        # The hub acknowledges, never reads again and keeps sending pings:
        # once the pongs fill the socket, the next one waits, and its
        # one-second limit ends the connection. Over wss the write waits
        # inside the TLS layer; that wait too must be bounded, on every
        # connection (a race let about one in four run on without end).
        cert, key = self.good
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        pings = frame(9, b"p" * 125) * 64
        for scheme, attempts in (("ws", 2), ("wss", 12)):
            with self.subTest(scheme=scheme):
                hub = RawHub(self)
                p = self.news_for("%s://localhost:%d/ws" % (scheme, hub.port), self.certs.ca)
                for attempt in range(attempts):
                    c = hub.next()
                    if scheme == "wss":
                        c.sock = tls.wrap_socket(c.sock, server_side=True)
                    c.accept_upgrade()
                    seen = len(p.lines)
                    c.sock.sendall(frame(1, ACK))
                    i, _ = p.wait_line(r"^news: corvel: connected$", start=seen)

                    def flood(sock=c.sock):
                        try:
                            while True:
                                sock.sendall(pings)
                        except OSError:
                            pass  # the service closed the connection

                    flooding = threading.Thread(target=flood)
                    flooding.start()
                    # About one second once the pongs back up (which takes
                    # a few seconds more under a sanitizer); a connection
                    # that the limit misses never ends.
                    _, line = p.wait_line(r"^news: corvel: read: ", start=i, timeout=20)
                    self.assertRegex(line, r"^news: corvel: read: i/o timeout \u2014 reconnecting")
                    flooding.join(10)
                    self.assertFalse(flooding.is_alive())
                p.stop()

    def test_plain_ws_to_a_wss_hub_fails(self):
        cert, key = self.good
        hub, port = start_hub(self, "--cert", cert, "--key", key)
        p = self.news_for("ws://localhost:%d/ws" % port, self.certs.ca)
        p.wait_line(r"^news: corvel: (dial|handshake): ")
        self.assertEqual(p.count("connected"), 0)


if __name__ == "__main__":
    unittest.main()
