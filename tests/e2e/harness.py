"""Starts the real pointwell-server for end-to-end tests and talks to it with
the phone tool's client. Every test runs inside a network namespace of its own
(the test runner sees to it), so the server's 0.0.0.0 listener only ever sees
loopback."""

import asyncio
import importlib.machinery
import importlib.util
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("POINTWELL_BINARY", os.path.join(ROOT, "build", "pointwell-server"))

_loader = importlib.machinery.SourceFileLoader("phone", os.path.join(ROOT, "tools", "phone"))
_spec = importlib.util.spec_from_loader("phone", _loader)
phone = importlib.util.module_from_spec(_spec)
_loader.exec_module(phone)
Phone = phone.Phone
record = phone.record


# Programs the server may run for system actions; never the real ones in tests.
SYSTEM_PROGRAMS = ("xdg-open", "pactl", "playerctl", "systemctl", "loginctl", "gio", "gtk-launch", "osascript",
                   "open", "pmset")
RECORD = ('{ printf "%s" "$(basename "$0")"; for a in "$@"; do printf " [%s]" "$a"; done; echo; } >> "$HOME/calls"\n')


def start_xvfb(width=1280, height=800):
    """The tests' private X display: Xvfb on a free display number (it picks
    one itself and writes it to a pipe). Returns (process, ':N'); end it with
    `stop`."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        # -noreset: Xvfb otherwise resets when its last client leaves and
        # refuses connections meanwhile (a program that closes one display
        # connection and opens the next, with no window manager, then fails).
        ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp", "-screen", "0",
         "%dx%dx24" % (width, height)],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def stop(proc):
    """Ends a process the test started, by its own handle."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    # Bound on every address, as the server will be: a port that is free on
    # 127.0.0.1 may still be held on another local address by a client
    # socket (tests connect from many loopback addresses).
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Server:
    """One pointwell-server process with a home folder of its own.

    `dialog` decides what the approval dialog answers: None (no dialog
    program installed: no answer), or the exit status the fake zenity returns
    (0 allow, 1 deny, 5 gave up), or "hang"."""

    def __init__(self, *args, dialog=None, dry_run=True, display=None, fakes=None, env_extra=None, env=None,
                 scripts=None, port=None, wait=True, nofile=None, home=None, user=None):
        # `home`: the home of a server that has stopped, to start it again
        # with its configuration and what it saved.
        self.home = home or tempfile.mkdtemp(prefix="pointwell-e2e-")
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin, exist_ok=True)
        # Whatever could change the machine (volume, power, opening things)
        # is a recording fake first on PATH: each call is appended to
        # $HOME/calls as its name and each argument in brackets. `fakes` maps
        # a program name to the shell text it runs after recording.
        fakes = dict({"xdg-open": 'echo "$@" >> "$HOME/opened"\n'}, **(fakes or {}))
        for name in SYSTEM_PROGRAMS:
            self._script(name, RECORD + fakes.get(name, "exit 0\n"))
        if dialog is not None:
            answer = "sleep 600\n" if dialog == "hang" else "exit %d\n" % dialog
            self._script("zenity", 'printf "%s\\n" "$@" > "$HOME/zenity-args"\n' + answer)
        for name, body in (scripts or {}).items():
            self._script(name, body)
        self.port = port or free_port()
        self.config = os.path.join(self.home, "config.json")
        extra_env = env or {}
        env = dict(os.environ, HOME=self.home, NO_COLOR="1", PATH=self.bin + ":" + os.environ["PATH"])
        env.pop("XDG_CONFIG_HOME", None)
        # Desktop entries only from the test's own folders.
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_SESSION_ID", None)
        env["XDG_DATA_DIRS"] = os.path.join(self.home, "share")
        env.update(env_extra or {})
        # Never near a real desktop: only a display the test started itself,
        # and no session type but the one a test gives.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_SESSION_TYPE", None)
        if display is not None:
            env["DISPLAY"] = display
        elif dialog is not None:
            # The fake dialog needs no X server, only the variable: a display
            # no test's Xvfb takes (they count up from :0), so that the server
            # never meets another test's display going away.
            env["DISPLAY"] = ":4242"
        env.update(extra_env)
        cmd = [BINARY, "--port", str(self.port), "--config", self.config]
        if user:
            # Run as `user` (a desktop's services may refuse root), in a home
            # that user owns; the environment stays as given.
            for folder, _, files in os.walk(self.home):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    shutil.chown(name, user)
            # setpriv becomes the server (runuser would stay between, and end
            # by the signal meant for the server).
            cmd = ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--"] + cmd
        if dry_run:
            cmd.append("--dry-run")
        cmd += list(args)
        # `nofile` sets both descriptor limits, so that the server cannot
        # raise its own.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True, bufsize=1, preexec_fn=limit)
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait:
            self.wait_for("listening on 0.0.0.0:%d" % self.port)
        self.url = "ws://127.0.0.1:%d/" % self.port

    def _script(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def output(self):
        with self._changed:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=15.0, after=0):
        """Waits for an output line containing `text` (from line `after` on);
        returns its index."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for i in range(after, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("no %r in the output:\n%s" % (text, "\n".join(self.lines)))
                self._changed.wait(left)

    def wait_until(self, found, timeout=15.0):
        """Waits until `found`, given the output lines so far, returns
        something other than None; returns that."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                result = found(list(self.lines))
                if result is not None:
                    return result
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("not found in the output:\n%s" % "\n".join(self.lines))
                self._changed.wait(left)

    def calls(self):
        """The recorded calls of the fake system programs, one line each."""
        try:
            with open(os.path.join(self.home, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pin(self):
        """The PIN of the latest banner."""
        with self._changed:
            for line in reversed(self.lines):
                m = re.search(r"Pairing PIN:  (\d{4})$", line)
                if m:
                    return m.group(1)
        raise AssertionError("no PIN printed")

    def stop(self, keep_home=False):
        """Ends the server as the system would, with SIGTERM. It must end
        cleanly: exit status 0 and no sanitizer report on the way out (in
        sanitizer builds the leak check runs at exit), else AssertionError.
        The home goes too, unless kept for a server started again in it."""
        problem = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
                if self.proc.returncode != 0:
                    problem = "exit status %d after SIGTERM" % self.proc.returncode
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                problem = "no exit within 10 s of SIGTERM"
        self._reader.join(10)
        # The reader has met the end of the output: the pipe is ours to close.
        if not self._reader.is_alive():
            self.proc.stdout.close()
        if not keep_home:
            shutil.rmtree(self.home, ignore_errors=True)
        out = self.output()
        for marker in ("ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"):
            if marker in out:
                problem = problem or "a sanitizer report"
        if problem:
            raise AssertionError("the server did not end cleanly (%s):\n%s" % (problem, out[-20000:]))

    def rss_kb(self):
        """The server's resident memory in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        """How many descriptors the server has open."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    async def phone(self, **kw):
        return await Phone(self.url, **kw).connect()

    async def paired_phone(self, device_id="phone-1", name="Test Phone"):
        """A phone paired by PIN, with its welcome read."""
        p = await self.phone(device_id=device_id, name=name)
        await p.hello()
        await p.expect("approval_pending")
        await p.expect("pair_required")  # no dialog program: the PIN it is
        await p.pair(self.pin())
        await p.expect("welcome")
        return p


async def next_binary(p, first, timeout=10.0):
    """The phone's next binary message of type `first`, skipping others."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        item = await p.next(max(deadline - loop.time(), 0.01))
        if "binary" in item and item["binary"][0] == first:
            return item["binary"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))
