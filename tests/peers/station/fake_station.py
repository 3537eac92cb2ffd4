#!/usr/bin/python3
"""A stand-in for a remote station: a TCP server on loopback that speaks the station side of
the remote-station link. Its packets and archive records are built here, field by field, from
the link's documented frame and record layout; nothing of the server's code is used.

Prints "PORT <n>" when it listens, then runs one command per line of standard input and
answers each with one line:

  accept                      wait for a connection             -> ACCEPTED
  config <json>               send a configuration message      -> SENT <bytes>
  values <json>               send a values message             -> SENT <bytes>
  raw <hex>                   send bytes as they are            -> SENT <bytes>
  recv <n>                    read exactly n bytes              -> RECV <hex> | TIMEOUT
  close                       close the connection              -> CLOSED
  waitclose                   wait for the peer to close        -> PEERCLOSED | TIMEOUT
  cycle <n>                   accept n connections, closing each at once
                                                                -> TIMES <t1> ... (seconds)
  unlisten                    close the listening socket        -> UNLISTENED

JSON of config: {"packets": k, "id": n, "devices": [device...]}; a device is
{"name", "module", "kind", "groups": [{"name", "tags": [tag...]}], "tags": [tag...]}.
JSON of values: {"packets": k, "id": n, "tags": [tag...]}. A tag is {"name", "vt", "value",
"quality", "id", "kind", "sub", "addr"} with optional "vtword"; vt is a VARTYPE number.
"""
import json
import select
import socket
import struct
import sys
import time

TRAILER = b"morvax"


def text(s):
    b = s.encode("utf-8")
    if len(b) < 255:
        return bytes([len(b)]) + b
    if len(b) < 0xFFFE:
        return b"\xff" + struct.pack("<H", len(b)) + b
    return b"\xff\xff\xff" + struct.pack("<I", len(b)) + b


class Archive:
    """The object archive: class and object indexes shared over one message."""

    def __init__(self):
        self.out = bytearray()
        self.next_index = 1
        self.classes = {}

    def word(self, v):
        self.out += struct.pack("<H", v & 0xFFFF)

    def byte(self, v):
        self.out += bytes([v & 0xFF])

    def count(self, n):
        if n < 0xFFFF:
            self.word(n)
        else:
            self.word(0xFFFF)
            self.out += struct.pack("<I", n)

    def new_object(self, class_name):
        if class_name in self.classes:
            self.word(0x8000 | self.classes[class_name])
        else:
            self.word(0xFFFF)
            self.word(1)  # schema
            self.word(len(class_name))
            self.out += class_name.encode()
            self.classes[class_name] = self.next_index
            self.next_index += 1
        self.next_index += 1  # the object's own index

    def variant(self, vt, value):
        self.word(vt)
        if vt in (0, 1):
            return
        if vt in (16, 17):
            self.out += struct.pack("<B", value & 0xFF)
        elif vt in (2,):
            self.out += struct.pack("<h", value)
        elif vt in (18,):
            self.out += struct.pack("<H", value)
        elif vt == 11:
            self.out += struct.pack("<h", -1 if value else 0)
        elif vt in (3, 22, 10):
            self.out += struct.pack("<i", value)
        elif vt in (19, 23):
            self.out += struct.pack("<I", value)
        elif vt == 4:
            self.out += struct.pack("<f", value)
        elif vt in (5, 7):
            self.out += struct.pack("<d", value)
        elif vt == 8:
            # The text's byte length, then its UTF-16LE code units.
            b = value.encode("utf-16-le")
            self.out += struct.pack("<I", len(b)) + b
        elif vt in (20, 6):
            self.out += struct.pack("<q", value)
        elif vt == 21:
            self.out += struct.pack("<Q", value)
        else:
            raise ValueError("no encoding for VARTYPE %d" % vt)

    def tag(self, t):
        self.new_object("VirtualTag")
        self.out += text(t.get("name", "VirtualTag"))
        vt = t.get("vt", 0)
        vtword = t.get("vtword", vt)
        # A VT_UI4 value travels as VT_I4; the VARTYPE word keeps VT_UI4.
        if vt == 19:
            v = t.get("value", 0)
            self.variant(3, v - (1 << 32) if v >= (1 << 31) else v)
        else:
            self.variant(vt, t.get("value", 0))
        self.word(t.get("quality", 0xC0))
        self.word(t.get("id", 0))
        self.byte(t.get("kind", 1))
        self.byte(t.get("sub", 0))
        self.word(t.get("addr", 0))
        self.word(vtword)

    def tag_list(self, tags):
        self.count(len(tags))
        for t in tags:
            self.tag(t)

    def device(self, d):
        self.new_object("VirtualDevice")
        self.out += text(d.get("name", ""))
        self.out += text(d.get("module", ""))
        self.byte(d.get("kind", 1))
        groups = d.get("groups", [])
        self.count(len(groups))
        for g in groups:
            self.new_object("VirtualGroup")
            self.out += text(g.get("name", ""))
            self.tag_list(g.get("tags", []))
        self.tag_list(d.get("tags", []))


