"""Soak: 50 paired phones drive the sanitizer build of the server on a real
Xvfb display for POINTWELL_SOAK_MINUTES minutes (3 by default; `make soak
SOAK_MINUTES=N` for longer), while strangers come and go.

Each phone, from a loopback address of its own, sends binary pointer
records, clicks and pings with request ids, puts text and pictures on the
clipboard and reads it back (or watches it), and a few turn the screen
stream on and off; every so often it leaves and comes back with its token.
Strangers open bare TCP connections, WebSockets that never say hello, and
say hello without a token or with a wrong one, and leave.

Checks: every request id is answered exactly once with the answer its kind
gets (ack, pong), every clip_get with one clipboard message; nothing the
server says is an error; no sanitizer report; once everyone has left, the
server's open descriptors and threads are back to the figures it had idle
after a warm-up; its resident memory at the end is not far above what it was
after the first minute. The figures are printed.

The load is kept modest (each phone acts a few times a second, the screen
stream is small and slow) because ctest runs this beside every other test.
"""

import asyncio
import base64
import hashlib
import json
import os
import random
import secrets
import socket
import struct
import sys
import time
import unittest
import uuid
import zlib

import websockets

from harness import Phone, Server, free_port, record, start_xvfb, stop

PHONES = 50
MINUTES = float(os.environ.get("POINTWELL_SOAK_MINUTES", "3"))
STRANGER_TASKS = 3
# How the server's figures may grow: descriptors and threads not at all once
# everyone has gone (given time to settle); memory by a quarter plus 48 MiB
# between the first minute and the end (the sanitizer's quarantine and the
# allocator's caches still fill after a minute).
SETTLE_SECONDS = 30
RSS_FACTOR = 1.25
RSS_SLACK_KB = 48 * 1024


