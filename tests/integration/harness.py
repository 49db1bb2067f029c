"""Shared helpers for the black-box tests: run the real binaries, watch their
log lines, talk to them over real sockets on 127.0.0.1.

Waiting is always event-driven or bounded polling; nothing sleeps a fixed time
to let something happen."""

import functools
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("NEWS_BUILD_DIR", os.path.join(ROOT, "build"))
NEWS = os.path.join(BUILD, "news")
HUB = os.path.join(BUILD, "news-hub-standin")
FEED = os.path.join(BUILD, "news-feed-standin")

STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.01, what="condition"):
    """Polls predicate until it returns a true value or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Process:
    """A child process whose standard error is collected line by line."""

    def __init__(self, argv, env=None, cwd=None, stdout=subprocess.DEVNULL):
        self.argv = argv
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.PIPE)
        self._lines = []
        self._raw = []
        self._cond = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            text = raw.decode("utf-8", "replace")
            with self._cond:
                self._raw.append(text)
                self._lines.append(STAMP.sub("", text.rstrip("\n"), count=1))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    @property
    def raw_lines(self):
        """Lines as written, time stamp and newline included."""
        with self._cond:
            return list(self._raw)

    @property
    def lines(self):
        """Messages without their time stamp."""
        with self._cond:
            return list(self._lines)

    def wait_line(self, pattern, timeout=10.0, start=0):
        """Waits for a message matching the regex (search) at index >= start;
        returns (index, message)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._lines)):
                    if rx.search(self._lines[i]):
                        return i, self._lines[i]
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise AssertionError(
                        f"no line matching {pattern!r} from {self.argv[0]}; got:\n"
                        + "\n".join(self._lines))
                self._cond.wait(left)

    def count(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for line in self.lines if rx.search(line))

    # The admin port of a service started by ServiceTest.start_news.
    listener_port = None

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        if (sig in (signal.SIGTERM, signal.SIGINT) and self.listener_port
                and built_with_thread_sanitizer()):
            threading.Thread(target=self._resend_until_stopping, args=(sig,),
                             daemon=True).start()

    def _resend_until_stopping(self, sig):
        """ThreadSanitizer's runtime defers a signal that arrives while the
        thread is busy, and at times never delivers it: under it, the signal
        is sent again each second until the stop has begun (the listener is
        closed) or the process has ended. A second stop signal during the
        stop is absorbed, so the stop under test is the same."""
        for _ in range(30):
            time.sleep(1.0)
            if self.proc.poll() is not None:
                return
            try:
                socket.create_connection(("127.0.0.1", self.listener_port), timeout=5).close()
            except OSError:
                return  # refused or reset: the listener is closed
            self.proc.send_signal(sig)

    def wait_exit(self, timeout=10.0):
        """Waits for the process to end; returns its exit status (negative
        for a signal) after all of its output has been read."""
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._reader.join(5)
        if self.proc.stderr:
            self.proc.stderr.close()


