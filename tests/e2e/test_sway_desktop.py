"""wlroots (sway): the clipboard through data-control and the application in
front through the compositor's window list, on a headless sway
(scripts/headless-sway). The clipboard is checked with wl-copy and
wl-paste, the windows are wev and a small GTK window, moved with swaymsg;
none of them is ours."""

import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import harness
from harness import Server, run
from sway import HeadlessSway
from test_gnome import Wev

# A GTK window whose Wayland app id is its first argument.
GTK_WINDOW = textwrap.dedent("""
    import sys
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk
    GLib.set_prgname(sys.argv[1])
    window = Gtk.Window(title="a window of " + sys.argv[1])
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
""")

EVENT_VIEWER = "[Desktop Entry]\nType=Application\nName=Event Viewer\nExec=wev\nStartupWMClass=wev\n"
NOTES = "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\n"


def png(size):
    return subprocess.run(["convert", "-size", size, "gradient:red-blue", "png:-"], capture_output=True,
                          check=True).stdout


class SwayCase(unittest.TestCase):
    """One headless sway for the whole class (or, with `own_session`, one
    for each test, made in setUp)."""
    tools = ()
    own_session = False

    @classmethod
    def setUpClass(cls):
        for tool in ("sway", "swaymsg") + cls.tools:
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        if not cls.own_session:
            cls.sway = HeadlessSway()

    @classmethod
    def tearDownClass(cls):
        if not cls.own_session:
            cls.sway.stop()

    def setUp(self):
        if self.own_session:
            self.sway = HeadlessSway()
            self.addCleanup(self.sway.stop)

    def start_server(self, home=None):
        server = Server(env=self.sway.env, home=home)
        self.addCleanup(server.stop)
        return server

    def client_env(self):
        return dict(os.environ, **self.sway.env)

    def wl(self, *args):
        return subprocess.run(list(args), env=self.client_env(), capture_output=True, timeout=20,
                              check=True).stdout

    def copy(self, data, mime):
        # wl-copy stays in the background as the owner until the next copy
        # (so its output must not be a pipe we wait on).
        subprocess.run(["wl-copy", "--type", mime], input=data, env=self.client_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20, check=True)


