"""The server through the real desktop portal on KDE: xdg-desktop-portal with
its KDE backend on a headless KWin (scripts/headless-kde). The KDE backend
starts a remote-desktop session without asking; a wev window, a Wayland
client we did not write, reports what reached it. The portal refuses root, so
the server runs as the session's user.

The screen picture is not tested here: KWin 5.27 starts the screen-cast
stream (format agreed, buffers shared) but its virtual output never records a
frame into it, so the server rightly reports that no picture came."""

import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import Server, record, run
from test_gnome import Wev, keys, positions, typed

ROOT = harness.ROOT
USER = "pwtest"
WIDTH, HEIGHT = 1280, 720


class HeadlessKde:
    """scripts/headless-kde kept open; its environment in `env`."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "headless-kde"), "--size",
                                      "%dx%d" % (WIDTH, HEIGHT), "--user", USER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition("=")
            self.env[key] = value
        else:
            code = self.proc.wait()
            if code == 77:
                raise unittest.SkipTest("no headless KDE session here (root, KWin and the KDE portal are needed)")
            raise AssertionError("headless-kde failed with status %d" % code)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class PortalKdeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("wev", "stdbuf", "setpriv"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.kde = HeadlessKde()
        cls.env = {k: v for k, v in cls.kde.env.items() if k != "logs"}

    @classmethod
    def tearDownClass(cls):
        cls.kde.stop()

    def start(self):
        """A wev window, then a server whose portal session has begun."""
        wev = Wev(self.env)
        self.addCleanup(wev.stop)
        server = Server(dry_run=False, user=USER, env=self.env)
        self.addCleanup(server.stop)
        server.wait_for("remote-desktop session started through the desktop portal", timeout=20)
        return wev, server

    def test_input_reaches_the_window(self):
        wev, server = self.start()
        self.assertIn("devices=3", server.output())
        self.assertIn("KDE Wayland session: input and the screen through the desktop portal", server.output())

        async def go():
            p = await server.paired_phone()
            since = wev.mark()
            await p.send({"t": "move_abs", "x": 0.25, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = wev.wait_for(lambda ls: positions(ls), since)
            start = positions(got)[-1]
            # Relative motion arrives exactly: no acceleration in between.
            since = wev.mark()
            await p.send(record(1, 25, -40) + record(1, -5, 3))
            wev.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (start[0] + 20, start[1] - 37), since)

            since = wev.mark()
            await p.send({"t": "click", "btn": "l", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            await p.send({"t": "click", "btn": "r", "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            got = wev.wait_for(lambda ls: len([l for l in ls if "button:" in l]) >= 4, since)
            buttons = [re.search(r"button: (\d+) .*state: (\d)", l).groups() for l in got if "button:" in l]
            self.assertEqual(buttons, [("272", "1"), ("272", "0"), ("273", "1"), ("273", "0")])

            # Capitals and punctuation need Shift, which the server presses
            # itself.
            since = wev.mark()
            await p.send({"t": "key_text", "text": "Hi 5!", "id": 4})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 4})
            wev.wait_for(lambda ls: typed(ls) == "Hi 5!", since)
            await p.close()

        run(go())

    def test_combinations_and_text_the_layout_lacks(self):
        wev, server = self.start()

        async def go():
            p = await server.paired_phone()
            since = wev.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "a", "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = wev.wait_for(lambda ls: len(keys(ls)) >= 4, since)
            self.assertEqual(keys(got), [("Control_L", True), ("a", True), ("a", False), ("Control_L", False)])

            # A character the layout lacks would be pasted, and KDE's portal
            # session shares no clipboard: the whole text is refused, none of
            # it typed (the z after it is the first key the window sees).
            since = wev.mark()
            await p.send({"t": "key_text", "text": "abc é", "id": 2})
            reply = await p.expect("nack")
            self.assertEqual(reply["id"], 2)
            self.assertIn("1 of its characters are not on the keyboard layout (the first is character 5), and "
                          "pasting the text failed: the session has no clipboard", reply["msg"])
            await p.send({"t": "key_text", "text": "z", "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            wev.wait_for(lambda ls: typed(ls) == "z", since)
            await p.close()

        run(go())


if __name__ == "__main__":
    unittest.main()
