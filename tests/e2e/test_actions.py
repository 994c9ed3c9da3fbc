"""System actions and macros through the real server, outside dry-run mode.

Every program that could change this machine (pactl, playerctl, systemctl,
loginctl, xdg-open, gio, ...) is a recording fake first on PATH (the harness
puts them there); the tests check the exact arguments each one received. Without
a display media keys cannot be posted and the player fallback runs; on a
private Xvfb display the XF86Audio keys are seen by an xev window."""

import asyncio
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import Server, run
from harness import start_xvfb, stop
from test_input import EventWindow

PACTL = """case "$1" in
  get-sink-volume) echo "Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 32768 /  50% / -18.06 dB" ;;
  get-sink-mute) echo "Mute: no" ;;
esac
"""


def action_calls(server):
    """The fakes' calls, without the pairing page the server opens at start."""
    page = "xdg-open [http://127.0.0.1:%d/]" % (server.port + 1)
    return [c for c in server.calls() if c != page]


def progress(id, step, total, state):
    return {"t": "macro_progress", "id": id, "step": step, "total": total, "state": state}


async def reports(p, timeout=20.0):
    """Every message up to and including a macro's ack or nack."""
    got = []
    while True:
        m = await p.next(timeout)
        got.append(m)
        if m["t"] in ("ack", "nack"):
            return got


