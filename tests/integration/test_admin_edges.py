"""The admin server at its edges, through the real binary: every state a
connection can be in when the stop begins has a bound that ends it, however
a client trickles its bytes; a request body nobody reads is never kept, so
the memory it took comes back."""

import resource
import signal
import socket
import threading
import time
import unittest

from harness import ServiceTest, free_port, held_from, sanitized, wait_until


def config_text():
    return "name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n" % free_port()


class Trickle:
    """Sends `data` one byte every `interval` seconds on a socket of its own
    until stopped or until the server closes the connection."""

    def __init__(self, sock, data, interval=0.2):
        self.sock = sock
        self.data = data
        self.interval = interval
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for i in range(len(self.data)):
            if self.done.wait(self.interval):
                return
            try:
                self.sock.send(self.data[i:i + 1])
            except OSError:
                return

    def stop(self):
        self.done.set()
        self.thread.join(5)


class EdgeTest(ServiceTest):
    def serve(self):
        self.dir = self.make_dir(config=config_text())
        self.proc = self.start_news(self.dir)
        self.port = self.dir.admin_port

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def trickle(self, sock, data):
        t = Trickle(sock, data)
        self.addCleanup(t.stop)
        return t

    def stop_takes(self):
        """Sends SIGTERM; returns the seconds until the process has ended
        (at most 20; a process still running then fails the test)."""
        start = time.monotonic()
        self.proc.signal(signal.SIGTERM)
        try:
            code = self.proc.wait_exit(20)
        except Exception:
            self.fail("the stop was held for more than 20 s")
        took = time.monotonic() - start
        self.assertEqual(code, 0)
        self.assertEqual(self.proc.lines[-1], "news: stopped")
        return took


# A request whose headers never end: each trickled byte is part of a header
# value, so the request is never complete.
NEVER_ENDING = b"GET /status HTTP/1.1\r\nHost: x\r\nX-Never: " + b"a" * 4000


def age(seconds, since):
    """Waits until `seconds` have passed since `since`: the age a connection
    must reach is the observable here, not a synchronisation."""
    wait_until(lambda: time.monotonic() - since >= seconds, timeout=seconds + 5,
               what="connection age")


class StopBoundsTest(EdgeTest):
    def test_old_partial_first_requests_are_closed_at_once(self):
        # A first request still incomplete 5 s after its accept counts as
        # idle: the stop closes it at once, whether its bytes have stopped
        # or still trickle in.
        self.serve()
        since = time.monotonic()
        silent = self.connect()
        silent.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")
        trickled = self.connect()
        trickled.sendall(NEVER_ENDING[:40])
        self.trickle(trickled, NEVER_ENDING[40:])
        age(5.5, since)
        # The bug held this 5 s more for the silent one, for ever for the
        # trickled one.
        self.assertLess(self.stop_takes(), 3.0)

    def test_kept_connection_part_way_through_its_next_request(self):
        self.serve()
        c = self.connect()
        c.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b'{"ok":true}', recv_until(c, b'{"ok":true}'))
        c.sendall(NEVER_ENDING[:40])
        self.trickle(c, NEVER_ENDING[40:])
        self.assertLess(self.stop_takes(), 3.0)

    def test_young_partial_request_has_its_grace_from_the_accept(self):
        # The first request may still complete until 5 s after the accept,
        # not 5 s after the signal, and trickling does not extend that.
        self.serve()
        since = time.monotonic()
        c = self.connect()
        c.sendall(NEVER_ENDING[:40])
        self.trickle(c, NEVER_ENDING[40:])
        age(3.5, since)
        self.assertLess(self.stop_takes(), 4.0)

    def test_trickled_body_is_cut_off(self):
        # Headers complete, the body (within the limit) trickled: the stop
        # allows it 5 s, not 5 s after each byte.
        self.serve()
        c = self.connect()
        c.sendall(b"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"b" * 10)
        self.trickle(c, b"b" * 99990)
        self.assertLess(self.stop_takes(), 9.0)


def recv_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + field)


class BodyMemoryTest(EdgeTest):
    CONNECTIONS = 1000
    # Within the 1 MiB body limit, so the body is read, not refused.
    ANNOUNCED = 1000000

    def abandon_bodies(self, pid):
        """CONNECTIONS connections at once each announce a body of ANNOUNCED
        bytes and send 3000 of them; returns the growth of the process's
        data size (KB) while all of them wait for the rest, once they have
        been closed and the service has let go of them all."""
        head = b"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % self.ANNOUNCED
        payload = head + b"x" * 3000
        before = status_kb(pid, "VmData")
        socks = []
        ports = set()
        try:
            for _ in range(self.CONNECTIONS):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                socks.append(s)
                s.sendall(payload)
            # Counted by the service's own sockets from these clients: a total
            # of its descriptors would be thrown off by any other that comes
            # or goes meanwhile (a connection lingering after its last reply).
            ports.update(s.getsockname()[1] for s in socks)
            # A bound for a loaded machine; it passes as soon as they are in.
            try:
                wait_until(lambda: held_from(pid, ports) == self.CONNECTIONS, timeout=120,
                           interval=0.05, what="connections accepted")
            except AssertionError as e:
                raise AssertionError("%s: %d of %d" % (
                    e, held_from(pid, ports), self.CONNECTIONS)) from None
            # A request answered after all of them were accepted: the
            # service has turned to each of them by then.
            probe = self.connect()
            probe.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn(b'{"ok":true}', recv_until(probe, b'{"ok":true}'))
            probe.close()
            grown = status_kb(pid, "VmData") - before
        finally:
            for s in socks:
                s.close()
        wait_until(lambda: held_from(pid, ports) == 0, timeout=120, interval=0.05,
                   what="connections closed")
        return grown

    def test_abandoned_bodies_take_no_memory_and_give_back_what_they_took(self):
        need = 2 * self.CONNECTIONS + 200
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < need:
            self.skipTest("needs %d descriptors" % need)
        if soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.serve()
        pid = self.proc.proc.pid
        if sanitized(pid):
            self.skipTest("sanitizer runtimes map and hold memory of their own")
        # The bug reserved each announced length: about 1 GB here.
        grown = self.abandon_bodies(pid)
        self.assertLess(grown, 64 * 1024, "data size grew by %d KB" % grown)
        after_first = status_kb(pid, "VmRSS")
        rounds = []
        for _ in range(3):
            self.abandon_bodies(pid)
            rounds.append(status_kb(pid, "VmRSS"))
        # What one round took is reused by the next: no growth round by round.
        self.assertLess(max(rounds) - after_first, 8 * 1024,
                        "resident KB after the first round %d, after the next %s" %
                        (after_first, rounds))
        s = self.connect()
        s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b'{"ok":true}', recv_until(s, b'{"ok":true}'))


if __name__ == "__main__":
    unittest.main()
