"""What a hostile or broken peer on the LAN can do to the real binary:
exhaust its descriptors, fill the places of connections waiting for
admission, pair and then never read, send half of a huge frame before
pairing, and flood the computer with approval dialogs.

Each test also takes the server's memory and open descriptors before the
abuse, at its height and after it, and the pong round trips of a paired phone
that pings all along. With POINTWELL_MEASURE=1 they are printed; they are
never asserted."""

import asyncio
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from harness import BINARY, Server, start_xvfb, stop

MEASURE = os.environ.get("POINTWELL_MEASURE") == "1"


def sanitized():
    with open(BINARY, "rb") as f:
        return b"__ubsan_handle" in f.read()


SANITIZED = sanitized()
if SANITIZED and os.environ.get("POINTWELL_REQUIRE_UNSANITIZED") == "1":
    raise RuntimeError(BINARY + " is a sanitizer build, but the test run asks for one without")


def run(coro, timeout=180):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Pinger:
    """A paired phone that pings every 20 ms and keeps each round trip."""

    def __init__(self, phone):
        self.phone = phone
        self.times = []
        self.lost = 0
        self._task = None

    def start(self):
        self._task = asyncio.ensure_future(self._run())

    async def _run(self):
        n = 0
        while True:
            n += 1
            started = time.monotonic()
            await self.phone.send({"t": "ping", "id": n})
            try:
                while (await self.phone.expect("pong", timeout=10))["id"] != n:
                    pass
                self.times.append(time.monotonic() - started)
            except (TimeoutError, ConnectionError):
                self.lost += 1
            await asyncio.sleep(0.02)

    async def stop(self):
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass

    def p99_ms(self):
        if not self.times:
            return float("nan")
        ordered = sorted(self.times)
        return 1000 * ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


class Gauge:
    """The server's memory and descriptors before, at the height of and after
    an abuse."""

    def __init__(self, server, name):
        self.server = server
        self.name = name
        self.before = (server.rss_kb(), server.descriptors())
        self.peak = self.before

    def sample(self):
        now = (self.server.rss_kb(), self.server.descriptors())
        self.peak = (max(self.peak[0], now[0]), max(self.peak[1], now[1]))

    def report(self, pinger):
        after = (self.server.rss_kb(), self.server.descriptors())
        if MEASURE:
            print("\nabuse=%s rss_kb before=%d peak=%d after=%d fds before=%d peak=%d after=%d "
                  "pong_p99_ms=%.1f pongs=%d lost=%d" %
                  (self.name, self.before[0], self.peak[0], after[0], self.before[1], self.peak[1], after[1],
                   pinger.p99_ms(), len(pinger.times), pinger.lost), flush=True)


async def pair(server, device_id, name):
    """A phone paired with the PIN (whatever the dialog does meanwhile); waits
    for the banner with the next PIN."""
    phone = await server.phone(device_id=device_id, name=name)
    await phone.hello()
    await phone.expect("approval_pending")
    banners = server.output().count("Pairing PIN:")
    await phone.pair(server.pin())
    await phone.expect("welcome")
    server.wait_until(lambda lines: True if "\n".join(lines).count("Pairing PIN:") > banners else None)
    return phone


