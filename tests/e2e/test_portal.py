"""Wayland through the desktop portal: the server on a private session bus
whose org.freedesktop.portal.Desktop is tests/support/fake-portal, which logs
every call the server makes. What the phone sends must reach the portal's
remote-desktop calls; what the user allowed, declined or let the portal
remember must be what the server acts on and keeps."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Server, run

FAKE = os.path.join(harness.ROOT, "tests", "support", "fake-portal")


class Bus:
    """A private session bus with the fake portal on it."""

    def __init__(self, *portal_args):
        self.dir = tempfile.mkdtemp(prefix="pointwell-portal-")
        self.log = os.path.join(self.dir, "calls")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.portal = subprocess.Popen(["/usr/bin/python3", FAKE, "--log", self.log] + list(portal_args), env=env,
                                       stdout=subprocess.PIPE, text=True)
        if self.portal.stdout.readline().strip() != "ready":
            self.stop()
            raise AssertionError("the fake portal did not start")
        # Wayland, on a desktop that is not GNOME: the portal is the way.
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_SESSION_TYPE": "wayland",
                    "XDG_CURRENT_DESKTOP": "KDE", "XDG_RUNTIME_DIR": self.dir}

    def calls(self, name=None):
        try:
            with open(self.log) as f:
                got = [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []
        return [c[1:] for c in got if c[0] == name] if name else got

    def wait_calls(self, name, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.calls(name)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise AssertionError("%d %s calls wanted, got %s" % (count, name, self.calls()))

    def stop(self):
        for proc in (self.portal, self.daemon):
            harness.stop(proc)
            proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_server(bus, home=None):
    return Server(dry_run=False, env=bus.env, home=home)


def config(server):
    with open(server.config) as f:
        return json.load(f)


class PortalTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("dbus-daemon"):
            raise unittest.SkipTest("dbus-daemon is not installed (scripts/install-deps)")

    def bus(self, *args):
        bus = Bus(*args)
        self.addCleanup(bus.stop)
        return bus

    def test_the_phones_input_reaches_the_portal(self):
        bus = self.bus()
        server = start_server(bus)
        self.addCleanup(server.stop)
        server.wait_for("remote-desktop session started through the desktop portal node=42 devices=3")
        server.wait_for("input: the desktop portal (org.freedesktop.portal.RemoteDesktop version 2)")
        # One monitor, the pointer as metadata beside the picture.
        (session, sources), = bus.calls("SelectSources")
        self.assertEqual({k: sources[k] for k in ("types", "multiple", "cursor_mode")},
                         {"types": 1, "multiple": False, "cursor_mode": 4})
        self.assertEqual(bus.calls("SelectDevices")[0][1]["types"], 3)

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.25, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            # In the stream's pixels, on its node.
            self.assertEqual(bus.wait_calls("NotifyPointerMotionAbsolute", 1), [[42, 640.0, 200.0]])
            await p.send({"t": "click", "btn": "r", "id": 2})
            await p.expect("ack")
            self.assertEqual(bus.wait_calls("NotifyPointerButton", 2), [[273, 1], [273, 0]])
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "a", "id": 3})
            await p.expect("ack")
            self.assertEqual(bus.wait_calls("NotifyKeyboardKeycode", 4)[-4:], [[29, 1], [30, 1], [30, 0], [29, 0]])
            await p.send({"t": "key_text", "text": "hi", "id": 4})
            await p.expect("ack")
            self.assertEqual(bus.wait_calls("NotifyKeyboardKeysym", 4), [[104, 1], [104, 0], [105, 1], [105, 0]])
            await p.close()

        run(go())

    def test_the_answer_is_remembered_for_the_next_start(self):
        bus = self.bus()
        server = start_server(bus)
        server.wait_for("remote-desktop session started through the desktop portal")
        (session, first), = bus.calls("SelectDevices")
        self.assertEqual(first["persist_mode"], 2)
        self.assertNotIn("restore_token", first)
        self.assertEqual(config(server)["portal_restore_token"], "token-1")
        server.stop(keep_home=True)

        # The next start brings the token back and keeps the one it is given
        # (each is good once); the log never shows either.
        again = start_server(bus, home=server.home)
        self.addCleanup(again.stop)
        again.wait_for("remote-desktop session started through the desktop portal")
        self.assertEqual(bus.calls("SelectDevices")[1][1]["restore_token"], "token-1")
        self.assertEqual(config(again)["portal_restore_token"], "token-1+1")
        self.assertNotIn("asking the desktop portal for a session", again.output())
        for out in (server.output(), again.output()):
            self.assertNotIn("token-1", out)

    def test_a_portal_that_cannot_remember_asks_each_time(self):
        bus = self.bus("--version", "1")
        server = start_server(bus)
        self.addCleanup(server.stop)
        server.wait_for("remote-desktop session started through the desktop portal")
        self.assertIn("where the desktop asks to share the screen, answer at each start", server.output())
        self.assertNotIn("persist_mode", bus.calls("SelectDevices")[0][1])
        self.assertNotIn("portal_restore_token", config(server))

    def test_the_picture_alone_refuses_input_and_says_what_to_do(self):
        bus = self.bus("--devices", "0")
        server = start_server(bus)
        self.addCleanup(server.stop)
        server.wait_for("the desktop allowed only the screen picture")

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            reply = await p.expect("nack")
            self.assertIn('the desktop did not allow the pointer: turn on "Allow remote interaction"', reply["msg"])
            await p.send({"t": "key_text", "text": "x", "id": 2})
            reply = await p.expect("nack")
            self.assertIn("the desktop did not allow the keyboard", reply["msg"])
            await p.close()

        run(go())
        self.assertEqual(bus.calls("NotifyPointerMotionAbsolute") + bus.calls("NotifyKeyboardKeysym"), [])

    def test_a_declined_question_leaves_the_server_serving(self):
        bus = self.bus("--answer", "1")
        server = start_server(bus)
        self.addCleanup(server.stop)
        server.wait_for("desktop portal session unavailable (starting a session through the desktop portal: the "
                        "desktop's question to share the screen was declined); input goes through XWayland")
        self.assertNotIn("portal_restore_token", config(server))


if __name__ == "__main__":
    unittest.main()
