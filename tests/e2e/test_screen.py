"""Screen streaming from a private Xvfb display to phones: the tile stream's
keyframe is compared with a capture taken by ImageMagick's `import`, deltas
with the windows that changed, cursor packets with where xdotool put the
pointer, and the JPEG stream's frames with the arrow that must be painted in.
Never touches the display of whoever runs the tests."""

import asyncio
import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import next_binary, Server, run
from harness import start_xvfb, stop

WIDTH, HEIGHT = 1280, 800
BINARY = harness.BINARY


def x(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=30, **kw).stdout


def parse_tiles(msg):
    """(keyframe, width, height, [(column, row, jpeg)]) of a type-4 message."""
    assert msg[0] == 4, msg[:1]
    keyframe, width, height, tile, count = struct.unpack_from("<BHHHH", msg, 1)
    assert tile == 128
    at, entries = 10, []
    for _ in range(count):
        column, row, length = struct.unpack_from("<HHI", msg, at)
        entries.append((column, row, msg[at + 8:at + 8 + length]))
        at += 8 + length
    assert at == len(msg), (at, len(msg))
    return bool(keyframe), width, height, entries


def read_ppm(data):
    """(width, height, pixel rows as bytes) of a binary PPM."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[at + 1:at + 1 + w * h * 3]


def decode(jpeg):
    out = subprocess.run(["convert", "jpeg:-", "ppm:-"], input=jpeg, capture_output=True, check=True, timeout=30)
    return read_ppm(out.stdout)


def pixel(image, px, py):
    w, _, data = image
    i = (py * w + px) * 3
    return tuple(data[i:i + 3])


class Window:
    """An ImageMagick `display` window showing a picture at a fixed place
    (no window manager runs, so the place is exact)."""

    def __init__(self, path, left, top):
        self.proc = subprocess.Popen(["display", "-geometry", "+%d+%d" % (left, top), path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name = "ImageMagick: " + os.path.basename(path)
        self.wid = x("xdotool", "search", "--sync", "--onlyvisible", "--name", name).split()[0]
        info = x("xwininfo", "-id", self.wid)
        get = lambda key: int(info.split(key + ":")[1].split()[0])  # noqa: E731
        border = get("Border width")
        self.rect = (get("Absolute upper-left X") - border, get("Absolute upper-left Y") - border,
                     get("Width") + 2 * border, get("Height") + 2 * border)

    def tiles(self):
        left, top, w, h = self.rect
        return {(c, r) for c in range(left // 128, (left + w - 1) // 128 + 1)
                for r in range(top // 128, (top + h - 1) // 128 + 1)}

    def close(self):
        stop(self.proc)


def raw_phone(port, messages):
    """A phone that says its piece over a bare socket with a tiny receive
    buffer and then never reads again."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b" 101 " in head.split(b"\r\n")[0], head
    for m in messages:
        payload = m.encode()
        mask = os.urandom(4)
        frame = bytes([0x81])
        frame += bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        frame += mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        s.sendall(frame)
    return s


class ScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "xwininfo", "display", "import", "compare", "convert"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.saved_display = os.environ.get("DISPLAY")
        cls.xvfb, cls.display = start_xvfb()
        os.environ["DISPLAY"] = cls.display
        cls.dir = tempfile.mkdtemp(prefix="pointwell-screen-")
        cls.picture = os.path.join(cls.dir, "picture.png")
        x("convert", "-size", "400x300", "gradient:orange-navy", "-fill", "white", "-pointsize", "36",
          "-annotate", "+30+160", "Pointwell 1978", cls.picture)
        cls.patch = os.path.join(cls.dir, "patch.png")
        x("convert", "-size", "150x100", "plasma:fractal", cls.patch)
        cls.background = Window(cls.picture, 100, 80)
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.background.close()
        stop(cls.xvfb)
        shutil.rmtree(cls.dir, ignore_errors=True)
        if cls.saved_display is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = cls.saved_display

    def setUp(self):
        x("xdotool", "mousemove", "640", "400")
        saved = os.environ.get("POINTWELL_LOG")
        os.environ["POINTWELL_LOG"] = "info,pointwell_server::server=debug"
        try:
            self.server = Server(display=self.display)
        finally:
            if saved is None:
                os.environ.pop("POINTWELL_LOG")
            else:
                os.environ["POINTWELL_LOG"] = saved
        self.addCleanup(self.server.stop)


    async def watch(self, p, **settings):
        await p.send(dict({"t": "screen_watch", "on": True}, **settings))
        return await p.expect("screen_status")

    def test_tile_stream_matches_the_screen_and_sends_what_changed(self):
        async def go():
            p = await self.server.paired_phone()
            self.assertIn("screen2", p.received[-1]["caps"])
            status = await self.watch(p, tiles=True, max_width=1920, fps=20)
            self.assertEqual(status, {"t": "screen_status", "available": True, "width": WIDTH, "height": HEIGHT})

            keyframe, w, h, entries = parse_tiles(await next_binary(p, 4))
            self.assertTrue(keyframe)
            self.assertEqual((w, h), (WIDTH, HEIGHT))
            self.assertEqual([(c, r) for c, r, _ in entries], [(0, 0)])
            jpeg = os.path.join(self.server.home, "key.jpg")
            with open(jpeg, "wb") as f:
                f.write(entries[0][2])
            shot = os.path.join(self.server.home, "root.png")
            x("import", "-window", "root", shot)
            cmp = subprocess.run(["compare", "-metric", "PSNR", jpeg, shot, "null:"], capture_output=True,
                                 text=True, timeout=30)
            psnr = cmp.stderr.split()[0]
            self.assertTrue(psnr == "inf" or float(psnr) > 30, cmp.stderr)
            # The picture is really there (not a blank screen matching a blank one).
            image = decode(entries[0][2])
            self.assertEqual(image[:2], (WIDTH, HEIGHT))
            self.assertGreater(sum(pixel(image, 300, 100)), 200)
            self.assertLess(sum(pixel(image, 900, 600)), 30)

            # A new window: deltas holding exactly the tiles it covers.
            patch = Window(self.patch, 700, 300)
            self.addCleanup(patch.close)
            seen = set()
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 2.0
            while loop.time() < deadline:
                try:
                    item = await p.next(max(deadline - loop.time(), 0.01))
                except asyncio.TimeoutError:
                    break
                if "binary" in item and item["binary"][0] == 4:
                    keyframe, w, h, entries = parse_tiles(item["binary"])
                    self.assertFalse(keyframe)
                    for c, r, tile in entries:
                        self.assertEqual(decode(tile)[:2], (min(128, WIDTH - 128 * c), min(128, HEIGHT - 128 * r)))
                    seen |= {(c, r) for c, r, _ in entries}
            self.assertEqual(seen, patch.tiles())
            self.assertEqual(patch.tiles(), {(5, 2), (6, 2), (5, 3), (6, 3)})
            await p.close()
        run(go())

    def test_cursor_packets_follow_the_pointer(self):
        async def go():
            p = await self.server.paired_phone()
            await self.watch(p, tiles=True)
            self.assertEqual(await next_binary(p, 5), bytes([5, 1]) + struct.pack("<HH", 32768, 32768))
            for (px, py), expected in [((0, 0), (0, 0)), ((1279, 799), (65484, 65453)), ((320, 600), (16384, 49151))]:
                x("xdotool", "mousemove", str(px), str(py))
                want = bytes([5, 1]) + struct.pack("<HH", *expected)
                for _ in range(20):
                    if await next_binary(p, 5) == want:
                        break
                else:
                    self.fail("no cursor packet for %r" % ((px, py),))
            await p.close()
        run(go())

    def test_cursor_packets_come_with_the_move_not_with_the_refresh(self):
        # The server learns of moves from the X server's events: a move made
        # by another program right after a packet is reported long before
        # the once-a-second packet would carry it.
        async def go():
            p = await self.server.paired_phone()
            await self.watch(p, tiles=True)
            await next_binary(p, 5)
            loop = asyncio.get_running_loop()
            for (px, py), expected in [((100, 100), (5120, 8192)), ((900, 500), (46079, 40959)),
                                       ((40, 700), (2048, 57343))]:
                await next_binary(p, 5)
                moved = loop.time()
                x("xdotool", "mousemove", str(px), str(py))
                want = bytes([5, 1]) + struct.pack("<HH", *expected)
                while await next_binary(p, 5, timeout=3) != want:
                    pass
                self.assertLess(loop.time() - moved, 0.7, "cursor packet for %r" % ((px, py),))
            await p.close()
        run(go())

    def test_jpeg_stream_paints_the_arrow(self):
        async def go():
            p = await self.server.paired_phone()
            status = await self.watch(p, max_width=640, fps=15)
            self.assertEqual(status, {"t": "screen_status", "available": True, "width": 640, "height": 400})
            frame = await next_binary(p, 3)
            image = decode(frame[1:])
            self.assertEqual(image[:2], (640, 400))
            # The pointer is at the middle of the screen, (320, 200) here; the
            # arrow's white body lies below and to the right of its tip, on the
            # black background, with the dark outline left of the tip.
            self.assertGreater(min(pixel(image, 322, 210)), 200)
            self.assertLess(max(pixel(image, 330, 190)), 40)

            # Moved away: the next frame shows the background there.
            x("xdotool", "mousemove", "1200", "700")
            for _ in range(20):
                image = decode((await next_binary(p, 3))[1:])
                if max(pixel(image, 322, 210)) < 40:
                    break
            else:
                self.fail("the arrow stayed")
            self.assertGreater(min(pixel(image, 602, 360)), 200)
            await p.close()
        run(go())

    def test_odd_settings_and_watch_storms(self):
        async def go():
            phones = [await self.server.paired_phone("phone-%d" % i, "Phone %d" % i) for i in range(5)]
            p = phones[0]
            for settings, size in [({"max_width": 0}, (480, 300)), ({"max_width": 4294967295, "fps": 0}, (1280, 800)),
                                   ({"max_width": 1, "fps": 4294967295, "tiles": True}, (480, 300))]:
                status = await self.watch(p, **settings)
                self.assertEqual((status["width"], status["height"]), size, settings)
                await p.send({"t": "screen_watch", "on": False})

            # Every phone toggles its watch many times, tiles and JPEG mixed.
            for round_ in range(15):
                for i, q in enumerate(phones):
                    await q.send({"t": "screen_watch", "on": True, "tiles": (i + round_) % 2 == 0, "fps": 30})
                    await q.send({"t": "screen_watch", "on": False})
            for q in phones:
                await q.send({"t": "ping", "id": 5})
                await q.expect("pong", timeout=30)
            mark = len(self.server.lines)
            self.server.wait_for("screen streaming stopped, nobody is watching", timeout=10, after=mark - 200)

            # All gone: a new watcher starts from scratch.
            await self.watch(phones[1], tiles=True)
            keyframe, *_ = parse_tiles(await next_binary(phones[1], 4))
            self.assertTrue(keyframe)
            for q in phones:
                await q.close()
        run(go())

    def test_a_phone_that_never_reads_does_not_hold_up_the_others(self):
        async def go():
            stuck = await self.server.paired_phone("stuck", "Stuck")
            token = stuck.token
            await stuck.close()
            good = await self.server.paired_phone("good", "Good")
            await self.watch(good, tiles=True, fps=30)
            await next_binary(good, 4)

            # Something changes all the time.
            patch = Window(self.patch, 700, 300)
            self.addCleanup(patch.close)
            moving = threading.Event()

            def move():
                spots = [(700, 300), (200, 450), (900, 100)]
                i = 0
                while not moving.is_set():
                    i += 1
                    subprocess.run(["xdotool", "windowmove", patch.wid] + [str(v) for v in spots[i % 3]],
                                   capture_output=True, timeout=10)
                    time.sleep(0.05)
            mover = threading.Thread(target=move)
            mover.start()
            try:
                hello = '{"t":"hello","proto":1,"device_id":"stuck","device_name":"Stuck","token":"%s"}' % token
                raw = await asyncio.get_running_loop().run_in_executor(None, raw_phone, self.server.port, [
                    hello, '{"t":"screen_watch","on":true,"tiles":true,"fps":30,"max_width":2560}'])
                self.addCleanup(raw.close)
                self.server.wait_for("screen watch on (1280x800) device=Stuck")

                # Once the stuck phone's queue is nearly full its deltas are
                # dropped; the good phone keeps getting packets and answers.
                while self.server.proc.poll() is None and not any(
                        "phone too slow for tile deltas; waiting for a keyframe device=Stuck" in line
                        for line in self.server.lines):
                    self.assertIsNotNone(await good.next(5))
                t0 = time.monotonic()
                count = 0
                while time.monotonic() - t0 < 3:
                    item = await good.next(5)
                    count += "binary" in item and item["binary"][0] == 4
                self.assertGreater(count, 10)
                await good.send({"t": "ping", "id": 9})
                await good.expect("pong", timeout=5)
                self.assertIsNone(self.server.proc.poll())
            finally:
                moving.set()
                mover.join()
            await good.close()
        run(go())

    def test_without_a_display_the_phone_is_told_why(self):
        server = Server()  # no DISPLAY at all
        self.addCleanup(server.stop)

        async def go():
            p = await server.paired_phone()
            status = await self.watch(p, tiles=True)
            self.assertEqual(status, {"t": "screen_status", "available": False,
                                      "reason": "no X display (DISPLAY is not set)"})
            await p.send({"t": "ping", "id": 1})
            await p.expect("pong")
            await p.close()
        run(go())
        server.wait_for("screen watch refused: no X display (DISPLAY is not set)")

    def test_check_screen(self):
        home = tempfile.mkdtemp(prefix="pointwell-check-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, NO_COLOR="1")
        for display, code, text in [(self.display, 0, "granted"), (None, 1, "not granted")]:
            if display is None:
                env.pop("DISPLAY", None)
            for option in ("--check-screen", "--request-screen"):
                done = subprocess.run([BINARY, option], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertEqual(done.stderr, "screen recording: %s\n" % text)


if __name__ == "__main__":
    unittest.main()
