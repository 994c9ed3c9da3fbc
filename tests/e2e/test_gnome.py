"""GNOME Wayland: the server drives a headless mutter (scripts/headless-gnome)
through GNOME's remote-desktop interface, and a wev window, a Wayland client
we did not write, reports what reached it. The session runs as a test user
on a private bus; nothing here touches the desktop of whoever runs the
tests."""

import base64
import json
import os
import re
import asyncio
import shutil
import struct
import subprocess
import threading
import time
import unittest

import harness
from harness import next_binary, Server, record, run
from test_screen import decode, parse_tiles

ROOT = harness.ROOT
WIDTH, HEIGHT = 1280, 800


class HeadlessGnome:
    """scripts/headless-gnome kept open (with its options `args`); its
    environment in `env`."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "headless-gnome"), "--size",
                                      "%dx%d" % (WIDTH, HEIGHT)] + list(args),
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
                raise unittest.SkipTest("no headless GNOME session here (root, mutter and for --portal the "
                                        "portals are needed)")
            raise AssertionError("headless-gnome failed with status %d" % code)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class Wev:
    """A wev window: the Wayland events it receives, as lines."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "wev"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []
        self._lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # Mapped and active (the keyboard enters once the server has made one).
        self.wait_for(lambda ls: any("xdg_toplevel] configure" in l and "activated" in l for l in ls))

    def _read(self):
        last = None
        for line in self.proc.stdout:
            with self._lock:
                if line.startswith(" ") and last is not None:
                    self.lines[-1] += line.rstrip("\n")
                else:
                    self.lines.append(line.rstrip("\n"))
                last = line
                self._lock.notify_all()

    def mark(self):
        with self._lock:
            return len(self.lines)

    def wait_for(self, found, since=0, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                got = self.lines[since:]
                if found(got):
                    return list(got)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("not seen; wev printed:\n" + "\n".join(got[-60:]))
                self._lock.wait(left)

    def stop(self):
        harness.stop(self.proc)
        self.proc.stdout.close()


def positions(lines):
    """The pointer positions (surface coordinates) of enter and motion events."""
    out = []
    for l in lines:
        m = re.search(r"wl_pointer\] (?:enter|motion):.* x, y: (-?[\d.]+), (-?[\d.]+)", l)
        if m:
            out.append((float(m.group(1)), float(m.group(2))))
    return out


def keys(lines):
    """(keysym name, pressed) of the key events one wl_keyboard saw (wev may
    bind two)."""
    keyboards = {}
    for l in lines:
        m = re.match(r"\[(\d+):\s*wl_keyboard\] key: .*state: (\d) .*sym: (\S+)", l)
        if m:
            keyboards.setdefault(m.group(1), []).append((m.group(3), m.group(2) == "1"))
    return next(iter(keyboards.values()), [])


def typed(lines):
    """The text of the key presses one wl_keyboard saw (wev may bind two)."""
    keyboards = {}
    for l in lines:
        m = re.match(r"\[(\d+):\s*wl_keyboard\] key: .*state: 1 \(pressed\).*utf8: '(.*)'$", l)
        if m:
            keyboards.setdefault(m.group(1), []).append(m.group(2))
    # A shortcut's key (Ctrl+V gives U+0016) types nothing.
    texts = ["".join(c for c in "".join(keys) if c >= " " or c in "\r\t") for keys in keyboards.values()]
    return texts[0] if texts else ""


class GnomeInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("mutter", "wev", "stdbuf"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome()

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def setUp(self):
        self.wev = Wev(self.gnome.env)
        self.addCleanup(self.wev.stop)
        env = {k: self.gnome.env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                              "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
        self.server = Server(dry_run=False, env=env)
        self.addCleanup(self.server.stop)
        self.server.wait_for("input: GNOME remote desktop")
        # The compositor's keymap was read: text is checked against it.
        self.assertNotIn("keyboard layout unknown", self.server.output())

    def test_the_session_is_named(self):
        out = subprocess.run([harness.BINARY, "--check"], env=dict(os.environ, **self.gnome.env),
                             capture_output=True, text=True, timeout=30).stdout
        self.assertIn("GNOME Wayland session: input and the screen through GNOME's remote-desktop interface", out)
        self.assertIn("real injection available", out)
        # --doctor names the path and takes a frame from the stream.
        doctor = subprocess.run([harness.BINARY, "--doctor"], env=dict(os.environ, HOME=self.server.home,
                                                                       **self.gnome.env),
                                capture_output=True, text=True, timeout=60).stdout
        self.assertIn("[ ok ] session: GNOME Wayland session: input and the screen through GNOME's remote-desktop "
                      "interface", doctor)
        self.assertIn("[ ok ] input: GNOME's remote-desktop interface: the pointer and keyboard are real", doctor)
        self.assertIn("[ ok ] screen capture: a frame taken from GNOME's screen-cast stream, 1280x800", doctor)
        self.assertIn("[ ok ] clipboard: shared through GNOME's remote-desktop session", doctor)
        self.assertIn("frontmost application: GNOME tells no other program which application is in front; the "
                      "accessibility bus names it for the applications that take part in accessibility", doctor)

    def test_pointer_clicks_and_scrolls_reach_the_window(self):
        w = self.wev

        async def go():
            p = await self.server.paired_phone()
            since = w.mark()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = w.wait_for(lambda ls: positions(ls), since)
            start = positions(got)[-1]
            # Relative motion is exact: no acceleration in between.
            since = w.mark()
            await p.send(record(1, 25, -40) + record(1, -5, 3))
            got = w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (start[0] + 20, start[1] - 37), since)

            since = w.mark()
            await p.send({"t": "click", "btn": "l", "id": 2})
            await p.expect("ack")
            await p.send({"t": "click", "btn": "r", "id": 3})
            await p.expect("ack")
            got = w.wait_for(lambda ls: len([l for l in ls if "button:" in l]) >= 4, since)
            buttons = [re.search(r"button: (\d+) .*state: (\d)", l).groups() for l in got if "button:" in l]
            self.assertEqual(buttons, [("272", "1"), ("272", "0"), ("273", "1"), ("273", "0")])

            # Two clicks down, then one up: the wheel's direction as X11 has it.
            since = w.mark()
            await p.send(record(2, 0, 2))
            axes = lambda ls: [float(m.group(1)) for m in (re.search(r"\] axis: .*value: (-?[\d.]+)", l) for l in ls) if m]
            w.wait_for(lambda ls: len(axes(ls)) >= 2, since)
            await p.send(record(2, 0, -1))
            got = w.wait_for(lambda ls: len(axes(ls)) >= 3, since)
            values = axes(got)
            self.assertEqual([v > 0 for v in values], [True, True, False])
            await p.close()

        run(go())

    def test_text_and_combinations_are_typed(self):
        w = self.wev

        async def go():
            p = await self.server.paired_phone()
            since = w.mark()
            await p.send({"t": "key_text", "text": "Hello, World 1!", "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            w.wait_for(lambda ls: typed(ls) == "Hello, World 1!", since)

            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "a", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            got = w.wait_for(lambda ls: len(keys(ls)) >= 4, since)
            self.assertEqual(keys(got), [("Control_L", True), ("a", True), ("a", False), ("Control_L", False)])

            # A character the layout lacks makes the text a paste; wev does
            # not paste, so the text is refused and nothing wrong is typed.
            since = w.mark()
            await p.send({"t": "key_text", "text": "abc é", "id": 3})
            reply = await p.expect("nack", timeout=10)
            self.assertEqual(reply["id"], 3)
            self.assertIn("1 of its characters are not on the keyboard layout (the first is character 5), and "
                          "pasting the text failed: the focused application did not take it", reply["msg"])
            await p.send({"t": "key_text", "text": "z", "id": 4})
            await p.expect("ack")
            got = w.wait_for(lambda ls: typed(ls) == "z", since)
            await p.close()

        run(go())


class GtkText:
    """tests/e2e/gtk_text.py: a GTK text view (focused when it opens) that
    prints its text after every change."""

    def __init__(self, env, accessible=False):
        # `accessible`: the window takes part in accessibility (says on the
        # accessibility bus when it becomes active).
        extra = {} if accessible else {"NO_AT_BRIDGE": "1"}
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "gtk_text.py")],
                                     env=dict(env, GDK_BACKEND="wayland", **extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.text = None
        self._lock = threading.Condition()
        self._ready = False
        threading.Thread(target=self._read, daemon=True).start()
        with self._lock:
            if not self._lock.wait_for(lambda: self._ready, 15):
                raise AssertionError("the GTK window did not open")

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                if line.strip() == "ready":
                    self._ready = True
                else:
                    self.text = json.loads(line)
                self._lock.notify_all()

    def wait_for(self, text, timeout=15.0):
        with self._lock:
            if not self._lock.wait_for(lambda: self.text == text, timeout):
                raise AssertionError("the view holds %r, not %r" % (self.text, text))

    def stop(self):
        harness.stop(self.proc)
        self.proc.stdout.close()


class GnomePasteTest(unittest.TestCase):
    """Text the layout cannot type is pasted into a GTK text view, and the
    user's clipboard is put back."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mutter", "wl-copy", "wl-paste"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        if subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0')"]).returncode:
            raise unittest.SkipTest("GTK 3 for Python is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome()

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def test_text_off_the_layout_is_pasted_and_the_clipboard_put_back(self):
        env = dict(os.environ, **self.gnome.env)
        server = Server(dry_run=False, env={k: self.gnome.env[k] for k in (
            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
            "XDG_CURRENT_DESKTOP")})
        self.addCleanup(server.stop)
        server.wait_for("input: GNOME remote desktop")
        # wl-copy needs a seat with a keyboard: the server's session made one.
        subprocess.run(["wl-copy", "the user's own"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20, check=True)
        view = GtkText(self.gnome.env)
        self.addCleanup(view.stop)

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "key_text", "text": "Grüße ✓\n", "id": 1})
            self.assertEqual(await p.expect("ack", timeout=10), {"t": "ack", "id": 1})
            view.wait_for("Grüße ✓\n")
            # Layout characters still go by their keys, after the paste.
            await p.send({"t": "key_text", "text": "Ok!", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            view.wait_for("Grüße ✓\nOk!")
            await p.close()

        run(go())
        pasted = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=20).stdout
        self.assertEqual(pasted.decode(), "the user's own")


class GnomeFocusTest(unittest.TestCase):
    """The application in front, from the accessibility bus: a GTK window
    says when it becomes active; wev, which takes no part in accessibility,
    says nothing, so while it is in front no application is named."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mutter", "wev", "stdbuf"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome()

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def test_the_active_windows_application_reaches_the_phone(self):
        server = Server(dry_run=False, env={k: self.gnome.env[k] for k in (
            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
            "XDG_CURRENT_DESKTOP")})
        self.addCleanup(server.stop)
        server.wait_for("focus observer installed (the accessibility bus's window events)")

        async def go():
            p = await server.paired_phone()
            welcome = [m for m in p.received if m.get("t") == "welcome"][0]
            self.assertIsNone(welcome["focused_app"])
            view = GtkText(self.gnome.env, accessible=True)
            self.addCleanup(view.stop)
            self.assertEqual(await p.expect("focus", timeout=10), {"t": "focus", "app": "gtk_text.py"})
            # A window that says nothing comes to the front: nothing is named.
            wev = Wev(self.gnome.env)
            for _ in range(20):
                later = await server.paired_phone(device_id="phone-2")
                welcome = [m for m in later.received if m.get("t") == "welcome"][0]
                if welcome["focused_app"] is None:
                    break
                await later.close()
                await asyncio.sleep(0.25)
            self.assertIsNone(welcome["focused_app"])
            # It goes, and the GTK window is in front again.
            wev.stop()
            self.assertEqual(await p.expect("focus", timeout=10), {"t": "focus", "app": "gtk_text.py"})
            await later.close()
            await p.close()

        run(go())


class GnomeClipboardTest(unittest.TestCase):
    """The clipboard both ways through the session, checked with wl-copy and
    wl-paste (which reach mutter's clipboard as ordinary Wayland clients)."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mutter", "wl-copy", "wl-paste", "convert"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome()

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def setUp(self):
        env = {k: self.gnome.env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                              "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
        self.server = Server(dry_run=False, env=env)
        self.addCleanup(self.server.stop)
        self.server.wait_for("input: GNOME remote desktop")

    def wl(self, *args, data=None):
        return subprocess.run(list(args), input=data, env=dict(os.environ, **self.gnome.env), capture_output=True,
                              timeout=20, check=True).stdout

    def copy(self, data, mime="text/plain;charset=utf-8"):
        # wl-copy stays in the background as the owner until another copy
        # (so its output must not be a pipe we wait on).
        subprocess.run(["wl-copy", "--type", mime], input=data, env=dict(os.environ, **self.gnome.env),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20, check=True)

    def test_the_desktops_copy_reaches_a_watching_phone(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_watch", "on": True, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            self.copy("copied on GNOME ✓".encode())
            msg = await p.expect("clipboard", timeout=5)
            self.assertEqual(msg, {"t": "clipboard", "text": "copied on GNOME ✓", "concealed": False})

            png = subprocess.run(["convert", "-size", "40x30", "gradient:red-blue", "png:-"],
                                 capture_output=True, check=True).stdout
            self.copy(png, "image/png")
            msg = await p.expect("clipboard", timeout=5)
            self.assertNotIn("text", msg)
            self.assertTrue(base64.b64decode(msg["png_base64"]).startswith(b"\x89PNG"))
            await p.close()

        run(go())

    def test_the_phones_text_and_picture_reach_the_desktop(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_set", "text": "from the phone\nsecond line ✓", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            self.assertEqual(self.wl("wl-paste", "--no-newline").decode(), "from the phone\nsecond line ✓")

            png = subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", "png:-"],
                                 capture_output=True, check=True).stdout
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(png).decode(), "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            self.assertEqual(self.wl("wl-paste", "--type", "image/png"), png)
            await p.close()

        run(go())


class GnomeScreenTest(unittest.TestCase):
    """The picture and the pointer from mutter's screen-cast stream."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mutter", "wev", "convert"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.gnome = HeadlessGnome()

    @classmethod
    def tearDownClass(cls):
        cls.gnome.stop()

    def setUp(self):
        env = {k: self.gnome.env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                              "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
        self.server = Server(dry_run=False, env=env)
        self.addCleanup(self.server.stop)
        self.server.wait_for("input: GNOME remote desktop")


    def test_tiles_and_cursor_packets_come_from_the_stream(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 1920, "fps": 20})
            status = await p.expect("screen_status")
            self.assertEqual(status, {"t": "screen_status", "available": True, "width": WIDTH, "height": HEIGHT})
            keyframe, w, h, entries = parse_tiles(await next_binary(p, 4))
            self.assertTrue(keyframe)
            self.assertEqual((w, h), (WIDTH, HEIGHT))
            self.assertEqual(decode(entries[0][2])[:2], (WIDTH, HEIGHT))

            # A window opening changes the picture: deltas follow.
            wev = Wev(self.gnome.env)
            self.addCleanup(wev.stop)
            deltas = 0
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 5
            while not deltas and loop.time() < deadline:
                keyframe, _, _, entries = parse_tiles(await next_binary(p, 4))
                deltas += not keyframe and len(entries) > 0

            self.assertTrue(deltas)

            # The pointer as the stream's metadata reports it, moved by the
            # phone itself.
            for (fx, fy), expected in [((0.25, 0.75), (16384, 49152)), ((0.5, 0.5), (32768, 32768))]:
                await p.send({"t": "move_abs", "x": fx, "y": fy, "id": 7})
                await p.expect("ack")
                for _ in range(40):
                    packet = await next_binary(p, 5)
                    if packet[1] == 1 and all(abs(a - b) <= 64 for a, b in
                                              zip(struct.unpack("<HH", packet[2:6]), expected)):
                        break
                else:
                    self.fail("no cursor packet near %r" % (expected,))
            await p.close()

        run(go())


class GnomeGoneTest(unittest.TestCase):
    """mutter going away ends the session: commands are refused with the
    reason, and the server stays up."""

    def test_commands_after_mutter_left_are_refused(self):
        if not shutil.which("mutter"):
            raise unittest.SkipTest("mutter is not installed (scripts/install-deps)")
        gnome = HeadlessGnome()
        self.addCleanup(gnome.stop)
        server = Server(dry_run=False, env={k: gnome.env[k] for k in (
            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
            "XDG_CURRENT_DESKTOP")})
        self.addCleanup(server.stop)
        server.wait_for("input: GNOME remote desktop")

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "click", "btn": "l", "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            # The fixture started mutter; its process id is in the logs.
            with open(os.path.join(gnome.env["logs"], "mutter.pid")) as f:
                os.kill(int(f.read()), 9)
            server.wait_for("the remote-desktop session has ended: mutter left the session bus")
            await p.send({"t": "click", "btn": "l", "id": 2})
            reply = await p.expect("nack")
            self.assertIn("the remote-desktop session has ended: mutter left the session bus", reply["msg"])
            await p.send({"t": "ping", "id": 3})
            await p.expect("pong")
            await p.close()

        run(go())


if __name__ == "__main__":
    unittest.main()
