"""Desktop context with the real server on a private Xvfb display (with
openbox): the clipboard both ways, checked with xclip and ImageMagick, the
frontmost application as windows are switched with xdotool, and the running
applications (x11-apps programs, one named by a desktop entry of the test's
own). Never touches the display of whoever runs the tests."""

import asyncio
import base64
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import websockets

from harness import Server, run
from harness import start_xvfb, stop
from test_input import x

LOGO_ENTRY = """[Desktop Entry]
Type=Application
Name=Logo Viewer
Exec=xlogo
StartupWMClass=XLogo
"""


def png_size(data):
    """(width, height) of PNG bytes, by ImageMagick."""
    out = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=data, capture_output=True,
                         check=True, timeout=30).stdout.decode()
    w, h = out.split()
    return int(w), int(h)


class ContextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "xclip", "xlogo", "xclock", "xcalc", "xeyes", "convert"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.saved = {k: os.environ.get(k) for k in ("DISPLAY", "XDG_DATA_HOME", "XDG_DATA_DIRS")}
        cls.xvfb, cls.display = start_xvfb()
        os.environ["DISPLAY"] = cls.display
        # The server sees only the test's desktop entries.
        cls.data = tempfile.mkdtemp(prefix="pointwell-e2e-data-")
        os.makedirs(os.path.join(cls.data, "home", "applications"))
        os.makedirs(os.path.join(cls.data, "none"))
        with open(os.path.join(cls.data, "home", "applications", "org.example.LogoViewer.desktop"), "w") as f:
            f.write(LOGO_ENTRY)
        # openbox itself needs the system's data folders (its theme).
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.environ["XDG_DATA_HOME"] = os.path.join(cls.data, "home")
        os.environ["XDG_DATA_DIRS"] = os.path.join(cls.data, "none")
        deadline = time.monotonic() + 10
        while "window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                capture_output=True, text=True).stdout:
            if time.monotonic() > deadline:
                raise RuntimeError("openbox did not start")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        stop(cls.wm)
        stop(cls.xvfb)
        shutil.rmtree(cls.data, ignore_errors=True)
        for k, v in cls.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def setUp(self):
        # The desktop entries of this test, not the machine's.
        self.server = Server(display=self.display,
                             env={k: os.environ[k] for k in ("XDG_DATA_HOME", "XDG_DATA_DIRS")})
        self.addCleanup(self.server.stop)

    def child(self, *args, **kw):
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.addCleanup(stop, proc)
        return proc

    def copy(self, data, target=None):
        """Puts bytes on the clipboard with xclip (kept running as the owner)."""
        args = ["xclip", "-quiet", "-selection", "clipboard"]
        if target:
            args += ["-t", target]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, proc)
        proc.stdin.write(data)
        proc.stdin.close()
        return proc

    def paste(self, target=None):
        args = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
        return subprocess.run(args, capture_output=True, timeout=20).stdout

    def window(self, program):
        """Starts an x11-apps program and returns the id of its window once
        openbox manages it (a new entry of the root's client list)."""
        def managed():
            out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], capture_output=True, text=True,
                                 timeout=20).stdout
            return set(int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out))
        before = managed()
        self.child(program)
        deadline = time.monotonic() + 20
        while not (managed() - before):
            if time.monotonic() > deadline:
                raise AssertionError("no window of " + program)
            time.sleep(0.05)
        return str((managed() - before).pop())

    async def watching_phone(self):
        p = await self.server.paired_phone()
        await p.send({"t": "clip_watch", "on": True, "id": 1})
        self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
        return p

    def test_text_copied_elsewhere_reaches_a_watching_phone(self):
        async def go():
            watcher = await self.watching_phone()
            other = await self.server.paired_phone(device_id="phone-2", name="Other")
            start = time.monotonic()
            self.copy("copied on the desktop ✓".encode())
            msg = await watcher.expect("clipboard", timeout=5)
            latency = time.monotonic() - start
            self.assertEqual(msg, {"t": "clipboard", "text": "copied on the desktop ✓", "concealed": False})
            self.assertLess(latency, 1.0)
            print("clipboard change -> phone: %.0f ms" % (latency * 1000))
            # A phone that did not ask sees nothing of it.
            await other.send({"t": "ping", "id": 5})
            await other.expect("pong")
            self.assertFalse([m for m in other.received if m.get("t") == "clipboard"])
            await watcher.close()
            await other.close()
        run(go())

    def test_phone_text_and_image_read_back_identical(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_set", "text": "from the phone\nsecond line ✓", "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            self.assertEqual(self.paste().decode(), "from the phone\nsecond line ✓")

            png = subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", "png:-"],
                                 capture_output=True, check=True).stdout
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(png).decode(), "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            self.assertEqual(self.paste("image/png"), png)
            self.server.wait_for("image placed on the clipboard bytes=%d" % len(png))

            # clip_get reads it back through the server.
            await p.send({"t": "clip_get", "id": 4})
            msg = await p.expect("clipboard")
            self.assertEqual(png_size(base64.b64decode(msg["png_base64"])), (64, 48))
            await p.close()
        run(go())

    def test_a_large_image_reaches_the_phone_bounded(self):
        async def go():
            p = await self.watching_phone()
            big = subprocess.run(["convert", "-size", "3000x2000", "gradient:white-black", "png:-"],
                                 capture_output=True, check=True).stdout
            self.copy(big, "image/png")
            msg = await p.expect("clipboard", timeout=10)
            self.assertNotIn("text", msg)
            self.assertEqual(png_size(base64.b64decode(msg["png_base64"])), (1400, 933))
            await p.close()
        run(go())

    def test_bad_images_are_refused_and_leave_the_clipboard_alone(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_set", "text": "keep me", "id": 1})
            await p.expect("ack")
            png = subprocess.run(["convert", "-size", "8x8", "xc:green", "png:-"], capture_output=True,
                                 check=True).stdout
            jpeg = subprocess.run(["convert", "-size", "8x8", "xc:green", "jpg:-"], capture_output=True,
                                  check=True).stdout
            good = base64.b64encode(png).decode()
            cases = [
                (good[:10] + "%" + good[10:], "invalid base64"),
                (base64.b64encode(jpeg).decode(), "not a PNG"),
                (base64.b64encode(png[:7]).decode(), "not a PNG"),
            ]
            for i, (b64, msg) in enumerate(cases):
                await p.send({"t": "clip_set_image", "png_base64": b64, "id": 10 + i})
                self.assertEqual(await p.expect("nack"),
                                 {"t": "nack", "id": 10 + i, "code": "clipboard_image", "msg": msg})
            self.assertEqual(self.paste().decode(), "keep me")
            await p.close()
        run(go())

    def test_an_11_mb_image(self):
        async def go():
            p = await self.server.paired_phone()
            data = b"\x89PNG\r\n\x1a\n" + os.urandom(11 << 20)
            # An admitted phone may send a picture in a message of up to 16 MiB.
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(data).decode(), "id": 30})
            self.assertEqual(await p.expect("ack", timeout=60), {"t": "ack", "id": 30})
            self.assertEqual(self.paste("image/png"), data)
            await p.send({"t": "clip_set", "text": "still here", "id": 31})
            await p.expect("ack")
            self.assertEqual(self.paste().decode(), "still here")
            await p.close()

            # Before admission a message is at most 16 MiB: the connection
            # ends, the server goes on.
            q = await self.server.phone(device_id="stranger")
            try:
                await q.ws.send("x" * (17 << 20))
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(q.closed.wait(), 30)
        run(go())

    def test_focus_follows_the_active_window(self):
        # Windows that take the keyboard (openbox does not activate xclock).
        logo = self.window("xlogo")
        calc = self.window("xcalc")

        async def go():
            x("xdotool", "windowactivate", "--sync", logo)
            p = await self.server.paired_phone()
            welcome = [m for m in p.received if m.get("t") == "welcome"][0]
            self.assertEqual((welcome["focused_app"], welcome.get("focused_bundle")),
                             ("Logo Viewer", "org.example.LogoViewer"))
            for wid in (calc, logo, calc):
                x("xdotool", "windowactivate", "--sync", wid)
                time.sleep(0.2)
            got = []
            for _ in range(3):
                m = await p.expect("focus", timeout=5)
                got.append((m["app"], m.get("bundle")))
            self.assertEqual(got, [("XCalc", None), ("Logo Viewer", "org.example.LogoViewer"), ("XCalc", None)])
            await p.close()
        run(go())

    def test_apps_list_names_each_application_once_sorted(self):
        self.window("xeyes")
        self.window("xlogo")
        self.window("xclock")
        self.window("xeyes")

        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "apps_list", "id": 40})
            msg = await p.expect("apps")
            self.assertEqual(msg["apps"], [
                {"name": "Logo Viewer", "bundle": "org.example.LogoViewer"},
                {"name": "XClock"},
                {"name": "XEyes"},
            ])
            await p.close()
        run(go())


if __name__ == "__main__":
    unittest.main()
