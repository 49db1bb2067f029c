"""Installation and packaging: the tree of `cmake --install`, and the Debian
packages built by dpkg-buildpackage (their contents and metadata)."""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, ROOT, ServiceDir


def unit_settings(path):
    """The unit file's settings: {name: [values]} in the order written."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")) and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw).stdout


def package_version():
    return run(["dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian", "changelog"),
                "-S", "Version"]).strip()


# Where the packages are: NEWS_DEB_DIR (CI builds them there before the suite),
# else beside the source tree, where dpkg-buildpackage leaves them.
DEB_DIR = os.environ.get("NEWS_DEB_DIR", os.path.dirname(ROOT))


class RestartPolicy:
    """The unit's restart policy against the statuses the binary really ends
    with: a configuration error or a bad command line leaves the unit failed at
    once (systemd would otherwise restart it every RestartSec= for ever, the
    start limit never reached), a crash or a kill restarts it."""

    def check_restart_policy(self, unit_path, binary):
        settings = unit_settings(unit_path)
        self.assertEqual(settings.get("Restart"), ["on-failure"])
        prevented = " ".join(settings.get("RestartPreventExitStatus", [])).split()
        d = ServiceDir(config="name: [\n")
        self.addCleanup(d.cleanup)
        for what, args in (("a configuration error", ["-config", d.config_path]),
                           ("a bad command line", ["-bogus"])):
            with self.subTest(what):
                proc = subprocess.run([binary] + args, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      timeout=10)
                self.assertIn(proc.returncode, (1, 2), proc.stderr)
                self.assertIn(str(proc.returncode), prevented, what)
        # A crash or a kill ends the process by a signal: the unit restarts.
        for word in prevented:
            self.assertRegex(word, r"^([0-9]+|[A-Z_]+)$", "a signal would not restart the unit")
            self.assertFalse(word.startswith("SIG"), "a signal would not restart the unit")
        self.assertNotIn("0", prevented)
        # A set-up that systemd itself refuses the same way every time (the
        # credential file missing, ...) leaves the unit failed too; a passing
        # shortage restarts it.
        for name in ("CREDENTIALS", "CHDIR", "EXEC", "NAMESPACE", "USER"):
            self.assertIn(name, prevented)
        for name in ("MEMORY", "FDS", "CGROUP", "SUCCESS"):
            self.assertNotIn(name, prevented)
        if shutil.which("systemd-analyze"):
            known = {}
            for line in run(["systemd-analyze", "exit-status"]).splitlines()[1:]:
                name, status, _ = line.split()
                known[name] = status
            for word in prevented:
                if not word.isdigit():
                    self.assertIn(word, known, "not an exit status systemd knows")
                    self.assertGreaterEqual(int(known[word]), 200, word)
        self.assertEqual(settings.get("SuccessExitStatus"), None)
        self.assertEqual(settings.get("StartLimitBurst"), None)


class InstallTest(RestartPolicy, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="news-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def expected_files(self):
        files = ["sbin/news", "sbin/news-check", "share/man/man8/news.8",
                 "share/man/man8/news-check.8", "lib/systemd/system/news.service",
                 "lib/systemd/system/news.path",
                 "share/doc/news/examples/config.yml", "share/doc/news/examples/manifest.json"]
        for tool in ("hub", "feed"):
            if os.path.exists(os.path.join(BUILD, f"news-{tool}-standin")):
                files += [f"bin/news-{tool}-standin", f"share/man/man1/news-{tool}-standin.1"]
        return files

    def test_install_tree(self):
        prefix = os.path.join(self.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        for f in self.expected_files():
            self.assertTrue(os.path.isfile(os.path.join(prefix, f)), f)
        self.assertTrue(os.access(os.path.join(prefix, "sbin/news"), os.X_OK))
        with open(os.path.join(prefix, "lib/systemd/system/news.service")) as f:
            unit = f.read()
        self.assertIn(f"ExecStart={prefix}/sbin/news ", unit)
        for directive in ("Type=notify", "Restart=on-failure", "DynamicUser=yes",
                          "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                          "RestrictAddressFamilies=", "SystemCallFilter=@system-service",
                          "ProtectProc=invisible", "ProcSubset=pid", "UMask=0077"):
            self.assertIn(directive, unit)
        # A dynamic user needs a name that no account on the system has, or
        # systemd runs the unit as that account (Debian's base-passwd has
        # "news").
        users = unit_settings(os.path.join(prefix, "lib/systemd/system/news.service")).get("User")
        self.assertEqual(users, ["_news"])
        import pwd
        self.assertRaises(KeyError, pwd.getpwnam, "_news")
        # A main loop that stops turning is restarted; the service sends its
        # notices (WatchdogTest in test_entry) at half this interval.
        self.assertEqual(unit_settings(os.path.join(prefix, "lib/systemd/system/news.service"))
                         .get("WatchdogSec"), ["30s"])
        self.check_restart_policy(os.path.join(prefix, "lib/systemd/system/news.service"),
                                  os.path.join(prefix, "sbin/news"))
        # The installed binary runs and answers its usage.
        out = subprocess.run([os.path.join(prefix, "sbin/news"), "-h"], stderr=subprocess.PIPE,
                             text=True)
        self.assertEqual(out.returncode, 0)
        self.assertIn("-config string", out.stderr)
        # The path unit starts the service when the platform writes the
        # manifest later than the boot (the service is skipped until then).
        path_unit = unit_settings(os.path.join(prefix, "lib/systemd/system/news.path"))
        self.assertEqual(path_unit.get("PathChanged"), ["/etc/news/manifest.json"])
        self.assertEqual(path_unit.get("Unit"), ["news.service"])
        self.assertTrue(path_unit.get("WantedBy"))
        self.assertEqual(unit_settings(os.path.join(prefix, "lib/systemd/system/news.service"))
                         .get("ConditionPathExists"), ["/etc/news/manifest.json"])
        if shutil.which("systemd-analyze"):
            run(["systemd-analyze", "verify", "--man=no",
                 os.path.join(prefix, "lib/systemd/system/news.service"),
                 os.path.join(prefix, "lib/systemd/system/news.path")])
            self.check_documented_security_score(
                os.path.join(prefix, "lib/systemd/system/news.service"))
        if shutil.which("man"):
            for page in ["share/man/man8/news.8", "share/man/man8/news-check.8"] + [
                    f for f in self.expected_files() if f.startswith("share/man/man1/")]:
                text = run(["man", "-l", os.path.join(prefix, page)],
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
                self.assertIn("SYNOPSIS", text, page)
            text = run(["man", "-l", os.path.join(prefix, "share/man/man8/news.8")],
                       env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
            for section in ("EXIT STATUS", "FILES", "ENVIRONMENT", "journalctl -u news",
                            "LoadCredential=", "-check", "-version"):
                self.assertIn(section, text)

    def check_documented_security_score(self, unit):
        # The README gives the exposure figure with the command that gives
        # it; run on the unit as installed here, it gives the same figure.
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = " ".join(f.read().split())
        found = re.search(r"`(systemd-analyze security [^`]*)` (?:rates it|gives) "
                          r"([0-9]+\.[0-9])", readme)
        self.assertTrue(found, "no security figure with its command in README.md")
        argv = found.group(1).split()
        argv[-1] = unit
        out = run(argv)
        self.assertIn("Overall exposure level for news.service: %s " % found.group(2), out)


class SourcePackageTest(unittest.TestCase):
    def test_boost_build_depends_are_the_unversioned_packages(self):
        with open(os.path.join(ROOT, "debian", "control")) as f:
            source = f.read().split("\n\n")[0]
        field = re.search(r"^Build-Depends:(.*?)(?=^\S)", source, re.M | re.S).group(1)
        boost = [d.strip() for d in field.split(",") if "libboost" in d]
        self.assertTrue(boost)
        for dep in boost:
            first = dep.split("|")[0].strip()
            self.assertRegex(first, r"^libboost(-[a-z]+)?-dev \(>= 1\.81\)$", dep)
        # And the alternatives still build on this release.
        if shutil.which("dpkg-checkbuilddeps"):
            run(["dpkg-checkbuilddeps"], cwd=ROOT)


class DebianPackageTest(RestartPolicy, unittest.TestCase):
    """The packages of `dpkg-buildpackage -us -uc -b`, as Debian packages its
    daemons: stripped with an automatic -dbgsym, Depends computed, the
    configuration a conffile, the unit handled by dh_installsystemd."""

    @classmethod
    def setUpClass(cls):
        cls.version = package_version()
        cls.debs = {}
        for name in ("news", "news-standins", "news-dbgsym"):
            found = glob.glob(os.path.join(DEB_DIR, f"{name}_{cls.version}_*.deb"))
            if found:
                cls.debs[name] = max(found, key=os.path.getmtime)
        if "news" not in cls.debs:
            if os.environ.get("CI") or "NEWS_DEB_DIR" in os.environ:
                raise AssertionError(f"no news_{cls.version}_*.deb in {DEB_DIR}")
            raise unittest.SkipTest(f"no news_{cls.version}_*.deb in {DEB_DIR}: build it with "
                                    "dpkg-buildpackage -us -uc -b (CI does)")
        cls.tmp = tempfile.mkdtemp(prefix="news-deb-")
        cls.trees = {}
        for name, deb in cls.debs.items():
            tree = os.path.join(cls.tmp, name)
            run(["dpkg-deb", "-x", deb, tree])
            cls.trees[name] = tree

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def field(self, name, field):
        return run(["dpkg-deb", "--field", self.debs[name], field]).strip()

    def relations(self, name, field):
        """The package names in a relation field (alternatives included)."""
        try:
            text = self.field(name, field)
        except subprocess.CalledProcessError:
            return []
        return re.findall(r"(?:^|[,|])\s*([a-z0-9][a-z0-9.+-]*)", text)

    def files(self, name):
        out = run(["dpkg-deb", "--contents", self.debs[name]])
        return {line.split()[5].lstrip(".") for line in out.splitlines()
                if not line.startswith("d")}

    def test_three_packages(self):
        self.assertEqual(sorted(self.debs), ["news", "news-dbgsym", "news-standins"])

    def test_service_package_contents(self):
        files = self.files("news")
        for f in ("/usr/sbin/news", "/usr/sbin/news-check", "/usr/share/man/man8/news-check.8.gz",
                  "/etc/news/config.yml", "/lib/systemd/system/news.service",
                  "/lib/systemd/system/news.path",
                  "/usr/share/man/man8/news.8.gz", "/usr/share/doc/news/copyright",
                  "/usr/share/doc/news/changelog.gz",
                  "/usr/share/doc/news/examples/config.yml"):
            self.assertIn(f, files)
        self.assertFalse([f for f in files if "standin" in f])
        # Documentation for the installed system, not the developers' README
        # (about scripts/setup and build/news).
        self.assertIn("/usr/share/doc/news/README.Debian", files)
        self.assertFalse([f for f in files if f.startswith("/usr/share/doc/news/README.md")])
        # A daemon, in sbin with its section-8 page, as Debian's daemons are.
        self.assertFalse([f for f in files if f.startswith("/usr/bin/")])
        self.assertTrue(os.path.isdir(os.path.join(self.trees["news"], "etc/news")))
        # The conffile is the example configuration.
        with open(os.path.join(ROOT, "examples/config.yml"), "rb") as f:
            example = f.read()
        with open(os.path.join(self.trees["news"], "etc/news/config.yml"), "rb") as f:
            self.assertEqual(f.read(), example)
        self.assertEqual(run(["dpkg-deb", "--info", self.debs["news"], "conffiles"]).split(),
                         ["/etc/news/config.yml"])

    def test_binary_is_stripped_and_its_symbols_are_in_dbgsym(self):
        binary = os.path.join(self.trees["news"], "usr/sbin/news")
        sections = run(["readelf", "-S", "-W", binary])
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", binary])).group(1)
        self.assertIn("/usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:]),
                      self.files("news-dbgsym"))
        # The stripped binary runs.
        out = subprocess.run([binary, "--version"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout, "news %s\n" % self.version.split("-")[0])

    def test_depends(self):
        depends = [d.strip() for d in self.field("news", "Depends").split(",")]
        names = [re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends]
        self.assertEqual(len(names), len(set(names)), depends)
        # Linked (found by dh_shlibdeps), and loaded at run time (declared).
        for package in ("libc6", "libexpat1", "libcurl4", "libssl3", "libfyaml0",
                        "libstdc++6", "libgcc-s1"):
            self.assertIn(package, names)
        # The C++ runtime is the system's shared one, so that its security
        # updates reach the service.
        needed = run(["readelf", "-d", os.path.join(self.trees["news"], "usr/sbin/news")])
        for library in ("libstdc++.so.6", "libgcc_s.so.1"):
            self.assertIn("Shared library: [%s]" % library, needed)
        # Every feed fetch, and the hub link over wss://, verify peers
        # against the system's trust store.
        self.assertIn("ca-certificates", names)
        # news-feed-standin --make-ca runs the openssl command.
        self.assertIn("openssl", self.relations("news-standins", "Depends"))
        self.assertEqual(self.field("news", "Section"), "net")
        self.assertTrue(self.field("news", "Maintainer"))

    def test_unit_is_installed_enabled_and_started_by_the_maintainer_scripts(self):
        postinst = run(["dpkg-deb", "--info", self.debs["news"], "postinst"])
        self.assertIn("deb-systemd-helper", postinst)
        self.assertIn("news.service", postinst)
        self.assertIn("news.path", postinst)
        self.assertIn("deb-systemd-invoke", postinst)
        for script in ("prerm", "postrm"):
            self.assertIn("news.service", run(["dpkg-deb", "--info", self.debs["news"], script]))
        unit = os.path.join(self.trees["news"], "lib/systemd/system/news.service")
        with open(unit) as f:
            self.assertIn("ExecStart=/usr/sbin/news -config /etc/news/config.yml\n", f.read())
        if shutil.which("systemd-analyze"):
            # Exposure 2.0 at most (the threshold is in tenths).
            run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", unit])

    def test_restart_policy(self):
        self.check_restart_policy(
            os.path.join(self.trees["news"], "lib/systemd/system/news.service"),
            os.path.join(self.trees["news"], "usr/sbin/news"))

    def test_standins_package(self):
        files = self.files("news-standins")
        for tool in ("hub", "feed"):
            self.assertIn(f"/usr/bin/news-{tool}-standin", files)
            self.assertIn(f"/usr/share/man/man1/news-{tool}-standin.1.gz", files)
        self.assertIn("/usr/share/doc/news-standins/copyright", files)


# Stand-ins for systemd's tools, for news-check on a host whose PID 1 is not
# systemd. systemctl prints the properties in $NEWS_TEST_SHOW (show) and the
# unit's files in $NEWS_TEST_CAT (cat). systemd-run
# records its command line in $NEWS_TEST_RUN_LOG (JSON) and runs the command
# with the settings that a test can reproduce without systemd: the
# environment, the environment files, the working directory, and a dynamic
# user as "nobody".
FAKE_SYSTEMCTL = """#!/bin/sh
case $1 in
  show) cat "$NEWS_TEST_SHOW" ;;
  cat) cat "$NEWS_TEST_CAT" ;;
  *) exit 1 ;;
