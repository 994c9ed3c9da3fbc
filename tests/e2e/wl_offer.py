"""A clipboard owner for the wlroots tests, speaking the Wayland wire
protocol itself (no client library here offers data-control): puts a
selection of several types on the clipboard through data-control and
answers requests for them, or, with --silent, takes each request and never
answers (nor closes). Prints "ready" once the compositor has the selection,
then "send TYPE" for every request, and ends when its selection is replaced.

    wl_offer.py [--silent] TYPE TEXT [TYPE TEXT ...]
"""
import array
import os
import socket
import struct
import sys

# Object ids: the compositor wants each new one to be the next free number.
DISPLAY, REGISTRY, CALLBACK = 1, 2, 3


def string(s):
    b = s.encode() + b"\0"
    return struct.pack("<I", len(b)) + b + b"\0" * (-len(b) % 4)


class Wire:
    def __init__(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.fds = []

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload)

    def events(self):
        """(object, opcode, payload) for each event, as they come."""
        while True:
            while len(self.buf) >= 8:
                obj, word = struct.unpack_from("<II", self.buf)
                size = word >> 16
                if len(self.buf) < size:
                    break
                payload, self.buf = self.buf[8:size], self.buf[size:]
                yield obj, word & 0xffff, payload
            fds = array.array("i")
            data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16 * fds.itemsize))
            if not data:
                return
            for level, kind, cdata in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(cdata[:len(cdata) - len(cdata) % fds.itemsize])
            self.fds.extend(fds)
            self.buf += data


def read_string(payload, at=0):
    n = struct.unpack_from("<I", payload, at)[0]
    return payload[at + 4:at + 4 + n - 1].decode(), at + 4 + n + (-n % 4)


def main():
    args = sys.argv[1:]
    silent = "--silent" in args
    pairs = [a for a in args if a != "--silent"]
    offers = dict(zip(pairs[0::2], pairs[1::2]))
    w = Wire()
    w.send(DISPLAY, 1, struct.pack("<I", REGISTRY))  # get_registry
    w.send(DISPLAY, 0, struct.pack("<I", CALLBACK))  # sync: the globals come before its done
    held = []
    ids = {}
    next_id = [4]

    def new(name):
        ids[name] = next_id[0]
        next_id[0] += 1
        return ids[name]

    SOURCE = DEVICE = PLACED = None
    for obj, opcode, payload in w.events():
        if obj == DISPLAY and opcode == 0:
            sys.exit("wayland error: " + read_string(payload, 8)[0])
        if obj == REGISTRY and opcode == 0:
            name = struct.unpack_from("<I", payload)[0]
            interface, at = read_string(payload, 4)
            if interface in ("wl_seat", "zwlr_data_control_manager_v1") and interface not in ids:
                w.send(REGISTRY, 0, struct.pack("<I", name) + string(interface) + struct.pack("<II", 1, new(interface)))
        elif obj == CALLBACK and opcode == 0:
            manager, seat = ids["zwlr_data_control_manager_v1"], ids["wl_seat"]
            SOURCE = new("source")
            w.send(manager, 0, struct.pack("<I", SOURCE))  # create_data_source
            for mime in offers:
                w.send(SOURCE, 0, string(mime))
            DEVICE = new("device")
            w.send(manager, 1, struct.pack("<II", DEVICE, seat))  # get_data_device
            w.send(DEVICE, 0, struct.pack("<I", SOURCE))  # set_selection
            PLACED = new("placed")
            w.send(DISPLAY, 0, struct.pack("<I", PLACED))  # sync
        elif obj == PLACED and opcode == 0:
            print("ready", flush=True)
        elif obj == SOURCE and opcode == 0:
            mime = read_string(payload)[0]
            fd = w.fds.pop(0)
            print("send " + mime, flush=True)
            if silent:
                held.append(fd)
                continue
            try:
                os.write(fd, offers.get(mime, "").encode())
            except OSError:
                pass
            os.close(fd)
        elif obj == SOURCE and opcode == 1:  # cancelled: another selection
            return


if __name__ == "__main__":
    main()
