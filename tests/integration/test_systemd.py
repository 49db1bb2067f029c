"""The installed packages under a real systemd: a Debian 12 root booted with
systemd as its PID 1 in a container (systemd-nspawn), the packages installed
there with apt, and the unit watched through systemctl and journalctl as an
operator watches it.

The root is made once per machine with mmdebstrap and kept under
/var/cache/news-test-box/ (NEWS_BOX_CACHE); each run boots a fresh overlay of
it that is gone when the box powers off. The box shares the host's network,
so the service's admin port is on the host's 127.0.0.1.

Needs root, systemd-nspawn (systemd-container), mmdebstrap, the archive for
the first root, and the packages (NEWS_DEB_DIR, as the install test finds
them). Without one of them the test says why and is skipped; with
NEWS_BOX_REQUIRED=1 (CI) that is a failure instead."""

import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import ROOT, STAMP, free_port, wait_until

CACHE = os.environ.get("NEWS_BOX_CACHE", "/var/cache/news-test-box")
DEB_DIR = os.environ.get("NEWS_DEB_DIR", os.path.dirname(ROOT))
REQUIRED = os.environ.get("NEWS_BOX_REQUIRED") == "1"
BOX_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"

# What the root is made of. The service's libraries are in it already, so
# that installing the packages needs no download; a dependency added later is
# fetched by apt in the box. A change here makes a new root.
ROOT_RECIPE = [
    "mmdebstrap", "--variant=apt", "--skip=cleanup/apt/lists",
    "--include=systemd,systemd-sysv,dbus,curl,ca-certificates,"
    "libcurl4,libexpat1,libfyaml0,libssl3,openssl",
    # The archive is a snapshot, older than its Valid-Until.
    "--customize-hook=echo 'Acquire::Check-Valid-Until \"false\";' "
    ">\"$1/etc/apt/apt.conf.d/99news-box\"",
    # apt's timers never hold the lock during a test.
    "--customize-hook=ln -sf /dev/null \"$1/etc/systemd/system/apt-daily.timer\"",
    "--customize-hook=ln -sf /dev/null \"$1/etc/systemd/system/apt-daily-upgrade.timer\"",
    "bookworm",
]


def skip_or_fail(reason):
    """Without a box the test is skipped, visibly (CTest marks the line
    below as a skip), unless a box is required."""
    if REQUIRED:
        raise AssertionError("no box: " + reason)
    print("news-box: skipped: " + reason, file=sys.stderr, flush=True)
    raise unittest.SkipTest(reason)


def box_root():
    """The cached root for ROOT_RECIPE, made under a lock if missing."""
    key = hashlib.sha256("\0".join(ROOT_RECIPE).encode()).hexdigest()[:12]
    root = os.path.join(CACHE, "bookworm-" + key)
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(root, "usr/lib/systemd/systemd")):
            return root
        # Roots of an older recipe and a half-made one go.
        for old in glob.glob(os.path.join(CACHE, "bookworm-*")):
            shutil.rmtree(old, ignore_errors=True)
        tmp = root + ".new"
        started = time.monotonic()
        proc = subprocess.run(ROOT_RECIPE[:-1] + [ROOT_RECIPE[-1], tmp],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=480)
        if proc.returncode != 0:
            shutil.rmtree(tmp, ignore_errors=True)
            skip_or_fail("mmdebstrap could not make the root: " +
                         " | ".join(proc.stdout.strip().splitlines()[-3:]))
        os.rename(tmp, root)
        print("news-box: root made in %.0f s" % (time.monotonic() - started), file=sys.stderr)
        return root