def packets(message_id, msg_type, payload, k):
    """The payload split into k packets (k >= 1) with sequence numbers 1..k."""
    k = max(1, k)
    size = (len(payload) + k - 1) // k if payload else 0
    chunks = [payload[i * size:(i + 1) * size] for i in range(k)] if size else [b""] * k
    out = bytearray()
    for seq, chunk in enumerate(chunks, start=1):
        out += struct.pack(">IIHHBBI", message_id, len(payload), msg_type, len(chunk), 0, seq, 0)
        out += chunk + TRAILER
    return bytes(out)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn = None
    for line in sys.stdin:
        cmd, _, arg = line.strip().partition(" ")
        if not cmd:
            continue
        try:
            if cmd == "accept":
                listener.settimeout(15)
                conn, _ = listener.accept()
                print("ACCEPTED", flush=True)
            elif cmd in ("config", "values"):
                desc = json.loads(arg)
                ar = Archive()
                if cmd == "config":
                    devices = desc.get("devices", [])
                    ar.count(len(devices))
                    for d in devices:
                        ar.device(d)
                    data = packets(desc.get("id", 7), 1, bytes(ar.out), desc.get("packets", 1))
                else:
                    ar.tag_list(desc.get("tags", []))
                    data = packets(desc.get("id", 8), 2, bytes(ar.out), desc.get("packets", 1))
                conn.sendall(data)
                print("SENT %d" % len(data), flush=True)
            elif cmd == "raw":
                data = bytes.fromhex(arg)
                conn.sendall(data)
                print("SENT %d" % len(data), flush=True)
            elif cmd == "recv":
                want = int(arg)
                got = bytearray()
                conn.settimeout(5)
                try:
                    while len(got) < want:
                        chunk = conn.recv(want - len(got))
                        if not chunk:
                            break
                        got += chunk
                except socket.timeout:
                    pass
                print(("RECV " + got.hex()) if len(got) == want else "TIMEOUT " + got.hex(), flush=True)
            elif cmd == "close":
                if conn:
                    conn.close()
                    conn = None
                print("CLOSED", flush=True)
            elif cmd == "waitclose":
                conn.settimeout(5)
                try:
                    closed = conn.recv(1) == b""
                except (socket.timeout, ConnectionResetError):
                    closed = False
                print("PEERCLOSED" if closed else "TIMEOUT", flush=True)
            elif cmd == "cycle":
                times = []
                listener.settimeout(15)
                for _ in range(int(arg)):
                    c, _ = listener.accept()
                    times.append(time.monotonic())
                    c.close()
                print("TIMES " + " ".join("%.3f" % t for t in times), flush=True)
            elif cmd == "unlisten":
                listener.close()
                print("UNLISTENED", flush=True)
            else:
                print("ERROR unknown command", flush=True)
        except Exception as e:  # report, keep serving
            print("ERROR %s" % str(e).replace("\n", " "), flush=True)
    if conn:
        conn.close()


if __name__ == "__main__":
    main()
