"""The mDNS record, seen from another machine: the server runs in this test's
network namespace, a peer namespace joined to it by a veth pair resolves it
with tools we did not write (python3-zeroconf and dig). Nothing here leaves
the two namespaces: the test runner gives this file a namespace of its own,
and the peer is a child namespace of that one."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

from harness import Server

SERVER_ADDR = "10.77.0.1"
PEER_ADDR = "10.77.0.2"
SERVICE = "_tapdesk._tcp.local."
# Short intervals for the supervisor and the self-check (milliseconds).
FAST = "check=500,refresh=600000,pause=50,first=300,retry=1000,cycle=3000,browse=2000"

# Browses from the peer until the instance resolves (with `want` among its
# addresses when given) and prints what it found as JSON.
RESOLVE = r"""
import json, sys, time
from zeroconf import ServiceBrowser, ServiceInfo, Zeroconf
TYPE = "_tapdesk._tcp.local."
name, want, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
full = name + "." + TYPE
zc = Zeroconf()
seen = set()
class Listener:
    def add_service(self, zc, type_, n): seen.add(n)
    def update_service(self, zc, type_, n): seen.add(n)
    def remove_service(self, zc, type_, n): seen.discard(n)
browser = ServiceBrowser(zc, TYPE, Listener())
deadline = time.monotonic() + timeout
result = None
while result is None and time.monotonic() < deadline:
    if full in seen:
        info = ServiceInfo(TYPE, full)
        if info.request(zc, 1000):
            addresses = info.parsed_addresses()
            if not want or want in addresses:
                raw, txt, i = info.text or b"", [], 0
                while i < len(raw):
                    n = raw[i]
                    txt.append(raw[i + 1:i + 1 + n].decode())
                    i += 1 + n
                result = dict(name=info.name, server=info.server, addresses=addresses, port=info.port, txt=txt)
    time.sleep(0.05)
