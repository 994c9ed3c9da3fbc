"""Real input: the server injects into a private Xvfb display (with openbox),
driven by the phone client; the effects are read back with xdotool and with
an xev window that records the events it receives. Never touches the display
of whoever runs the tests: DISPLAY is replaced by the private one."""

import asyncio
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Server, record, run, start_xvfb, stop

WIDTH, HEIGHT = 1280, 800
BINARY = harness.BINARY


def x(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=20, **kw).stdout


class EventWindow:
    """An xev window covering the middle of the screen, focused; collects the
    events it prints."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "xev", "-geometry", "%dx%d+0+0" % (WIDTH - 100, HEIGHT - 100),
             "-event", "keyboard", "-event", "mouse"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.events = []  # (kind, text of the event's lines)
        self._lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wid = x("xdotool", "search", "--sync", "--name", "Event Tester").split()[0]
        self.focus()

    def focus(self):
        # The window may not be mapped yet when the search finds it: focusing
        # an unmapped window fails.
        for _ in range(50):
            try:
                x("xdotool", "windowactivate", "--sync", self.wid)
                x("xdotool", "windowfocus", "--sync", self.wid)
                return
            except subprocess.CalledProcessError:
                time.sleep(0.1)
        x("xdotool", "windowfocus", "--sync", self.wid)

    def _read(self):
        current = None
        for line in self.proc.stdout:
            m = re.match(r"^(\w+) event,", line)
            with self._lock:
                if m:
                    current = [m.group(1), line]
                    self.events.append(current)
                elif current and line.strip():
                    current[1] += line
                self._lock.notify_all()

    def mark(self):
        with self._lock:
            return len(self.events)

    def wait_for(self, found, since=0, timeout=15.0):
        """Waits until `found(events since mark)` is true; returns the events."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                evs = [tuple(e) for e in self.events[since:]]
                if found(evs):
                    return evs
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("not seen; events:\n" + "".join(t for _, t in evs) +
                                         "\nall:\n" + "\n".join(k for k, _ in self.events))
                self._lock.wait(left)

    def stop(self):
        stop(self.proc)


def buttons(events):
    """(kind, button) of the button events."""
    out = []
    for kind, text in events:
        m = re.search(r"button (\d+),", text)
        if kind in ("ButtonPress", "ButtonRelease") and m:  # else not read completely yet
            out.append((kind, int(m.group(1))))
    return out


LEGACY = {0x20ac: "\u20ac", 0xff0d: "\n", 0xff09: "\t"}


def typed(events):
    """The characters of the key presses, modifier keys left out."""
    out = ""
    for kind, text in events:
        m = re.search(r"keysym 0x([0-9a-f]+)", text)
        if kind != "KeyPress" or not m:  # not read completely yet
            continue
        ks = int(m.group(1), 16)
        if 0x20 <= ks <= 0x7e or 0xa0 <= ks <= 0xff:
            out += chr(ks)
        elif 0x01000100 <= ks <= 0x0110ffff:
            out += chr(ks - 0x01000000)
        elif ks in LEGACY:
            out += LEGACY[ks]
    return out


class InputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "xev"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.saved_display = os.environ.get("DISPLAY")
        cls.xvfb, cls.display = start_xvfb()
        os.environ["DISPLAY"] = cls.display
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        stop(cls.wm)
        stop(cls.xvfb)
        if cls.saved_display is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = cls.saved_display

    def setUp(self):
        self.window = EventWindow()
        self.addCleanup(self.window.stop)
        self.server = Server(dry_run=False, display=self.display)
        self.addCleanup(self.server.stop)
        self.server.wait_for("input: X11 XTest events on display " + self.display)

    def pointer(self):
        out = x("xdotool", "getmouselocation")
        m = re.match(r"x:(-?\d+) y:(-?\d+)", out)
        return int(m.group(1)), int(m.group(2))

    def wait_pointer(self, expected):
        deadline = time.monotonic() + 10
        while self.pointer() != expected:
            if time.monotonic() > deadline:
                self.assertEqual(self.pointer(), expected)
            time.sleep(0.02)

    def test_pointer_moves_and_stays_on_the_screen(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            self.assertEqual(self.pointer(), (WIDTH // 2, HEIGHT // 2))

            await p.send(record(1, 25, -40) + record(1, -5, 0))
            self.wait_pointer((WIDTH // 2 + 20, HEIGHT // 2 - 40))

            # Huge deltas stop at the last point of the screen.
            await p.send(record(1, 32767, 32767))
            self.wait_pointer((WIDTH - 1, HEIGHT - 1))
            await p.send(record(1, -32768, -32768))
            self.wait_pointer((0, 0))

            # Out of range fractions are clamped; infinities and NaN do not get
            # past the parser.
            for i, (mx, my, expected) in enumerate([(-1, 2, (0, HEIGHT - 1)), ("1e300", "-1e300", (WIDTH - 1, 0)),
                                                    (0.25, 0.75, (WIDTH // 4, HEIGHT * 3 // 4))]):
                await p.send('{"t":"move_abs","x":%s,"y":%s,"id":%d}' % (mx, my, 10 + i))
                reply = await p.next()
                self.assertEqual(reply, {"t": "ack", "id": 10 + i})
                self.assertEqual(self.pointer(), expected)
            await p.send('{"t":"move_abs","x":1e999,"y":0,"id":19}')
            self.assertEqual((await p.expect("error"))["code"], "bad_json")
            await p.send('{"t":"move_abs","x":NaN,"y":0,"id":20}')
            await p.send({"t": "ping", "id": 21})
            self.assertEqual((await p.expect("pong"))["id"], 21)
            self.assertEqual(self.pointer(), (WIDTH // 4, HEIGHT * 3 // 4))
            await p.close()

        run(go())

    def test_clicks_drags_and_scrolls_reach_the_window(self):
        w = self.window

        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.3, "y": 0.3, "id": 1})
            await p.expect("ack")

            since = w.mark()
            await p.send({"t": "click", "btn": "l", "id": 2})
            await p.expect("ack")
            await p.send({"t": "click", "btn": "r", "id": 3})
            await p.expect("ack")
            evs = w.wait_for(lambda e: len(buttons(e)) >= 4, since)
            self.assertEqual(buttons(evs), [("ButtonPress", 1), ("ButtonRelease", 1),
                                            ("ButtonPress", 3), ("ButtonRelease", 3)])

            # A drag: motion between press and release carries button 1.
            since = w.mark()
            await p.send({"t": "button", "btn": "l", "dir": "down", "id": 4})
            await p.expect("ack")
            await p.send(record(1, 30, 10))
            await p.send(record(1, 30, 10))
            await p.send({"t": "button", "btn": "l", "dir": "up", "id": 5})
            await p.expect("ack")
            evs = w.wait_for(lambda e: ("ButtonRelease", 1) in buttons(e), since)
            kinds = [k for k, _ in evs]
            press, release = kinds.index("ButtonPress"), kinds.index("ButtonRelease")
            drags = [t for k, t in evs[press:release] if k == "MotionNotify"]
            self.assertTrue(drags)
            self.assertTrue(all(re.search(r"state 0x1\d\d,", t) for t in drags), drags)

            # Scrolling: one wheel click per line, down 5, up 4, left 6, right 7.
            since = w.mark()
            await p.send(record(2, 0, 3) + record(2, -2, -1) + record(2, 1, 0))
            evs = w.wait_for(lambda e: len([b for b in buttons(e) if b[0] == "ButtonRelease"]) >= 7, since)
            self.assertEqual([b for k, b in buttons(evs) if k == "ButtonPress"], [5, 5, 5, 4, 6, 6, 7])
            await p.close()

        run(go())

    def test_a_button_left_down_is_released_when_the_phone_goes(self):
        w = self.window

        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.3, "y": 0.3, "id": 1})
            await p.expect("ack")
            since = w.mark()
            await p.send({"t": "button", "btn": "m", "dir": "down", "id": 2})
            await p.expect("ack")
            p.ws.transport.abort()  # dropped: no closing handshake
            await asyncio.sleep(0.2)  # the loop closes the socket
            evs = w.wait_for(lambda e: ("ButtonRelease", 2) in buttons(e), since)
            self.assertEqual(buttons(evs), [("ButtonPress", 2), ("ButtonRelease", 2)])

        run(go())

    def test_text_and_combinations_are_typed_into_the_focused_window(self):
        w = self.window

        async def go():
            p = await self.server.paired_phone()
            # Characters that are not on the keymap get a spare key each. A
            # client that is slow to re-read the keymap can miss a binding made
            # while it was still busy with the previous one, so each is typed
            # once the window has seen the one before it.
            since = w.mark()
            text = "Hé€✓ Ω"
            for i, chunk in enumerate(["Hé", "€", "✓", " Ω"]):
                await p.send({"t": "key_text", "text": chunk, "id": 100 + i})
                self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 100 + i})
                done = text[:text.index(chunk) + len(chunk)]
                w.wait_for(lambda e, done=done: typed(e) == done, since)

            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "a", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            # Count presses: the last release of the text before may still
            # arrive after the mark.
            evs = w.wait_for(lambda e: len([k for k, _ in e if k == "KeyPress"]) >= 2, since)
            presses = [t for k, t in evs if k == "KeyPress"]
            self.assertIn("Control_L", presses[0])
            self.assertRegex(presses[1], r"state 0x4, keycode \d+ \(keysym 0x61, a\)")

            # A capital with shift, and the same characters again, now bound.
            since = w.mark()
            await p.send({"t": "key_text", "text": "AΩé\tb\n", "id": 3})
            await p.expect("ack")
            w.wait_for(lambda e: typed(e) == "AΩé\tb\n", since)

            # Bad input: clear refusals, and nothing typed or left pressed.
            bad = [
                ({"t": "key_combo", "mods": ["Ctrl"], "key": "c", "id": 10}, 'unknown modifier: "Ctrl"'),
                ({"t": "key_combo", "mods": ["cmd"], "key": "Enter", "id": 11}, 'no physical key known for "Enter"'),
                ({"t": "key_combo", "mods": [], "key": "", "id": 12}, 'no physical key known for ""'),
                ({"t": "key_text", "text": "a\u001bb", "id": 13}, "text: cannot type the control character U+001B"),
            ]
            since = w.mark()
            for msg, text in bad:
                await p.send(msg)
                reply = await p.expect("nack")
                self.assertEqual(reply["id"], msg["id"])
                self.assertIn(text, reply["msg"])
            await p.send({"t": "key_text", "text": "", "id": 20})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 20})
            # The longest text one message may carry.
            long_text = "xy" * 2048
            await p.send({"t": "key_text", "text": long_text, "id": 21})
            self.assertEqual(await p.expect("ack", timeout=20), {"t": "ack", "id": 21})
            evs = w.wait_for(lambda e: len(typed(e)) >= len(long_text), since, timeout=60)
            self.assertEqual(typed(evs), long_text)
            await p.close()

        run(go())

    def test_one_message_of_characters_off_the_keymap_arrives_whole(self):
        """Every character a text needs is bound before the first key of it is
        typed, so none reaches the window as a key it cannot read yet; also
        while another client sits on its events without reading them."""
        w = self.window
        slow = subprocess.Popen(["xev", "-name", "pointwell-slow", "-geometry", "50x50+1200+0", "-event", "keyboard"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, slow)
        x("xdotool", "search", "--sync", "--name", "pointwell-slow")
        w.focus()
        mixed = "".join("Grüße aus Köln → 東京 ✓ %d € ½ Ωμέγα ß\tçà ŀ ĳ ☃ 🙂\n" % i for i in range(30))
        texts = ["Hé€✓ Ω→ß", mixed,
                 # More distinct characters than there are spare key codes.
                 "".join(chr(c) for c in range(0x4e00, 0x4e00 + 60)) * 2,
                 "Hé€✓ Ω→ß"]

        async def go(i, text):
            p = await self.server.paired_phone(device_id="phone-%d" % i)
            since = w.mark()
            await p.send({"t": "key_text", "text": text, "id": 30 + i})
            self.assertEqual(await p.expect("ack", timeout=50), {"t": "ack", "id": 30 + i})
            evs = w.wait_for(lambda e, n=len(text): len(typed(e)) >= n or "NoSymbol" in
                             "".join(t for _, t in e), since, timeout=50)
            self.assertEqual(typed(evs), text)
            await p.close()

        # Each text in a session of its own, each with the whole time limit.
        os.kill(slow.pid, signal.SIGSTOP)
        try:
            for i, text in enumerate(texts):
                run(go(i, text))
        finally:
            os.kill(slow.pid, signal.SIGCONT)


class CheckTest(unittest.TestCase):
    def check(self, env):
        home = tempfile.mkdtemp(prefix="pointwell-check-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(env, HOME=home, NO_COLOR="1")
        return subprocess.run([BINARY, "--check"], env=env, capture_output=True, text=True, timeout=30)

    def test_check_reports_whether_real_injection_is_available(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        done = self.check(env)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "X11 input: NOT available (no X display (DISPLAY is not set)), "
                                      "the server would only count events (dry-run)\n")

        xvfb, display = start_xvfb()
        self.addCleanup(stop, xvfb)
        done = self.check(dict(env, DISPLAY=display))
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "X11 display %s with XTest: real injection available\n" % display)

        # A display nobody runs. (Not the one just stopped: tests running
        # beside this one start their Xvfb on the lowest free number.)
        gone = ":4243"
        done = self.check(dict(env, DISPLAY=gone))
        self.assertEqual(done.stdout, "X11 input: NOT available (cannot open the X display %s), "
                                      "the server would only count events (dry-run)\n" % gone)

    def test_a_wayland_session_is_named_as_such_and_nothing_else_changes(self):
        xvfb, display = start_xvfb()
        self.addCleanup(stop, xvfb)
        warning = ("This is a Wayland session: input goes through XWayland, which reaches only the windows of X11 "
                   "programs, and the screen picture shows only those windows. Log in to an X11 (Xorg) session for "
                   "full control.")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
        for extra in ({"WAYLAND_DISPLAY": "wayland-0"}, {"XDG_SESSION_TYPE": "wayland"}):
            done = self.check(dict(env, DISPLAY=display, **extra))
            self.assertEqual(done.stdout, "X11 display %s with XTest: real injection only into X11 windows. %s\n"
                             % (display, warning))

        server = Server(dry_run=False, display=display, env={"WAYLAND_DISPLAY": "wayland-0"})
        self.addCleanup(server.stop)
        server.wait_for("input: X11 XTest events on display " + display)
        server.wait_for("  \u26a0 " + warning)

        async def go():
            p = await server.paired_phone()
            welcome = [m for m in p.received if m.get("t") == "welcome"][0]
            self.assertEqual(welcome["input_warning"], warning)
            # The X11 windows are still driven.
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            out = x("xdotool", "getmouselocation", env=dict(os.environ, DISPLAY=display))
            self.assertTrue(out.startswith("x:%d y:%d " % (WIDTH // 2, HEIGHT // 2)), out)
            await p.close()

        run(go())

        # An X11 session says nothing of the kind.
        plain = Server(dry_run=False, display=display, env={"XDG_SESSION_TYPE": "x11"})
        self.addCleanup(plain.stop)
        plain.wait_for("input: X11 XTest events on display " + display)

        async def welcome():
            p = await plain.paired_phone()
            w = [m for m in p.received if m.get("t") == "welcome"][0]
            await p.close()
            return w

        self.assertNotIn("input_warning", run(welcome()))
        self.assertNotIn("Wayland", plain.output())

    def test_without_a_display_the_server_falls_back_to_dry_run(self):
        saved = os.environ.pop("DISPLAY", None)
        try:
            server = Server(dry_run=False)
        finally:
            if saved is not None:
                os.environ["DISPLAY"] = saved
        self.addCleanup(server.stop)
        server.wait_for("input backend unavailable (no X display (DISPLAY is not set)); falling back to dry-run")
        server.wait_for("input: nothing, the cursor will not move")


if __name__ == "__main__":
    unittest.main()