class ActionsTest(unittest.TestCase):
    def start(self, *args, **kw):
        server = Server(*args, dry_run=False, **kw)
        self.addCleanup(server.stop)
        return server

    def test_volume_media_and_power_run_the_platform_programs(self):
        server = self.start(fakes={"pactl": PACTL, "playerctl": 'echo "No players found" >&2; exit 1\n'},
                            env_extra={"XDG_SESSION_ID": "4"})

        async def go():
            p = await server.paired_phone()
            self.assertEqual(p.received[-1]["volume"], 50)  # read for the welcome
            exchanges = [
                ({"t": "media", "act": "vol_up", "id": 1}, [{"t": "ack", "id": 1}, {"t": "volume", "value": 56}]),
                ({"t": "media", "act": "vol_set", "value": 150, "id": 2},
                 [{"t": "ack", "id": 2}, {"t": "volume", "value": 100}]),
                ({"t": "media", "act": "mute", "id": 3}, [{"t": "ack", "id": 3}]),
                ({"t": "media", "act": "next", "id": 4},
                 [{"t": "nack", "id": 4, "code": "action", "msg": "no media player running"}]),
                ({"t": "media", "act": "stop", "id": 5},
                 [{"t": "nack", "id": 5, "code": "action", "msg": "unknown media action: stop"}]),
                ({"t": "power", "act": "sleep", "id": 6}, [{"t": "ack", "id": 6}]),
                ({"t": "power", "act": "logoff", "id": 7}, [{"t": "ack", "id": 7}]),
                ({"t": "power", "act": "restart", "id": 8}, [{"t": "ack", "id": 8}]),
                ({"t": "power", "act": "shutdown", "id": 9}, [{"t": "ack", "id": 9}]),
                ({"t": "power", "act": "lock", "id": 11}, [{"t": "ack", "id": 11}]),
                ({"t": "power", "act": "logout", "id": 10},
                 [{"t": "nack", "id": 10, "code": "action", "msg": "unknown power action: logout"}]),
            ]
            for msg, replies in exchanges:
                await p.send(msg)
                for want in replies:
                    self.assertEqual(await p.next(), want, msg)
            await p.close()

        run(go())
        self.assertEqual(action_calls(server), [
            "pactl [get-sink-volume] [@DEFAULT_SINK@]",
            "pactl [get-sink-volume] [@DEFAULT_SINK@]",
            "pactl [set-sink-volume] [@DEFAULT_SINK@] [56%]",
            "pactl [get-sink-volume] [@DEFAULT_SINK@]",
            "pactl [set-sink-volume] [@DEFAULT_SINK@] [100%]",
            "pactl [get-sink-mute] [@DEFAULT_SINK@]",
            "pactl [set-sink-mute] [@DEFAULT_SINK@] [1]",
            "playerctl [next]",
            "systemctl [suspend]",
            "loginctl [terminate-session] [4]",
            "systemctl [reboot]",
            "systemctl [poweroff]",
            "loginctl [lock-session] [4]",
        ])
        server.wait_for("media key failed (no X display (DISPLAY is not set)); falling back to playerctl")

    def test_macro_steps(self):
        server = self.start(fakes={"pactl": PACTL})
        apps = os.path.join(server.home, ".local", "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "org.example.Notes.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\n")
        hostile = "-x://a b;touch pwned|$(touch pwned)`touch pwned`"

        async def go():
            p = await server.paired_phone()
            await p.send({"t": "macro_run", "id": 1, "name": "copy paste", "steps": [
                {"k": "shortcut", "mods": ["cmd"], "key": "c"}, {"k": "delay", "ms": 200},
                {"k": "shortcut", "mods": ["cmd"], "key": "v"}]})
            self.assertEqual(await reports(p), [
                progress(1, 0, 3, "running"), progress(1, 0, 3, "done"),
                progress(1, 1, 3, "running"), progress(1, 1, 3, "done"),
                progress(1, 2, 3, "running"), progress(1, 2, 3, "done"), {"t": "ack", "id": 1}])

            await p.send({"t": "macro_run", "id": 2, "steps": [
                {"k": "url", "url": hostile}, {"k": "url", "url": "https://example.com/?a=1&b=2"},
                {"k": "app", "app": "notes"}, {"k": "media", "act": "vol_set"}, {"k": "media", "act": "vol_down"}]})
            self.assertEqual((await reports(p))[-1], {"t": "ack", "id": 2})

            failures = [
                ([{"k": "url", "url": "example.com"}, {"k": "text", "text": "never"}],
                 {"t": "nack", "id": 3, "code": "macro_step_url", "msg": 'step 1 (url): not a URL: "example.com"'}),
                ([{"k": "delay", "ms": 0}, {"k": "url", "url": "mailto:ana@example.com"}],
                 {"t": "nack", "id": 3, "code": "macro_step_url",
                  "msg": 'step 2 (url): not a URL: "mailto:ana@example.com"'}),
                ([{"k": "shell", "cmd": "touch pwned"}],
                 {"t": "nack", "id": 3, "code": "macro_step_shell",
                  "msg": "step 1 (shell): shell steps are disabled on this server (start it with --allow-shell)"}),
                ([{"k": "app", "app": "-a; touch pwned"}],
                 {"t": "nack", "id": 3, "code": "macro_step_app",
                  "msg": 'step 1 (app): no application named "-a; touch pwned"'}),
            ]
            for steps, nack in failures:
                await p.send({"t": "macro_run", "id": 3, "steps": steps})
                got = await reports(p)
                self.assertEqual(got[-2]["state"], "failed")
                self.assertEqual(got[-1], nack)
            await p.close()

        run(go())
        self.assertEqual(action_calls(server), [
            "pactl [get-sink-volume] [@DEFAULT_SINK@]",  # the welcome
            "xdg-open [%s]" % hostile,
            "xdg-open [https://example.com/?a=1&b=2]",
            "gio [launch] [%s]" % os.path.join(apps, "org.example.Notes.desktop"),
            "pactl [set-sink-volume] [@DEFAULT_SINK@] [50%]",
            "pactl [get-sink-volume] [@DEFAULT_SINK@]",
            "pactl [set-sink-volume] [@DEFAULT_SINK@] [44%]",
        ])
        self.assertFalse(os.path.exists(os.path.join(server.home, "pwned")))
        server.wait_for('macro step failed: not a URL: "example.com" macro_name="" step=0 kind=url')

    def test_shell_steps_need_allow_shell(self):
        # Refused in dry-run mode too when the server does not allow them.
        dry = Server()
        self.addCleanup(dry.stop)

        async def refused():
            p = await dry.paired_phone()
            await p.send({"t": "macro_run", "id": 1, "steps": [{"k": "shell", "cmd": "true"}]})
            self.assertEqual((await reports(p))[-1]["code"], "macro_step_shell")
            await p.close()

        run(refused())

        server = self.start("--allow-shell")
        server.wait_for("shell steps in macros are ENABLED, any paired device can run commands")

        async def go():
            p = await server.paired_phone()
            self.assertEqual(p.received[-1]["caps"][-1], "macro_shell")
            await p.send({"t": "macro_run", "id": 1, "steps": [
                {"k": "shell", "cmd": "pwd > here"},
                {"k": "shell", "cmd": "echo 'oops: no such thing' >&2; exit 2"},
                {"k": "shell", "cmd": "touch never"}]})
            got = await reports(p)
            self.assertEqual(got[-2:], [progress(1, 1, 3, "failed"),
                                        {"t": "nack", "id": 1, "code": "macro_step_shell",
                                         "msg": "step 2 (shell): exit 2: oops: no such thing"}])
            await p.close()

        run(go())
        with open(os.path.join(server.home, "here")) as f:
            self.assertEqual(f.read(), server.home + "\n")
        self.assertFalse(os.path.exists(os.path.join(server.home, "never")))

    def test_macros_run_side_by_side_without_holding_up_other_phones(self):
        server = self.start()

        async def go():
            a = await server.paired_phone("phone-a", "A")
            b = await server.paired_phone("phone-b", "B")
            # A huge delay is cut to a minute; a second macro runs meanwhile.
            await a.send({"t": "macro_run", "id": 1, "steps": [{"k": "delay", "ms": 2 ** 64 - 1}]})
            self.assertEqual(await a.next(), progress(1, 0, 1, "running"))
            await a.send({"t": "macro_run", "id": 2, "steps": [{"k": "text", "text": "x"}]})
            self.assertEqual(await reports(a), [progress(2, 0, 1, "running"), progress(2, 0, 1, "done"),
                                                {"t": "ack", "id": 2}])
            # A negative delay is not a macro at all.
            await a.send('{"t":"macro_run","id":3,"steps":[{"k":"delay","ms":-5}]}')
            self.assertEqual((await a.next())["code"], "bad_json")

            # A thousand steps (the most a macro may have) from A, which does
            # not read for now: the run is still going (its reports wait for
            # room on A's queue) while B is served and A's own session still
            # answers.
            steps = [{"k": "text", "text": "y"} if i % 2 else {"k": "delay", "ms": 0} for i in range(1000)]
            await a.send({"t": "macro_run", "id": 4, "steps": steps})
            for i in range(5):
                await b.send({"t": "ping", "id": i})
                self.assertEqual(await b.next(), {"t": "pong", "id": i})
            await a.send({"t": "ping", "id": 99})
            got = await reports(a, timeout=60)
            self.assertIn({"t": "pong", "id": 99}, got)
            got.remove({"t": "pong", "id": 99})
            self.assertEqual(got[0], progress(4, 0, 1000, "running"))
            self.assertEqual(len(got), 2 * 1000 + 1)
            self.assertEqual(got[-2], progress(4, 999, 1000, "done"))
            self.assertEqual(got[-1], {"t": "ack", "id": 4})
            await a.close()
            await b.close()

        run(go())


class MediaKeysOnX11Test(unittest.TestCase):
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

    def test_media_keys_reach_the_focused_window(self):
        window = EventWindow()
        self.addCleanup(window.stop)
        server = Server(dry_run=False, display=self.display)
        self.addCleanup(server.stop)

        def audio_keys(events):
            return [re.search(r"keysym 0x[0-9a-f]+, (\w+)", t).group(1) for k, t in events
                    if k == "KeyPress" and re.search(r"keysym 0x[0-9a-f]+, (\w+)", t)]

        async def go():
            p = await server.paired_phone()
            for i, act in enumerate(["play_pause", "next", "prev"]):
                await p.send({"t": "media", "act": act, "id": i})
                self.assertEqual(await p.next(), {"t": "ack", "id": i})
            await p.send({"t": "macro_run", "id": 9, "steps": [{"k": "media", "act": "next"}]})
            self.assertEqual((await reports(p))[-1], {"t": "ack", "id": 9})
            await p.close()

        run(go())
        window.wait_for(lambda evs: audio_keys(evs) == ["XF86AudioPlay", "XF86AudioNext", "XF86AudioPrev",
                                                       "XF86AudioNext"])
        self.assertFalse([c for c in server.calls() if c.startswith("playerctl")])


if __name__ == "__main__":
    unittest.main()