zc.close()
print(json.dumps(result))
sys.exit(0 if result else 1)
"""

# One line per call, the arguments joined by spaces.
FAKE_ZENITY = 'printf "%s" "$*" | tr "\\n" " " >> "$HOME/zenity-calls"\necho >> "$HOME/zenity-calls"\n'


def sh(*cmd):
    subprocess.run(cmd, check=True)


def host_label():
    label = socket.gethostname()
    while True:
        label = label.rstrip(".")
        if not label.lower().endswith(".local"):
            break
        label = label[:-6]
    label = label.encode()[:63].decode("utf-8", "ignore")
    return label or "tapdesk"


def truncate_utf8(text, limit):
    return text.encode()[:limit].decode("utf-8", "ignore")


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The peer: a child namespace holding the other end of the cable.
        cls.peer = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        time.sleep(0.2)
        pid = str(cls.peer.pid)
        cls.in_peer = ["nsenter", "-t", pid, "-n"]
        sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", pid)
        sh("ip", "addr", "add", SERVER_ADDR + "/24", "dev", "eth0")
        sh("ip", "link", "set", "eth0", "up")
        sh(*cls.in_peer, "ip", "link", "set", "lo", "up")
        sh(*cls.in_peer, "ip", "addr", "add", PEER_ADDR + "/24", "dev", "eth1")
        sh(*cls.in_peer, "ip", "link", "set", "eth1", "up")

    @classmethod
    def tearDownClass(cls):
        cls.peer.kill()
        cls.peer.wait()

    def setUp(self):
        self.server = None
        # Every test starts from the same cable and address.
        subprocess.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
        sh("ip", "addr", "add", SERVER_ADDR + "/24", "dev", "eth0")
        sh("ip", "link", "set", "eth0", "up", "multicast", "on")

    def tearDown(self):
        if self.server:
            self.server.stop()

    def start(self, *args, port=1978):
        self.server = Server(*args, port=port, env={"POINTWELL_TEST_MDNS_TIMING": FAST},
                             scripts={"zenity": FAKE_ZENITY})
        return self.server

    def resolve(self, name, want="", timeout=15):
        out = subprocess.run(self.in_peer + [sys.executable, "-c", RESOLVE, name, want, str(timeout)],
                             capture_output=True, text=True, timeout=timeout + 15)
        self.assertEqual(out.returncode, 0, "%r did not resolve from the peer:\n%s\n%s" %
                         (name, out.stderr, self.server.output() if self.server else ""))
        return json.loads(out.stdout)

    def zenity_calls(self):
        try:
            with open(os.path.join(self.server.home, "zenity-calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_record_resolves_from_the_peer_with_its_addresses_port_and_txt(self):
        started = time.monotonic()
        server = self.start("--name", "Studio")
        found = self.resolve("Studio")
        took = time.monotonic() - started
        print("\nstart-up until the peer resolved the record: %.2f s" % took, file=sys.stderr)
        with open(server.config) as f:
            config = json.load(f)
        self.assertEqual(found["name"], "Studio." + SERVICE)
        self.assertEqual(found["server"], host_label() + ".local.")
        self.assertEqual(found["addresses"], [SERVER_ADDR])
        self.assertEqual(found["port"], 1978)
        self.assertEqual(found["txt"], ["proto=1", "os=linux", "ver=0.1.0", "id=" + config["server_id"]])
        server.wait_for("advertising on mDNS (_tapdesk._tcp.local.) name=Studio port=1978 addresses=" + SERVER_ADDR)

        # dig asks the responder itself, by unicast to port 5353.
        dig = subprocess.run(self.in_peer + ["dig", "-p", "5353", "@" + SERVER_ADDR, "_tapdesk._tcp.local", "PTR",
                                             "+short", "+time=2", "+tries=3"],
                             capture_output=True, text=True, timeout=30)
        # The answer first, then the SRV, TXT and address records the
        # responder adds to it.
        lines = dig.stdout.splitlines()
        self.assertEqual(lines[:1], ["Studio._tapdesk._tcp.local."], dig.stdout + dig.stderr)
        self.assertIn("0 0 1978 %s.local." % host_label(), lines)
        self.assertIn(SERVER_ADDR, lines)

    def test_another_port_and_an_awkward_name(self):
        name = "Ann's Mac. Upstairs \u00fcn\u00efcode " + "x" * 60
        expected = truncate_utf8(name, 63 - len(" (port 2000)")) + " (port 2000)"
        self.start("--name", name, port=2000)
        found = self.resolve(expected)
        self.assertEqual(found["port"], 2000)
        self.assertEqual(len(expected.encode()), 63)

    def test_moves_and_outages_rebuild_and_the_peer_follows(self):
        server = self.start("--name", "Studio")
        self.resolve("Studio")

        # A new address on the same interface.
        changed = time.monotonic()
        sh("ip", "addr", "del", SERVER_ADDR + "/24", "dev", "eth0")
        sh("ip", "addr", "add", "10.77.0.5/24", "dev", "eth0")
        server.wait_for("rebuilt the mDNS responder reason=this computer moved from=10.77.0.1 to=10.77.0.5")
        found = self.resolve("Studio", want="10.77.0.5")
        print("\naddress change until the peer saw the new address: %.2f s (checks every 0.5 s here, 10 s by "
              "default)" % (time.monotonic() - changed), file=sys.stderr)
        self.assertEqual(found["addresses"], ["10.77.0.5"])

        # The cable pulled and put back.
        mark = len(server.lines)
        sh("ip", "link", "set", "eth0", "down")
        time.sleep(1.5)
        self.assertNotIn("rebuilt the mDNS responder", "\n".join(server.lines[mark:]))
        sh("ip", "link", "set", "eth0", "up")
        server.wait_for("rebuilt the mDNS responder reason=the network came back from=10.77.0.5 to=10.77.0.5",
                        after=mark)
        self.resolve("Studio", want="10.77.0.5")

    def test_self_check_passes_then_warns_once_per_cycle_then_recovers(self):
        server = self.start("--name", "Studio")
        server.wait_for("discovery self-check passed: this server can see its own record name=Studio")
        self.assertEqual(self.zenity_calls(), [])

        # Without multicast on the cable nothing on the network sees the
        # record, the server's own check included (loopback does not count).
        sh("ip", "link", "set", "eth0", "multicast", "off")
        warned = server.wait_for("this server cannot find its own mDNS record", timeout=20)
        time.sleep(4)  # more failed browses in the same cycle
        calls = self.zenity_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].startswith("--warning --title=Pointwell cannot reach your network"), calls)
        self.assertEqual(server.output().count("this server cannot find its own mDNS record"), 1)

        sh("ip", "link", "set", "eth0", "multicast", "on")
        server.wait_for("this server can be discovered again", timeout=20, after=warned)
        time.sleep(0.5)
        calls = self.zenity_calls()
        self.assertEqual(len(calls), 2, calls)
        self.assertTrue(calls[1].startswith("--info --title=Pointwell"), calls)
        self.assertEqual(server.output().count("discovery self-check passed"), 1)


if __name__ == "__main__":
    unittest.main()
