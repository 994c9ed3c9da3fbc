"""The screen of a wlroots compositor: a headless sway (scripts/headless-sway)
captured with screencopy and streamed to a paired phone. The keyframe is
compared with grim's picture of the output, deltas with the window that
opened, size changes with sway's new mode; the main output going away and
sway itself going away are followed or reported. Nothing here touches the
desktop of whoever runs the tests."""

import asyncio
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from harness import next_binary, Server, run
from sway import HeadlessSway
from test_screen import decode, parse_tiles, pixel

WIDTH, HEIGHT = 1280, 720
BACKGROUND = (0x20, 0x30, 0x40)  # headless-sway's solid colour


def needs(*tools):
    for tool in tools:
        if not shutil.which(tool):
            raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")


def near(rgb, want, slack=12):
    return all(abs(a - b) <= slack for a, b in zip(rgb, want))


async def watch_tiles(p):
    await p.send({"t": "screen_watch", "on": True, "tiles": True, "max_width": 1920, "fps": 20})
    return await p.expect("screen_status")


async def next_keyframe(p, timeout=10.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        keyframe, w, h, entries = parse_tiles(await next_binary(p, 4, max(deadline - loop.time(), 0.1)))
        if keyframe:
            return w, h, decode(entries[0][2])


async def tiles_within(p, seconds):
    """The tile packets that come within `seconds`, parsed."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    got = []
    while True:
        left = deadline - loop.time()
        if left <= 0:
            return got
        try:
            item = await p.next(left)
        except asyncio.TimeoutError:
            return got
        if "binary" in item and item["binary"][0] == 4:
            got.append(parse_tiles(item["binary"]))


def server_for(sway):
    server = Server(env=sway.env, dry_run=False, env_extra={"POINTWELL_LOG": "info"})
    return server


class SwayScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs("sway", "swaymsg", "grim", "wev", "convert", "compare")
        cls.sway = HeadlessSway(size="%dx%d" % (WIDTH, HEIGHT))
        cls.dir = tempfile.mkdtemp(prefix="pointwell-sway-screen-")
        # wev's window floats at a known place and size.
        cls.sway.swaymsg('for_window [app_id="wev"] "floating enable, resize set 300 200, move position 200 100"')

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.server = server_for(self.sway)
        self.addCleanup(self.server.stop)

    def grim(self, name):
        path = os.path.join(self.dir, name)
        subprocess.run(["grim", "-o", "HEADLESS-1", path], env=dict(os.environ, **self.sway.env), check=True,
                       timeout=30)
        return path

    def test_keyframe_matches_the_output_and_deltas_cover_the_new_window(self):
        async def go():
            p = await self.server.paired_phone()
            status = await watch_tiles(p)
            self.assertEqual(status, {"t": "screen_status", "available": True, "width": WIDTH, "height": HEIGHT})
            keyframe, w, h, entries = parse_tiles(await next_binary(p, 4))
            self.assertTrue(keyframe)
            self.assertEqual((w, h), (WIDTH, HEIGHT))
            self.assertEqual([(c, r) for c, r, _ in entries], [(0, 0)])
            jpeg = os.path.join(self.dir, "key.jpg")
            with open(jpeg, "wb") as f:
                f.write(entries[0][2])
            cmp = subprocess.run(["compare", "-metric", "PSNR", jpeg, self.grim("key.png"), "null:"],
                                 capture_output=True, text=True, timeout=30)
            psnr = cmp.stderr.split()[0]
            self.assertTrue(psnr == "inf" or float(psnr) > 30, cmp.stderr)
            image = decode(entries[0][2])
            self.assertEqual(image[:2], (WIDTH, HEIGHT))
            self.assertTrue(near(pixel(image, 900, 500), BACKGROUND), pixel(image, 900, 500))

            # Nothing changes: nothing is sent.
            self.assertEqual(await tiles_within(p, 1.0), [])

            # A window opens at 200,100 (300×200): deltas with the tiles it
            # covers, and none other.
            wev = subprocess.Popen(["wev"], env=dict(os.environ, **self.sway.env), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            self.addCleanup(harness.stop, wev)
            packets = await tiles_within(p, 2.5)
            self.assertTrue(packets, "no tile packet after the window opened")
            seen = set()
            for keyframe, w, h, entries in packets:
                self.assertFalse(keyframe)
                self.assertEqual((w, h), (WIDTH, HEIGHT))
                for c, r, tile in entries:
                    self.assertEqual(decode(tile)[:2], (128, 128))
                seen |= {(c, r) for c, r, _ in entries}
            covered = {(c, r) for c in range(200 // 128, (499 // 128) + 1) for r in range(100 // 128, 299 // 128 + 1)}
            self.assertEqual(seen, covered)

            # The picture kept up to date from the damage alone is what grim
            # sees: a new watcher's keyframe.
            await p.send({"t": "screen_watch", "on": False})
            await asyncio.sleep(0.3)
            await watch_tiles(p)
            keyframe, _, _, entries = parse_tiles(await next_binary(p, 4))
            self.assertTrue(keyframe)
            jpeg = os.path.join(self.dir, "window.jpg")
            with open(jpeg, "wb") as f:
                f.write(entries[0][2])
            cmp = subprocess.run(["compare", "-metric", "PSNR", jpeg, self.grim("window.png"), "null:"],
                                 capture_output=True, text=True, timeout=30)
            psnr = cmp.stderr.split()[0]
            self.assertTrue(psnr == "inf" or float(psnr) > 30, cmp.stderr)
            await p.close()
            harness.stop(wev)

        run(go())

    def test_a_new_mode_reaches_the_phone_as_a_new_size(self):
        async def go():
            p = await self.server.paired_phone()
            await watch_tiles(p)
            await next_keyframe(p)
            self.addCleanup(self.sway.swaymsg, "output", "HEADLESS-1", "resolution", "%dx%d" % (WIDTH, HEIGHT))
            self.sway.swaymsg("output", "HEADLESS-1", "resolution", "1024x768")
            status = await p.expect("screen_status", 10)
            self.assertEqual(status, {"t": "screen_status", "available": True, "width": 1024, "height": 768})
            w, h, image = await next_keyframe(p)
            self.assertEqual((w, h), (1024, 768))
            self.assertEqual(image[:2], (1024, 768))
            self.assertTrue(near(pixel(image, 1000, 750), BACKGROUND), pixel(image, 1000, 750))
            self.server.wait_for("screencopy: output HEADLESS-1 is now 1024x768")
            await p.close()

        run(go())

    def test_cursor_packets_say_where_the_server_put_the_pointer(self):
        async def go():
            p = await self.server.paired_phone()
            await watch_tiles(p)
            # screencopy tells nothing of the pointer: before the server put
            # it anywhere, it is not shown.
            self.assertEqual(await next_binary(p, 5), bytes([5, 0, 0, 0, 0, 0]))
            await p.send({"t": "move_abs", "x": 0.25, "y": 0.75, "id": 7})
            while True:
                reply = await p.next()
                if reply.get("t") in ("ack", "nack"):
                    break
            if reply["t"] == "nack" or "Input goes through:  nothing" in self.server.output():
                await p.close()
                self.skipTest("the server has no wlroots input backend here, so it puts the pointer nowhere")
            for _ in range(40):
                packet = await next_binary(p, 5)
                if packet[1] == 1 and all(abs(a - b) <= 64 for a, b in
                                          zip(struct.unpack("<HH", packet[2:6]), (16384, 49152))):
                    break
            else:
                self.fail("no cursor packet where the pointer went")
            await p.close()

        run(go())

    def test_the_doctor_takes_a_frame(self):
        env = dict(os.environ, HOME=self.server.home, NO_COLOR="1", **self.sway.env)
        env.pop("DISPLAY", None)
        done = subprocess.run([harness.BINARY, "--doctor", "--port", str(harness.free_port()), "--config",
                               os.path.join(self.server.home, "doctor.json")], env=env, capture_output=True,
                              text=True, timeout=60)
        self.assertIn("a frame taken with the compositor's screencopy, %dx%d" % (WIDTH, HEIGHT), done.stdout)


class SwayOutputsTest(unittest.TestCase):
    """Two outputs side by side: the one at the layout's origin is the screen,
    and when the layout changes so does the screen. (sway 1.7's headless
    outputs cannot be disabled or unplugged, so an output going away is not
    tried here.)"""

    def test_the_screen_follows_the_main_output(self):
        needs("sway", "swaymsg", "convert")
        sway = HeadlessSway("--outputs", "2", size="%dx%d" % (WIDTH, HEIGHT))
        self.addCleanup(sway.stop)
        sway.swaymsg("output", "HEADLESS-2", "bg", "#00c000", "solid_color")
        server = server_for(sway)
        self.addCleanup(server.stop)

        async def go():
            p = await server.paired_phone()
            await watch_tiles(p)
            w, h, image = await next_keyframe(p)
            self.assertEqual((w, h), (WIDTH, HEIGHT))
            self.assertTrue(near(pixel(image, 640, 360), BACKGROUND), pixel(image, 640, 360))
            server.wait_for("screencopy of output HEADLESS-1")

            # HEADLESS-2 moves to the origin: it is the screen now, every
            # tile of it new.
            sway.swaymsg("output", "HEADLESS-1", "position", str(WIDTH), "0")
            sway.swaymsg("output", "HEADLESS-2", "position", "0", "0")
            server.wait_for("screencopy: the main output is now HEADLESS-2")
            w, h, image = await next_keyframe(p)
            self.assertEqual((w, h), (WIDTH, HEIGHT))
            self.assertTrue(near(pixel(image, 640, 360), (0, 0xc0, 0)), pixel(image, 640, 360))
            await p.close()

        run(go())


class SwayGoneTest(unittest.TestCase):
    def test_the_compositor_going_away_is_reported(self):
        needs("sway", "swaymsg", "convert")
        sway = HeadlessSway(size="%dx%d" % (WIDTH, HEIGHT))
        self.addCleanup(sway.stop)
        server = server_for(sway)
        self.addCleanup(server.stop)

        async def go():
            p = await server.paired_phone()
            await watch_tiles(p)
            await next_keyframe(p)
            os.kill(sway.pid, signal.SIGKILL)
            server.wait_for("screen capture failed: the compositor closed the connection")
            # Still serving.
            await p.send({"t": "ping", "id": 1})
            await p.expect("pong")
            await p.send({"t": "screen_watch", "on": False})
            await p.close()

        run(go())


if __name__ == "__main__":
    unittest.main()