def png(width, height, seed):
    """A small RGB picture as PNG bytes."""
    rows = b"".join(b"\x00" + bytes((x * 7 + y * 13 + seed) & 0xff for x in range(width * 3))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def figures(pid):
    """(descriptors, threads, resident KiB) of a process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def descriptor_list(pid):
    """What each open descriptor of a process is, TCP sockets with their
    addresses and state (for the message of a failed check)."""
    tcp = {}
    states = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
              "0B": "CLOSING"}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    cols = line.split()
                    tcp[cols[9]] = "tcp %s -> %s %s" % (cols[1], cols[2], states.get(cols[3], cols[3]))
        except OSError:
            pass
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            target += " " + tcp.get(target[8:-1], "(not TCP)")
        out.append("%s: %s" % (fd, target))
    return "\n".join(out)


class Tally:
    """What went wrong, and how much was done, across all phones."""

    def __init__(self):
        self.problems = []
        self.counts = {}

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    def problem(self, text):
        if len(self.problems) < 50:
            self.problems.append(text)


class SoakPhone(Phone):
    """A phone that hands each message to `on_message` as it arrives and
    keeps none of them (a long soak would otherwise hold every frame)."""

    def __init__(self, *args, on_message, **kw):
        super().__init__(*args, **kw)
        self.on_message = on_message

    async def _read(self):
        try:
            async for msg in self.ws:
                self.on_message(msg if isinstance(msg, bytes) else json.loads(msg))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.set()


class PhoneRun:
    """One paired phone for the whole soak: sessions one after another until
    `stop_at`, each request's id remembered until its answer comes."""

    def __init__(self, server, index, token, tally, seed):
        self.server = server
        self.index = index
        self.device_id = "soak-%02d" % index
        self.token = token
        self.tally = tally
        self.rng = random.Random(seed)
        self.next_id = 1
        # Phones that watch the clipboard never ask for it, so that every
        # `clipboard` a reader gets answers one of its clip_get requests.
        self.watcher = index % 5 == 0
        self.screen = index % 10 == 3

    def on_message(self, msg):
        if isinstance(msg, bytes):
            self.tally.count("binary messages")
            self.tally.count("binary bytes", len(msg))
            return
        t = msg.get("t")
        self.tally.count("received " + str(t))
        if t in ("ack", "nack", "pong"):
            want = self.pending.pop(msg.get("id"), None)
            if want is None:
                self.tally.problem("%s: %s for an id not waiting (lost track or answered twice): %r"
                                   % (self.device_id, t, msg))
            elif want != t:
                self.tally.problem("%s: %s where %s was due: %r" % (self.device_id, t, want, msg))
        elif t == "clipboard":
            if self.watcher:
                return
            if self.clip_gets <= 0:
                self.tally.problem("%s: a clipboard message nobody asked for: %r" % (self.device_id, msg))
            self.clip_gets -= 1
        elif t == "error":
            self.tally.problem("%s: error %r" % (self.device_id, msg))
        elif t == "screen_status":
            if not msg.get("available"):
                self.tally.problem("%s: screen refused %r" % (self.device_id, msg))

    async def request(self, p, msg, answer):
        msg["id"] = self.next_id
        self.pending[self.next_id] = answer
        self.next_id += 1
        await p.send(msg)
        self.tally.count("sent " + msg["t"])

    async def session(self, until):
        self.pending = {}
        self.clip_gets = 0
        p = SoakPhone(self.server.url, device_id=self.device_id, name="Soak %d" % self.index, token=self.token,
                      source="127.0.0.%d" % (10 + self.index), on_message=self.on_message)
        # The welcome goes through on_message too; wait for it there.
        welcomed = asyncio.Event()
        handle = self.on_message

        def first(msg):
            if isinstance(msg, dict) and msg.get("t") == "welcome":
                welcomed.set()
                self.tally.count("welcomes")
            else:
                handle(msg)

        p.on_message = first
        await p.connect()
        await p.hello()
        await asyncio.wait_for(welcomed.wait(), 60)
        if self.watcher:
            await self.request(p, {"t": "clip_watch", "on": True}, "ack")
        watching_until = None
        rng = self.rng
        while time.monotonic() < until:
            roll = rng.random()
            if roll < 0.35:
                recs = b"".join(record(rng.choice((1, 1, 1, 2)), rng.randint(-40, 40), rng.randint(-40, 40))
                                for _ in range(rng.randint(1, 8)))
                await p.send(recs)
                self.tally.count("pointer records", len(recs) // 5)
            elif roll < 0.50:
                await self.request(p, {"t": "click", "btn": rng.choice("lmr")}, "ack")
            elif roll < 0.70:
                await self.request(p, {"t": "ping"}, "pong")
            elif roll < 0.80:
                await self.request(p, {"t": "clip_set", "text": "soak %d %d" % (self.index, self.next_id)}, "ack")
            elif roll < 0.82:
                data = base64.b64encode(png(rng.randint(1, 48), rng.randint(1, 32), self.index)).decode()
                await self.request(p, {"t": "clip_set_image", "png_base64": data}, "ack")
            elif roll < 0.92 and not self.watcher:
                self.clip_gets += 1
                await p.send({"t": "clip_get", "id": self.next_id})
                self.next_id += 1
                self.tally.count("sent clip_get")
            elif self.screen and watching_until is None and roll > 0.98:
                await p.send({"t": "screen_watch", "on": True, "max_width": 480, "fps": 2,
                              "tiles": rng.random() < 0.5})
                self.tally.count("screen watches")
                watching_until = time.monotonic() + rng.uniform(2, 6)
            if watching_until is not None and time.monotonic() > watching_until:
                await p.send({"t": "screen_watch", "on": False})
                watching_until = None
            await asyncio.sleep(rng.uniform(0.1, 0.4))
        if watching_until is not None:
            await p.send({"t": "screen_watch", "on": False})
        # Everything asked is answered before the phone leaves.
        deadline = time.monotonic() + 60
        while (self.pending or self.clip_gets > 0) and time.monotonic() < deadline and not p.closed.is_set():
            await asyncio.sleep(0.1)
        # A second answer to a request would come close behind the first.
        await asyncio.sleep(0.5)
        if self.pending:
            self.tally.problem("%s: no answer to %d requests, ids %s" %
                               (self.device_id, len(self.pending), sorted(self.pending)[:10]))
        if self.clip_gets > 0:
            self.tally.problem("%s: %d clip_get requests unanswered" % (self.device_id, self.clip_gets))
        if p.closed.is_set():
            self.tally.problem("%s: the server closed the session" % self.device_id)
        await p.close()
        self.tally.count("sessions")

    async def run(self, stop_at):
        # Start spread over the first seconds, as phones would.
        await asyncio.sleep(self.rng.uniform(0, 5))
        while time.monotonic() < stop_at - 2:
            until = min(stop_at, time.monotonic() + self.rng.uniform(20, 70))
            try:
                await self.session(until)
            except Exception as e:  # noqa: BLE001 - any failure of a session is a finding
                self.tally.problem("%s: session failed: %r" % (self.device_id, e))
                await asyncio.sleep(1)
            await asyncio.sleep(self.rng.uniform(0.2, 2))


async def stranger(server, tally, rng, stop_at):
    """Connections that never become a session: in turn a bare TCP
    connection, a WebSocket that never says hello (left at once or after a
    while), and a hello without a token or with a wrong one."""
    while time.monotonic() < stop_at:
        source = "127.0.1.%d" % rng.randint(1, 250)
        kind = rng.choice(("tcp", "silent", "silent", "no_token", "no_token", "wrong_token", "waits"))
        tally.count("strangers " + kind)
        try:
            if kind == "tcp":
                s = socket.create_connection(("127.0.0.1", server.port), timeout=5, source_address=(source, 0))
                if rng.random() < 0.5:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                s.close()
            else:
                p = SoakPhone(server.url, device_id="stranger-%d" % rng.randint(0, 10 ** 6), name="Stranger",
                              token=secrets.token_hex(32) if kind == "wrong_token" else None, source=source,
                              on_message=lambda msg: None)
                got = []
                p.on_message = got.append
                await p.connect()
                if kind == "silent":
                    await asyncio.sleep(rng.uniform(0, 3))
                elif kind == "waits":
                    # Never says hello: the server cuts it after its 10 s.
                    try:
                        await asyncio.wait_for(p.closed.wait(), 20)
                    except asyncio.TimeoutError:
                        tally.problem("a stranger that never said hello was kept for 20 s")
                else:
                    await p.hello()
                    await p.send({"t": "ping", "id": 1})
                    await p.send({"t": "click", "btn": "l", "id": 2})
                    deadline = time.monotonic() + 20
                    while time.monotonic() < deadline and not any(
                            isinstance(m, dict) and m.get("t") == "error" for m in got):
                        await asyncio.sleep(0.05)
                    kinds = [m.get("t") for m in got if isinstance(m, dict)]
                    for want in ("approval_pending", "pong", "error"):
                        if want not in kinds:
                            tally.problem("stranger %s: no %s in %r" % (kind, want, got))
                    if "welcome" in kinds:
                        tally.problem("stranger %s was welcomed: %r" % (kind, got))
                await p.close()
        except (OSError, websockets.WebSocketException, asyncio.TimeoutError) as e:
            tally.problem("stranger %s: %r" % (kind, e))
        await asyncio.sleep(rng.uniform(0.05, 0.5))


class SoakTest(unittest.TestCase):
    def setUp(self):
        self.xvfb, self.display = start_xvfb(1024, 768)
        self.addCleanup(stop, self.xvfb)
        self.tokens = [secrets.token_hex(32) for _ in range(PHONES)]
        home = os.path.join("/tmp", "pointwell-soak-%s" % uuid.uuid4().hex[:8])
        os.makedirs(home)
        port = free_port()
        config = {
            "server_id": str(uuid.uuid4()), "name": "Soak", "port": port,
            "trusted": [{"device_id": "soak-%02d" % i, "name": "Soak %d" % i,
                         "token_hash": hashlib.sha256(t.encode()).hexdigest(), "added_unix": int(time.time())}
                        for i, t in enumerate(self.tokens)],
        }
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump(config, f)
        # Input really goes to the display; the approval dialog gives up at
        # once (strangers are left with the PIN, which they never try).
        # The sanitizer keeps freed memory aside (256 MiB by default) before
        # reusing it, which would hide the growth this test looks for behind
        # its own; a smaller quarantine still catches a use after free.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
        self.server = Server(home=home, port=port, display=self.display, dry_run=False, dialog=5,
                             env_extra={"ASAN_OPTIONS": asan})
        self.addCleanup(self.server.stop)

    def report(self, text):
        print("soak: " + text, file=sys.stderr, flush=True)

    def test_fifty_phones_and_strangers(self):
        server = self.server
        pid = server.proc.pid
        tally = Tally()

        async def warm_up():
            # One phone touches every path once (screen streams of both kinds
            # included), so that what the server starts on first use is
            # running before the figures are taken.
            p = SoakPhone(server.url, device_id="soak-00", token=self.tokens[0], source="127.0.0.10",
                          on_message=lambda msg: None)
            got = []
            p.on_message = got.append
            await p.connect()
            await p.hello()
            for tiles in (True, False):
                await p.send({"t": "screen_watch", "on": True, "max_width": 480, "fps": 2, "tiles": tiles})
                await asyncio.sleep(2)
                await p.send({"t": "screen_watch", "on": False})
            await p.send({"t": "clip_set", "text": "warm", "id": 1})
            await p.send({"t": "clip_set_image", "png_base64": base64.b64encode(png(8, 8, 1)).decode(), "id": 2})
            await p.send({"t": "clip_get", "id": 3})
            await p.send({"t": "click", "btn": "l", "id": 4})
            await p.send(record(1, 5, 5))
            await p.send({"t": "ping", "id": 5})
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not any(
                    isinstance(m, dict) and m.get("t") == "pong" for m in got):
                await asyncio.sleep(0.1)
            await p.close()
            # And a stranger, whose approval dialog gives up.
            q = SoakPhone(server.url, device_id="stranger", source="127.0.1.1", on_message=lambda msg: None)
            seen = []
            q.on_message = seen.append
            await q.connect()
            await q.hello()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not any(
                    isinstance(m, dict) and m.get("t") == "pair_required" for m in seen):
                await asyncio.sleep(0.1)
            await q.close()
            # Connections go to the runtime's loops in turn, and a loop opens
            # its descriptors (epoll, eventfd, timerfd) with its first one:
            # enough short connections reach every loop.
            for i in range(4 * (os.cpu_count() or 1) + 8):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                             source_address=("127.0.2.%d" % (1 + i % 250), 0))
                s.close()
                await asyncio.sleep(0.02)

        asyncio.run(asyncio.wait_for(warm_up(), 120))
        time.sleep(3)
        base_fds, base_threads, base_rss = figures(pid)
        self.report("idle after warm-up: %d descriptors, %d threads, %d KiB resident"
                    % (base_fds, base_threads, base_rss))

        samples = []

        # The first figure of memory: after a minute (a third of a shorter run).
        mark = min(60.0, MINUTES * 60 / 3)

        async def sample(stop_at, started):
            minute_rss = None
            while time.monotonic() < stop_at:
                await asyncio.sleep(min(5.0, max(stop_at - time.monotonic(), 0.1)))
                fds, threads, rss = figures(pid)
                samples.append((time.monotonic() - started, fds, threads, rss))
                if len(samples) % 6 == 0:
                    self.report("%4.0f s: %d descriptors, %d threads, %d KiB resident"
                                % (samples[-1][0], fds, threads, rss))
                if minute_rss is None and time.monotonic() - started >= mark:
                    minute_rss = rss
                    self.report("after %.0f s: %d descriptors, %d threads, %d KiB resident"
                                % (mark, fds, threads, rss))
            return minute_rss

        async def soak():
            started = time.monotonic()
            stop_at = started + MINUTES * 60
            rng = random.Random(1978)
            runs = [PhoneRun(server, i, self.tokens[i], tally, rng.random()) for i in range(PHONES)]
            tasks = [asyncio.create_task(r.run(stop_at)) for r in runs]
            tasks += [asyncio.create_task(stranger(server, tally, random.Random(i), stop_at))
                      for i in range(STRANGER_TASKS)]
            minute_rss = await sample(stop_at, started)
            await asyncio.wait_for(asyncio.gather(*tasks), 180)
            return minute_rss

        minute_rss = asyncio.run(soak())

        # Everyone has gone: the figures settle back.
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            fds, threads, rss = figures(pid)
            if (fds <= base_fds and threads <= base_threads) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        peak = max(samples, key=lambda s: s[3]) if samples else (0, 0, 0, 0)
        self.report("at the end, everyone gone: %d descriptors, %d threads, %d KiB resident "
                    "(peak during the run: %d descriptors, %d threads, %d KiB)"
                    % (fds, threads, rss, max(s[1] for s in samples), max(s[2] for s in samples), peak[3]))
        self.report("done in %.1f minutes: %s" % (MINUTES, json.dumps(tally.counts, sort_keys=True)))

        out = server.output()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(marker, out)
        self.assertEqual(tally.problems, [])
        self.assertLessEqual(fds, base_fds, "descriptors left open:\n" + descriptor_list(pid))
        self.assertLessEqual(threads, base_threads, "threads left running")
        self.assertIsNotNone(minute_rss)
        self.assertLessEqual(rss, minute_rss * RSS_FACTOR + RSS_SLACK_KB,
                             "resident memory grew from %d KiB after a minute to %d KiB" % (minute_rss, rss))
        # Work was done: every kind of request went out and came back.
        for what in ("sent click", "sent ping", "sent clip_set", "sent clip_get", "received ack",
                     "received pong", "received clipboard", "received screen_status", "binary messages",
                     "pointer records", "strangers no_token", "strangers silent"):
            self.assertGreater(tally.counts.get(what, 0), 0, what)


if __name__ == "__main__":
    unittest.main()