class ServiceDir:
    """A scratch directory with a configuration file and a manifest."""

    def __init__(self, config=None, admin_port=None, manifest=None):
        self.path = tempfile.mkdtemp(prefix="news-test-")
        self.config_path = os.path.join(self.path, "config.yml")
        self.admin_port = admin_port if admin_port is not None else free_port()
        if config is not None:
            self.write("config.yml", config)
        if manifest is None:
            manifest = '{"admin": {"port": %d}}' % self.admin_port
        if manifest is not False:
            self.write("manifest.json", manifest)

    def write(self, name, text, mode="w"):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)
        return path

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def base_env(**extra):
    """The environment for a child: proxies and the credential cleared, so
    that the machine's own settings never leak into a test."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
           and k not in ("CORVEL_API_KEY", "CV_VERSION_DIR")}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def start_news(args, env=None, cwd=None):
    return Process([NEWS] + list(args), env=env if env is not None else base_env(), cwd=cwd)


def run_news(args, env=None, cwd=None, timeout=10.0):
    """Runs the service to its end; returns (status, stderr text)."""
    proc = subprocess.run([NEWS] + list(args), env=env if env is not None else base_env(),
                          cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def messages(stderr_text):
    """The messages of a stderr text, time stamps removed."""
    return [STAMP.sub("", line, count=1) for line in stderr_text.splitlines()]


def http_request(port, raw, timeout=10.0, host="127.0.0.1"):
    """Sends raw request bytes, reads until the server closes; returns bytes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def parse_response(data):
    """Splits one HTTP/1.x response into (status, reason, headers, body, rest).
    Headers: dict of lower-case name -> list of values."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError(f"incomplete response: {data!r}")
    lines = head.decode("latin-1").split("\r\n")
    version, status, *reason = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    if "content-length" in headers:
        n = int(headers["content-length"][0])
        body, rest = rest[:n], rest[n:]
    elif headers.get("transfer-encoding", [""])[0].lower() == "chunked":
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                _, _, rest = rest.partition(b"\r\n")
                break
            body += rest[:size]
            rest = rest[size + 2:]
    else:
        body, rest = rest, b""
    return int(status), (reason[0] if reason else ""), headers, body, rest


class ServiceTest(unittest.TestCase):
    """Base class: scratch directories and processes are cleaned up after
    each test, whatever happens."""

    def make_dir(self, **kw):
        d = ServiceDir(**kw)
        self.addCleanup(d.cleanup)
        return d

    def start(self, argv, env=None, cwd=None):
        p = Process(argv, env=env if env is not None else base_env(), cwd=cwd)
        self.addCleanup(p.stop)
        return p

    def popen_news(self, d, preexec_fn, stderr=subprocess.DEVNULL):
        """Starts the service on a scratch directory with `preexec_fn` run in
        the child first (descriptors closed, signals blocked); killed at
        clean-up if still running."""
        proc = subprocess.Popen([NEWS, "-config", d.config_path], env=base_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stderr, preexec_fn=preexec_fn)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def start_news(self, d, env=None, extra_args=(), cwd=None):
        """Starts the service on a scratch directory and waits for it to
        listen on its admin port."""
        p = self.start([NEWS, "-config", d.config_path] + list(extra_args), env=env, cwd=cwd)
        p.wait_line(r"^news: admin: listening on 127\.0\.0\.1:\d+$")
        p.listener_port = d.admin_port
        return p


def start_hub(test, *flags, env=None):
    """Starts the hub stand-in with the given flags (add "--port", "0" for a
    free port); waits for its listening line. Returns (process, port)."""
    argv = [HUB] + [str(f) for f in flags]
    if "--port" not in argv:
        argv += ["--port", "0"]
    p = test.start(argv, env=env)
    _, line = p.wait_line(r"^hub: listening on ")
    return p, int(re.search(r":(\d+)( \(wss\))?$", line).group(1))


class Trap:
    """A listening socket that must see no connection: a dial that should
    never have been made shows up here, with what it sent."""

    def __init__(self, host="127.0.0.1", port=0):
        self.sock = socket.socket()
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((host, port))
            self.sock.listen(16)
        except OSError:
            self.sock.close()
            raise
        self.host, self.port = host, self.sock.getsockname()[1]

    def pending(self):
        """Whether a connection waits to be accepted."""
        readable, _, _ = select.select([self.sock], [], [], 0)
        return bool(readable)

    def caught(self):
        """The requests of the connections made so far: for each, what it
        sent up to the end of its head (or within 2 s)."""
        out = []
        self.sock.setblocking(False)
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return out
            with conn:
                conn.settimeout(2)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                out.append(data)

    def close(self):
        self.sock.close()


def hub_config(url, **settings):
    """A configuration text for a hub link test: the hub URL plus settings
    (reconnect_base_ms, name, ...) as YAML lines."""
    lines = ["corvel_ws_url: %s" % url]
    lines += ["%s: %s" % (k, v) for k, v in settings.items()]
    return "\n".join(lines) + "\n"


def proc_status(pid):
    """The numeric fields of /proc/<pid>/status that tests watch: VmRSS and
    VmHWM in bytes, Threads as a count."""
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    out = {}
    for name in ("VmRSS", "VmHWM"):
        out[name] = int(re.search(r"^%s:\s+(\d+) kB$" % name, text, re.M).group(1)) * 1024
    out["Threads"] = int(re.search(r"^Threads:\s+(\d+)$", text, re.M).group(1))
    return out


def _tcp_rows(pid):
    """The rows of /proc/net/tcp (split into columns) of the process's own
    sockets."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[9] in inodes:
                yield cols


