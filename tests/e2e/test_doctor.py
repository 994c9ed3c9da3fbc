"""`--doctor` on the real binary: headless, on a private Xvfb display with
and without a window manager, in a Wayland session, with the programs it
looks for missing, with the port taken by another program or by a running
server, and with DISPLAY naming no server. This file's network namespace
gets a veth cable to a peer namespace, so there is a LAN address and the
mDNS self-check has a network to look at; nothing leaves the namespaces."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Server
from harness import start_xvfb, stop

BINARY = harness.BINARY
ADDR = "10.78.0.1"
# The programs the doctor looks for, as fakes that only record a call (the
# doctor must not run any of them).
PROGRAMS = ("pactl", "playerctl", "systemctl", "loginctl", "xdg-open", "gio", "zenity")

ONE_PHONE = {
    "server_id": "0b9c3f3e-6a51-4c1e-9d0a-3f1f5c2e7a11",
    "name": "Studio",
    "port": 1978,
    "trusted": [{"device_id": "A1B2-phone", "name": "Ana's iPhone",
                 "token_hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                 "added_unix": 1700000000}],
}


def sh(*cmd):
    subprocess.run(cmd, check=True)


class Doctor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/install-deps)")
        cls.peer = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        time.sleep(0.2)
        pid = str(cls.peer.pid)
        sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", pid)
        sh("ip", "addr", "add", ADDR + "/24", "dev", "eth0")
        sh("ip", "link", "set", "eth0", "up", "multicast", "on")
        sh("nsenter", "-t", pid, "-n", "ip", "link", "set", "eth1", "up")

    @classmethod
    def tearDownClass(cls):
        cls.peer.kill()
        cls.peer.wait()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pointwell-doctor-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        for name in PROGRAMS:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$0" >> "$HOME/calls"\n')
            os.chmod(path, 0o755)
        self.port = harness.free_port()

    def doctor(self, display=None, path=None, env=None, args=()):
        """Runs --doctor; returns (exit status, {topic: line}, whole output)."""
        e = {"HOME": self.home, "NO_COLOR": "1", "PATH": path if path is not None else self.bin,
             "POINTWELL_LOG": "warn"}
        if display:
            e["DISPLAY"] = display
        e.update(env or {})
        done = subprocess.run([BINARY, "--doctor", "--port", str(self.port)] + list(args), env=e,
                              capture_output=True, text=True, timeout=60)
        lines = {}
        for line in done.stdout.splitlines():
            m = re.match(r"^\[(?: ok |warn|FAIL)\] ([^:]+): ", line)
            if m:
                lines[m.group(1)] = line
        self.assertFalse(os.path.exists(os.path.join(self.home, "calls")), "the doctor ran a program")
        return done.returncode, lines, done.stdout

    def xvfb(self, wm=False):
        proc, display = start_xvfb()
        self.addCleanup(stop, proc)
        if wm:
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(stop, wm)
            time.sleep(0.5)
        return display

    def test_headless_cannot_serve_and_says_what_to_do(self):
        status, lines, out = self.doctor()
        self.assertEqual(status, 1, out)
        self.assertEqual(lines["session"], "[FAIL] session: none: no graphical session here (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set) -> run pointwell-server from your desktop session, or let it "
                         "start with the session: pointwell-server --install")
        self.assertTrue(lines["input"].startswith("[FAIL] input: NOT available (no X display (DISPLAY is not set)): "
                                                  "the phone's input would only be counted (dry run) -> "), out)
        self.assertTrue(lines["screen capture"].startswith("[FAIL] screen capture: NOT available ("), out)
        self.assertTrue(lines["clipboard"].startswith("[FAIL]"), out)
        self.assertEqual(lines["port"], "[ ok ] port: port %d is free for the server" % self.port)
        self.assertEqual(lines["LAN addresses"], "[ ok ] LAN addresses: a phone on this network can reach " + ADDR)
        self.assertTrue(lines["mDNS"].startswith("[ ok ] mDNS: the self-check sees \""), out)
        config = os.path.join(self.home, ".config", "Pointwell", "config.json")
        self.assertEqual(lines["configuration"], "[ ok ] configuration: %s does not exist yet (the first start "
                         "creates it), no phone paired" % config)
        self.assertFalse(os.path.exists(config), "the doctor created the configuration")
        self.assertTrue(out.endswith("This computer cannot serve a phone yet: fix the [FAIL] lines marked above.\n"))

    def test_on_a_display_with_and_without_a_window_manager(self):
        for wm in (False, True):
            with self.subTest(wm=wm):
                display = self.xvfb(wm)
                status, lines, out = self.doctor(display)
                self.assertEqual(status, 0, out)
                self.assertEqual(lines["session"], "[ ok ] session: X11 (DISPLAY=%s)" % display)
                self.assertEqual(lines["input"], "[ ok ] input: XTest on the X display %s: the pointer and "
                                 "keyboard are real" % display)
                self.assertEqual(lines["screen capture"], "[ ok ] screen capture: a frame taken, 1280x800")
                self.assertTrue(lines["clipboard"].startswith("[ ok ] clipboard: the CLIPBOARD selection can be read"))
                self.assertTrue(lines["frontmost application"].startswith("[warn] frontmost application: none"), out)
                self.assertTrue(lines["approval dialog"].startswith("[ ok ] approval dialog: zenity ("), out)
                for program in PROGRAMS[:-1]:
                    self.assertTrue(lines[program].startswith("[ ok ] %s: %s/%s: " % (program, self.bin, program)))
                self.assertTrue(out.endswith("This computer can serve a phone.\n"))

    def test_programs_missing_are_named_with_their_package(self):
        display = self.xvfb()
        empty = os.path.join(self.home, "empty")
        os.makedirs(empty)
        status, lines, out = self.doctor(display, path=empty)
        self.assertEqual(status, 0, out)  # the phone is served, with less
        self.assertEqual(lines["approval dialog"], "[warn] approval dialog: zenity is not installed: new phones "
                         "pair with the PIN only -> install zenity (Debian package zenity) to allow phones with "
                         "one click")
        self.assertEqual(lines["pactl"], "[warn] pactl: not found on PATH: no volume and mute -> install it "
                         "(Debian package pulseaudio-utils)")
        for program, package in (("playerctl", "playerctl"), ("systemctl", "systemd"), ("loginctl", "systemd"),
                                 ("xdg-open", "xdg-utils"), ("gio", "libglib2.0-bin")):
            self.assertTrue(lines[program].startswith("[warn] %s: not found on PATH: " % program), out)
            self.assertTrue(lines[program].endswith("(Debian package %s)" % package), out)

    def test_the_port_taken_by_another_program_or_by_a_running_server(self):
        display = self.xvfb()
        listener = socket.socket()
        listener.bind(("0.0.0.0", self.port))
        listener.listen()
        status, lines, out = self.doctor(display)
        listener.close()
        self.assertEqual(status, 1, out)
        with open("/proc/self/cmdline") as f:
            exe = os.path.basename(f.read().split("\0")[0])
        self.assertEqual(lines["port"], "[FAIL] port: port %d is used by something else: %s (pid %d) -> stop that "
                         "program, or give the server another port with --port" % (self.port, exe, os.getpid()))

        server = Server(port=self.port)
        self.addCleanup(server.stop)
        status, lines, out = self.doctor(display)
        self.assertEqual(status, 0, out)
        self.assertEqual(lines["port"], "[ ok ] port: port %d is used by a running Pointwell server, "
                         "pointwell-server (pid %d)" % (self.port, server.proc.pid))

    def test_a_display_with_no_server_and_a_wayland_session(self):
        display = self.xvfb()
        stop_display = ":%d" % (int(display[1:]) + 50)
        status, lines, out = self.doctor(stop_display)
        self.assertEqual(status, 1, out)
        self.assertEqual(lines["input"], "[FAIL] input: NOT available (cannot open the X display %s): the phone's "
                         "input would only be counted (dry run) -> check that DISPLAY names a running X server this "
                         "user may use (XAUTHORITY)" % stop_display)

        status, lines, out = self.doctor(display, env={"WAYLAND_DISPLAY": "wayland-0"})
        self.assertEqual(status, 0, out)
        self.assertTrue(lines["session"].startswith("[warn] session: Wayland. This is a Wayland session: input goes "
                                                    "through XWayland, which reaches only the windows of X11 "
                                                    "programs"), out)
        self.assertEqual(lines["input"], "[warn] input: XTest on the X display %s (XWayland) reaches only X11 "
                         "windows -> log in to an X11 (Xorg) session for full control" % display)
        if lines["screen capture"].startswith("[ ok ]"):
            self.assertEqual(lines["screen capture"], "[ ok ] screen capture: a frame taken, 1280x800 (X11 windows "
                             "only)")

    def test_the_configuration_and_its_paired_phones(self):
        path = os.path.join(self.home, "elsewhere.json")
        with open(path, "w") as f:
            json.dump(ONE_PHONE, f)
        _, lines, out = self.doctor(args=("--config", path))
        self.assertEqual(lines["configuration"], "[ ok ] configuration: %s, 1 phone paired" % path)
        self.assertIn("the self-check sees \"Studio (port %d)\"" % self.port, lines["mDNS"])

        with open(path, "w") as f:
            f.write("{not json")
        status, lines, out = self.doctor(display=self.xvfb(), args=("--config", path))
        self.assertEqual(status, 1, out)
        self.assertTrue(lines["configuration"].startswith("[FAIL] configuration: %s cannot be read (" % path), out)
        with open(path) as f:
            self.assertEqual(f.read(), "{not json")


if __name__ == "__main__":
    unittest.main()
