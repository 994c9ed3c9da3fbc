"""The pairing surfaces with real outside tools: the pairing page in headless
Chromium (driven by ../browser/pairing_page.js), its QR code and the
terminal's read back by zbarimg, --qr-svg rendered by ImageMagick, and the
one-shot commands --pair, --devices and --forget against a real config file,
with and without a running server."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

from harness import BINARY, ROOT, Server

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")
CONVERT = "/usr/bin/convert"  # ImageMagick itself, not a stand-in earlier on PATH
MID_DOT = "\u00b7"


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def link(host, port, name, pin):
    return "tapdesk://pair?v=1&host=%s&port=%d&name=%s&pin=%s" % (host, port, quote(name, safe=""), pin)


def zbar(image):
    """The text of the one QR code zbarimg finds in the image, or None."""
    got = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sbinary", image], capture_output=True)
    return got.stdout.decode("utf-8") if got.returncode == 0 else None


def terminal_qr_image(rows, path, scale=8):
    """Draws the banner's half-block QR text as a grey-scale image, ink as
    white: each character is one module wide and two modules high."""
    pixels = []
    for row in rows:
        pixels.append([c in "\u2588\u2580" for c in row])  # top half light
        pixels.append([c in "\u2588\u2584" for c in row])  # bottom half light
    pixels.pop()  # the half below the last module row is no module
    data = bytearray()
    for row in pixels:
        data += bytes(255 if light else 0 for light in row for _ in range(scale)) * scale
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (len(pixels[0]) * scale, len(pixels) * scale) + bytes(data))


def banners(lines):
    """The banners printed so far, each once its QR block is complete."""
    found = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r"  Pairing PIN:  (\d{4})", line)
        if not m:
            continue
        ws = next(re.fullmatch(r"  (.*), ws://([0-9.]+):(\d+)(  \[dry-run: .*\])?", lines[j])
                  for j in range(i - 1, -1, -1) if ", ws://" in lines[j])
        end = next((j for j in range(i + 3, len(lines)) if lines[j] == ""), None)
        if end is None:
            break
        found.append({"name": ws.group(1), "host": ws.group(2), "port": int(ws.group(3)), "pin": m.group(1),
                      "page": lines[i + 1], "qr": [row[2:] for row in lines[i + 3:end]],
                      "indent": {row[:2] for row in lines[i + 3:end]}})
    return found


def wait_for_banners(server, count):
    """The latest banner, once `count` banners were printed."""
    return server.wait_until(lambda lines: banners(lines)[count - 1] if len(banners(lines)) >= count else None)


class Browser:
    """Headless Chromium on the pairing page, through the Node driver."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="pointwell-chromium-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.proc = None
        self.stderr = os.path.join(self.dir, "driver.log")

    async def open(self, url):
        with open(self.stderr, "w") as err:
            self.proc = await asyncio.create_subprocess_exec(
                "node", os.path.join(BROWSER_DIR, "pairing_page.js"), url, os.path.join(self.dir, "profile"),
                self.dir, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=err,
                cwd=BROWSER_DIR, env=dict(os.environ, HOME=self.dir))
        return (await self._answer())["state"]

    async def _answer(self):
        line = await asyncio.wait_for(self.proc.stdout.readline(), 60)
        if not line:
            with open(self.stderr) as f:
                raise AssertionError("the browser driver ended:\n" + f.read())
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError("the browser driver failed: " + answer["error"])
        return answer

    async def command(self, **command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        await self.proc.stdin.drain()
        return await self._answer()

    async def close(self):
        if self.proc and self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 30)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()


