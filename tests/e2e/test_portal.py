"""The desktop portal on headless GNOME (scripts/headless-gnome --portal):
tests/support/portal-probe asks for remote-desktop and screen-cast sessions
while tests/support/portal-dialog answers the consent dialog. The probe runs
as the session's user: the portal refuses root."""

import os
import shutil
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USER = "pwtest"


class PortalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("wev", "stdbuf", "runuser"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = subprocess.Popen([os.path.join(ROOT, "scripts", "headless-gnome"), "--portal", "--user", USER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.env = dict(os.environ)
        for line in cls.gnome.stdout:
            if line.strip() == "ready":
                break
            key, _, value = line.strip().partition("=")
            cls.env[key] = value
        else:
            code = cls.gnome.wait()
            if code == 77:
                raise unittest.SkipTest("no headless GNOME session with the portal here")
            raise AssertionError("headless-gnome --portal failed with status %d" % code)

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stdin.close()
        cls.gnome.wait(timeout=30)
        cls.gnome.stdout.close()

    def probe(self, case):
        r = subprocess.run(["runuser", "-u", USER, "--", os.path.join(ROOT, "tests", "support", "portal-probe"),
                            case], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_remote_desktop_moves_the_pointer(self):
        out = self.probe("remote-desktop")
        self.assertIn("devices: u 3", out)
        self.assertIn("size: (i 1280, i 800)", out)

    def test_view_only_session_is_refused_the_pointer(self):
        self.assertIn("Session doesn't have access to a device of type: pointer", self.probe("view-only"))

    def test_cancelled_dialog_answers_1(self):
        self.assertIn("Start: code 1, results {}", self.probe("cancel"))

    def test_restore_token_skips_the_dialog(self):
        self.assertIn("restore_token: s ", self.probe("restore"))


if __name__ == "__main__":
    unittest.main()
