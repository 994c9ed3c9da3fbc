"""wlroots input: the server drives a headless sway (scripts/headless-sway)
through the compositor's virtual pointer and virtual keyboard, and wev
windows, Wayland clients we did not write, report what reached them. The
fixture has no borders, bar or gaps, so a wev window fills its output and
its surface coordinates are the output's."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import Server, record, run
from sway import HeadlessSway
from test_gnome import Wev, keys, positions

WIDTH, HEIGHT = 1280, 720
CHOSEN = "input: the compositor's virtual pointer and keyboard (wlroots protocols)"


def need_tools():
    for tool in ("sway", "swaymsg", "wev", "stdbuf"):
        if not shutil.which(tool):
            raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")


def start_server(sway):
    server = Server(dry_run=False, env=sway.env)
    server.wait_for(CHOSEN)
    return server


def first_object(lines, interface):
    """The lines of the first object of `interface` (wev may bind two)."""
    ids = [m.group(1) for m in (re.match(r"\[(\d+):\s*" + interface + r"\]", l) for l in lines) if m]
    return [l for l in lines if ids and re.match(r"\[" + ids[0] + r":\s*" + interface + r"\]", l)]


def buttons(lines):
    return [re.search(r"button: (\d+) .*state: (\d)", l).groups() for l in first_object(lines, "wl_pointer")
            if "wl_pointer] button:" in l]


def modifiers(lines):
    """The depressed-modifier names of each wl_keyboard.modifiers event."""
    out = []
    for l in first_object(lines, "wl_keyboard"):
        if "wl_keyboard] modifiers:" in l:
            m = re.search(r"depressed: [0-9a-f]+:?([^\n]*?)\s*latched", l)
            out.append(m.group(1).split() if m else [])
    return out


def typed(lines):
    """The text of the key presses the first wl_keyboard saw; Return as a
    line feed (wev's line for it is cut at the carriage return it prints)."""
    out = []
    for l in first_object(lines, "wl_keyboard"):
        if not re.search(r"wl_keyboard\] key: .*state: 1 \(pressed\)", l):
            continue
        if re.search(r"sym: Return ", l):
            out.append("\n")
            continue
        m = re.search(r"utf8: '(.*)'$", l)
        # A shortcut's key (Ctrl+A gives U+0001) types nothing.
        if m and (m.group(1) >= " " or m.group(1) == "\t"):
            out.append(m.group(1))
    return "".join(out)


class SwayInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_tools()
        cls.sway = HeadlessSway(size="%dx%d" % (WIDTH, HEIGHT))

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def setUp(self):
        self.wev = Wev(self.sway.env)
        self.addCleanup(self.wev.stop)
        self.server = start_server(self.sway)
        self.addCleanup(self.server.stop)

    def test_pointer_lands_exactly_clicks_and_scrolls(self):
        w = self.wev

        async def go():
            p = await self.server.paired_phone()
            # Absolute positions land on the point asked for, to the pixel.
            for i, (x, y, want) in enumerate([(0.5, 0.5, (640, 360)), (0.25, 0.75, (320, 540)),
                                              (0.0, 0.0, (0, 0)), (0.999, 0.001, (1278, 0)),
                                              (1.0, 1.0, (WIDTH - 1, HEIGHT - 1))]):
                since = w.mark()
                await p.send({"t": "move_abs", "x": x, "y": y, "id": 1 + i})
                self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1 + i})
                w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == want, since)

            # Relative motion from there, exact, and kept on the output.
            since = w.mark()
            await p.send(record(1, -100, -50) + record(1, -79, 1))
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (WIDTH - 180, HEIGHT - 50), since)
            since = w.mark()
            await p.send(record(1, -5000, 9000))
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (0, HEIGHT - 1), since)
            await p.send(record(1, 30, -20))
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (30, HEIGHT - 21), since)

            since = w.mark()
            await p.send({"t": "click", "btn": "l", "id": 10})
            await p.expect("ack")
            await p.send({"t": "click", "btn": "r", "id": 11})
            await p.expect("ack")
            await p.send({"t": "button", "btn": "m", "dir": "down", "id": 12})
            await p.expect("ack")
            await p.send({"t": "button", "btn": "m", "dir": "up", "id": 13})
            await p.expect("ack")
            got = w.wait_for(lambda ls: len(buttons(ls)) >= 6, since)
            self.assertEqual(buttons(got), [("272", "1"), ("272", "0"), ("273", "1"), ("273", "0"),
                                            ("274", "1"), ("274", "0")])

            # Wheel clicks: two down, one up, three right.
            since = w.mark()
            await p.send(record(2, 0, 2))
            await p.send(record(2, 0, -1))
            await p.send(record(2, 3, 0))
            # (wev 1.0 prints axis_discrete events as "axis_stop".)
            discrete = lambda ls: [m.groups() for m in (re.search(r"(?:axis_discrete|axis_stop): axis: (\d).*"
                                                                  r"discrete: (-?\d+)", l)
                                                        for l in ls) if m]
            got = first_object(w.wait_for(lambda ls: len(discrete(first_object(ls, "wl_pointer"))) >= 3, since),
                               "wl_pointer")
            self.assertEqual(discrete(got), [("0", "2"), ("0", "-1"), ("1", "3")])
            sources = [l for l in got if "axis_source:" in l]
            self.assertEqual(len(sources), 3)
            self.assertTrue(all("wheel" in l for l in sources), sources)
            values = [float(m.group(1)) for m in (re.search(r"\] axis: .*value: (-?[\d.]+)", l) for l in got) if m]
            self.assertEqual(values, [30.0, -15.0, 45.0])
            await p.close()

        run(go())

    def test_combination_with_modifiers_the_client_sees(self):
        w = self.wev

        async def go():
            p = await self.server.paired_phone()
            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl", "shift"], "key": "a", "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = w.wait_for(lambda ls: len(keys(ls)) >= 6 and modifiers(ls) and modifiers(ls)[-1] == [], since)
            self.assertEqual(keys(got), [("Control_L", True), ("Shift_L", True), ("A", True), ("A", False),
                                         ("Shift_L", False), ("Control_L", False)])
            # The state the client reads with the key: both modifiers down.
            key_at = next(i for i, l in enumerate(got) if re.search(r"wl_keyboard\] key: .*state: 1 .*sym: A ", l))
            held = [modifiers([l]) for l in got[:key_at] if "wl_keyboard] modifiers:" in l]
            self.assertEqual(sorted(held[-1][0]), ["Control", "Shift"])
            self.assertEqual(modifiers(got)[-1], [])

            # Super and a letter, and text right after: nothing held over.
            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["cmd"], "key": "x", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            await p.send({"t": "key_text", "text": "ok", "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            got = w.wait_for(lambda ls: typed(ls) == "xok", since)
            self.assertEqual(keys(got)[:4], [("Super_L", True), ("x", True), ("x", False), ("Super_L", False)])
            self.assertIn(["Mod4"], modifiers(got))

            # Refusals name what is wrong, and nothing is typed.
            since = w.mark()
            await p.send({"t": "key_text", "text": "a\u001bb", "id": 4})
            reply = await p.expect("nack")
            self.assertIn("text: cannot type the control character U+001B", reply["msg"])
            await p.send({"t": "key_text", "text": "z", "id": 5})
            await p.expect("ack")
            got = w.wait_for(lambda ls: typed(ls) == "z", since)

            # After the texts' keymaps (which the seat handed this process
            # too) the layout is the layout still.
            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "q", "id": 6})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 6})
            got = w.wait_for(lambda ls: len(keys(ls)) >= 4, since)
            self.assertEqual(keys(got), [("Control_L", True), ("q", True), ("q", False), ("Control_L", False)])
            await p.close()

        run(go())

    def test_shortcut_letters_follow_the_layout(self):
        # No keyboard on the seat: the layout is xkbcommon's default names,
        # which XKB_DEFAULT_LAYOUT sets. On a German keyboard "z" is where
        # the US one has "y" (evdev 21, XKB key code 29). The other server's
        # virtual keyboard would be the seat's: it goes first.
        self.server.stop()
        deadline = time.monotonic() + 10
        while '"keyboard"' in self.sway.swaymsg("-t", "get_inputs", "-r"):
            self.assertLess(time.monotonic(), deadline, "the virtual keyboard stayed")
            time.sleep(0.05)
        server = Server(dry_run=False, env=dict(self.sway.env, XKB_DEFAULT_LAYOUT="de"))
        self.addCleanup(server.stop)
        server.wait_for(CHOSEN)
        self.assertIn('keyboard layout "German" from xkbcommon\'s default names', server.output())
        w = self.wev

        async def go():
            p = await server.paired_phone()
            since = w.mark()
            await p.send({"t": "key_combo", "mods": ["ctrl"], "key": "z", "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            got = w.wait_for(lambda ls: len(keys(ls)) >= 4, since)
            self.assertEqual(keys(got), [("Control_L", True), ("z", True), ("z", False), ("Control_L", False)])
            presses = [l for l in first_object(got, "wl_keyboard") if "sym: z " in l and "state: 1" in l]
            self.assertIn("key: 29;", presses[0])
            await p.close()

        run(go())

    def test_unicode_text_reaches_a_client_that_reads_late(self):
        w = self.wev
        text = ("Grüße aus Köln, ça va? Ñandú. "
                "Καλημέρα κόσμε. "
                "Привет, мир! "
                "日本語のテキスト、中文字符。\n"
                "😀🎉👍🏽 ✓ → ∑∞ € £ ¥ © ½ "
                "Tab\there, then more Latin: ÅÆØ åæø ŁŚŻ łśż ĞŞİ ğşı; done ~|{}[]<>")
        text = text[:160]
        self.assertEqual(len(text), 160)

        async def go():
            p = await self.server.paired_phone()
            since = w.mark()
            await p.send({"t": "key_text", "text": text, "id": 1})
            # The window stops reading while the keys and keymaps come.
            os.kill(w.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(1.0)
            finally:
                os.kill(w.proc.pid, signal.SIGCONT)
            self.assertEqual(await p.expect("ack", timeout=20), {"t": "ack", "id": 1})
            want = text
            try:
                w.wait_for(lambda ls: typed(ls) == want, since, timeout=20)
            except AssertionError:
                self.assertEqual(typed(w.lines[since:]), want)

            # More distinct characters than one keymap holds: several
            # keymaps within one text, still in order.
            many = "".join(chr(0x4E00 + i) for i in range(400)) + "".join(chr(0x3B1 + i % 20) for i in range(100))
            since = w.mark()
            await p.send({"t": "key_text", "text": many, "id": 2})
            os.kill(w.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(0.5)
            finally:
                os.kill(w.proc.pid, signal.SIGCONT)
            self.assertEqual(await p.expect("ack", timeout=20), {"t": "ack", "id": 2})
            try:
                w.wait_for(lambda ls: typed(ls) == many, since, timeout=30)
            except AssertionError:
                self.assertEqual(typed(w.lines[since:]), many)
            await p.close()

        run(go())
        # The text never reaches the log.
        out = self.server.output()
        self.assertNotIn("Köln", out)
        self.assertNotIn("Привет", out)


class SwayTwoOutputsTest(unittest.TestCase):
    """Two outputs side by side, a wev window on each: motion crosses from
    one to the other and is kept on the outputs at their edges."""

    @classmethod
    def setUpClass(cls):
        need_tools()
        cls.sway = HeadlessSway("--outputs", "2", size="%dx%d" % (WIDTH, HEIGHT))

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def test_motion_crosses_outputs_and_is_clamped_at_the_edges(self):
        left = Wev(self.sway.env)
        self.addCleanup(left.stop)
        self.sway.swaymsg("focus", "output", "HEADLESS-2")
        right = Wev(self.sway.env)
        self.addCleanup(right.stop)
        server = start_server(self.sway)
        self.addCleanup(server.stop)

        async def go():
            p = await server.paired_phone()
            # Fractions are of the main display, the output at 0,0.
            since_l = left.mark()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            await p.expect("ack")
            left.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (640, 360), since_l)
            # Across to the right output.
            since_r = right.mark()
            await p.send(record(1, 1000, 10))
            right.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (1640 - WIDTH, 370), since_r)
            # Past its right and bottom edges: kept on it.
            await p.send(record(1, 5000, 0))
            right.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (WIDTH - 1, 370), since_r)
            await p.send(record(1, 0, 5000))
            right.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (WIDTH - 1, HEIGHT - 1), since_r)
            # Far to the left, off both: kept on the output it is on.
            await p.send(record(1, -3 * WIDTH, -100))
            right.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (0, HEIGHT - 101), since_r)
            # One more to the left is the left output's last column.
            since_l = left.mark()
            await p.send(record(1, -1, 0))
            left.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (WIDTH - 1, HEIGHT - 101), since_l)
            # 1.0 is one past the main display's edge: the other output.
            since_r = right.mark()
            await p.send({"t": "move_abs", "x": 1.0, "y": 0.25, "id": 2})
            await p.expect("ack")
            right.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (0, 180), since_r)
            await p.close()

        run(go())


