"""Hostile D-Bus clients on a raw socket: the wire format written by hand, so that a client can
send what libraries refuse or do behind its back (never read its replies, send a message of
30 MB, subscribe and never read). Standard library only; runs under any python3.

Library (for the system tests and tests/system/measure_hostile.py)
    RawClient(address, rcvbuf=None)   authenticated (EXTERNAL) and Hello'd; .name, .sock
        .call(dest, path, iface, member, signature="", body=b"", no_reply=False) -> bytes sent
        .add_match(rule)              org.freedesktop.DBus.AddMatch, no reply read
        .read_all()                   reads and drops whatever has arrived (non-blocking)
        .close()
    body_s(text), body_ss(a, b), body_u(n), body_b(flag)   bodies of those signatures

Command line: each kind of client as a process of its own, so that it can run as another user
(setpriv) and block or stall without stopping its caller. Each prints "ready NAME" once
connected and "done N" when it has sent what it was asked to; it then stays connected, never
reading, until its standard input closes (or it is killed), unless --leave.

    hostile.py nonreader ADDRESS [--calls N] [--batch B] [--every S] [--member M]
                          [--connections C]
        N calls (default 30000) in batches of B (50) every S seconds (0.03); Introspect by
        default, or M of the legacy interface (a getter); the batches go round C connections
        (1) that never read
    hostile.py subscriber ADDRESS
        subscribes to PropertiesChanged of the service and never reads
    hostile.py oversized ADDRESS [--count N] [--mib M]
        N messages (20) of M MiB (30): half AcquirePanelPower with a string argument (the wrong
        signature), half Properties.Get with two long strings
    hostile.py burst ADDRESS [--calls N] [--member M] [--leave]
        N calls (128) of SetPowerKeyEnabled(true) (or M, RequestPowerOff) without reading
    hostile.py callers ADDRESS [--connections C] [--calls N]
        C connections (60) that each send N Introspect calls (128) and keep the connection
"""

from __future__ import annotations

import argparse
import os
import select
import socket
import struct
import sys
import time

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
LEGACY = "org.battery.ZEVA_6S1P"
PROPS = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
BUS = "org.freedesktop.DBus"

METHOD_CALL = 1
NO_REPLY_EXPECTED = 0x1


def _pad(data: bytearray, align: int):
    data.extend(b"\0" * ((-len(data)) % align))


def _string(data: bytearray, text: str | bytes):
    raw = text.encode() if isinstance(text, str) else text
    _pad(data, 4)
    data.extend(struct.pack("<I", len(raw)))
    data.extend(raw)
    data.append(0)


def body_s(text) -> bytes:
    out = bytearray()
    _string(out, text)
    return bytes(out)


def body_ss(a, b) -> bytes:
    out = bytearray()
    _string(out, a)
    _string(out, b)
    return bytes(out)


def body_u(n: int) -> bytes:
    return struct.pack("<I", n)


def body_b(flag: bool) -> bytes:
    return struct.pack("<I", 1 if flag else 0)


def method_call(serial, dest, path, iface, member, signature="", body=b"", no_reply=False):
    """One complete method-call message, little-endian."""
    fields = bytearray()

    def field(code, sig, value):
        _pad(fields, 8)
        fields.append(code)
        fields.extend(bytes([1]) + sig.encode() + b"\0")
        if sig == "g":
            fields.extend(bytes([len(value)]) + value.encode() + b"\0")
        else:
            _string(fields, value)

    field(1, "o", path)
    if iface:
        field(2, "s", iface)
    field(3, "s", member)
    if dest:
        field(6, "s", dest)
    if signature:
        field(8, "g", signature)
    head = bytearray(struct.pack("<cBBBIII", b"l", METHOD_CALL,
                                 NO_REPLY_EXPECTED if no_reply else 0, 1, len(body), serial,
                                 len(fields)))
    head.extend(fields)
    _pad(head, 8)
    return bytes(head) + body


def _unix_path(address: str) -> str:
    for part in address.split(";"):
        if part.startswith("unix:"):
            for kv in part[5:].split(","):
                if kv.startswith("path="):
                    return kv[5:]
    raise ValueError(f"no unix:path= in {address!r}")


class RawClient:
    def __init__(self, address: str, rcvbuf: int | None = None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(_unix_path(address))
        uid = str(os.geteuid()).encode().hex()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid.encode() + b"\r\n")
        line = self._line()
        if not line.startswith(b"OK"):
            raise ConnectionError(f"authentication refused: {line!r}")
        self.sock.sendall(b"BEGIN\r\n")
        self.serial = 0
        self.sock.sendall(method_call(self._next(), BUS, "/org/freedesktop/DBus", BUS, "Hello"))
        self.name = self._hello_reply()

    def _line(self) -> bytes:
        out = b""
        while not out.endswith(b"\r\n"):
            c = self.sock.recv(1)
            if not c:
                raise ConnectionError("bus closed the connection during authentication")
            out += c
        return out

    def _exact(self, n: int) -> bytes:
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("bus closed the connection")
            out.extend(chunk)
        return bytes(out)

    def _hello_reply(self) -> str:
        head = self._exact(16)
        body_len, _, fields_len = struct.unpack("<III", head[4:16])
        rest = self._exact(fields_len + (-(16 + fields_len)) % 8 + body_len)
        body = rest[len(rest) - body_len:]
        (n,) = struct.unpack("<I", body[:4])
        return body[4:4 + n].decode()

    def _next(self) -> int:
        self.serial += 1
        return self.serial

    def send(self, data: bytes, timeout=None):
        """Writes all of data, waiting for room (never reading)."""
        view = memoryview(data)
        deadline = None if timeout is None else time.monotonic() + timeout
        while view:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            _, ready, _ = select.select([], [self.sock], [], left)
            if not ready:
                raise TimeoutError("the bus takes nothing more from this client")
            n = self.sock.send(view)
            view = view[n:]

    def call(self, dest, path, iface, member, signature="", body=b"", no_reply=False,
             timeout=None) -> int:
        msg = method_call(self._next(), dest, path, iface, member, signature, body, no_reply)
        self.send(msg, timeout)
        return len(msg)

    def add_match(self, rule: str):
        self.call(BUS, "/org/freedesktop/DBus", BUS, "AddMatch", "s", body_s(rule))

    def read_all(self) -> int:
        got = 0
        while True:
            r, _, _ = select.select([self.sock], [], [], 0)
            if not r:
                return got
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return got
            got += len(chunk)

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------- command line


