"""The configuration through the real binary: the loader's fatal lines, the
name fallback, the credential, and bad input of every kind."""

import json
import os
import random
import resource
import shutil
import signal
import subprocess
import unittest

from harness import NEWS, ServiceTest, base_env, built_with_sanitizer, messages, run_news

EM = "\u2014"


class ConfigTest(ServiceTest):
    def fails_with(self, args, line, env=None, cwd=None, timeout=60.0):
        """Runs the binary to its end: status 1 and exactly one line."""
        code, err = run_news(args, env=env, cwd=cwd, timeout=timeout)
        self.assertEqual(code, 1, err)
        self.assertEqual(messages(err), [line])
        return err

    def test_start_line_shows_the_configured_name_and_port(self):
        d = self.make_dir(config="name: probe-\u00e9\nreconnect_base_ms: ${NEWS_IT_MS}\n")
        p = self.start_news(d, env=base_env(NEWS_IT_MS="750"))
        self.assertEqual(p.lines[0], f"news: starting {EM} name=probe-\u00e9 admin_port={d.admin_port}")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0)
        self.assertEqual(p.lines[-1], "news: stopped")

    def test_missing_manifest_is_fatal_also_without_a_config_file(self):
        for config in ("name: x\n", None):
            with self.subTest(config=config):
                d = self.make_dir(config=config, manifest=False)
                m = os.path.join(d.path, "manifest.json")
                self.fails_with(["-config", d.config_path],
                                f"news: config: read {m}: open {m}: no such file or directory")

    def test_manifest_errors(self):
        cases = [
            ('{"admin": {"port": 8081,}}', "parse {m}: syntax error at line 1, column 25"),
            ('{"admin": {"port": "8081"}}', "parse {m}: admin.port must be a number, not a string"),
            ('{"admin": {"port": 8081.0}}',
             "parse {m}: admin.port must be an integer written without a fraction or an "
             "exponent, within the signed 64-bit range"),
            ('{"admin": 8081}', "parse {m}: admin must be an object or null, not a number"),
            ('"admin"', "parse {m}: the top level must be an object, not a string"),
            ("[" * 100000, "parse {m}: too deep at line 1, column 1001"),
            ('{"admin": {"port": 70000}}', "{m}: admin.port 70000 is missing or out of range 1-65535"),
            ('{"admin": {}}', "{m}: admin.port 0 is missing or out of range 1-65535"),
            # a member given twice is checked each time, not only where it is last
            ('{"admin": {"port": "x"}, "admin": {"port": 8081}}',
             "parse {m}: admin.port must be a number, not a string"),
            ('{"admin": {"port": true, "port": 8081}}',
             "parse {m}: admin.port must be a number, not a boolean"),
            ('{"admin": [], "admin": {"port": 8081}}',
             "parse {m}: admin must be an object or null, not an array"),
        ]
        for manifest, want in cases:
            with self.subTest(manifest=manifest[:40]):
                d = self.make_dir(config="name: x\n", manifest=manifest)
                m = os.path.join(d.path, "manifest.json")
                self.fails_with(["-config", d.config_path], "news: config: " + want.format(m=m))

    def test_manifest_with_escapes_of_lone_surrogates_in_ignored_members_starts(self):
        # What json.dumps writes for a file name holding a byte that is not UTF-8.
        name = json.dumps(os.fsdecode(b"news-\xe9.tar"))
        self.assertIn("\\udce9", name)
        for extra in ('"files": [%s]' % name, '%s: {"\\ud800": "\\udc00\\ud800"}' % name):
            with self.subTest(extra=extra):
                d = self.make_dir(config="name: x\n")
                d.write("manifest.json", '{"admin": {"port": %d, "dir": %s}, %s}'
                        % (d.admin_port, name, extra))
                p = self.start_news(d)
                self.assertEqual(p.lines[0], f"news: starting {EM} name=x admin_port={d.admin_port}")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(), 0)

    def test_manifest_with_bytes_that_are_not_utf8_in_ignored_members_starts(self):
        d = self.make_dir(config="name: x\n")
        d.write("manifest.json", b'{"admin": {"port": %d, "dir": "news-\xe9.tar"}, "\xff": 1}'
                % d.admin_port, mode="wb")
        p = self.start_news(d)
        self.assertEqual(p.lines[0], f"news: starting {EM} name=x admin_port={d.admin_port}")

    def test_version_directory_from_the_environment(self):
        d = self.make_dir(config="name: x\n", manifest=False)
        v = self.make_dir()
        p = self.start_news(d, env=base_env(CV_VERSION_DIR=v.path + "//."))
        self.assertEqual(p.lines[0], f"news: starting {EM} name=x admin_port={v.admin_port}")

    def test_config_path_is_a_directory(self):
        d = self.make_dir()
        path = os.path.join(d.path, "conf.d")
        os.mkdir(path)
        self.fails_with(["-config", path], f"news: config: read {path}: is a directory")

    def test_unreadable_config_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the child as an unprivileged user")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        d = self.make_dir(config="name: x\n")
        os.chmod(d.path, 0o755)
        os.chmod(d.config_path, 0o000)
        proc = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             NEWS, "-config", d.config_path],
            env=base_env(), cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=30)
        code, err = proc.returncode, proc.stderr.decode("utf-8", "replace")
        if code == 127 or "setpriv:" in err:
            self.skipTest("cannot run the child as an unprivileged user: " + err.strip())
        self.assertEqual(code, 1, err)
        self.assertEqual(messages(err),
                         [f"news: config: open {d.config_path}: permission denied"])

    def test_yaml_and_reference_errors(self):
        cases = [
            ("name: [x\n", "yaml: line 2, column 1: flow sequence without a closing bracket"),
            ("name: x\nname: y\n", 'yaml: line 2: key "name" given twice in one mapping'),
            ("reconnect_base_ms: soon\n",
             'yaml: line 1: cannot decode "soon" as an integer for reconnect_base_ms'),
            ('reconnect_base_ms: "750"\n',
             'yaml: line 1: cannot decode "750" as an integer for reconnect_base_ms '
             "(a quoted or block value is always text)"),
            ("name: x\ncorvel_ws_url: ws://${NEWS_IT_UNSET}/ws\n",
             "config line 2: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            ("name: ${file:/nonexistent/key}\n",
             "config line 1: ${file:/nonexistent/key}: open /nonexistent/key: "
             "no such file or directory"),
            ("- just\n- a list\n", "yaml: line 1: the top level must be a mapping, not a sequence"),
            # A node begins at its block indicator, anchor or tag, even when
            # its text stands on a later line.
            ("name: x\ncorvel_ws_url: |\n\n  ${NEWS_IT_UNSET}\n",
             "config line 2: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            ("name: x\ncorvel_ws_url: &u\n  ${NEWS_IT_UNSET}\n",
             "config line 2: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            ("name: x\r\ncorvel_ws_url: !!str\r\n  ${NEWS_IT_UNSET}\r\n",
             "config line 2: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            # References are expanded before the record is decoded, so their
            # error comes before a key given twice.
            ("name: ${NEWS_IT_UNSET}\nname: b\n",
             "config line 1: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            ("name: x ${A\n", 'config line 1: unterminated ${ in "x ${A" (write $$ for a literal $)'),
            # The credential is never shown, not even in this error.
            ("corvel_api_key: s3cr3t-${x\n",
             "config line 1: unterminated ${ in the value of corvel_api_key, not shown "
             "(write $$ for a literal $)"),
        ]
        for config, want in cases:
            with self.subTest(config=config):
                d = self.make_dir(config=config)
                self.fails_with(["-config", d.config_path], "news: config: " + want)

    def check(self, config, **kw):
        """Runs -check on a configuration text (str or bytes): (status, messages)."""
        d = self.make_dir()
        d.write("config.yml", config if isinstance(config, bytes) else config.encode(), mode="wb")
        code, err = run_news(["-check", "-config", d.config_path], **kw)
        return code, messages(err), d

    def test_yaml_corners_that_would_lose_settings_are_refused(self):
        bom = "\ufeff"
        cases = [
            # Two anchors or two tags on one node: refused at the top as in a
            # mapping (the column is libfyaml's: the anchor's name).
            ("&a &b {name: x}\n", "yaml: line 1, column 5: two anchors for a single value"),
            ("&a\n&b\nname: x\n", "yaml: line 2, column 2: two anchors for a single value"),
            ("&a !!map &b\nname: x\n", "yaml: line 1, column 11: two anchors for a single value"),
            ("!!map !!map {name: x}\n", "yaml: line 1, column 7: two tags for a single value"),
            ("key: &a &b v\n",
             "yaml: line 1, column 10: two anchors for a single value while in mapping"),
            # Text after a complete document that starts no new one.
            ("{name: x}\n&a\n", "yaml: line 2, column 2: missing document start"),
            # A byte order mark anywhere but at the start or inside quotes.
            (f"name: x\n{bom}reconnect_base_ms: 7\n",
             "yaml: line 2, column 1: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            (f"{bom}{bom}name: x\n",
             "yaml: line 1, column 2: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            (f"name: caf\u00e9{bom}\n",
             "yaml: line 1, column 11: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            (f"name: x # {bom}\n",
             "yaml: line 1, column 11: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            (f"name: |\n  a{bom}\n",
             "yaml: line 2, column 4: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            (f"name: x\r\n{bom}'q': 1\n",
             "yaml: line 2, column 1: a byte order mark may stand only at the start of the text "
             "or inside a quoted scalar"),
            # A key that is no scalar, given twice: compared by what it holds.
            ("{ &a [a, &b b]: *b, *a : [c, *b, d]}\n",
             "yaml: line 1: a sequence key given twice in one mapping"),
            ("[a]: 1\n[a]: 2\n", "yaml: line 2: a sequence key given twice in one mapping"),
            ("name: x\n? {p: 1, q: [2]}\n: 1\n? {q: [2], p: 1}\n: 2\n",
             "yaml: line 4: a mapping key given twice in one mapping"),
            ("outer:\n  ? &k [a, [b, {c: d}]]\n  : 1\n  ? *k\n  : 2\n",
             "yaml: line 4: a sequence key given twice in one mapping"),
            ("? &k [a, *k]\n: 1\n",
             "yaml: line 1: a key holds itself through an alias inside it"),
        ]
        for config, want in cases:
            with self.subTest(config=config):
                code, lines, _ = self.check(config)
                self.assertEqual((code, lines), (1, ["news: config: " + want]))

    def test_yaml_corners_that_are_valid_load(self):
        bom = "\ufeff"
        cases = [
            (f"{bom}name: x\n", "x"),
            (f'name: "a{bom}b"\n', f"a{bom}b"),
            (f"name: 'a{bom}b'\n", f"a{bom}b"),
            (f"name: x\n...\n{bom}--- later document\n", "x"),
            ("&a {name: x}\n", "x"),
            ("&a\nname: x\n", "x"),
            ("!!map &a\nname: x\n", "x"),
            ("name: x\n--- [\n", "x"),
            # An alias stands for the last node anchored with its name before it.
            ("a: &n first\nb: &n second\nname: *n\nc: &n third\n", "second"),
            # Keys that are no scalars and differ, if only in order or kind.
            ("[a]: 1\n[b]: 2\n? [a, b]\n: 3\n? [b, a]\n: 4\n? {a: b}\n: 5\n"
             "? [{a: b}]\n: 6\n? []\n: 7\n? {}\n: 8\nname: x\n", "x"),
        ]
        for config, name in cases:
            with self.subTest(config=config):
                code, lines, d = self.check(config)
                self.assertEqual(code, 0, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(f" are valid {EM} name={name} admin_port=", lines[0])

    def test_many_anchors_and_aliases_load(self):
        # Each anchor cost a scan of all the others: half a minute at 20,000
        # and a minute and a half at 60,000. Linear in the text now.
        n = 60000
        anchors = "".join(f"key_{i}: &anchor_{i} value {i}\n" for i in range(n))
        aliases = "".join(f"alias_{i}: *anchor_{i}\n" for i in range(n))
        for what, config in (("anchors", anchors), ("aliases", anchors + aliases)):
            with self.subTest(what):
                code, lines, _ = self.check(config + "name: *anchor_7\n")
                self.assertEqual(code, 0, lines)
                self.assertIn(f" are valid {EM} name=value 7 admin_port=", lines[0])

    def test_aliases_that_multiply_a_key_are_compared_without_expanding_it(self):
        # Each level holds the last one twice: 2^60 scalars once expanded.
        levels = "".join(f"l{i}: &l{i} [*l{i - 1}, *l{i - 1}]\n" for i in range(1, 61))
        base = "l0: &l0 [x]\n" + levels
        for keys, want in (("? *l60\n: 1\n? *l59\n: 2\n", 0), ("? *l60\n: 1\n? *l60\n: 2\n", 1)):
            with self.subTest(keys=keys):
                code, lines, _ = self.check(base + "m:\n" + "".join("  " + k for k in keys.splitlines(True))
                                            + "name: x\n")
                self.assertEqual(code, want, lines)
                if want:
                    self.assertEqual(lines, ["news: config: yaml: line 65: a sequence key given "
                                             "twice in one mapping"])

    def test_credential_never_appears_in_errors(self):
        # Whatever the fault, an error about the credential's value says what
        # and where, but shows none of it; nor does an error about a value
        # that a reference filled from a file or a variable. The name of a
        # variable or file it comes from is no secret and is shown.
        d = self.make_dir()
        d.write("keyfile", "Sekr1t\n")
        hidden = "in the value of corvel_api_key, not shown"
        cases = [
            ("corvel_api_key: ${HUB-KEY:-dev-Sekr1t-123}\n",
             f"config line 1: invalid reference {hidden} (write $$ for a literal $)"),
            ("corvel_api_key: ${NEWS_IT_UNSET}\n",
             "config line 1: environment variable NEWS_IT_UNSET is not set (or empty) and "
             "${NEWS_IT_UNSET} has no :-default"),
            ("corvel_api_key: ${file:/nonexistent/keyfile}\n",
             "config line 1: ${file:/nonexistent/keyfile}: open /nonexistent/keyfile: "
             "no such file or directory"),
            ("corvel_api_key: Sekr1t-${x\n",
             f"config line 1: unterminated ${{ {hidden} (write $$ for a literal $)"),
            ("corvel_api_key:\n  - ${HUB-KEY:-Sekr1t}\n",
             f"config line 2: invalid reference {hidden} (write $$ for a literal $)"),
            ("corvel_api_key: !!int Sekr1t\n",
             "yaml: line 1: the value of corvel_api_key (not shown) is not a valid !!int"),
            ("corvel_api_key: !!bool Sekr1t\n",
             "yaml: line 1: the value of corvel_api_key (not shown) is not a valid !!bool"),
            ("corvel_api_key: *Sekr1t\n", f"yaml: line 1: unknown anchor referenced {hidden}"),
            ("corvel_api_key: {Sekr1t: 1, Sekr1t: 2}\n",
             f"yaml: line 1: a key given twice in one mapping {hidden}"),
            # A key that is an alias of the credential, or of a filled value.
            ("corvel_api_key: &k Sekr1t\nother: {*k : 1, *k : 2}\n",
             "yaml: line 2: key the value of corvel_api_key (not shown) given twice in one "
             "mapping"),
            ("proxy: &p ${NEWS_IT_PROXY}\nother:\n  *p : 1\n  *p : 2\n",
             'yaml: line 4: key the expansion of "${NEWS_IT_PROXY}" given twice in one mapping'),
            # An anchored value is the credential's too.
            ("name: &k !!int Sekr1t\ncorvel_api_key: *k\n",
             "yaml: line 1: the value of corvel_api_key (not shown) is not a valid !!int"),
            ("other: &k ${HUB-KEY:-Sekr1t}\ncorvel_api_key: *k\n",
             f"config line 1: invalid reference {hidden} (write $$ for a literal $)"),
            # libfyaml's own diagnostics, which quote bytes of the text.
            ('corvel_api_key: "Sek\\qr1t"\n',
             "yaml: line 1, column 21: invalid escape in double-quoted string"),
            ("corvel_api_key: @Sekr1t\n",
             "yaml: line 1, column 17: plain scalar cannot start with this character"),
            # A value filled by a reference shows as written.
            ("reconnect_base_ms: ${NEWS_IT_PROXY}\n",
             'yaml: line 1: cannot decode the expansion of "${NEWS_IT_PROXY}" as an integer for '
             "reconnect_base_ms"),
            ("auto_start: ${file:keyfile}\n",
             'yaml: line 1: cannot decode the expansion of "${file:keyfile}" as a boolean for '
             "auto_start"),
        ]
        env = base_env(NEWS_IT_PROXY="http://user:Sekr1t@127.0.0.1:3128")
        for config, want in cases:
            with self.subTest(config=config):
                d.write("config.yml", config)
                err = self.fails_with(["-config", d.config_path], "news: config: " + want,
                                      env=env, cwd=d.path)
                self.assertNotIn("Sekr1t", err)

    def test_file_reference_path_that_no_file_can_have(self):
        # A zero byte (from a "\0" escape) ends no path early, and a control
        # byte in a path or a name shows escaped.
        d = self.make_dir()
        d.write("p", "content of p\n")
        cases = [
            ('name: "${file:p\\0x}"\n',
             "config line 1: ${file:p\\x00x}: open p\\x00x: invalid argument"),
            ('name: "${file:p\\0}"\n', "config line 1: ${file:p\\x00}: open p\\x00: invalid argument"),
            ('name: "${file:p\\nx}"\n',
             "config line 1: ${file:p\\nx}: open p\\nx: no such file or directory"),
            ('name: "${A\\0B}"\n', "config line 1: invalid reference ${A\\x00B} (write $$ for a literal $)"),
            ('name: "${A\\0:-x}"\n',
             "config line 1: invalid reference ${A\\x00:-x} (write $$ for a literal $)"),
        ]
        for config, want in cases:
            with self.subTest(config=config):
                d.write("config.yml", config)
                self.fails_with(["-config", d.config_path], "news: config: " + want, cwd=d.path)

    def test_block_scalar_at_the_end_of_the_text(self):
        # An empty block on the last line is the empty text: the name then
        # falls back to the working directory. A last line without a line
        # break after it has none to keep.
        empty = None
        cases = [
            ("name: |\n", empty), ("name: >\n", empty), ("name: |+\n", empty),
            ("name: >+\n", empty), ("name: > # c\n", empty), ("name: |\r\n", empty),
            ("name: &a |\n", empty), ("name: !!str |\n", empty), ("name: !!str >-\n", empty),
            ("name: |\n  abc", "abc"), ("name: |+\n  abc", "abc"), ("name: |-\n  abc", "abc"),
            ("name: |\r\n  abc", "abc"), ("name: | # c\n  abc", "abc"),
            ("name: >\n  abc\n  def", "abc def"), ("name: |2\n   abc", " abc"),
        ]
        for config, want in cases:
            with self.subTest(config=config):
                d = self.make_dir()
                d.write("config.yml", config)
                p = self.start_news(d, env=base_env(PWD=d.path), cwd=d.path)
                p.wait_line(r"^news: admin: listening")
                if want is None:
                    base = os.path.basename(d.path)
                    self.assertEqual(p.lines[0], f'config: no `name:` set; falling back to "{base}" '
                                                 f"(working directory) {EM} set `name: {base}` in config.yml")
                    want = base
                line = [l for l in p.lines if l.startswith("news: starting")][0]
                self.assertEqual(line, f"news: starting {EM} name={want} admin_port={d.admin_port}")
                p.signal(signal.SIGTERM)
                self.assertEqual(p.wait_exit(), 0)
        # Texts with line breaks, seen quoted in the error of a field that
        # takes no text: where the last line is blank, or the text ends in a
        # line break, the break before it stays.
        cases = [
            ("|\n  abc", "abc"), (">\n  abc\n\n  def", "abc\\ndef"), ("|\n  abc\n\n", "abc\\n"),
            ("|\n  abc\n  ", "abc\\n"), ("|\n  abc\n     ", "abc\\n   "),
            ("|+\n  abc\n\n  ", "abc\\n\\n"), ("|+\n  abc\n  def", "abc\\ndef"),
            ("|\n  abc\n# end", "abc\\n"), ("|\n", ""),
        ]
        d = self.make_dir()
        for block, want in cases:
            with self.subTest(block=block):
                d.write("config.yml", "auto_start: " + block)
                self.fails_with(["-config", d.config_path],
                                f'news: config: yaml: line 1: cannot decode "{want}" as a boolean '
                                "for auto_start")

    def test_deep_nesting_is_refused_without_reading_on(self):
        # libfyaml's scanner read a megabyte of "[" ahead of its depth check,
        # holding some 350 MB of tokens; the refusal now costs what the depth
        # limit does. Measured by memory, not by time: the child gets 128 MB
        # of address space, which the old way ran out of.
        if built_with_sanitizer():
            self.skipTest("memory bounds are checked without a sanitizer")
        limit = 128 << 20
        cases = [
            ("flow", b"[" * 1000000, "yaml: line 1, column 64: Max depth (64) exceeded"),
            ("mapping", b"{" * 1000000, "yaml: line 1, column 64: Max depth (64) exceeded"),
            ("value", b"name: " + b"[" * 1000000, "yaml: line 1, column 69: Max depth (64) exceeded"),
            ("quoted", b'[ "]", ' * 200000, "yaml: line 1, column 442: Max depth (64) exceeded"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                d = self.make_dir()
                d.write("config.yml", data, mode="wb")
                proc = subprocess.run(
                    [NEWS, "-config", d.config_path], env=base_env(), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                err = proc.stderr.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 1, err[:500])
                self.assertEqual(messages(err), ["news: config: " + want])

    def test_name_falls_back_to_the_working_directory_through_a_symlink(self):
        d = self.make_dir(config='name: ""\n')
        real = os.path.join(d.path, "real")
        link = os.path.join(d.path, "svc-link")
        os.mkdir(real)
        os.symlink(real, link)
        p = self.start([NEWS, "-config", d.config_path], env=base_env(PWD=link), cwd=link)
        p.wait_line(r"^news: admin: listening")
        self.assertEqual(p.lines[0], f'config: no `name:` set; falling back to "svc-link" '
                                     f"(working directory) {EM} set `name: svc-link` in config.yml")
        self.assertEqual(p.lines[1], f"news: starting {EM} name=svc-link admin_port={d.admin_port}")

    def test_warning_precedes_the_fatal_line(self):
        d = self.make_dir(config="name: ''\n", manifest=False)
        m = os.path.join(d.path, "manifest.json")
        code, err = run_news(["-config", "config.yml"], env=base_env(PWD=d.path), cwd=d.path)
        self.assertEqual(code, 1)
        base = os.path.basename(d.path)
        self.assertEqual(messages(err), [
            f'config: no `name:` set; falling back to "{base}" (working directory) {EM} '
            f"set `name: {base}` in config.yml",
            f"news: config: read manifest.json: open manifest.json: no such file or directory",
        ])
        self.assertNotIn(m, err)  # the manifest path stays relative, as given

    def test_credential_never_appears_in_output(self):
        env_secret = "env-secret-4d1f"
        file_secret = "file-secret-9c2e"
        d = self.make_dir()
        key = d.write("key", file_secret + "\n")
        d.write("config.yml", f"name: probe\ncorvel_api_key: ${{file:{key}}}\n")
        for env in (base_env(CORVEL_API_KEY=env_secret), base_env()):
            with self.subTest(env_key="CORVEL_API_KEY" in env):
                p = self.start_news(d, env=env)
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait_exit(), 0)
                out = "\n".join(p.raw_lines)
                self.assertNotIn(env_secret, out)
                self.assertNotIn(file_secret, out)
        # Nor when start-up fails after the credential was read.
        d.write("config.yml", f"corvel_api_key: ${{file:{key}}}\nauto_start: sometimes\n")
        code, err = run_news(["-config", d.config_path], env=base_env(CORVEL_API_KEY=env_secret))
        self.assertEqual(code, 1)
        self.assertNotIn(env_secret, err)
        self.assertNotIn(file_secret, err)

    def test_bad_input_ends_in_a_clear_error(self):
        rnd = random.Random(7)
        garbage = bytes(rnd.randrange(256) for _ in range(4096))
        with open("/bin/true", "rb") as f:
            binary = f.read()
        cases = [
            ("garbage", garbage, r"^news: config: yaml: line \d+, column \d+: "),
            ("binary", binary, r"^news: config: yaml: line 1, column \d+: "),
            ("invalid utf-8", b"name: caf\xe9\n", r"^news: config: yaml: line 1, column 10: invalid UTF-8 \(byte 0xe9\)$"),
            ("nul", b"name: a\x00b\n", r"^news: config: yaml: line 1, column 8: control character U\+0000 is not allowed$"),
            ("deep flow", b"[" * 100000, r"^news: config: yaml: line 1, column \d+: .*depth"),
            ("deep block", b"".join(b" " * i + b"a:\n" for i in range(3000)),
             r"^news: config: yaml: line \d+, column \d+: .*depth"),
            ("huge", b"name: x\n" + b"# padding padding padding\n" * 1200000 + b"bad: [\n",
             r"^news: config: yaml: line 1200003, column 1: "),
            ("huge value", b"reconnect_max_ms: " + b"9" * 30000000 + b"\n",
             r'^news: config: yaml: line 1: "9{64}"\.\.\. is out of range for reconnect_max_ms'),
        ]
        for name, data, pattern in cases:
            with self.subTest(name):
                d = self.make_dir()
                d.write("config.yml", data, mode="wb")
                code, err = run_news(["-config", d.config_path], timeout=120)
                self.assertEqual(code, 1, err[:500])
                lines = messages(err)
                self.assertEqual(len(lines), 1, err[:500])
                self.assertRegex(lines[0], pattern)

    def test_huge_valid_file_starts(self):
        d = self.make_dir()
        d.write("config.yml", "".join(f"unused_{i}: value {i}\n" for i in range(1000000))
                + "name: big\n")
        p = self.start([NEWS, "-config", d.config_path])
        p.wait_line(r"^news: admin: listening", timeout=120)
        self.assertEqual(p.lines[0], f"news: starting {EM} name=big admin_port={d.admin_port}")


if __name__ == "__main__":
    unittest.main()