esac
"""
FAKE_SYSTEMD_RUN = """#!/usr/bin/python3
import json, os, shlex, sys
args = sys.argv[1:]
with open(os.environ["NEWS_TEST_RUN_LOG"], "w") as f:
    json.dump(args, f)
if os.environ.get("NEWS_TEST_RUN_STATUS"):
    sys.exit(int(os.environ["NEWS_TEST_RUN_STATUS"]))
props = [args[i + 1] for i, a in enumerate(args) if a == "-p"]
command = args[args.index("--") + 1:]
env = {"PATH": "/usr/bin:/bin"}
cwd = "/"
for prop in props:
    name, value = prop.split("=", 1)
    if name == "Environment":
        env.update(w.split("=", 1) for w in shlex.split(value))
    elif name == "EnvironmentFile":
        path = value.lstrip("-")
        if os.path.exists(path) or not value.startswith("-"):
            for line in open(path):
                if "=" in line and not line.startswith("#"):
                    k, v = line.rstrip("\\n").split("=", 1)
                    env[k] = v
    elif name == "WorkingDirectory":
        cwd = value.lstrip("-")
    elif name == "DynamicUser" and value == "yes":
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
os.chdir(cwd)
os.execve(command[0], command, env)
"""


class UnitCheckTest(unittest.TestCase):
    """news-check: the check before a restart takes the unit's own settings
    from systemd, so that its verdict is the one the next start gives."""

    SCRIPT = os.path.join(ROOT, "packaging", "news-check")

    def setUp(self):
        from harness import NEWS
        self.tmp = tempfile.mkdtemp(prefix="news-check-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        # A copy that the unit's user can run wherever the build is.
        self.news = os.path.join(self.tmp, "news")
        shutil.copy2(NEWS, self.news)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name, text in (("systemctl", FAKE_SYSTEMCTL), ("systemd-run", FAKE_SYSTEMD_RUN)):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.etc = os.path.join(self.tmp, "etc")
        os.mkdir(self.etc)
        os.chmod(self.etc, 0o755)
        self.config = self.write("config.yml", "name: probe\n")
        self.write("manifest.json", '{"admin": {"port": 8081}}')

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.etc, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def show(self, *extra, dynamic_user="yes"):
        """systemctl show's lines for a unit like the packaged one."""
        return "\n".join([
            "LoadState=loaded",
            "NeedDaemonReload=no",
            "ExecStart={ path=%s ; argv[]=%s -config %s ; ignore_errors=no ; "
            "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }"
            % (self.news, self.news, self.config),
            "User=", "Group=", "DynamicUser=" + dynamic_user, "SupplementaryGroups=",
            "Environment=CV_VERSION_DIR=" + self.etc,
            "WorkingDirectory=" + self.etc,
            "UMask=0077",
            "ProtectSystem=strict",
            "ProtectHome=yes",
            "PrivateTmp=yes",
            "ReadOnlyPaths=",
        ] + list(extra)) + "\n"

    UNIT_FILE = ("# /lib/systemd/system/news.service\n[Unit]\nDescription=news\n\n"
                 "[Service]\nType=notify\nExecStart=/usr/sbin/news -config /etc/news/config.yml\n")

    def check(self, show, cat=UNIT_FILE, run_status=None):
        """Runs news-check with the stand-ins; returns (status, stderr, the
        command line systemd-run was given)."""
        with open(os.path.join(self.tmp, "show"), "w") as f:
            f.write(show)
        with open(os.path.join(self.tmp, "cat"), "w") as f:
            f.write(cat)
        log = os.path.join(self.tmp, "run.json")
        if os.path.exists(log):
            os.unlink(log)
        env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin",
                   NEWS_TEST_SHOW=os.path.join(self.tmp, "show"),
                   NEWS_TEST_CAT=os.path.join(self.tmp, "cat"), NEWS_TEST_RUN_LOG=log,
                   NEWS_TEST_RUN_STATUS=str(run_status or ""))
        proc = subprocess.run([self.SCRIPT], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=20)
        argv = None
        if os.path.exists(log):
            with open(log) as f:
                argv = json.load(f)
        return proc.returncode, proc.stderr, argv

    def direct_check(self, env=None):
        """`news -check` as a person runs it by hand."""
        return subprocess.run([self.news, "-check", "-config", self.config],
                              env=env or {"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=20)

    # The credential as README.Debian sets it up: a drop-in.
    CREDENTIAL_DROP_IN = ("\n# /etc/systemd/system/news.service.d/credential.conf\n"
                          "[Service]\nLoadCredential=corvel_api_key:/etc/news/corvel_api_key\n")

    def test_the_unit_settings_are_handed_to_the_check(self):
        # systemd 252 prints LoadCredential= as "[unprintable]": the
        # credentials come from the unit's files.
        code, err, argv = self.check(self.show(
            "EnvironmentFiles=/etc/news/news.env (ignore_errors=yes)",
            "LoadCredential=[unprintable]", "LoadCredentialEncrypted=[unprintable]"),
            cat=self.UNIT_FILE + self.CREDENTIAL_DROP_IN)
        self.assertIsNotNone(argv, err)
        props = [argv[i + 1] for i, a in enumerate(argv) if a == "-p"]
        for prop in ("DynamicUser=yes", "User=news", "Environment=CV_VERSION_DIR=" + self.etc,
                     "EnvironmentFile=-/etc/news/news.env", "WorkingDirectory=" + self.etc,
                     "UMask=0077", "ProtectSystem=strict", "ProtectHome=yes",
                     "PrivateTmp=yes",
                     "LoadCredential=corvel_api_key:/etc/news/corvel_api_key"):
            self.assertIn(prop, props)
        self.assertFalse([p for p in props if p.endswith("=")], props)
        self.assertFalse([p for p in props if "[unprintable]" in p], props)
        for option in ("--wait", "--pipe"):
            self.assertIn(option, argv)
        # The check's credentials are shown where the unit's own are, the
        # path that config.yml names.
        check_unit = [a for a in argv if a.startswith("--unit=")][0][len("--unit="):]
        self.assertIn("BindReadOnlyPaths=/run/credentials/%s.service:"
                      "/run/credentials/news.service" % check_unit, props)
        self.assertEqual(argv[argv.index("--") + 1:],
                         [self.news, "-config", self.config, "-check"])

    def test_credentials_follow_the_files_in_the_order_they_apply(self):
        # Set in the unit, cleared and set anew by a drop-in, continued on a
        # second line, in a section other than [Service], in a comment.
        cat = (self.UNIT_FILE + "LoadCredential=old:/etc/news/old\n"
               "\n# /etc/systemd/system/news.service.d/a.conf\n"
               "[Unit]\nLoadCredential=unit:/not/this\n"
               "[Service]\n# LoadCredential=comment:/not/this\n"
               "LoadCredential=\n"
               "  LoadCredential = corvel_api_key:/etc/news/\\\n"
               "corvel_api_key  \n"
               "\n# /etc/systemd/system/news.service.d/b.conf\n"
               "[Service]\nLoadCredentialEncrypted=sealed:/etc/news/sealed.cred\n"
               "LoadCredential=second:/etc/news/second\n")
        code, err, argv = self.check(self.show("LoadCredential=[unprintable]"), cat=cat)
        self.assertIsNotNone(argv, err)
        props = [argv[i + 1] for i, a in enumerate(argv) if a == "-p"]
        self.assertEqual([p for p in props if p.startswith("LoadCredential")],
                         ["LoadCredential=corvel_api_key:/etc/news/ corvel_api_key",
                          "LoadCredential=second:/etc/news/second",
                          "LoadCredentialEncrypted=sealed:/etc/news/sealed.cred"])

    def test_refusals_before_a_check_that_would_not_be_the_next_start(self):
        for what, show, cat, message in (
                ("files changed since systemd read them",
                 self.show().replace("NeedDaemonReload=no", "NeedDaemonReload=yes"), self.UNIT_FILE,
                 "news-check: the files of news.service changed on disk: "
                 "run systemctl daemon-reload first"),
                ("a specifier", self.show(),
                 self.UNIT_FILE + "LoadCredential=key:%E/news/key\n",
                 "news-check: LoadCredential=key:%E/news/key: a specifier (%) is not resolved "
                 "by news-check")):
            with self.subTest(what):
                code, err, argv = self.check(show, cat=cat)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertIsNone(argv)

    def test_a_start_that_systemd_cannot_set_up_fails_the_check_with_its_reason(self):
        # systemd-run ends with the unit's status: 243 when a credential file
        # is missing, and nothing printed. The check says so and fails.
        code, err, argv = self.check(self.show(), cat=self.UNIT_FILE + self.CREDENTIAL_DROP_IN,
                                     run_status=243)
        self.assertIsNotNone(argv, err)
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^news-check: systemd could not set up the unit's start: "
                         r"status 243(/CREDENTIALS)? \(see: journalctl -u news-check-\d+\.service\)\n$")
        # The check's own verdict is passed on as it is.
        code, err, _ = self.check(self.show(), run_status=1)
        self.assertEqual((code, err), (1, ""))

    def test_the_packaged_user_name_is_handed_on(self):
        code, err, argv = self.check(self.show().replace("User=\n", "User=_news\n"))
        props = [argv[i + 1] for i, a in enumerate(argv) if a == "-p"]
        self.assertEqual([p for p in props if p.startswith("User=")], ["User=_news"])
        self.assertIn("DynamicUser=yes", props)

    def test_no_credential_no_bind_and_a_named_user_kept(self):
        code, err, argv = self.check(self.show(dynamic_user="no").replace(
            "User=\n", "User=newsd\n"))
        props = [argv[i + 1] for i, a in enumerate(argv) if a == "-p"]
        self.assertIn("User=newsd", props)
        self.assertIn("DynamicUser=no", props)
        self.assertFalse([p for p in props if p.startswith("BindReadOnlyPaths=")], props)

    def test_the_verdict_uses_the_unit_environment(self):
        # The name comes from the unit's environment file: a check by hand
        # without it fails, the unit's check passes.
        self.write("config.yml", "name: ${NEWS_CHECK_NAME}\n")
        env_file = self.write("news.env", "NEWS_CHECK_NAME=probe\n", 0o644)
        direct = self.direct_check()
        self.assertEqual(direct.returncode, 1, direct.stderr)
        code, err, _ = self.check(self.show("EnvironmentFiles=%s (ignore_errors=yes)"
                                            % env_file, dynamic_user="no"))
        self.assertEqual(code, 0, err)
        self.assertIn("news: check: configuration", err)
        self.assertIn("name=probe admin_port=8081", err)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to check as another user")
    def test_a_file_the_unit_user_cannot_read_fails_the_check(self):
        # Mode 0600, owned by root: root's check by hand passes, the unit's
        # dynamic user cannot read it, and neither can the unit's check.
        os.chmod(self.config, 0o600)
        direct = self.direct_check()
        self.assertEqual(direct.returncode, 0, direct.stderr)
        code, err, _ = self.check(self.show())
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"news: config: .*[Pp]ermission denied")

    def test_a_unit_that_is_not_loaded_is_an_error(self):
        code, err, argv = self.check("LoadState=not-found\nExecStart=\n")
        self.assertEqual(code, 1)
        self.assertIn("news-check: the unit news.service is not loaded (not-found)", err)
        self.assertIsNone(argv)

if __name__ == "__main__":
    unittest.main()