def silent_connections(port, addresses, each):
    """TCP connections that never say anything, `each` from every address."""
    socks = []
    for address in addresses:
        for _ in range(each):
            s = socket.socket()
            s.bind((address, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            socks.append(s)
    return socks


def closed_by_peer(s, within):
    """Whether the other side closes `s` within `within` seconds."""
    s.settimeout(within)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def masked_frame_header(opcode, length):
    """A client frame header with a zero mask key (the payload goes as it is)."""
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + b"\0\0\0\0"


def raw_websocket(port, receive_buffer=None):
    """A WebSocket opened by hand, so that frames can be sent in part;
    `receive_buffer` makes the socket's receive window small."""
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return s


class AbuseTest(unittest.TestCase):
    def start(self, *args, **kw):
        server = Server(*args, **kw)
        self.addCleanup(server.stop)
        return server

    @unittest.skipIf(SANITIZED, "the sanitizer runtime itself needs descriptors: without any its type checks "
                                "fail (\"invalid vptr\") and end the server")
    def test_out_of_descriptors_the_listeners_wait_and_serve_again(self):
        # --serve: no browser opener thread at start, which would meet the
        # shortage too.
        server = self.start("--serve", nofile=100)

        async def go():
            keeper = await pair(server, "keeper", "Keeper")
            await keeper.close()
            pinger = Pinger(await pair(server, "pinger", "Pinger"))
            pinger.start()
            gauge = Gauge(server, "descriptors")
            # Strangers from 60 addresses: more than the descriptors left.
            socks = silent_connections(server.port, ["127.0.0.%d" % a for a in range(2, 62)], 5)
            socks += silent_connections(server.port + 1, ["127.0.0.1"], 10)  # the pairing page too
            await asyncio.sleep(2)
            gauge.sample()
            server.wait_for("accepting a connection: Too many open files; accepting again shortly")
            # Retried every 100 ms meanwhile, but said once.
            await asyncio.sleep(1)
            self.assertEqual(server.output().count("accepting a connection: Too many open files"), 1)
            for s in socks:
                s.close()
            await asyncio.sleep(1)
            # Once the strangers are gone, a phone with a token gets in again,
            # and the page answers.
            back = await server.phone(device_id="keeper", name="Keeper", token=keeper.token)
            await back.hello()
            await back.expect("welcome", timeout=20)
            await back.close()
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port + 1)
            writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue((await asyncio.wait_for(reader.read(), 20)).startswith(b"HTTP/1.1 200 OK"))
            writer.close()
            await pinger.stop()
            gauge.report(pinger)
            await pinger.phone.close()

        run(go())
        out = server.output()
        self.assertNotIn("server stopped", out)
        self.assertNotIn("pairing page unavailable", out)

    def test_strangers_at_the_cap_are_refused_and_a_paired_phone_still_gets_in(self):
        server = self.start()

        async def go():
            keeper = await pair(server, "keeper", "Keeper")
            await keeper.close()
            pinger = Pinger(await pair(server, "pinger", "Pinger"))
            pinger.start()
            gauge = Gauge(server, "admission-cap")
            # 10 from each of 20 addresses: 8 per address and 96 in all wait
            # for admission. The last quarter of the 128 places and the
            # surplus are kept for phones with a token: they have 2 s for a
            # hello with one, then are cut.
            socks = silent_connections(server.port, ["127.0.0.%d" % a for a in range(2, 22)], 10)
            await asyncio.sleep(3)
            gauge.sample()
            refused = sum(closed_by_peer(s, 0.05) for s in socks)
            self.assertEqual(refused, 200 - 96)
            # A phone admitted from this address before is not kept out.
            back = await server.phone(device_id="keeper", name="Keeper", token=keeper.token)
            await back.hello()
            await back.expect("welcome")
            await back.close()
            # A stranger from yet another address is.
            late = silent_connections(server.port, ["127.0.0.99"], 1)[0]
            self.assertTrue(closed_by_peer(late, 5))
            for s in socks + [late]:
                s.close()
            await asyncio.sleep(1)
            await pinger.stop()
            gauge.report(pinger)
            await pinger.phone.close()

        run(go())

    def test_a_phone_that_never_reads_is_no_longer_read_from(self):
        server = self.start()

        async def go():
            sink = await pair(server, "sink", "Sink")
            token = sink.token
            await sink.close()
            pinger = Pinger(await pair(server, "pinger", "Pinger"))
            pinger.start()
            gauge = Gauge(server, "never-reads")
            # A client that stops reading once one message waits for it, with
            # a small receive buffer, so that the server's answers back up.
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", server.port))
            ws = await websockets.connect("ws://127.0.0.1:%d/" % server.port, sock=sock, max_queue=1,
                                          max_size=None, ping_interval=None, origin=None, read_limit=4096)
            await ws.send('{"t":"hello","proto":1,"device_id":"sink","device_name":"Sink","token":"%s"}' % token)

            async def burst(first):
                for i in range(first, first + 1000):
                    await ws.send('{"t":"click","btn":"l","id":%d}' % i)

            sent, blocked = 0, False
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                try:
                    await asyncio.wait_for(burst(sent + 1), 5)
                except asyncio.TimeoutError:
                    blocked = True
                    break
                sent += 1000
                if sent % 10000 == 0:
                    gauge.sample()
            gauge.sample()
            # The server stopped reading: the phone's sends pile up on its side.
            self.assertTrue(blocked, "sent %d clicks without back-pressure" % sent)
            if MEASURE:
                print("\nclicks sent before the server stopped reading: %d" % sent, flush=True)
            ws.transport.abort()
            await asyncio.sleep(2)
            await pinger.stop()
            gauge.report(pinger)
            self.assertGreater(len(pinger.times), 0)
            await pinger.phone.close()

        run(go())

    def test_half_sent_frames_before_pairing_are_cut_off(self):
        server = self.start()

        async def go():
            pinger = Pinger(await pair(server, "pinger", "Pinger"))
            pinger.start()
            gauge = Gauge(server, "half-frames")
            strangers = []
            for i in range(16):
                s = raw_websocket(server.port)
                hello = ('{"t":"hello","proto":1,"device_id":"s%d","device_name":"S"}' % i).encode()
                s.sendall(masked_frame_header(1, len(hello)) + hello)
                # Half of a 15 MiB frame, the rest never sent.
                s.sendall(masked_frame_header(2, 15 << 20))
                try:
                    s.sendall(b"\0" * (1 << 20))
                except OSError:
                    pass  # already cut off
                strangers.append(s)
            gauge.sample()
            # Before pairing, 64 KiB is the most a message may be: the frame
            # is refused as soon as its header says how long it is.
            for s in strangers:
                self.assertTrue(closed_by_peer(s, 10))
                s.close()
            await asyncio.sleep(1)
            await pinger.stop()
            gauge.report(pinger)
            await pinger.phone.close()

        run(go())

    def test_a_flood_of_strangers_raises_one_dialog_at_a_time(self):
        dialogs = "$HOME/dialogs"
        # The fake dialog needs only the variable: a display that does not
        # exist, so that nothing reaches a real X server.
        server = self.start(display=":31999",
                            scripts={"zenity": 'echo $$ >> "%s"\nexec sleep 600\n' % dialogs})
        dialog_log = os.path.join(server.home, "dialogs")

        def alive():
            try:
                with open(dialog_log) as f:
                    pids = [int(line) for line in f.read().split()]
            except FileNotFoundError:
                return [], 0
            living = []
            for pid in pids:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        if f.read().split(") ")[1][0] != "Z":
                            living.append(pid)
                except FileNotFoundError:
                    pass
            return living, len(pids)

        async def go():
            lister = await pair(server, "lister", "Lister")
            pinger = Pinger(await pair(server, "pinger", "Pinger"))
            pinger.start()
            gauge = Gauge(server, "dialog-flood")
            # 30 strangers say hello and leave at once; 5 stay.
            for i in range(30):
                p = await server.phone(device_id="gone-%d" % i, name="Gone %d" % i)
                await p.hello()
                await p.close()
            staying = []
            for i in range(5):
                p = await server.phone(device_id="stay-%d" % i, name="Stay %d" % i)
                await p.hello()
                await p.expect("approval_pending")
                staying.append(p)
            most = 0
            for _ in range(30):
                gauge.sample()
                most = max(most, len(alive()[0]))
                await asyncio.sleep(0.1)
            self.assertEqual(most, 1)
            # The pool is not held by dialogs: the paired phone's list comes.
            await lister.send({"t": "apps_list", "id": 7})
            answer = None
            while answer is None or answer.get("id") != 7:
                answer = await lister.next(timeout=10)
            await lister.close()
            # When the strangers leave, their dialog goes with them.
            for p in staying:
                await p.close()
            for _ in range(100):
                if not alive()[0]:
                    break
                await asyncio.sleep(0.05)
            self.assertEqual(alive()[0], [])
            await pinger.stop()
            gauge.report(pinger)
            await pinger.phone.close()

        run(go())

    def test_without_a_display_the_page_opens_once_for_many_strangers(self):
        server = self.start("--serve")

        async def go():
            for i in range(10):
                p = await server.phone(device_id="s-%d" % i, name="S %d" % i)
                await p.hello()
                await p.expect("pair_required")
                await p.close()

        run(go())
        with open(os.path.join(server.home, "opened")) as f:
            self.assertEqual(len(f.read().splitlines()), 1)


class StuckPeerTest(unittest.TestCase):
    def test_a_peer_that_stops_reading_is_cut_off_and_its_place_given_back(self):
        # Before pairing, with a tiny receive window: every bad message earns
        # an error reply that the peer never reads, until the server's writes
        # stall. A stalled write ends the connection, the session and all it
        # holds; the peer's socket stays open all along.
        server = Server("--serve")
        self.addCleanup(server.stop)
        s = raw_websocket(server.port, receive_buffer=4096)
        hello = json.dumps({"t": "hello", "proto": 1, "device_id": "stuck", "device_name": "Stuck"}).encode()
        # Ten bytes each, each answered with an error of some 300 bytes.
        bad = b'{"t":"x"}'
        data = masked_frame_header(1, len(hello)) + hello + (masked_frame_header(1, len(bad)) + bad) * 100000
        s.setblocking(False)
        sent, stalled_since = 0, None
        while sent < len(data):
            try:
                sent += s.send(data[sent:sent + 65536])
                stalled_since = None
            except BlockingIOError:
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 3:
                    break
                time.sleep(0.05)
        # The connection is cut within the write limit (25 s) of the stall:
        # what the peer then reads ends, where without the limit the errors
        # would go on coming for as long as it read.
        time.sleep(35)
        s.setblocking(True)
        self.assertTrue(closed_by_peer(s, within=15))
        s.close()

        async def go():
            phone = await pair(server, "after", "After")
            await phone.send({"t": "ping", "id": 1})
            self.assertEqual(await phone.expect("pong"), {"t": "pong", "id": 1})
            await phone.close()

        run(go())


class MacroAfterItsPhoneTest(unittest.TestCase):
    def test_a_macro_stops_when_its_phone_leaves_or_is_unpaired(self):
        server = Server()
        self.addCleanup(server.stop)
        steps = []
        for _ in range(40):
            steps += [{"k": "text", "text": "x"}, {"k": "delay", "ms": 100}]

        def unpair(device_id):
            body = "id=" + device_id
            request = ("POST /forget HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pointwell-Local: 1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body), body))
            with socket.create_connection(("127.0.0.1", server.port + 1), timeout=10) as s:
                s.sendall(request.encode())
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))

        async def go(device_id, leave):
            lines = len(server.lines)
            p = await server.paired_phone(device_id=device_id, name=device_id)
            await p.send({"t": "macro_run", "id": 1, "name": "long", "steps": steps})
            while (await p.expect("macro_progress"))["step"] < 4:
                pass
            await leave(p)
            server.wait_for("macro cancelled, its phone has gone", after=lines, timeout=10)
            await asyncio.sleep(1)
            typed = "\n".join(server.lines[lines:]).count("inject cmd=Text")
            self.assertLess(typed, 10, "%d of 40 text steps ran" % typed)

        async def close(p):
            await p.close()

        async def forget(p):
            unpair(p.device_id)
            self.assertEqual((await p.expect("error"))["code"], "unpaired")

        run(go("leaves", close))
        run(go("unpaired", forget))


