"""The headless sway session of the wlroots tests (scripts/headless-sway),
kept open while a test runs; its environment in `env`."""

import os
import subprocess
import unittest

import harness

ROOT = harness.ROOT


class HeadlessSway:
    """scripts/headless-sway with `args` (for example "--outputs", "2");
    `env` the session's environment, `pid` the compositor's process."""

    def __init__(self, *args, size="1280x720"):
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "headless-sway"), "--size", size] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = {}
        self.pid = None
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition("=")
            if key == "pid":
                self.pid = int(value)
            else:
                self.env[key] = value
        else:
            code = self.proc.wait()
            self.proc.stdout.close()
            if code == 77:
                raise unittest.SkipTest("no headless sway session here (root and sway are needed)")
            raise AssertionError("headless-sway failed with status %d" % code)

    def swaymsg(self, *args):
        """swaymsg's output for `args`; fails the test when it fails."""
        r = subprocess.run(["swaymsg"] + list(args), env=self.env, capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise AssertionError("swaymsg %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
