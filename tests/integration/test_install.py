"""Installation and packaging: the tree of `cmake --install`, and the Debian
packages built by dpkg-buildpackage (their contents and metadata)."""

import glob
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
            self.assertRegex(word, r"^[0-9]+$", "a signal would not restart the unit")
        self.assertNotIn("0", prevented)
        self.assertEqual(settings.get("SuccessExitStatus"), None)
        self.assertEqual(settings.get("StartLimitBurst"), None)


class InstallTest(RestartPolicy, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="news-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def expected_files(self):
        files = ["bin/news", "share/man/man8/news.8", "lib/systemd/system/news.service",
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
        self.assertTrue(os.access(os.path.join(prefix, "bin/news"), os.X_OK))
        with open(os.path.join(prefix, "lib/systemd/system/news.service")) as f:
            unit = f.read()
        self.assertIn(f"ExecStart={prefix}/bin/news ", unit)
        for directive in ("Type=notify", "Restart=on-failure", "DynamicUser=yes",
                          "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                          "RestrictAddressFamilies=", "SystemCallFilter=@system-service",
                          "ProtectProc=invisible", "ProcSubset=pid", "UMask=0077"):
            self.assertIn(directive, unit)
        self.check_restart_policy(os.path.join(prefix, "lib/systemd/system/news.service"),
                                  os.path.join(prefix, "bin/news"))
        # The installed binary runs and answers its usage.
        out = subprocess.run([os.path.join(prefix, "bin/news"), "-h"], stderr=subprocess.PIPE,
                             text=True)
        self.assertEqual(out.returncode, 0)
        self.assertIn("-config string", out.stderr)
        if shutil.which("systemd-analyze"):
            run(["systemd-analyze", "verify", "--man=no",
                 os.path.join(prefix, "lib/systemd/system/news.service")])
        if shutil.which("man"):
            for page in ["share/man/man8/news.8"] + [
                    f for f in self.expected_files() if f.startswith("share/man/man1/")]:
                text = run(["man", "-l", os.path.join(prefix, page)],
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
                self.assertIn("SYNOPSIS", text, page)
            text = run(["man", "-l", os.path.join(prefix, "share/man/man8/news.8")],
                       env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
            for section in ("EXIT STATUS", "FILES", "ENVIRONMENT", "journalctl -u news",
                            "LoadCredential=", "-check", "-version"):
                self.assertIn(section, text)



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

    def files(self, name):
        out = run(["dpkg-deb", "--contents", self.debs[name]])
        return {line.split()[5].lstrip(".") for line in out.splitlines()
                if not line.startswith("d")}

    def test_three_packages(self):
        self.assertEqual(sorted(self.debs), ["news", "news-dbgsym", "news-standins"])

    def test_service_package_contents(self):
        files = self.files("news")
        for f in ("/usr/bin/news", "/etc/news/config.yml", "/lib/systemd/system/news.service",
                  "/usr/share/man/man8/news.8.gz", "/usr/share/doc/news/copyright",
                  "/usr/share/doc/news/changelog.gz",
                  "/usr/share/doc/news/examples/config.yml"):
            self.assertIn(f, files)
        self.assertFalse([f for f in files if "standin" in f])
        self.assertTrue(os.path.isdir(os.path.join(self.trees["news"], "etc/news")))
        # The conffile is the example configuration.
        with open(os.path.join(ROOT, "examples/config.yml"), "rb") as f:
            example = f.read()
        with open(os.path.join(self.trees["news"], "etc/news/config.yml"), "rb") as f:
            self.assertEqual(f.read(), example)
        self.assertEqual(run(["dpkg-deb", "--info", self.debs["news"], "conffiles"]).split(),
                         ["/etc/news/config.yml"])

    def test_binary_is_stripped_and_its_symbols_are_in_dbgsym(self):
        binary = os.path.join(self.trees["news"], "usr/bin/news")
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
        for package in ("libc6", "libexpat1", "libcurl4", "libssl3", "libfyaml0"):
            self.assertIn(package, names)
        self.assertEqual(self.field("news", "Section"), "net")
        self.assertTrue(self.field("news", "Maintainer"))

    def test_unit_is_installed_enabled_and_started_by_the_maintainer_scripts(self):
        postinst = run(["dpkg-deb", "--info", self.debs["news"], "postinst"])
        self.assertIn("deb-systemd-helper", postinst)
        self.assertIn("news.service", postinst)
        self.assertIn("deb-systemd-invoke", postinst)
        for script in ("prerm", "postrm"):
            self.assertIn("news.service", run(["dpkg-deb", "--info", self.debs["news"], script]))
        unit = os.path.join(self.trees["news"], "lib/systemd/system/news.service")
        with open(unit) as f:
            self.assertIn("ExecStart=/usr/bin/news -config /etc/news/config.yml\n", f.read())
        if shutil.which("systemd-analyze"):
            # Exposure 2.0 at most (the threshold is in tenths).
            run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", unit])

    def test_restart_policy(self):
        self.check_restart_policy(
            os.path.join(self.trees["news"], "lib/systemd/system/news.service"),
            os.path.join(self.trees["news"], "usr/bin/news"))

    def test_standins_package(self):
        files = self.files("news-standins")
        for tool in ("hub", "feed"):
            self.assertIn(f"/usr/bin/news-{tool}-standin", files)
            self.assertIn(f"/usr/share/man/man1/news-{tool}-standin.1.gz", files)
        self.assertIn("/usr/share/doc/news-standins/copyright", files)


if __name__ == "__main__":
    unittest.main()