class SwayOutputChangeTest(unittest.TestCase):
    """The outputs change under a running server: the next motion is placed
    on the new layout."""

    def test_a_resized_output_is_seen_by_the_next_motion(self):
        need_tools()
        sway = HeadlessSway(size="%dx%d" % (WIDTH, HEIGHT))
        self.addCleanup(sway.stop)
        server = start_server(sway)
        self.addCleanup(server.stop)
        w = Wev(sway.env)
        self.addCleanup(w.stop)

        async def go():
            p = await server.paired_phone()
            since = w.mark()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            await p.expect("ack")
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (640, 360), since)
            sway.swaymsg("output", "HEADLESS-1", "mode", "800x600")
            # The window follows the output's new size.
            w.wait_for(lambda ls: any("xdg_toplevel] configure: width: 800; height: 600" in l for l in ls), since)
            since = w.mark()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 2})
            await p.expect("ack")
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (400, 300), since)
            await p.send({"t": "move_abs", "x": 1.0, "y": 1.0, "id": 3})
            await p.expect("ack")
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (799, 599), since)
            # Relative motion is kept on the smaller output too.
            await p.send(record(1, 0, -5000))
            w.wait_for(lambda ls: positions(ls) and positions(ls)[-1] == (799, 0), since)
            await p.close()

        run(go())