def descendants(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    out.append(int(child))
                    out.extend(descendants(int(child)))
    except OSError:
        pass
    return out


def ns_pid(pid):
    """The process's PIDs from the host's namespace inward (NSpid)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return [int(p) for p in line.split()[1:]]
    except OSError:
        pass
    return []


class Box:
    """A booted overlay of the root; commands run in it through nsenter."""

    def __init__(self, root, share):
        self.name = "news-box-%d" % os.getpid()
        self.log_path = os.path.join(share, "boot.log")
        self.log = open(self.log_path, "w")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--directory=" + root,
             "--machine=" + self.name, "--register=no", "--keep-unit", "--console=pipe",
             "--volatile=overlay", "--bind=%s:/share" % share],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.pid1 = None

    def find_init(self, timeout=30):
        def init():
            if self.nspawn.poll() is not None:
                return -1
            for pid in descendants(self.nspawn.pid):
                pids = ns_pid(pid)
                if len(pids) > 1 and pids[-1] == 1:
                    return pid
            return None
        pid = wait_until(init, timeout=timeout, interval=0.05, what="the box's PID 1")
        if pid < 0:
            return None
        self.pid1 = pid
        return pid

    def boot_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-2000:]

    def run(self, *argv, check=True, timeout=120, env=()):
        """A command in the box, with a clean environment."""
        proc = subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "env", "-i", BOX_PATH, "LANG=C.UTF-8",
             "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "DEBIAN_FRONTEND=noninteractive",
             *env, *argv],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError("in the box, %s: status %d\n%s" %
                                 (" ".join(argv), proc.returncode, proc.stdout))
        return proc

    def boot_state(self, timeout=60):
        """The box's state once its boot has finished ("running", or
        "degraded" when a unit of its own failed), or what went wrong.
        systemctl answers once PID 1 has set up its socket, and says
        "offline" until it has made /run/systemd/system."""
        last = []

        def finished():
            out = self.run("systemctl", "is-system-running", "--wait", check=False,
                           timeout=timeout).stdout.strip()
            last[:] = [out]
            return "Failed to connect" not in out and out not in ("offline", "unknown") and out
        try:
            wait_until(finished, timeout=timeout, interval=0.1, what="the box's boot")
        except AssertionError:
            pass
        return last[0] if last else "no answer"

    def sh(self, script, **kw):
        return self.run("sh", "-ec", script, **kw)

    def power_off(self):
        """Powers the box off (systemd's SIGRTMIN+4), then kills it if it
        has not gone within 30 s; the overlay goes with it."""
        if self.nspawn.poll() is None:
            if self.pid1:
                try:
                    os.kill(self.pid1, signal.SIGRTMIN + 4)
                except ProcessLookupError:
                    pass
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                for pid in (self.pid1, self.nspawn.pid):
                    if pid:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                self.nspawn.wait(30)
        self.log.close()


def readme_debian_recipe():
    """The shell lines of README.Debian's credential recipe, from the key's
    file to the daemon-reload (comments and continuations as a shell reads
    them)."""
    with open(os.path.join(ROOT, "debian", "news.README.Debian")) as f:
        text = f.read()
    block = re.search(r"^  (install -m 0600 /dev/stdin /etc/news/corvel_api_key.*?"
                      r"^  systemctl daemon-reload)$", text, re.M | re.S)
    assert block, "README.Debian has no credential recipe"
    lines = [line.strip() for line in block.group(1).replace("\\\n", " ").split("\n")]
    # The first line reads the key that a person types: the test pipes it.
    lines[0] = lines[0].split("#")[0].strip()
    return lines


def http_get(port, path="/status"):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.status, r.read()


class BoxTest(unittest.TestCase):
    """The steps run in order (their names sort so), on one box."""

    KEY = "box-hub-key"

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            skip_or_fail("needs root to boot a container")
        for tool, package in (("systemd-nspawn", "systemd-container"),
                              ("mmdebstrap", "mmdebstrap"), ("nsenter", "util-linux"),
                              ("dpkg-deb", "dpkg")):
            if not shutil.which(tool):
                skip_or_fail("%s is missing (package %s; scripts/setup installs it)"
                             % (tool, package))
        version = subprocess.run(
            ["dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian", "changelog"),
             "-S", "Version"], check=True, capture_output=True, text=True).stdout.strip()
        debs = {}
        for name in ("news", "news-standins"):
            found = glob.glob(os.path.join(DEB_DIR, "%s_%s_*.deb" % (name, version)))
            if found:
                debs[name] = max(found, key=os.path.getmtime)
        if len(debs) != 2:
            reason = ("no news and news-standins %s packages in %s: build them with "
                      "dpkg-buildpackage -us -uc -b (CI does)" % (version, DEB_DIR))
            if os.environ.get("CI") or "NEWS_DEB_DIR" in os.environ:
                raise AssertionError(reason)
            skip_or_fail(reason)
        root = box_root()
        started = time.monotonic()
        cls.share = tempfile.mkdtemp(prefix="news-box-")
        cls.addClassCleanup(shutil.rmtree, cls.share, True)
        os.chmod(cls.share, 0o755)
        cls.version = version
        cls.debs = {}
        for name, deb in debs.items():
            cls.debs[name] = "/share/" + os.path.basename(deb)
            shutil.copy(deb, cls.share)
        cls.box = Box(root, cls.share)
        cls.addClassCleanup(cls.box.power_off)
        if not cls.box.find_init():
            skip_or_fail("systemd-nspawn did not boot the root: " + cls.box.boot_log())
        state = cls.box.boot_state()
        if state not in ("running", "degraded"):
            skip_or_fail("the box's systemd did not come up (%s): %s" %
                         (state.strip(), cls.box.boot_log()))
        cls.admin_port, cls.hub_port = free_port(), free_port()
        # The stand-in hub, in the box, demands the key.
        cls.box.run("apt-get", "install", "-y", "--no-install-recommends",
                    cls.debs["news"], cls.debs["news-standins"], timeout=300)
        cls.box.run("systemd-run", "--unit=hub", "-p", "Environment=HUB_API_KEY=" + cls.KEY,
                    "news-hub-standin", "--port", str(cls.hub_port), "--require-key")
        # The operator's edit of the conffile: the hub's address.
        cls.box.sh("sed -i 's|ws://localhost:8080/ws|ws://127.0.0.1:%d/ws|' "
                   "/etc/news/config.yml" % cls.hub_port)
        cls.box.sh("install -m 0600 /dev/null /etc/news/news.env && "
                   "echo CORVEL_API_KEY=%s >/etc/news/news.env" % cls.KEY)
        print("news-box: booted and installed in %.1f s" % (time.monotonic() - started),
              file=sys.stderr)

    # Helpers.

    def show(self, *props, unit="news.service"):
        out = self.box.run("systemctl", "show", unit, *["--property=" + p for p in props]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_state(self, want, timeout=30, **extra):
        """Waits until news.service's properties have the values given."""
        props = dict(extra, ActiveState=want)

        def reached():
            got = self.show(*props)
            return got if all(got.get(k) == str(v) for k, v in props.items()) else None
        try:
            return wait_until(reached, timeout=timeout, interval=0.1,
                              what="news.service %s" % props)
        except AssertionError:
            print(self.box.run("systemctl", "status", "news", check=False).stdout,
                  file=sys.stderr)
            raise

    def journal(self, invocation=None, unit="news.service"):
        argv = ["journalctl", "--no-pager", "-o", "cat"]
        argv += ["_SYSTEMD_INVOCATION_ID=" + invocation] if invocation else ["-u", unit]
        return self.box.run(*argv).stdout

    def wait_journal(self, line, invocation, timeout=30):
        wait_until(lambda: line in self.journal(invocation), timeout=timeout, interval=0.2,
                   what="%r in the journal" % line)

    def write_manifest(self):
        # As the platform does: written beside it, then renamed into place.
        self.box.sh("echo '{\"admin\": {\"port\": %d}}' >/etc/news/.manifest.new && "
                    "mv /etc/news/.manifest.new /etc/news/manifest.json" % self.admin_port)

    def reset_start_limit(self):
        # The steps start the unit more often than systemd's start limit
        # (5 in 10 s) allows; reset-failed clears the count.
        self.box.run("systemctl", "reset-failed", "news.service", check=False)

    def ensure_running(self):
        self.reset_start_limit()
        if self.show("ActiveState")["ActiveState"] != "active":
            self.box.run("systemctl", "start", "news.path", "news.service")
        return self.wait_state("active", SubState="running")

    # The steps.

    def test_01_the_path_unit_starts_the_service_once_the_manifest_is_written(self):
        # Installed without a manifest: skipped, not failed; the path unit waits.
        got = self.show("ActiveState", "ConditionResult", "UnitFileState")
        self.assertEqual((got["ActiveState"], got["ConditionResult"], got["UnitFileState"]),
                         ("inactive", "no", "enabled"))
        self.assertEqual(self.show("ActiveState", unit="news.path")["ActiveState"], "active")
        self.write_manifest()
        self.wait_state("active", SubState="running")
        # Ready (Type=notify) only once the port answers.
        self.assertEqual(http_get(self.admin_port), (200, b'{"ok":true}'))
        invocation = self.show("InvocationID")["InvocationID"]
        # Every line is in the journal; the key from news.env reaches the hub.
        self.wait_journal("news: corvel: connected", invocation)
        self.assertIn("news: admin: listening", self.journal(invocation))

    def test_02_readiness_comes_only_once_the_port_answers(self):
        self.ensure_running()
        for _ in range(3):
            # `systemctl restart` returns once the service said READY=1.
            self.reset_start_limit()
            self.box.run("systemctl", "restart", "news")
            self.assertEqual(http_get(self.admin_port), (200, b'{"ok":true}'))

    def test_03_stop_ends_with_its_line_and_status_0_and_the_path_unit_starts_it_again(self):
        self.ensure_running()
        invocation = self.show("InvocationID")["InvocationID"]
        self.box.run("systemctl", "stop", "news")
        got = self.show("ActiveState", "Result", "ExecMainStatus", "ExecMainCode")
        self.assertEqual((got["ActiveState"], got["Result"], got["ExecMainStatus"]),
                         ("inactive", "success", "0"))
        last = self.journal(invocation).rstrip().splitlines()[-1]
        self.assertEqual(STAMP.sub("", last), "news: stopped")
        # A later write of the manifest starts the stopped service again...
        self.write_manifest()
        self.wait_state("active", SubState="running")
        # ...unless news.path is stopped too.
        self.box.run("systemctl", "stop", "news.path", "news.service")
        self.write_manifest()
        with self.assertRaises(AssertionError):
            wait_until(lambda: self.show("ActiveState")["ActiveState"] != "inactive",
                       timeout=2, interval=0.1)
        self.reset_start_limit()
        self.box.run("systemctl", "start", "news.path", "news.service")
        self.wait_state("active", SubState="running")

    def test_04_a_bad_configuration_leaves_the_unit_failed_once_with_its_fatal_line(self):
        self.ensure_running()
        self.box.sh("cp /etc/news/config.yml /share/config.yml.good && "
                    "echo 'reconnect_base_ms: [' >>/etc/news/config.yml")
        try:
            self.assertNotEqual(self.box.run("systemctl", "restart", "news",
                                             check=False).returncode, 0)
            # Failed, not waiting for a restart ("activating (auto-restart)").
            self.wait_state("failed", Result="exit-code", ExecMainStatus=1)
            self.assertEqual(self.show("NRestarts")["NRestarts"], "0")
            status = self.box.run("systemctl", "status", "news", check=False).stdout
            self.assertRegex(status, r"news: config: ")
            self.assertIn("status=1/FAILURE", status)
        finally:
            self.box.sh("cp /share/config.yml.good /etc/news/config.yml")
        self.ensure_running()

    def test_05_a_kill_or_a_crash_restarts_it(self):
        self.ensure_running()
        for sig in ("KILL", "SEGV", "ABRT"):
            with self.subTest(sig):
                self.reset_start_limit()
                before = self.show("MainPID", "NRestarts")
                self.box.run("systemctl", "kill", "--kill-who=main", "--signal=SIG" + sig, "news")
                self.wait_state("active", SubState="running",
                                NRestarts=int(before["NRestarts"]) + 1)
                self.assertNotEqual(self.show("MainPID")["MainPID"], before["MainPID"])
                self.assertEqual(http_get(self.admin_port), (200, b'{"ok":true}'))

    def test_06_the_watchdog_kills_a_main_loop_that_stopped_and_it_restarts(self):
        self.ensure_running()
        before = self.show("MainPID", "NRestarts")
        self.box.sh("kill -STOP %d" % int(before["MainPID"]))
        # WatchdogSec=30s; the last notice was at most 15 s before the stop.
        self.wait_state("active", timeout=60, SubState="running",
                        NRestarts=int(before["NRestarts"]) + 1)
        self.assertRegex(self.journal(unit="news.service") +
                         self.box.run("journalctl", "--no-pager", "-o", "cat", "_PID=1").stdout,
                         r"news\.service: Watchdog timeout")
        self.assertEqual(http_get(self.admin_port), (200, b'{"ok":true}'))

    def test_07_it_runs_as_a_dynamic_user_of_its_own(self):
        self.ensure_running()
        pid = self.show("MainPID")["MainPID"]
        status = self.box.run("cat", "/proc/%s/status" % pid).stdout
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        # systemd's range for dynamic users, not base-passwd's "news" (9).
        self.assertTrue(61184 <= uid <= 65519, uid)
        news = self.box.run("getent", "passwd", "news", check=False).stdout
        self.assertNotEqual(news.split(":")[2:3], [str(uid)])
        self.assertEqual(self.show("User")["User"], "_news")
        # No account of the name was made on the system.
        self.assertEqual(self.box.run("grep", "-c", "^_news:", "/etc/passwd",
                                      check=False).stdout.strip(), "0")

    def test_08_the_credential_reaches_the_service_and_news_check_agrees_with_the_start(self):
        self.ensure_running()
        # The credential set up with README.Debian's commands as written
        # there (the key piped in where a person types it), and no news.env.
        recipe = readme_debian_recipe()
        self.box.run("sh", "-ec", "rm /etc/news/news.env\n"
                     "printf %s " + self.KEY + " | " + recipe[0] + "\n" + "\n".join(recipe[1:]))
        self.box.sh("sed -i 's|^corvel_api_key: .*|corvel_api_key: "
                    "${file:/run/credentials/news.service/corvel_api_key}|' /etc/news/config.yml\n"
                    "systemctl stop news")
        check = self.box.run("news-check", check=False)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertIn("news: check: configuration", check.stdout)
        self.box.run("systemctl", "restart", "news")
        self.wait_journal("news: corvel: connected", self.show("InvocationID")["InvocationID"])
        # The credential file missing: news-check refuses, and the start
        # fails once (243/CREDENTIALS), without restarting for ever.
        self.box.sh("mv /etc/news/corvel_api_key /share/corvel_api_key")
        try:
            check = self.box.run("news-check", check=False)
            self.assertEqual(check.returncode, 1, check.stdout)
            self.assertIn("news-check: systemd could not set up the unit's start: "
                          "status 243/CREDENTIALS", check.stdout)
            self.assertNotEqual(self.box.run("systemctl", "restart", "news",
                                             check=False).returncode, 0)
            self.wait_state("failed", Result="exit-code", ExecMainStatus=243)
            self.assertEqual(self.show("NRestarts")["NRestarts"], "0")
        finally:
            self.box.sh("mv /share/corvel_api_key /etc/news/corvel_api_key")
        self.ensure_running()

    def test_09_systemd_analyze_verifies_the_units_and_rates_the_sandbox(self):
        verify = self.box.run("systemd-analyze", "verify", "--man=no", "news.service",
                              "news.path", check=False)
        self.assertEqual((verify.returncode, verify.stdout), (0, ""))
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = " ".join(f.read().split())
        figure = re.search(r"`systemd-analyze security news` does on the running system", readme)
        self.assertTrue(figure, "README gives no figure for the running system")
        score = re.search(r"`systemd-analyze security [^`]*` gives ([0-9]+\.[0-9])",
                          readme).group(1)
        security = self.box.run("systemd-analyze", "security", "news.service").stdout
        self.assertIn("Overall exposure level for news.service: %s " % score, security)

    def test_10_an_upgrade_keeps_the_edited_conffile_and_restarts_the_service(self):
        self.ensure_running()
        before = self.show("MainPID", "InvocationID")
        config = self.box.run("cat", "/etc/news/config.yml").stdout
        self.assertIn("ws://127.0.0.1:%d/ws" % self.hub_port, config)
        # The same package under a later version.
        newer = self.version + "+box1"
        tree = os.path.join(self.share, "upgrade")
        subprocess.run(["dpkg-deb", "-R", os.path.join(self.share,
                                                       os.path.basename(self.debs["news"])),
                        tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"^Version: .*$", "Version: " + newer, text, flags=re.M))
        deb = os.path.join(self.share, "news_upgrade.deb")
        subprocess.run(["dpkg-deb", "-Zgzip", "-b", tree, deb], check=True,
                       stdout=subprocess.DEVNULL)
        self.box.run("apt-get", "install", "-y", "/share/news_upgrade.deb", timeout=300)
        self.assertEqual(self.box.run("dpkg-query", "-W", "-f=${Version}", "news").stdout, newer)
        self.assertEqual(self.box.run("cat", "/etc/news/config.yml").stdout, config)
        self.assertEqual(self.box.sh("ls /etc/news/ | grep -c dpkg || true").stdout.strip(), "0")
        self.wait_state("active", SubState="running")
        self.assertNotEqual(self.show("InvocationID")["InvocationID"], before["InvocationID"])
        self.assertEqual(http_get(self.admin_port), (200, b'{"ok":true}'))
        # Disabled, as README.Debian says to keep it down, an upgrade (its
        # maintainer scripts have run when apt returns) leaves it down.
        self.box.run("systemctl", "disable", "--now", "news.path", "news")
        self.box.run("apt-get", "install", "-y", "--reinstall", "/share/news_upgrade.deb",
                     timeout=300)
        for unit in ("news.service", "news.path"):
            self.assertEqual(self.show("ActiveState", "UnitFileState", unit=unit),
                             {"ActiveState": "inactive", "UnitFileState": "disabled"}, unit)
        self.box.run("systemctl", "enable", "--now", "news.path", "news")
        self.wait_state("active", SubState="running")

    def test_11_purge_leaves_nothing_but_the_operator_drop_in(self):
        # What the platform and the operator put in /etc/news goes first.
        self.box.sh("rm -f /etc/news/manifest.json /etc/news/news.env /etc/news/corvel_api_key")
        self.box.run("apt-get", "purge", "-y", "news", "news-standins", timeout=300)
        for package in ("news", "news-standins"):
            status = self.box.run("dpkg-query", "-W", "-f=${Status}", package, check=False)
            self.assertTrue(status.returncode != 0 or "not-installed" in status.stdout,
                            status.stdout)
        left = self.box.sh(
            "find /etc /lib/systemd /usr/lib/systemd /var/lib/systemd /run/systemd/system "
            "/usr/sbin /usr/bin /usr/share/doc /usr/share/man "
            "\\( -name 'news*' -o -name '_news*' \\) -print 2>/dev/null || true").stdout.split()
        # The operator's drop-in stays, as every file an operator makes.
        self.assertEqual(left, ["/etc/systemd/system/news.service.d"])
        self.assertEqual(self.box.run("ls", "/etc/systemd/system/news.service.d").stdout,
                         "credential.conf\n")
        self.assertEqual(self.show("LoadState")["LoadState"], "not-found")
        self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
        self.assertEqual(self.box.run("grep", "-c", "news", "/etc/passwd",
                                      check=False).stdout.strip(), "1")  # base-passwd's own


if __name__ == "__main__":
    unittest.main()