class PairingTest(unittest.TestCase):
    def start(self, *args, **kw):
        server = Server(*args, **kw)
        self.addCleanup(server.stop)
        return server

    def home(self, opener="exit 0"):
        """A home folder with a recording fake browser opener first on PATH."""
        home = tempfile.mkdtemp(prefix="pointwell-oneshot-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(os.path.join(home, "bin"))
        with open(os.path.join(home, "bin", "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "$HOME/opened"\n%s\n' % opener)
        os.chmod(os.path.join(home, "bin", "xdg-open"), 0o755)
        return home

    def oneshot(self, *args, home=None):
        home = home or self.home()
        env = dict(os.environ, HOME=home, NO_COLOR="1", PATH=os.path.join(home, "bin") + ":" + os.environ["PATH"])
        env.pop("XDG_CONFIG_HOME", None)
        return subprocess.run([BINARY] + list(args), capture_output=True, text=True, env=env, timeout=60)

    def opened(self, home):
        path = os.path.join(home, "opened")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def trusted(self, server):
        with open(server.config) as f:
            return [(d["device_id"], d["name"]) for d in json.load(f)["trusted"]]

    def test_page_in_chromium_shows_pin_phones_and_qr_and_unpairs(self):
        name = "Studio Mac (2) \u00e9"
        server = self.start("--name", name)
        ana_id, ana = "ana'\\1 \u00e9&id=x", "Ana's \\ \"best\" <b>phone</b>"

        async def go():
            phone_ana = await server.paired_phone(device_id=ana_id, name=ana)
            phone_bob = await server.paired_phone(device_id="bob-1", name="Bob")
            banner = wait_for_banners(server, 3)
            self.assertEqual(banner["port"], server.port)
            self.assertEqual(banner["page"], "  Pairing page: http://127.0.0.1:%d/" % (server.port + 1))
            expected = link(banner["host"], server.port, name, banner["pin"])

            browser = Browser(self)
            try:
                await unpair_in_browser(browser, phone_ana, phone_bob, banner, expected)
            finally:
                await browser.close()

        async def unpair_in_browser(browser, phone_ana, phone_bob, banner, expected):
            page = await browser.open("http://127.0.0.1:%d/" % (server.port + 1))
            self.assertEqual(page["status"], 200)
            self.assertEqual(page["headers"]["content-type"], "text/html; charset=utf-8")
            self.assertEqual(page["headers"]["cache-control"], "no-store")
            self.assertEqual((page["title"], page["lang"], page["refresh"]), ("Pair with " + name, "en", "20"))
            self.assertEqual(page["kicker"], "Pointwell %s pair a phone" % MID_DOT)
            self.assertEqual(page["h1"], name)
            self.assertEqual(page["sub"], "2 phones paired %s scan to add another" % MID_DOT)
            self.assertEqual(page["pin"], banner["pin"])
            self.assertEqual(page["addr"], "%s:%d" % (banner["host"], server.port))
            self.assertEqual(page["steps"], [
                "Open Pointwell on the phone.",
                "Tap <b>Scan QR</b> and point it here, or pick this computer from the list and type the PIN.",
                "That is the last time: the phone reconnects on its own after this."])
            # The names show literally, markup and quotes included.
            self.assertEqual(page["rows"], [ana, "Bob"])
            self.assertEqual(page["foot"], "This page is only reachable from this computer.")
            # The page's QR and the terminal's carry the same link.
            self.assertEqual(zbar(page["qr"]), expected)
            # Square, quiet zone light, the half below the last module row blank.
            rows = banner["qr"]
            self.assertEqual(banner["indent"], {"  "})
            self.assertEqual(len(rows), (len(rows[0]) + 1) // 2)
            self.assertEqual(rows[:2], ["\u2588" * len(rows[0])] * 2)
            self.assertEqual(rows[-1], "\u2580" * len(rows[0]))
            terminal = os.path.join(browser.dir, "terminal-qr.pgm")
            terminal_qr_image(banner["qr"], terminal)
            self.assertEqual(zbar(terminal), expected)

            # Dismissing the dialog sends nothing and keeps the phone.
            dialog_text = "Unpair %s? It will have to pair again to control this computer." % ana
            kept = await browser.command(unpair=ana, answer="dismiss")
            self.assertEqual(kept["dialog"], {"type": "confirm", "message": dialog_text})
            self.assertEqual(kept["requests"], [])
            self.assertEqual(kept["state"]["rows"], [ana, "Bob"])
            await phone_ana.send({"t": "ping", "id": 1})
            self.assertEqual(await phone_ana.expect("pong"), {"t": "pong", "id": 1})

            # Confirming removes the phone and closes its session, only its.
            gone = await browser.command(unpair=ana, answer="accept")
            self.assertEqual(gone["dialog"], {"type": "confirm", "message": dialog_text})
            self.assertEqual(len(gone["requests"]), 1)
            request = gone["requests"][0]
            self.assertEqual(request["method"], "POST")
            self.assertEqual(request["headers"]["x-pointwell-local"], "1")
            self.assertEqual(request["body"], "id=" + quote(ana_id, safe="-_.!~*'()"))
            self.assertEqual(gone["forgetStatus"], 200)
            self.assertEqual(gone["state"]["rows"], ["Bob"])
            self.assertEqual(gone["state"]["sub"], "One phone paired %s scan to add another" % MID_DOT)
            self.assertEqual(await phone_ana.expect("error"), {
                "t": "error", "code": "unpaired", "msg": "this computer no longer trusts this phone"})
            await asyncio.wait_for(phone_ana.closed.wait(), 10)
            # Log lines escape what a phone chose (here its backslash).
            server.wait_for("unpaired from the pairing page device=" + ana.replace("\\", "\\\\"))
            self.assertEqual(self.trusted(server), [("bob-1", "Bob")])
            await phone_bob.send({"t": "ping", "id": 2})
            self.assertEqual(await phone_bob.expect("pong"), {"t": "pong", "id": 2})

            # Its token no longer admits it.
            again = await server.phone(device_id=ana_id, name=ana, token=phone_ana.token)
            await again.hello()
            self.assertEqual((await again.next())["t"], "approval_pending")
            await again.close()

            # The last phone gone, the paired block goes too.
            last = await browser.command(unpair="Bob", answer="accept")
            self.assertEqual(last["state"]["rows"], [])
            self.assertFalse(last["state"]["pairedBlock"])
            self.assertEqual(last["state"]["sub"], "No phone paired yet")
            await asyncio.wait_for(phone_bob.closed.wait(), 10)
            self.assertEqual(zbar(last["state"]["qr"]), expected)  # unpairing keeps the PIN

            # A new pairing shows on the next load, with the new PIN in text and code.
            phone_cy = await server.paired_phone(device_id="cy-1", name="Cy")
            banner = wait_for_banners(server, 4)
            fresh = (await browser.command(reload=True))["state"]
            self.assertEqual((fresh["pin"], fresh["rows"]), (banner["pin"], ["Cy"]))
            self.assertEqual(zbar(fresh["qr"]), link(banner["host"], server.port, name, banner["pin"]))
            await phone_cy.close()

        run(go())

    def test_qr_svg_decodes_to_its_text(self):
        cases = [
            ("ascii", "hello"),
            ("pairing link", "tapdesk://pair?v=1&host=192.168.1.20&port=1978&name=Studio%20Mac%20%282%29&pin=0420"),
            ("utf-8", "Caf\u00e9 \u2615 \u00fc"),
            ("large version", "x" * 1000),
            ("empty", ""),
        ]
        work = tempfile.mkdtemp(prefix="pointwell-svg-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        for label, text in cases:
            with self.subTest(label):
                got = self.oneshot("--qr-svg", text)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertTrue(got.stdout.startswith("<svg"), got.stdout[:80])
                self.assertTrue(got.stdout.endswith("</svg>\n"), got.stdout[-80:])
                svg, png = os.path.join(work, "code.svg"), os.path.join(work, "code.png")
                with open(svg, "w") as f:
                    f.write(got.stdout)
                subprocess.run([CONVERT, "svg:" + svg, "png:" + png], check=True, capture_output=True)
                self.assertEqual(zbar(png), text)

        # Past the largest code at level M: a short notice instead.
        got = self.oneshot("--qr-svg", "\u00e9" * 1500)
        self.assertEqual((got.returncode, got.stdout), (0, "<p>could not build the code</p>\n"))

    def test_pair_asks_the_browser_opener_for_the_page(self):
        server = self.start()
        # Starting opens the page too, through the same opener.
        deadline = time.monotonic() + 10
        while not self.opened(server.home) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.opened(server.home), ["http://127.0.0.1:%d/" % (server.port + 1)])

        # --pair: the configured port (the server saved it) or the one given.
        for args, page_port in [((), server.port + 1), (("--port", "4000"), 4001)]:
            with self.subTest(args=args):
                home = self.home()
                got = self.oneshot("--pair", "--config", server.config, *args, home=home)
                self.assertEqual((got.returncode, got.stdout), (0, ""), got.stderr)
                self.assertEqual(self.opened(home), ["http://127.0.0.1:%d/" % page_port])

        home = self.home(opener="exit 3")
        got = self.oneshot("--pair", "--config", server.config, home=home)
        self.assertEqual(got.returncode, 1)
        self.assertTrue(got.stderr.startswith("Error: "), got.stderr)
        self.assertIn("opening the browser failed with exit status: 3", got.stderr)
        self.assertEqual(self.opened(home), ["http://127.0.0.1:%d/" % (server.port + 1)])

    def test_devices_and_forget_with_and_without_a_running_server(self):
        server = self.start("--name", "Studio")
        ana = "Ana & Bob's phone \u00e9"  # travels percent-encoded to the server

        def cli(*args):
            got = self.oneshot(*args, "--config", server.config, home=server.home)
            self.assertEqual((got.returncode, got.stderr), (0, ""))
            return got.stdout

        async def go():
            phone_ana = await server.paired_phone(device_id="ana-1", name=ana)
            phone_cy = await server.paired_phone(device_id="cy-1", name="Cy")
            await (await server.paired_phone(device_id="dee-1", name="Dee")).close()
            self.assertEqual(cli("--devices"), (
                "Paired with Studio:\n"
                "  %s   (ana-1)\n"
                "  Cy   (cy-1)\n"
                "  Dee   (dee-1)\n"
                "\n"
                "Unpair one with:  pointwell-server --forget \"<name>\"\n") % ana)

            # While the server runs, it does the unpairing and drops the phone.
            self.assertEqual(cli("--forget", "Nobody"), "No phone called Nobody is paired. Try --devices.\n")
            self.assertEqual(len(self.trusted(server)), 3)
            self.assertEqual(cli("--forget", ana), "Unpaired %s. It has been disconnected.\n" % ana)
            self.assertEqual((await phone_ana.expect("error"))["code"], "unpaired")
            await asyncio.wait_for(phone_ana.closed.wait(), 10)
            self.assertEqual(self.trusted(server), [("cy-1", "Cy"), ("dee-1", "Dee")])
            await phone_cy.send({"t": "ping", "id": 1})
            self.assertEqual(await phone_cy.expect("pong"), {"t": "pong", "id": 1})
            await phone_cy.close()

        run(go())

        # Without a server, the file itself: by id or by name, the stored name printed.
        server.proc.terminate()
        server.proc.wait(10)
        self.assertEqual(cli("--forget", "cy-1"), "Unpaired Cy.\n")
        self.assertEqual(cli("--forget", "Dee"), "Unpaired Dee.\n")
        self.assertEqual(cli("--forget", "cy-1"), "No phone called cy-1 is paired. Try --devices.\n")
        self.assertEqual(self.trusted(server), [])
        self.assertEqual(cli("--devices"), "No phone is paired with this computer.\n")

    def test_unreadable_config_stops_the_trust_commands(self):
        home = self.home()
        config = os.path.join(home, "config.json")
        with open(config, "w") as f:
            f.write("{not json")
        for args in (["--pair"], ["--devices"], ["--forget", "ana-1"]):
            with self.subTest(args=args):
                got = self.oneshot(*args, "--config", config, home=home)
                self.assertEqual((got.returncode, got.stdout), (1, ""))
                self.assertTrue(got.stderr.startswith("Error: "), got.stderr)
        self.assertEqual(self.opened(home), [])
        with open(config) as f:
            self.assertEqual(f.read(), "{not json")


if __name__ == "__main__":
    unittest.main()