class SwayGoneTest(unittest.TestCase):
    """The compositor goes away under a running server: the next commands
    fail with the reason, and the server stays up."""

    def test_a_killed_compositor_gives_a_clear_error(self):
        need_tools()
        sway = HeadlessSway(size="%dx%d" % (WIDTH, HEIGHT))
        self.addCleanup(sway.stop)
        server = start_server(sway)
        self.addCleanup(server.stop)

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "move_abs", "x": 0.5, "y": 0.5, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            os.kill(sway.pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
            while True:
                try:
                    os.kill(sway.pid, 0)
                except ProcessLookupError:
                    break
                self.assertLess(time.monotonic(), deadline, "sway did not end")
                time.sleep(0.05)
            for i, msg in enumerate([{"t": "move_abs", "x": 0.2, "y": 0.2}, {"t": "key_text", "text": "secret"},
                                     {"t": "click", "btn": "l"}]):
                await p.send(dict(msg, id=10 + i))
                reply = await p.expect("nack", timeout=10)
                self.assertEqual(reply["id"], 10 + i)
                self.assertIn("the compositor closed the connection", reply["msg"])
            await p.send({"t": "ping", "id": 20})
            await p.expect("pong")
            await p.close()

        run(go())
        self.assertIsNone(server.proc.poll())
        self.assertNotIn("secret", server.output())


if __name__ == "__main__":
    unittest.main()
