"""The real server over real WebSockets: admission, pairing, the gate, input
replies, dry-run media, and bad input that must not disturb anyone else."""

import asyncio
import json
import os
import socket
import unittest

import websockets

from harness import Server, record, run


class ServerTest(unittest.TestCase):
    def start(self, *args, **kw):
        server = Server(*args, **kw)
        self.addCleanup(server.stop)
        return server

    def test_pin_pairing_then_token_admission(self):
        server = self.start()

        async def go():
            first_pin = server.pin()
            p = await server.phone(device_id="ana-1", name="Ana's phone")
            await p.hello()
            pending = await p.expect("approval_pending")
            self.assertEqual(set(pending), {"t", "server_name"})
            token = await p.pair(first_pin)
            self.assertRegex(token, r"^[0-9a-f]{64}$")
            welcome = await p.expect("welcome")
            self.assertEqual(welcome["os"], "linux")
            self.assertEqual(welcome["ver"], "0.1.0")
            self.assertEqual(welcome["volume"], 50)
            self.assertEqual(welcome["caps"][:7], ["input", "media", "power", "focus", "macros", "apps", "clipboard"])
            await p.close()
            # The banner came again with a fresh PIN; the file holds only a digest.
            server.wait_for("paired device=Ana's phone")
            with open(server.config) as f:
                cfg = json.load(f)
            self.assertEqual([d["device_id"] for d in cfg["trusted"]], ["ana-1"])
            self.assertNotIn(token, json.dumps(cfg))

            again = await server.phone(device_id="ana-1", token=token)
            await again.hello()
            self.assertEqual((await again.next())["t"], "welcome")
            await again.send({"t": "click", "btn": "l", "id": 41})
            self.assertEqual(await again.expect("ack"), {"t": "ack", "id": 41})
            await again.close()

            # A wrong token meets the gate again.
            stranger = await server.phone(device_id="ana-1", token="0" * 64)
            await stranger.hello()
            self.assertEqual((await stranger.next())["t"], "approval_pending")
            await stranger.close()

        run(go())

    def test_hello_rules(self):
        server = self.start()

        async def go():
            p = await server.phone()
            await p.send({"t": "ping", "id": 1})
            self.assertEqual(await p.next(), {"t": "error", "code": "expected_hello",
                                              "msg": "first message must be hello"})
            await asyncio.wait_for(p.closed.wait(), 5)

            # Binary before hello: closed without a word.
            p = await server.phone()
            await p.send(record(1, 1, 1))
            await asyncio.wait_for(p.closed.wait(), 5)
            self.assertEqual(p.received, [])

            # An older protocol is told so, then served.
            p = await server.phone(proto=2)
            await p.hello()
            self.assertEqual(await p.next(), {"t": "error", "code": "proto", "msg": "server speaks v1"})
            self.assertEqual((await p.next())["t"], "approval_pending")
            await p.close()

        run(go())

    def test_gate_and_lockout(self):
        server = self.start()

        async def go():
            p = await server.phone()
            await p.hello()
            await p.expect("approval_pending")
            await p.expect("pair_required")
            await p.send({"t": "click", "btn": "l", "id": 1})
            self.assertEqual(await p.next(), {"t": "error", "code": "unauthorized", "msg": "pair first"})
            await p.send(record(1, 5, 5))
            await p.send("{not json")
            err = await p.next()
            self.assertEqual((err["t"], err["code"]), ("error", "bad_json"))
            self.assertRegex(err["msg"], r" at line 1 column \d+$")
            await p.send({"t": "warp", "id": 1})
            err = await p.next()
            self.assertTrue(err["msg"].startswith("unknown variant `warp`, expected one of `hello`"), err)
            await p.send({"t": "ping", "id": 9})
            self.assertEqual(await p.next(), {"t": "pong", "id": 9})

            pin = server.pin()
            wrong = "0000" if pin != "0000" else "1111"
            for left in (4, 3, 2, 1):
                await p.send({"t": "pair_request", "pin": wrong, "device_id": "x", "device_name": "x"})
                self.assertEqual(await p.next(), {"t": "pair_fail", "reason": "wrong_pin", "attempts_left": left})
            await p.send({"t": "pair_request", "pin": wrong, "device_id": "x", "device_name": "x"})
            self.assertEqual(await p.next(), {"t": "pair_fail", "reason": "locked_out", "attempts_left": 0})
            await asyncio.wait_for(p.closed.wait(), 5)
            server.wait_for("pairing locked out; PIN rotated")

            # During the cooldown even the new PIN is refused, as a lockout.
            q = await server.phone()
            await q.hello()
            await q.expect("approval_pending")
            await q.send({"t": "pair_request", "pin": server.pin(), "device_id": "x", "device_name": "x"})
            self.assertEqual(await q.expect("pair_fail"), {"t": "pair_fail", "reason": "locked_out", "attempts_left": 0})
            await asyncio.wait_for(q.closed.wait(), 5)

        run(go())

    def test_approval_dialog_answers(self):
        cases = [(0, ["pair_ok", "welcome"]), (1, ["pair_fail", "pair_required"]), (5, ["pair_required"]),
                 (None, ["pair_required"])]
        for status, replies in cases:
            with self.subTest(dialog=status):
                server = self.start(dialog=status)

                async def go():
                    p = await server.phone(name="Bob's phone")
                    await p.hello()
                    self.assertEqual((await p.next())["t"], "approval_pending")
                    got = [(await p.next())["t"] for _ in replies]
                    self.assertEqual(got, replies)
                    if status == 1:
                        self.assertEqual(p.received[1], {"t": "pair_fail", "reason": "denied", "attempts_left": 5})
                    if status is not None:
                        with open(os.path.join(server.home, "zenity-args")) as f:
                            self.assertIn("Bob's phone", f.read())
                    if replies[-1] == "pair_required":
                        # The PIN still works after any refusal.
                        await p.pair(server.pin())
                        await p.expect("welcome")
                    await p.close()

                run(go())

    def test_dry_run_volume_and_power(self):
        server = self.start()

        async def go():
            p = await server.paired_phone()
            steps = [({"t": "media", "act": "vol_up", "id": 1}, 56), ({"t": "media", "act": "vol_up"}, 62),
                     ({"t": "media", "act": "vol_set", "value": 150}, 100),
                     ({"t": "media", "act": "vol_set", "value": 3}, 3), ({"t": "media", "act": "vol_down"}, 0)]
            for msg, level in steps:
                await p.send(msg)
                if "id" in msg:
                    self.assertEqual(await p.next(), {"t": "ack", "id": msg["id"]})
                self.assertEqual(await p.next(), {"t": "volume", "value": level})
            await p.send({"t": "power", "act": "lock", "id": 7})
            self.assertEqual(await p.next(), {"t": "ack", "id": 7})
            await p.send({"t": "power", "act": "sleep", "id": 8})
            self.assertEqual(await p.next(), {"t": "ack", "id": 8})
            server.wait_for("dry-run: power action suppressed act=sleep")
            await p.close()

        run(go())

    def test_bad_peers_do_not_disturb_a_working_phone(self):
        server = self.start()

        async def go():
            good = await server.paired_phone()

            # A browser page on another site is refused before the handshake.
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(server.url, origin="http://evil.example")
            self.assertEqual(refused.exception.status_code, 403)
            server.wait_for("rejected a browser origin")

            # Connections dropped at every stage: before the handshake, half-way
            # through it, right after hello.
            raw = socket.create_connection(("127.0.0.1", server.port))
            raw.close()
            raw = socket.create_connection(("127.0.0.1", server.port))
            raw.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
            raw.close()
            dropped = await server.phone()
            await dropped.hello()
            dropped.ws.transport.abort()

            # Before admission a message of more than 16 MiB closes only that
            # connection.
            big = await server.phone(device_id="big", name="Big")
            try:
                await big.send("x" * (17 * 1024 * 1024))
            except websockets.ConnectionClosed as e:
                self.assertEqual(e.rcvd.code, 1009)  # message too big
            await asyncio.wait_for(big.closed.wait(), 10)

            # An admitted phone may send more, but only pictures for the
            # clipboard; anything else over 64 KiB is refused unread.
            big = await server.paired_phone(device_id="big", name="Big")
            await big.send("x" * (1024 * 1024))
            self.assertEqual((await big.expect("error"))["code"], "too_large")
            await big.send('{"t":"clip_set_image","png_base64":"' + "x" * (1024 * 1024))
            self.assertEqual((await big.expect("error"))["code"], "bad_json")
            await big.close()

            # A phone that never reads: its queue fills, nobody else notices.
            sleeper = await server.paired_phone(device_id="sleepy", name="Sleepy")
            sleeper._reader.cancel()
            for i in range(5000):
                await sleeper.ws.send(json.dumps({"t": "ping", "id": i, "pad": "x" * 200}))
            for i in range(5):
                await good.send({"t": "ping", "id": 100000 + i})
                self.assertEqual(await good.next(), {"t": "pong", "id": 100000 + i})

            for i in range(50):
                await good.send({"t": "click", "btn": "l", "id": i})
            acks = [await good.next() for _ in range(50)]
            self.assertEqual(sorted(a["id"] for a in acks), list(range(50)))
            self.assertTrue(all(a["t"] == "ack" for a in acks))
            await good.close()

        run(go())

    def test_hello_timeout_closes_silently(self):
        server = self.start()

        async def go():
            p = await server.phone()
            await asyncio.wait_for(p.closed.wait(), 15)
            self.assertEqual(p.received, [])

        run(go())


if __name__ == "__main__":
    unittest.main()
