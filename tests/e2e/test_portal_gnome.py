"""The server through the real desktop portal: xdg-desktop-portal with its
GNOME backend on a headless GNOME session (scripts/headless-gnome --portal).
The portal asks with a dialog, which tests/support/portal-dialog answers by
typing into it; a wev window, a Wayland client we did not write, reports what
reached it. The portal refuses root, so the server runs as the session's
user. It is told it runs on another desktop than GNOME: there the portal is
its way in (on GNOME 43 it would use mutter's own interface)."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import Server, next_binary, run
from test_gnome import HeadlessGnome, Wev, positions, typed
from test_screen import parse_tiles

ROOT = harness.ROOT
USER = "pwtest"
DIALOG = os.path.join(ROOT, "tests", "support", "portal-dialog")


class PortalGnomeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("wev", "stdbuf", "setpriv"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome("--portal", "--user", USER)
        cls.env = {k: v for k, v in cls.gnome.env.items() if k != "logs"}

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def start(self, answer):
        """A server whose start the dialog answers with `answer`."""
        dialog = subprocess.Popen(["/usr/bin/python3", DIALOG, answer], env=dict(os.environ, **self.env),
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (harness.stop(dialog), dialog.stdout.close()))
        self.assertEqual(dialog.stdout.readline().strip(), "waiting")
        server = Server(dry_run=False, user=USER, env=dict(self.env, XDG_CURRENT_DESKTOP="KDE"))
        self.addCleanup(server.stop)
        self.assertEqual(dialog.wait(timeout=40), 0, "the dialog was not answered")
        server.wait_for("remote-desktop session started through the desktop portal", timeout=20)
        return server

    def test_allowed_input_reaches_the_window_and_the_picture_comes(self):
        wev = Wev(self.env)
        self.addCleanup(wev.stop)
        server = self.start("allow")
        self.assertIn("devices=3", server.output())
        self.assertIn("KDE Wayland session: input and the screen through the desktop portal "
                      "(org.freedesktop.portal.RemoteDesktop version 1)", server.output())

        async def go():
            p = await server.paired_phone()
            since = wev.mark()
            await p.send({"t": "move_abs", "x": 0.25, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = wev.wait_for(lambda ls: positions(ls), since)
            start = positions(got)[-1]
            since = wev.mark()
            await p.send(harness.record(1, 30, -20))
            wev.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (start[0] + 30, start[1] - 20), since)

            since = wev.mark()
            await p.send({"t": "key_text", "text": "Hi 5", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            wev.wait_for(lambda ls: typed(ls) == "Hi 5", since)

            await p.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 640, "fps": 10, "id": 3})
            status = await p.expect("screen_status")
            self.assertTrue(status.get("available"), status)
            # A keyframe of tiles from the portal's stream.
            keyframe, *_ = parse_tiles(await next_binary(p, 4, timeout=15))
            self.assertTrue(keyframe)
            await p.close()

        run(go())

    def test_the_picture_alone_refuses_input(self):
        server = self.start("allow-view-only")
        server.wait_for("the desktop allowed only the screen picture")

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            reply = await p.expect("nack")
            self.assertIn('the desktop did not allow the pointer: turn on "Allow remote interaction"', reply["msg"])
            await p.close()

        run(go())


if __name__ == "__main__":
    unittest.main()
