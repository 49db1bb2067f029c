"""The entry through the real binary: command line, start and stop."""

import signal
import subprocess
import unittest

from harness import NEWS, ServiceTest, base_env, built_with_sanitizer, messages, run_news

USAGE = ("Usage of {prog}:\n"
         "  -config string\n"
         "    \tpath to news config YAML (default \"services/news/config.yml\")\n")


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
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                code, err = run_news(args)
                self.assertEqual(code, 2)
                self.assertEqual(err, complaint + "\n" + USAGE.format(prog=NEWS))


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


if __name__ == "__main__":
    unittest.main()