class SwayClipboardTest(SwayCase):
    tools = ("wl-copy", "wl-paste", "convert")

    def setUp(self):
        super().setUp()
        self.server = self.start_server()

    def test_the_desktops_copy_reaches_a_watching_phone(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_watch", "on": True, "id": 1})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 1})
            self.copy("copied on sway ✓\nline two".encode(), "text/plain;charset=utf-8")
            msg = await p.expect("clipboard", timeout=5)
            self.assertEqual(msg, {"t": "clipboard", "text": "copied on sway ✓\nline two", "concealed": False})

            # A picture wider than phones are sent arrives shrunk.
            self.copy(png("2000x100"), "image/png")
            msg = await p.expect("clipboard", timeout=5)
            self.assertNotIn("text", msg)
            picture = base64.b64decode(msg["png_base64"])
            self.assertTrue(picture.startswith(b"\x89PNG"))
            self.assertEqual(subprocess.run(["identify", "-format", "%wx%h", "png:-"], input=picture,
                                            capture_output=True, check=True).stdout, b"1400x70")

            # A password manager's copy is only marked, and so is what
            # clip_get answers while it stays.
            self.copy(b"secret", "x-kde-passwordManagerHint")
            msg = await p.expect("clipboard", timeout=5)
            self.assertEqual(msg, {"t": "clipboard", "concealed": True})
            await p.send({"t": "clip_get", "id": 2})
            self.assertEqual(await p.expect("clipboard"), {"t": "clipboard", "concealed": True})
            # The mark counts only with its value.
            self.copy(b"not a secret", "x-kde-passwordManagerHint")
            msg = await p.expect("clipboard", timeout=5)
            self.assertEqual(msg, {"t": "clipboard", "concealed": False})

            # Clearing the clipboard is a change too.
            self.wl("wl-copy", "--clear")
            msg = await p.expect("clipboard", timeout=5)
            self.assertEqual(msg, {"t": "clipboard", "concealed": False})
            await p.close()

        run(go())
        self.assertNotIn("copied on sway", self.server.output())

    def offer(self, *pairs, silent=False):
        """tests/e2e/wl_offer.py owning the clipboard with `pairs` (type,
        text, ...); its output lines are read with `requests`."""
        proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "wl_offer.py")] +
                                (["--silent"] if silent else []) + list(pairs),
                                env=self.client_env(), stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (harness.stop(proc), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

    def requests(self, proc):
        """The types the owner was asked for, once it has ended (its selection
        replaced)."""
        proc.wait(10)
        return [l.split(" ", 1)[1] for l in proc.stdout.read().splitlines() if l.startswith("send ")]

    def test_a_concealed_copy_is_marked_and_not_read(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_watch", "on": True, "id": 1})
            await p.expect("ack")
            owner = self.offer("text/plain;charset=utf-8", "hunter2 is the password", "x-kde-passwordManagerHint",
                               "secret")
            self.assertEqual(await p.expect("clipboard", timeout=5), {"t": "clipboard", "concealed": True})
            await p.send({"t": "clip_get", "id": 2})
            self.assertEqual(await p.expect("clipboard"), {"t": "clipboard", "concealed": True})
            # The owner is asked for the mark, never for the text.
            self.copy(b"next", "text/plain;charset=utf-8")
            self.assertEqual(set(self.requests(owner)), {"x-kde-passwordManagerHint"})
            self.assertEqual(await p.expect("clipboard", timeout=5),
                             {"t": "clipboard", "text": "next", "concealed": False})
            await p.close()

        run(go())
        self.assertNotIn("hunter2", self.server.output())

    def test_an_owner_that_never_answers_holds_up_nothing(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_watch", "on": True, "id": 1})
            await p.expect("ack")
            loop = asyncio.get_running_loop()
            start = loop.time()
            owner = self.offer("text/plain;charset=utf-8", "never sent", "image/png", "", silent=True)
            # Meanwhile the phone is answered and can set the clipboard.
            await p.send({"t": "ping", "id": 2})
            await p.expect("pong", timeout=1)
            # The read gives up: an empty clip, within seconds.
            self.assertEqual(await p.expect("clipboard", timeout=10), {"t": "clipboard", "concealed": False})
            self.assertLess(loop.time() - start, 5)
            self.server.wait_for("clipboard: its owner did not answer within 2000 ms")
            await p.send({"t": "clip_set", "text": "set while it sulks", "id": 3})
            self.assertEqual(await p.expect("ack", timeout=5), {"t": "ack", "id": 3})
            self.assertEqual(self.wl("wl-paste", "--no-newline").decode(), "set while it sulks")
            # After it stopped answering it was asked nothing more.
            self.assertEqual(self.requests(owner), ["text/plain;charset=utf-8"])
            await p.close()

        run(go())

    def test_content_over_the_bound_is_not_read(self):
        async def go():
            p = await self.server.paired_phone()
            await p.send({"t": "clip_watch", "on": True, "id": 1})
            await p.expect("ack")
            self.copy(b"x" * ((64 << 20) + 1), "text/plain;charset=utf-8")
            self.assertEqual(await p.expect("clipboard", timeout=10), {"t": "clipboard", "concealed": False})
            self.server.wait_for("clipboard content over 67108864 bytes ignored")
            self.copy(b"x" * 1000, "text/plain;charset=utf-8")
            self.assertEqual(await p.expect("clipboard", timeout=10),
                             {"t": "clipboard", "text": "x" * 1000, "concealed": False})
            await p.close()

        run(go())

    def test_the_phones_text_and_picture_reach_the_desktop(self):
        async def go():
            p = await self.server.paired_phone()
            text = "from the phone\nsecond line ✓"
            await p.send({"t": "clip_set", "text": text, "id": 2})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 2})
            self.assertEqual(self.wl("wl-paste", "--no-newline").decode(), text)
            self.assertEqual(sorted(self.wl("wl-paste", "--list-types").decode().split()),
                             sorted(["text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"]))
            for mime in ("UTF8_STRING", "text/plain", "STRING", "TEXT"):
                self.assertEqual(self.wl("wl-paste", "--no-newline", "--type", mime).decode(), text, mime)

            picture = png("64x48")
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(picture).decode(), "id": 3})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 3})
            self.assertEqual(self.wl("wl-paste", "--type", "image/png"), picture)
            self.assertEqual(self.wl("wl-paste", "--list-types").decode().split(), ["image/png"])

            # A large picture goes whole to a reader, and one that takes
            # nothing holds up nothing.
            big = b"\x89PNG\r\n\x1a\n" + os.urandom(6 << 20)
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(big).decode(), "id": 4})
            self.assertEqual(await p.expect("ack", timeout=30), {"t": "ack", "id": 4})
            stuck = subprocess.Popen(["wl-paste", "--type", "image/png"], env=self.client_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (harness.stop(stuck), stuck.stdout.close()))
            self.assertEqual(self.wl("wl-paste", "--type", "image/png"), big)
            # A reader that leaves early ends nothing but its own transfer.
            self.assertEqual(len(self.wl("sh", "-c", "wl-paste --type image/png | head -c 100")), 100)
            await p.send({"t": "clip_set", "text": "after the big one", "id": 5})
            self.assertEqual(await p.expect("ack"), {"t": "ack", "id": 5})
            self.assertEqual(self.wl("wl-paste", "--no-newline").decode(), "after the big one")

            # Our own content read back through the compositor.
            await p.send({"t": "clip_get", "id": 6})
            self.assertEqual(await p.expect("clipboard"),
                             {"t": "clipboard", "text": "after the big one", "concealed": False})
            await p.close()

        run(go())
        self.assertNotIn("from the phone", self.server.output())
        self.assertNotIn("after the big one", self.server.output())