def _wait_for_stdin_end():
    try:
        while sys.stdin.read(4096):
            pass
    except (OSError, ValueError):
        pass


def cmd_nonreader(a):
    clients = [RawClient(a.address, rcvbuf=4096) for _ in range(a.connections)]
    print(f"ready {clients[0].name}", flush=True)
    iface, member = (LEGACY, a.member) if a.member else (INTROSPECTABLE, "Introspect")
    sent = 0
    next_at = time.monotonic()
    while sent < a.calls:
        c = clients[(sent // a.batch) % len(clients)]
        for _ in range(min(a.batch, a.calls - sent)):
            c.call(NAME, PATH, iface, member)
            sent += 1
        next_at += a.every
        time.sleep(max(0.0, next_at - time.monotonic()))
    print(f"done {sent}", flush=True)
    _wait_for_stdin_end()


def cmd_subscriber(a):
    c = RawClient(a.address, rcvbuf=4096)
    c.add_match(f"type='signal',interface='{PROPS}',member='PropertiesChanged',path='{PATH}'")
    print(f"ready {c.name}", flush=True)
    print("done 1", flush=True)
    _wait_for_stdin_end()


def cmd_oversized(a):
    c = RawClient(a.address)
    print(f"ready {c.name}", flush=True)
    size = a.mib << 20
    for i in range(a.count):
        if i % 2 == 0:
            c.call(NAME, PATH, IFACE, "AcquirePanelPower", "s", body_s(b"x" * size), timeout=120)
        else:
            half = b"y" * (size // 2)
            c.call(NAME, PATH, PROPS, "Get", "ss", body_ss(half, half), timeout=120)
        c.read_all()  # the error replies: this client is only big, not deaf
    print(f"done {a.count}", flush=True)
    _wait_for_stdin_end()


def cmd_burst(a):
    c = RawClient(a.address)
    print(f"ready {c.name}", flush=True)
    for _ in range(a.calls):
        if a.member == "RequestPowerOff":
            c.call(NAME, PATH, IFACE, "RequestPowerOff")
        else:
            c.call(NAME, PATH, IFACE, "SetPowerKeyEnabled", "b", body_b(True))
    print(f"done {a.calls}", flush=True)
    if a.leave:
        c.close()
        return
    _wait_for_stdin_end()


def cmd_callers(a):
    clients = []
    for _ in range(a.connections):
        c = RawClient(a.address, rcvbuf=4096)
        for _ in range(a.calls):
            c.call(NAME, PATH, INTROSPECTABLE, "Introspect", timeout=30)
        clients.append(c)
    print(f"ready {len(clients)}", flush=True)
    print(f"done {a.connections * a.calls}", flush=True)
    _wait_for_stdin_end()


def main(argv=None):
    ap = argparse.ArgumentParser(description="hostile D-Bus clients of cellkeeper")
    sub = ap.add_subparsers(dest="kind", required=True)
    p = sub.add_parser("nonreader")
    p.add_argument("address")
    p.add_argument("--calls", type=int, default=30000)
    p.add_argument("--batch", type=int, default=50)
    p.add_argument("--every", type=float, default=0.03)
    p.add_argument("--member", default=None)
    p.add_argument("--connections", type=int, default=1)
    p.set_defaults(fn=cmd_nonreader)
    p = sub.add_parser("subscriber")
    p.add_argument("address")
    p.set_defaults(fn=cmd_subscriber)
    p = sub.add_parser("oversized")
    p.add_argument("address")
    p.add_argument("--count", type=int, default=20)
    p.add_argument("--mib", type=int, default=30)
    p.set_defaults(fn=cmd_oversized)
    p = sub.add_parser("burst")
    p.add_argument("address")
    p.add_argument("--calls", type=int, default=128)
    p.add_argument("--member", default="SetPowerKeyEnabled")
    p.add_argument("--leave", action="store_true")
    p.set_defaults(fn=cmd_burst)
    p = sub.add_parser("callers")
    p.add_argument("address")
    p.add_argument("--connections", type=int, default=60)
    p.add_argument("--calls", type=int, default=128)
    p.set_defaults(fn=cmd_callers)
    a = ap.parse_args(argv)
    try:
        a.fn(a)
    except (ConnectionError, BrokenPipeError, TimeoutError) as e:
        print(f"ended {type(e).__name__}: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
