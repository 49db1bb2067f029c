"""The entry through the real binary: command line, start and stop."""

import functools
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (NEWS, ROOT, ServiceTest, base_env, built_with_sanitizer, free_port,
                     http_request, hub_config, messages, run_news, wait_until)

USAGE = ("Usage of {prog}:\n"
         "  -config string\n"
         "    \tpath to news config YAML (default \"services/news/config.yml\")\n")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(news VERSION ([0-9.]+)", f.read()).group(1)


class CommandLineTest(ServiceTest):
    def test_help_prints_usage_and_exits_0(self):
        for flag in ("-h", "--help", "-help", "-h=x"):
            with self.subTest(flag=flag):
                code, err = run_news([flag])
                self.assertEqual(code, 0)
                self.assertEqual(err, USAGE.format(prog=NEWS))

    def test_bad_command_lines_exit_2_with_complaint_and_usage(self):
        cases = [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--nope=1"], "flag provided but not defined: -nope"),
            (["-config"], "flag needs an argument: -config"),
            (["---config", "x"], "bad flag syntax: ---config"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-check=1"], "flag takes no value: -check"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                code, err = run_news(args)
                self.assertEqual(code, 2)
                self.assertEqual(err, complaint + "\n" + USAGE.format(prog=NEWS))

    def test_version_prints_the_build_version_and_exits_0(self):
        for flag in ("--version", "-version"):
            with self.subTest(flag=flag):
                proc = subprocess.run([NEWS, flag, "-config", "/nonexistent/x.yml"],
                                      env=base_env(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout.decode(), "news %s\n" % project_version())
                self.assertEqual(proc.stderr, b"")


class CheckTest(ServiceTest):
    """-check loads the configuration and the manifest as a start does, says
    so in one line, and starts nothing."""

    def test_valid_files_give_one_line_and_exit_0_without_starting_anything(self):
        # The admin port taken and a hub listening: a check opens neither.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        hub = socket.socket()
        hub.bind(("127.0.0.1", 0))
        hub.listen()
        hub.setblocking(False)
        self.addCleanup(hub.close)
        d = self.make_dir(config="name: probe\ncorvel_ws_url: ws://127.0.0.1:%d/ws\n"
                          % hub.getsockname()[1], admin_port=taken.getsockname()[1])
        for args in (["-check", "-config", d.config_path], ["--config=" + d.config_path, "--check"]):
            with self.subTest(args=args):
                code, err = run_news(args)
                self.assertEqual(code, 0, err)
                self.assertEqual(messages(err), [
                    "news: check: configuration \"%s\" and manifest \"%s/manifest.json\" are valid"
                    " \u2014 name=probe admin_port=%d" % (d.config_path, d.path, d.admin_port)])
                with self.assertRaises(BlockingIOError):
                    hub.accept()

    def test_invalid_files_give_the_start_fatal_line_and_exit_1(self):
        cases = [
            ("missing manifest", dict(config="name: probe\n", manifest=False)),
            ("bad YAML", dict(config="name: [\n")),
            ("duplicate key", dict(config="name: a\nname: b\n")),
            ("unset reference", dict(config="name: ${NEWS_TEST_UNSET_VARIABLE}\n")),
            ("port out of range", dict(config="", manifest='{"admin": {"port": 70000}}')),
        ]
        for what, files in cases:
            with self.subTest(what):
                d = self.make_dir(**files)
                start_code, start_err = run_news(["-config", d.config_path])
                code, err = run_news(["-check", "-config", d.config_path])
                self.assertEqual((start_code, code), (1, 1), err)
                self.assertEqual(len(messages(err)), 1, err)
                self.assertRegex(err, r"^\S+ \S+ news: config: ")
                self.assertEqual(messages(err), messages(start_err))


def http_ok(port):
    """Whether the admin API answers GET /status with 200."""
    try:
        return http_request(port, b"GET /status HTTP/1.0\r\n\r\n",
                            timeout=1).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


# strace, delaying the end of every change of a signal's action by 50 ms.
STRACE_STRETCHING_SIGACTION = ["strace", "-f", "-qq", "-o", "/dev/null",
                               "-e", "inject=rt_sigaction:delay_exit=50000"]


@functools.lru_cache(maxsize=None)
def strace_usable():
    """Whether strace is installed and may trace here (ptrace allowed)."""
    if not shutil.which("strace"):
        return False
    return subprocess.run(STRACE_STRETCHING_SIGACTION + ["true"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def traced_child(pid):
    """The process id of the one child of a tracer."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        (child,) = f.read().split()
    return int(child)


def readlink_fd(pid, fd):
    try:
        return os.readlink("/proc/%d/fd/%d" % (pid, fd))
    except OSError as e:
        return str(e)


class StandardDescriptorsTest(ServiceTest):
    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        # Otherwise the first file, socket or eventfd opened takes the number,
        # and log lines are written into it.
        for closed in ((2,), (1, 2), (0,), (0, 1, 2)):
            with self.subTest(closed=closed):
                d = self.make_dir(config="name: probe\n")
                proc = self.popen_news(d, lambda: [os.close(fd) for fd in closed])

                wait_until(lambda: http_ok(d.admin_port), what="the admin API")
                for fd in closed:
                    self.assertEqual(readlink_fd(proc.pid, fd), "/dev/null", fd)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)

    def test_a_log_reader_that_goes_away_does_not_end_the_process(self):
        # stderr a pipe whose reader is gone: the log writes fail and are
        # dropped, and the stop is as orderly as ever.
        d = self.make_dir(config="name: probe\n")
        proc = subprocess.Popen([NEWS, "-config", d.config_path], env=base_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        seen = b""
        deadline = time.monotonic() + 10
        while b"news: admin: listening on" not in seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, seen)
            if select.select([proc.stderr], [], [], left)[0]:
                chunk = os.read(proc.stderr.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
        proc.stderr.close()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)


class LifecycleTest(ServiceTest):
    def test_start_line_and_clean_stop_on_each_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                d = self.make_dir(config="name: probe\n")
                p = self.start_news(d)
                self.assertEqual(p.lines[0], "news: starting \u2014 name=probe admin_port=%d" % d.admin_port)
                p.signal(sig)
                self.assertEqual(p.wait_exit(), 0)
                self.assertEqual(p.lines[-1], "news: stopped")
                self.assertEqual(p.count("^news: stopped$"), 1)

    def test_log_lines_carry_a_local_time_stamp(self):
        d = self.make_dir(config="name: probe\n")
        p = self.start_news(d)
        p.signal()
        p.wait_exit()
        for line in p.raw_lines:
            self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} news: .*\n$")

    def test_second_signal_during_shutdown_changes_nothing(self):
        d = self.make_dir(config="name: probe\n")
        p = self.start_news(d)
        p.signal(signal.SIGTERM)
        p.signal(signal.SIGINT)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0)
        self.assertEqual(p.count("^news: stopped$"), 1)

    def test_a_stream_of_signals_to_the_very_end_never_kills_it(self):
        # A supervisor that repeats its signal: SIGTERM after SIGTERM, as fast
        # as they can be sent, from the first until the process has ended.
        # Every one after the first must be absorbed, also in the last instant
        # after "news: stopped", when the process is handing the signals back
        # to their default action. That instant lasts a few microseconds; the
        # rounds under strace stretch each change of a signal's action to
        # 50 ms, as a loaded host can, with the binary unchanged. Every other
        # round has fetched a feed first, so the thread that does that is
        # there too (the proxy refuses at once: a quick 50x answer).
        rounds = [(n, False) for n in range(12)]
        # A sanitizer's leak check cannot run under a tracer; there the check
        # itself, after the release, is the long instant.
        if strace_usable() and not built_with_sanitizer():
            rounds += [(n, True) for n in range(4)]
        for n, traced in rounds:
            with self.subTest(round=n, traced=traced):
                d = self.make_dir(config="name: probe\n")
                env = base_env(HTTPS_PROXY="http://127.0.0.1:%d" % free_port())
                argv = [NEWS, "-config", d.config_path]
                if traced:
                    argv = STRACE_STRETCHING_SIGACTION + argv
                p = self.start(argv, env=env)
                p.wait_line(r"^news: admin: listening on ")
                if n % 2:
                    answer = http_request(
                        d.admin_port, b"GET /news HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertTrue(answer.startswith(b"HTTP/1.1 50"), answer[:40])
                # A process descriptor: no signal can reach another process
                # that has taken the service's id after its end.
                pid = traced_child(p.proc.pid) if traced else p.proc.pid
                target = os.pidfd_open(pid)
                self.addCleanup(os.close, target)
                sent = 0
                while p.proc.poll() is None:
                    try:
                        signal.pidfd_send_signal(target, signal.SIGTERM)
                    except ProcessLookupError:
                        break
                    sent += 1
                self.assertEqual(p.wait_exit(), 0, "after %d signals" % sent)
                self.assertEqual(p.lines[-1], "news: stopped")
                self.assertEqual(p.count("^news: stopped$"), 1)

    def test_signals_blocked_by_the_parent_still_stop_it(self):
        # A parent may hand down a mask that blocks both signals.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                d = self.make_dir(config="name: probe\n")
                proc = self.popen_news(d, lambda: signal.pthread_sigmask(
                    signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM}), stderr=subprocess.PIPE)
                wait_until(lambda: http_ok(d.admin_port), what="the admin API")
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(messages(err.decode())[-1], "news: stopped")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"),
                         "needs root, unshare and ip for a network namespace of its own")
    def test_a_hub_lookup_that_hangs_never_holds_up_the_stop(self):
        # In a network namespace of its own, the service's resolver asks a
        # name server that never answers; the system's lookup cannot be
        # interrupted, and the stop must not wait for it.
        d = self.make_dir(config=hub_config("ws://hub.example:8080/ws", name="probe"))
        d.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        silent = os.path.join(d.path, "silent-dns.py")
        d.write("silent-dns.py",
                "import ctypes, socket\n"
                "ctypes.CDLL(None).prctl(1, 9)  # killed when the service ends\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.bind(('127.0.0.1', 53))\n"
                "print('ready', flush=True)\n"
                "while True:\n"
                "    s.recvfrom(512)\n"
                "    print('query', flush=True)\n")
        script = ("ip link set lo up && mount --bind %s /etc/resolv.conf && "
                  "{ python3 -u %s > %s & } && "
                  "while ! grep -q ready %s 2>/dev/null; do sleep 0.01; done && exec %s -config %s"
                  % (os.path.join(d.path, "resolv.conf"), silent,
                     os.path.join(d.path, "dns.log"), os.path.join(d.path, "dns.log"),
                     NEWS, d.config_path))
        p = self.start(["unshare", "-mn", "sh", "-c", script])
        p.wait_line(r"^news: admin: listening on ")
        wait_until(lambda: "query" in open(os.path.join(d.path, "dns.log")).read(),
                   what="the hub lookup reaching the name server")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(10), 0)  # the lookup itself would take 30 s
        self.assertEqual(p.lines[-1], "news: stopped")

    @unittest.skipIf(built_with_sanitizer(), "a sanitizer runtime needs descriptors of its own")
    def test_too_few_descriptors_to_start_is_one_line_and_exit_1(self):
        # With this few descriptors the process fails at one start-up step or
        # another (configuration, event loop, signals, listener): each ends
        # with a log line naming the shortage, never with an abort.
        d = self.make_dir(config="name: probe\n")
        for limit in range(4, 9):
            with self.subTest(limit=limit):
                proc = subprocess.run(["prlimit", "--nofile=%d:%d" % (limit, limit), NEWS,
                                       "-config", d.config_path],
                                      env=base_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      timeout=10)
                lines = messages(proc.stderr.decode("utf-8", "replace"))
                self.assertEqual(proc.returncode, 1, lines)
                self.assertRegex(lines[-1], r"^news: .*Too many open files", lines)



class WatchdogTest(ServiceTest):
    """WATCHDOG=1 from the main loop at half the interval the service manager
    gives in WATCHDOG_USEC, only to a manager watching this very process."""

    def notify_socket(self):
        tmp = tempfile.mkdtemp(prefix="news-watchdog-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(sock.close)
        return sock, path

    def notices(self, sock, seconds):
        """The notices received within the given time."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([sock], [], [], left)[0]:
                got.append(sock.recv(4096))
        return got

    def start_watched(self, watchdog_pid=None, usec=400000):
        sock, path = self.notify_socket()
        d = self.make_dir(config="name: probe\n")
        env = base_env(NOTIFY_SOCKET=path, WATCHDOG_USEC=str(usec))
        # exec keeps the shell's process id: WATCHDOG_PID can name the service.
        pid = {"ours": "$$", "other": "1", None: None}[watchdog_pid]
        script = ("export WATCHDOG_PID=%s; " % pid if pid else "") + 'exec "$0" -config "$1"'
        p = self.start(["sh", "-c", script, NEWS, d.config_path], env=env)
        sock.settimeout(10)
        self.assertEqual(sock.recv(4096), b"READY=1")
        return p, sock

    def test_watchdog_notices_at_half_the_interval(self):
        for watchdog_pid in (None, "ours"):
            with self.subTest(watchdog_pid=watchdog_pid):
                p, sock = self.start_watched(watchdog_pid)
                # 0.4 s asked: a notice every 0.2 s, so some 10 in 2 s.
                got = self.notices(sock, 2.0)
                self.assertTrue(set(got) <= {b"WATCHDOG=1"}, got)
                self.assertGreaterEqual(len(got), 5, got)
                self.assertLessEqual(len(got), 12, got)
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(), 0)
                self.assertIn(b"STOPPING=1", self.notices(sock, 0.5))

    def test_no_watchdog_for_another_process_or_a_bad_interval(self):
        cases = [("other", 400000), (None, 0), (None, "x"), (None, "-5"), (None, "")]
        for watchdog_pid, usec in cases:
            with self.subTest(watchdog_pid=watchdog_pid, usec=usec):
                p, sock = self.start_watched(watchdog_pid, usec)
                self.assertEqual(self.notices(sock, 1.0), [])
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