def tcp_states(pid, remote_port=None, local_port=None):
    """The TCP states (as /proc/net/tcp writes them: "01" established, "02"
    SYN sent, ...) of the process's sockets to 127.0.0.1:remote_port, or of
    those on 127.0.0.1:local_port."""
    column, port = (1, local_port) if remote_port is None else (2, remote_port)
    return [cols[3] for cols in _tcp_rows(pid) if cols[column] == "0100007F:%04X" % port]


def serve_each(sock, handle):
    """Accepts on the listening `sock` until it is closed, each connection
    handled by handle(conn) on a thread of its own."""
    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def held_from(pid, client_ports):
    """How many of the connections from these client ports on 127.0.0.1 the
    process holds a socket of."""
    return sum(1 for cols in _tcp_rows(pid) if int(cols[2].split(":")[1], 16) in client_ports)


def receive_queues(pid, remote_port):
    """The bytes waiting unread in the process's TCP sockets to
    127.0.0.1:remote_port."""
    return [int(cols[4].split(":")[1], 16) for cols in _tcp_rows(pid)
            if cols[2] == "0100007F:%04X" % remote_port]


def send_queue(local_port, remote_port):
    """Bytes not yet acknowledged in the send queue of the TCP connection
    127.0.0.1:local_port -> 127.0.0.1:remote_port, whichever process holds
    it. Asks the kernel's socket diagnostics over netlink, which takes tens
    of microseconds where reading /proc/net/tcp takes a millisecond."""
    lo = socket.inet_aton("127.0.0.1") + b"\0" * 12
    no_cookie = 0xFFFFFFFF
    req = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
    req += struct.pack("!HH", local_port, remote_port) + lo + lo
    req += struct.pack("=III", 0, no_cookie, no_cookie)
    sock_diag_by_family, nlm_f_request = 20, 1
    msg = struct.pack("=IHHII", 16 + len(req), sock_diag_by_family, nlm_f_request, 0, 0) + req
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4) as nl:  # NETLINK_SOCK_DIAG
        nl.sendto(msg, (0, 0))
        data = nl.recv(65536)
    _, kind = struct.unpack_from("=IH", data)
    if kind != sock_diag_by_family:
        raise AssertionError("no connection 127.0.0.1:%d -> :%d" % (local_port, remote_port))
    # nlmsghdr (16), then family/state/timer/retrans (4), the socket id (48),
    # expires (4), then the receive and send queues.
    _, wqueue = struct.unpack_from("=II", data, 16 + 4 + 48 + 4)
    return wqueue


def sanitized(pid):
    """Whether the process runs with AddressSanitizer or ThreadSanitizer,
    whose shadow memory and quarantine make its memory figures meaningless
    as bounds."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


@functools.cache
def _service_links():
    """What `ldd` says the service binary links, once per test run."""
    return subprocess.run(["ldd", NEWS], capture_output=True, text=True).stdout


def built_with_sanitizer():
    """Whether the service binary is built with a sanitizer. Their runtimes
    need descriptors of their own (UBSan checks memory through a pipe), so
    tests that use up the process's descriptors are not meaningful there."""
    return any(lib in _service_links() for lib in ("libasan", "libtsan", "libubsan"))


def built_with_thread_sanitizer():
    """Whether the service binary is built with ThreadSanitizer."""
    return "libtsan" in _service_links()


def mapped_libraries(pid):
    """The file names (no directory) of the shared libraries mapped into the
    process, as /proc/<pid>/maps lists them: "libc.so.6", ..."""
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            cols = line.split(None, 5)
            if len(cols) == 6 and ".so" in cols[5]:
                names.add(os.path.basename(cols[5].strip()))
    return names
