"""Installation and packaging: the installed tree, the .deb and the unit."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, ROOT


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw).stdout


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="news-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def expected_files(self):
        files = ["bin/news", "share/man/man8/news.8", "lib/systemd/system/news.service",
                 "share/doc/news/examples/config.yml", "share/doc/news/examples/manifest.json"]
        for tool in ("hub", "feed"):
            if os.path.exists(os.path.join(BUILD, f"news-{tool}-standin")):
                files.append(f"bin/news-{tool}-standin")
        return files

    def test_install_tree(self):
        prefix = os.path.join(self.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        for f in self.expected_files():
            self.assertTrue(os.path.isfile(os.path.join(prefix, f)), f)
        self.assertTrue(os.access(os.path.join(prefix, "bin/news"), os.X_OK))
        unit = open(os.path.join(prefix, "lib/systemd/system/news.service")).read()
        self.assertIn(f"ExecStart={prefix}/bin/news ", unit)
        for directive in ("Type=notify", "Restart=on-failure", "DynamicUser=yes",
                          "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                          "RestrictAddressFamilies="):
            self.assertIn(directive, unit)
        # The installed binary runs and answers its usage.
        out = subprocess.run([os.path.join(prefix, "bin/news"), "-h"], stderr=subprocess.PIPE,
                             text=True)
        self.assertEqual(out.returncode, 0)
        self.assertIn("-config string", out.stderr)
        if shutil.which("systemd-analyze"):
            run(["systemd-analyze", "verify", "--man=no",
                 os.path.join(prefix, "lib/systemd/system/news.service")])
        if shutil.which("man"):
            text = run(["man", "-l", os.path.join(prefix, "share/man/man8/news.8")],
                       env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
            self.assertIn("EXIT STATUS", text)

    def test_deb_package(self):
        out = os.path.join(self.tmp, "deb")
        run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        contents = run(["dpkg-deb", "--contents", os.path.join(out, debs[0])])
        for f in self.expected_files():
            self.assertIn("./usr/" + f, contents)
        unit = run(["sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -xO ./usr/lib/systemd/system/news.service",
                    "sh", os.path.join(out, debs[0])])
        self.assertIn("ExecStart=/usr/bin/news ", unit)
        # libcurl and libfyaml are loaded at run time, out of sight of the
        # library scan; OpenSSL is linked and found by it.
        depends = run(["dpkg-deb", "--field", os.path.join(out, debs[0]), "Depends"])
        for package in ("libcurl4", "libssl3", "libfyaml0"):
            self.assertRegex(depends, r"(^|, )%s\b" % package)


if __name__ == "__main__":
    unittest.main()
