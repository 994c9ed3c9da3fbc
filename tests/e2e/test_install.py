"""`--install` and `--uninstall` on the real binary, in a home folder of the
test's own. `systemctl` is a recording fake first (and alone) on PATH, so the
real systemd user manager is never asked anything; the files written are
checked with systemd-analyze and desktop-file-validate."""

import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

BINARY = harness.BINARY
UNIT = "pointwell-server.service"


def fake(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class Install(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pointwell-install-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)  # no ~/.config yet: install makes it
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        # The program as a user would have it, outside ~/.local/bin.
        self.program = os.path.join(self.root, "build", "pointwell-server")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(BINARY, self.program)
        self.manager(True)
        self.unit = os.path.join(self.home, ".config", "systemd", "user", UNIT)
        self.entry = os.path.join(self.home, ".config", "autostart", "pointwell-server.desktop")
        self.local = os.path.join(self.home, ".local", "bin", "pointwell-server")

    def manager(self, answers):
        """The fake systemctl: records each call; a user manager answers or not."""
        fake(os.path.join(self.bin, "systemctl"),
             'echo "systemctl $*" >> "%s/calls"\n' % self.root + ("exit 0\n" if answers else
                                                                  'echo "Failed to connect to bus" >&2\nexit 1\n'))

    def calls(self):
        """The calls recorded since the last look."""
        path = os.path.join(self.root, "calls")
        try:
            with open(path) as f:
                calls = f.read().splitlines()
        except FileNotFoundError:
            return []
        os.remove(path)
        return calls

    def run_it(self, flag, program=None, prefix=()):
        env = {"HOME": self.home, "PATH": self.bin, "NO_COLOR": "1", "POINTWELL_LOG": "warn"}
        return subprocess.run(list(prefix) + [program or self.program, flag], env=env, capture_output=True,
                              text=True, timeout=60)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_install_twice_then_uninstall_twice_with_systemd(self):
        config = os.path.join(self.home, ".config", "Pointwell", "config.json")
        done = self.run_it("--install")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "Wrote %s\nCopied the program to %s\nEnabled and started %s (systemctl --user); "
                         "it starts with your graphical session.\nUndo with: %s --uninstall\n"
                         % (self.unit, self.local, UNIT, self.local))
        self.assertEqual(self.calls(), ["systemctl --user show-environment", "systemctl --user daemon-reload",
                                        "systemctl --user enable --now " + UNIT])
        self.assertTrue(filecmp.cmp(self.local, self.program, shallow=False))
        self.assertTrue(os.access(self.local, os.X_OK))
        unit = self.read(self.unit)
        self.assertIn('\nExecStart="%s" --serve\n' % self.local, unit)
        self.assertIn("\nRestart=on-failure\n", unit)
        self.assertIn("\nPartOf=graphical-session.target\n", unit)
        self.assertIn("\nWantedBy=graphical-session.target\n", unit)
        self.assertFalse(os.path.exists(self.entry))
        if shutil.which("systemd-analyze"):
            runtime = os.path.join(self.root, "run")
            os.makedirs(runtime, mode=0o700)
            verify = subprocess.run(["systemd-analyze", "--user", "verify", self.unit], capture_output=True, text=True,
                                    env={"HOME": self.home, "XDG_RUNTIME_DIR": runtime, "PATH": os.environ["PATH"]})
            self.assertEqual((verify.returncode, verify.stderr), (0, ""))

        # Twice: nothing changes.
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(config, "w") as f:
            f.write("{}")
        before = (os.stat(self.unit).st_mtime_ns, os.stat(self.local).st_mtime_ns)
        done = self.run_it("--install")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Pointwell was already installed; nothing changed.\n", done.stdout)
        self.assertEqual(before, (os.stat(self.unit).st_mtime_ns, os.stat(self.local).st_mtime_ns))
        self.calls()
        # From the installed copy: the same.
        done = self.run_it("--install", program=self.local)
        self.assertIn("nothing changed", done.stdout)
        self.assertEqual(self.read(self.unit), unit)
        self.calls()

        done = self.run_it("--uninstall")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "Removed %s\nRemoved %s\nYour configuration and paired phones are kept; install "
                         "again with pointwell-server --install.\n" % (self.unit, self.local))
        self.assertIn("systemctl --user disable --now " + UNIT, self.calls())
        self.assertFalse(os.path.exists(self.unit))
        self.assertFalse(os.path.exists(self.local))
        self.assertEqual(self.read(config), "{}")

        done = self.run_it("--uninstall")
        self.assertEqual((done.returncode, done.stdout),
                         (0, "Pointwell is not installed for this user; nothing to remove.\n"))

    def test_without_a_user_manager_an_autostart_entry(self):
        for answers in (False, None):  # a manager that does not answer, no systemctl at all
            with self.subTest(systemctl=answers):
                if answers is None:
                    os.remove(os.path.join(self.bin, "systemctl"))
                else:
                    self.manager(False)
                done = self.run_it("--install")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("No systemd user manager answers: the desktop starts the server from %s when you log "
                              "in.\n" % self.entry, done.stdout)
                self.assertFalse(os.path.exists(self.unit))
                entry = self.read(self.entry)
                self.assertIn("\nExec=%s --serve\n" % self.local, entry)
                if shutil.which("desktop-file-validate"):
                    valid = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
                    self.assertEqual((valid.returncode, valid.stdout), (0, ""))
                self.assertNotIn("enable", " ".join(self.calls()))
                done = self.run_it("--uninstall")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.exists(self.entry))
                self.assertFalse(os.path.exists(self.local))

    def test_files_that_are_not_ours_are_left_alone(self):
        foreign = "[Service]\nExecStart=/usr/bin/true\n"
        os.makedirs(os.path.dirname(self.unit))
        with open(self.unit, "w") as f:
            f.write(foreign)
        done = self.run_it("--install")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Error: the unit %s already exists and was not written by pointwell-server "
                         "--install; it is left alone. Remove or rename it, then run --install again.\n" % self.unit)
        self.assertEqual(self.read(self.unit), foreign)
        self.assertFalse(os.path.exists(self.local))
        self.assertEqual(self.calls(), [])
        done = self.run_it("--uninstall")
        self.assertEqual(done.returncode, 0)
        self.assertIn("Left alone %s: it was not written by pointwell-server --install.\n" % self.unit, done.stdout)
        self.assertEqual(self.read(self.unit), foreign)
        os.remove(self.unit)

        # A program in ~/.local/bin that install did not put there.
        os.makedirs(os.path.dirname(self.local))
        with open(self.local, "w") as f:
            f.write("#!/bin/sh\n")
        done = self.run_it("--install")
        self.assertEqual(done.returncode, 1)
        self.assertIn("already exists and was not put there by pointwell-server --install", done.stderr)
        self.assertEqual(self.read(self.local), "#!/bin/sh\n")
        self.assertFalse(os.path.exists(self.unit))

    def test_a_read_only_configuration_folder(self):
        config = os.path.join(self.home, ".config")
        os.makedirs(config)
        # A read-only mount even for root, in a mount namespace of its own.
        unshare, mount = shutil.which("unshare"), shutil.which("mount")
        if not unshare or not mount:
            self.skipTest("unshare and mount are needed")
        script = ('%s --bind "$2" "$2" && %s -o remount,bind,ro "$2" && exec "$1" --install' % (mount, mount))
        probe = subprocess.run([unshare, "--mount", "sh", "-c", script, "sh", "/bin/true", config],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no read-only bind mount here")
        done = self.run_it(config, prefix=[unshare, "--mount", "/bin/sh", "-c", script, "sh"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "Error: cannot install\n\nCaused by:\n    cannot create the folder "
                         "%s/systemd/user: Read-only file system\n" % config)
        self.assertFalse(os.path.exists(self.local))
        self.assertEqual(self.calls(), ["systemctl --user show-environment"])


if __name__ == "__main__":
    unittest.main()