class PairingSurfaceTest(unittest.TestCase):
    """What a LAN peer or a web page can do to the pairing surfaces: a head
    too long to read whole, a request without a Host, a second phone with the
    same name, an unpair request answered by something that is not the page,
    a stranger who keeps locking the PIN out, and peers that hold the page's
    connections open."""

    def start(self, *args, **kw):
        server = Server(*args, **kw)
        self.addCleanup(server.stop)
        return server

    def page_answer(self, port, request):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(request)
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    return answer.decode("utf-8", "replace")
                answer += data

    def test_the_page_never_answers_a_head_it_could_not_read_whole(self):
        server = self.start("--serve")
        pin = server.pin()
        # A rebinding page fetching a long address: the Host header comes
        # after the first 4 KiB.
        long_get = b"GET /" + b"a" * 4090 + b" HTTP/1.1\r\nHost: evil.example\r\n\r\n"
        answer = self.page_answer(server.port + 1, long_get)
        self.assertTrue(answer.startswith("HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer[:200])
        self.assertNotIn(">%s<" % pin, answer)
        answer = self.page_answer(server.port + 1, b"GET / HTTP/1.1\r\n\r\n")
        self.assertTrue(answer.startswith("HTTP/1.1 400 Bad Request\r\n"), answer[:200])
        self.assertNotIn(">%s<" % pin, answer)
        # The page itself still shows the PIN.
        answer = self.page_answer(server.port + 1, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertIn('<div class="pin">%s</div>' % pin, answer)

    def test_a_lockout_pauses_pin_pairing_for_every_address_and_the_page_says_so(self):
        server = self.start("--serve")
        paused = ("PIN pairing is paused for 1 minute after wrong guesses; approve the phone on this computer "
                  "instead")

        async def send_pin(source, pin, guesses=1):
            """A phone from `source` that sends `pin` up to `guesses` times;
            returns the last answer (pair_fail or pair_ok)."""
            p = await server.phone(device_id="phone-" + source, name="Phone", source=source)
            await p.hello()
            await p.expect("approval_pending")
            for _ in range(guesses):
                await p.send({"t": "pair_request", "pin": pin, "device_id": p.device_id, "device_name": "Phone"})
                answer = await p.next()
                while answer["t"] not in ("pair_fail", "pair_ok"):
                    answer = await p.next()
                if answer["t"] == "pair_ok" or answer["reason"] == "locked_out":
                    break
            await p.close()
            return answer

        refused = {"t": "pair_fail", "reason": "locked_out", "attempts_left": 0}

        async def go():
            first = len(server.lines)
            banners = server.output().count("Pairing PIN:")
            wrong = "0000" if server.pin() != "0000" else "1111"
            self.assertEqual(await send_pin("127.0.0.1", wrong, guesses=5), refused)
            locked_at = time.monotonic()
            server.wait_until(lambda lines: True if "\n".join(lines).count("Pairing PIN:") > banners else None)
            # The banner printed anew tells the person at the computer why.
            self.assertIn(paused, server.output().split("Pairing PIN:")[-1])
            # That address is refused, with the right PIN too, as often as it
            # tries; so is every other address while the pause lasts.
            for _ in range(10):
                self.assertEqual(await send_pin("127.0.0.1", server.pin()), refused)
            self.assertEqual(await send_pin("127.0.0.2", server.pin()), refused)
            # Opening the page on this computer says so, and the pause stays
            # (the person there can approve the phone instead).
            page = self.page_answer(server.port + 1, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertIn(paused, page)
            pin = re.search(r'<div class="pin">(\d{4})</div>', page).group(1)
            self.assertEqual(await send_pin("127.0.0.2", pin), refused)
            warnings = [line for line in server.lines[first:] if " WARN pointwell_server::server:" in line]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertRegex(warnings[0], r"pairing locked out; PIN rotated peer=127\.0\.0\.1 cooldown_seconds=30$")
            # Once the pause is over, a phone pairs with the PIN on the page.
            await asyncio.sleep(max(0.0, locked_at + 31 - time.monotonic()))
            self.assertEqual((await send_pin("127.0.0.2", pin))["t"], "pair_ok")
            page = self.page_answer(server.port + 1, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertNotIn("paused", page.split("</style>")[-1])

        run(go())

    def test_slow_and_silent_peers_do_not_keep_the_page_from_answering(self):
        server = self.start("--serve")
        page = server.port + 1
        stop = threading.Event()
        ready = threading.Event()

        def hold():
            # 40 peers: half send nothing, half a head one byte a second that
            # never ends. One closed by the page comes back on the next round.
            head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 1000
            peers = [None] * 40
            while not stop.is_set():
                for i in range(len(peers)):
                    if peers[i] is not None:
                        s, sent = peers[i]
                        try:
                            closed = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
                        except BlockingIOError:
                            closed = False
                        except OSError:
                            closed = True
                        if closed:
                            s.close()
                            peers[i] = None
                    if peers[i] is None:
                        try:
                            peers[i] = (socket.create_connection(("127.0.0.1", page), timeout=5), 0)
                        except OSError:
                            continue
                        time.sleep(0.02)  # the peers come back one at a time
                    s, sent = peers[i]
                    if i % 2:
                        try:
                            s.send(head[sent:sent + 1])
                            peers[i] = (s, sent + 1)
                        except OSError:
                            pass
                ready.set()
                stop.wait(1)
            for peer in peers:
                if peer is not None:
                    peer[0].close()

        holder = threading.Thread(target=hold, daemon=True)
        holder.start()
        self.addCleanup(holder.join, 10)
        self.addCleanup(stop.set)
        self.assertTrue(ready.wait(30))
        time.sleep(1)
        answers = []
        for _ in range(30):
            try:
                answers.append(self.page_answer(page, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            except OSError as e:  # closed or reset unanswered, or no answer in time
                answers.append(repr(e))
        served = sum(answer.startswith("HTTP/1.1 200 OK\r\n") for answer in answers)
        self.assertEqual(served, 30, [answer[:40] for answer in answers])

    def test_two_phones_of_the_same_name_both_stay_paired(self):
        server = self.start()

        async def go():
            first = await pair(server, "iphone-a", "iPhone")
            second = await pair(server, "iphone-b", "iPhone")
            for phone in (first, second):
                await phone.close()
                back = await server.phone(device_id=phone.device_id, name="iPhone", token=phone.token)
                await back.hello()
                await back.expect("welcome")
                await back.close()

        run(go())
        with open(server.config) as f:
            trusted = [(d["device_id"], d["name"]) for d in json.load(f)["trusted"]]
        self.assertEqual(trusted, [("iphone-a", "iPhone"), ("iphone-b", "iPhone")])

    def test_forget_fails_when_the_page_port_gives_no_valid_answer(self):
        server = self.start("--serve")

        async def go():
            await (await pair(server, "ana-1", "Ana")).close()

        run(go())
        config, port = server.config, server.port
        keep = tempfile.mkdtemp(prefix="pointwell-forget-")
        self.addCleanup(shutil.rmtree, keep, True)
        shutil.copy(config, keep)
        config = os.path.join(keep, os.path.basename(config))
        server.stop()

        # Something else holds the page's port: it closes at once, or answers
        # with something that is not HTTP.
        for reply in (b"", b"SSH-2.0-OpenSSH_9.2\r\n"):
            listener = socket.create_server(("127.0.0.1", port + 1))
            self.addCleanup(listener.close)

            def answer_once(reply=reply, listener=listener):
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(5)
                    try:
                        conn.recv(65536)
                    except OSError:
                        pass
                    conn.sendall(reply)

            helper = threading.Thread(target=answer_once, daemon=True)
            helper.start()
            done = subprocess.run([BINARY, "--config", config, "--forget", "Ana"], capture_output=True, text=True,
                                  timeout=30, env=dict(os.environ, HOME=keep, NO_COLOR="1"))
            helper.join(10)
            listener.close()
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertIn("pairing page gave no", done.stderr)
            with open(config) as f:
                self.assertEqual([d["device_id"] for d in json.load(f)["trusted"]], ["ana-1"])


class MessageSizeTest(unittest.TestCase):
    def test_only_a_picture_may_be_large_and_texts_and_macros_are_bounded(self):
        server = Server()
        self.addCleanup(server.stop)

        async def go():
            phone = await pair(server, "sizes", "Sizes")
            cases = [
                ({"t": "key_text", "text": "a" * (1 << 20)}, "too_large"),
                ({"t": "key_text", "text": "\u00e9" * 4097}, "bad_json"),
                ({"t": "macro_run", "id": 1, "steps": [{"k": "delay", "ms": 1}] * 1001}, "bad_json"),
            ]
            for msg, code in cases:
                await phone.send(msg)
                self.assertEqual((await phone.expect("error"))["code"], code)
            await phone.ws.send(b"\x01" * (100 << 10))
            self.assertEqual((await phone.expect("error"))["code"], "too_large")
            await phone.send({"t": "ping", "id": 1})
            self.assertEqual(await phone.expect("pong"), {"t": "pong", "id": 1})
            self.assertNotIn("inject cmd=Text", server.output())
            # Over the picture's limit the connection ends.
            try:
                await phone.ws.send("x" * (17 << 20))
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(phone.closed.wait(), 30)

        run(go())


class InputInTurnTest(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb",):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed (scripts/install-deps)")
        xvfb, display = start_xvfb()
        self.addCleanup(stop, xvfb)
        self.server = Server(dry_run=False, display=display)
        self.addCleanup(self.server.stop)
        self.server.wait_for("input: X11 XTest events on display " + display)

    def test_a_long_text_neither_holds_other_phones_up_nor_outlives_its_phone(self):
        # A thousand characters that each need a key mapping of their own
        # take the injector many seconds; another phone's click must not
        # wait for all of them (its answer would be a timeout after 3 s).
        server = self.server

        async def go():
            ana = await pair(server, "ana", "Ana")
            ben = await pair(server, "ben", "Ben")
            await ana.send({"t": "key_text", "text": "".join(chr(0x4E00 + i) for i in range(1000))})
            for _ in range(20):
                await ana.send({"t": "key_text", "text": "x"})
            server.wait_until(lambda lines: True if "inject cmd=Text" in "\n".join(lines) else None)
            await ben.send({"t": "click", "btn": "l", "id": 2})
            self.assertEqual(await ben.expect("ack", timeout=10), {"t": "ack", "id": 2})
            # Ana leaves: what she queued is dropped, not typed.
            ana.ws.transport.abort()
            await ben.send({"t": "ping", "id": 3})
            await ben.expect("pong")
            quiet, count = 0, -1
            while quiet < 3:
                await asyncio.sleep(1)
                now = server.output().count("inject cmd=")
                quiet = quiet + 1 if now == count else 0
                count = now
            out = server.output()
            self.assertNotIn("inject cmd=Text { chars: 1000 }", out)
            self.assertLess(out.count("inject cmd=Text { chars: 32 }"), 31)
            self.assertNotIn("inject cmd=Text { chars: 1 }", out)
            await ben.close()

        run(go(), timeout=300)


class AdmissionCapTest(unittest.TestCase):
    def start(self, **kw):
        server = Server(**kw)
        self.addCleanup(server.stop)
        return server

    async def paired_token(self, server):
        """The token of a phone paired once ("home"), which then left."""
        home = await pair(server, "home", "Home")
        await home.close()
        return home.token

    async def admitted(self, phone):
        await phone.hello()
        await phone.expect("welcome")
        await phone.close()

    async def refused(self, stranger):
        await stranger.hello()
        self.assertEqual((await stranger.expect("error"))["code"], "busy")
        await asyncio.wait_for(stranger.closed.wait(), 10)

    def test_strangers_filling_every_place_keep_no_paired_phone_out(self):
        server = self.start()

        async def fill(port):
            # 16 hosts fill the 128 places; 80 more from new hosts keep every
            # latecomer's place busy, pushing one another out.
            socks = silent_connections(port, ["127.0.1.%d" % a for a in range(1, 17)], 8)
            return socks + silent_connections(port, ["127.0.2.%d" % a for a in range(1, 81)], 1)

        async def go():
            token = await self.paired_token(server)
            socks = await fill(server.port)
            # From an address never seen, its token gets the phone in.
            await self.admitted(await server.phone(device_id="home", name="Home", token=token, source="127.0.3.1"))
            # A stranger over the caps is told so and sent away.
            await self.refused(await server.phone(device_id="x", name="X", source="127.0.3.2"))
            for s in socks:
                s.close()
            return token

        token = run(go())
        server.stop(keep_home=True)
        # Started again, with every place taken: the usual address of the
        # phone is still known, so it has a place of its own (it may take
        # longer than a latecomer's 2 s before its hello).
        again = self.start(home=server.home)

        async def back():
            socks = await fill(again.port)
            phone = await again.phone(device_id="home", name="Home", token=token)
            await asyncio.sleep(3)
            await self.admitted(phone)
            for s in socks:
                s.close()

        run(back())

    def test_a_quarter_of_the_places_is_kept_for_phones_with_a_token(self):
        server = self.start()

        async def go():
            token = await self.paired_token(server)
            # 12 hosts take the strangers' 96 places.
            socks = silent_connections(server.port, ["127.0.1.%d" % a for a in range(1, 13)], 8)
            # Next in line, a stranger may not pair, but a paired phone from
            # a new address gets in.
            await self.refused(await server.phone(device_id="x", name="X", source="127.0.3.2"))
            await self.admitted(await server.phone(device_id="home", name="Home", token=token, source="127.0.3.1"))
            for s in socks:
                s.close()

        run(go())

    def test_a_host_flooding_the_latecomers_pushes_out_its_own_first(self):
        server = self.start()

        async def go():
            token = await self.paired_token(server)
            socks = silent_connections(server.port, ["127.0.1.%d" % a for a in range(1, 17)], 8)
            # Over the caps, the phone waits as a latecomer while one host
            # opens more connections than there are latecomers' places.
            phone = await server.phone(device_id="home", name="Home", token=token, source="127.0.3.1")
            socks += silent_connections(server.port, ["127.0.2.1"], 100)
            await self.admitted(phone)
            for s in socks:
                s.close()

        run(go())


if __name__ == "__main__":
    unittest.main()