class SwayFocusTest(SwayCase):
    tools = ("wev", "stdbuf")

    @classmethod
    def setUpClass(cls):
        if subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("GTK 3 for Python is not installed (python3-gi, gir1.2-gtk-3.0)")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        # The test's own desktop entries, where the server looks for them.
        home = tempfile.mkdtemp(prefix="pointwell-e2e-")
        apps = os.path.join(home, "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "event-viewer.desktop"), "w") as f:
            f.write(EVENT_VIEWER)
        with open(os.path.join(apps, "org.example.Notes.desktop"), "w") as f:
            f.write(NOTES)
        self.server = self.start_server(home)
        self.server.wait_for("focus observer installed (the compositor's toplevel list)")

    def gtk_window(self, app_id):
        proc = subprocess.Popen([sys.executable, "-c", GTK_WINDOW, app_id],
                                env=dict(self.client_env(), GDK_BACKEND="wayland"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, proc)
        return proc

    def focused(self):
        """sway's focused window: its id and app id."""
        def walk(node):
            if node.get("focused"):
                return {"id": node["id"], "app_id": node.get("app_id")}
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = walk(child)
                if found:
                    return found
            return None
        return walk(json.loads(self.sway.swaymsg("-t", "get_tree")))

    def test_doctor_names_the_window_in_front_at_once(self):
        self.gtk_window("org.example.Notes")
        deadline = time.monotonic() + 10
        while (self.focused() or {}).get("app_id") != "org.example.Notes":
            self.assertLess(time.monotonic(), deadline, "the GTK window never took the focus")
            time.sleep(0.1)
        doctor = subprocess.run([harness.BINARY, "--doctor"],
                                env=dict(self.client_env(), HOME=self.server.home,
                                         XDG_DATA_DIRS=os.path.join(self.server.home, "share")),
                                capture_output=True, text=True, timeout=60).stdout
        self.assertIn('[ ok ] frontmost application: "Notes" is in front (the compositor\'s list)', doctor)
        self.assertIn("[ ok ] clipboard: shared through the compositor's data-control", doctor)

    def test_the_window_in_front_names_its_application(self):
        async def welcome_focus(device_id):
            q = await self.server.paired_phone(device_id=device_id)
            welcome = [m for m in q.received if m.get("t") == "welcome"][0]
            await q.close()
            return welcome["focused_app"], welcome.get("focused_bundle")

        async def go():
            p = await self.server.paired_phone()
            welcome = [m for m in p.received if m.get("t") == "welcome"][0]
            self.assertIsNone(welcome["focused_app"])

            # A new window takes the focus: named by the desktop entry that
            # claims its app id as its window class.
            wev = Wev(self.sway.env)
            self.addCleanup(wev.stop)
            self.assertEqual(await p.expect("focus", timeout=10),
                             {"t": "focus", "app": "Event Viewer", "bundle": "event-viewer"})
            # By the entry its app id names.
            self.gtk_window("org.example.Notes")
            self.assertEqual(await p.expect("focus", timeout=10),
                             {"t": "focus", "app": "Notes", "bundle": "org.example.Notes"})
            self.assertEqual(await welcome_focus("phone-2"), ("Notes", "org.example.Notes"))
            # By its app id alone, without an entry.
            self.gtk_window("org.example.Unlisted")
            self.assertEqual(await p.expect("focus", timeout=10), {"t": "focus", "app": "org.example.Unlisted"})

            # swaymsg moves the focus back and forth: each change is told.
            for app_id, told in [("wev", {"app": "Event Viewer", "bundle": "event-viewer"}),
                                 ("org.example.Notes", {"app": "Notes", "bundle": "org.example.Notes"}),
                                 ("wev", {"app": "Event Viewer", "bundle": "event-viewer"})]:
                self.sway.swaymsg("[app_id=%s] focus" % app_id)
                self.assertEqual(await p.expect("focus", timeout=10), dict({"t": "focus"}, **told))

            # An empty workspace: nothing is in front, and nothing is told.
            self.sway.swaymsg("workspace 2")
            for _ in range(40):
                if await welcome_focus("phone-3") == (None, None):
                    break
                await asyncio.sleep(0.25)
            self.assertEqual(await welcome_focus("phone-3"), (None, None))
            # Back: the same window is in front again, and told again.
            self.sway.swaymsg("workspace 1")
            self.assertEqual(await p.expect("focus", timeout=10),
                             {"t": "focus", "app": "Event Viewer", "bundle": "event-viewer"})
            heard = len(p.received)

            # The running applications: each once, sorted by name.
            second = Wev(self.sway.env)
            self.addCleanup(second.stop)
            await p.send({"t": "apps_list", "id": 40})
            self.assertEqual((await p.expect("apps"))["apps"], [
                {"name": "Event Viewer", "bundle": "event-viewer"},
                {"name": "Notes", "bundle": "org.example.Notes"},
                {"name": "org.example.Unlisted"},
            ])
            # The second wev came to the front, and the focus goes back to
            # the first: another window of the application in front is no
            # change.
            self.assertEqual(await welcome_focus("phone-4"), ("Event Viewer", "event-viewer"))
            focused = self.focused()
            self.sway.swaymsg("focus left")
            self.assertNotEqual(self.focused(), focused)
            self.assertEqual(self.focused()["app_id"], "wev")
            await asyncio.sleep(0.5)
            self.assertEqual(await welcome_focus("phone-5"), ("Event Viewer", "event-viewer"))
            self.assertEqual([m for m in p.received[heard:] if m.get("t") == "focus"], [])
            await p.close()

        run(go())


class SwayGoneTest(SwayCase):
    """sway going away: the clipboard is empty and refuses, nothing is in
    front, the server stays up and ends cleanly."""

    tools = ("wl-copy", "wev", "stdbuf")
    own_session = True

    def test_the_compositor_going_away(self):
        server = self.start_server()
        server.wait_for("focus observer installed (the compositor's toplevel list)")
        wev = Wev(self.sway.env)
        self.addCleanup(wev.stop)
        self.copy(b"before", "text/plain;charset=utf-8")

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "clip_get", "id": 1})
            self.assertEqual(await p.expect("clipboard"), {"t": "clipboard", "text": "before", "concealed": False})
            os.kill(self.sway.pid, signal.SIGKILL)
            server.wait_for("clipboard: the compositor closed the connection; it is empty from here on")
            server.wait_for("the frontmost application is not known from here on: the compositor's window list "
                            "is gone: the compositor closed the connection")
            await p.send({"t": "clip_get", "id": 2})
            self.assertEqual(await p.expect("clipboard"), {"t": "clipboard", "concealed": False})
            await p.send({"t": "clip_set", "text": "sent after it went", "id": 3})
            self.assertEqual(await p.expect("nack"), {"t": "nack", "id": 3, "code": "clipboard",
                                                      "msg": "the pasteboard refused the text"})
            await p.send({"t": "apps_list", "id": 4})
            self.assertEqual((await p.expect("nack"))["id"], 4)
            later = await server.paired_phone(device_id="phone-2")
            welcome = [m for m in later.received if m.get("t") == "welcome"][0]
            self.assertIsNone(welcome["focused_app"])
            await p.send({"t": "ping", "id": 5})
            await p.expect("pong")
            await later.close()
            await p.close()

        run(go())
        self.assertNotIn("sent after it went", server.output())


if __name__ == "__main__":
    unittest.main()
