"""Clients of the chaos soak and the D-Bus fuzzer that run as processes of their own (so that they
can run as another user, read at their own pace or block without stopping the driver), on raw
sockets through tests/system/hostile.py. Standard library only.

Each prints "ready NAME" once connected, then lines of its own kind, and "done N" when it has
done what it was asked; it then stays connected until its standard input closes (or it is
killed).

    agents.py listen ADDRESS [--pace P]
        subscribes to every signal of the service and reads them, P messages a second (0: as
        fast as it can). Prints "count T N" every second (T: time.monotonic(), N: the
        PropertiesChanged read in that second) and "signal T SENDER SERIAL MEMBER" for every
        other signal. When its standard input closes it reads what is left at full speed
        (until nothing comes for half a second, at most 5 s), then prints "end" and leaves.
    agents.py flood ADDRESS [--seconds S] [--member M] [--in-flight F]
        legacy getters (M, default GetVoltage) as fast as the service answers them, at most F
        (100) unanswered, for S seconds (10), reading every reply.
    agents.py crowd ADDRESS [--connections C] [--calls N]
        up to C connections (32) that each send N (4) SetPowerKeyEnabled(true) and never read;
        stops opening at the first one the bus refuses (its per-user cap). "ready" names how
        many it holds.
    agents.py long-path ADDRESS --size BYTES [--interface I] [--member M]
        one call (M, default Ping, of I, default none) to an object path the service does not
        have, the path long enough that the whole message is exactly BYTES; reads what comes
        for 2 s.
"""

from __future__ import annotations

import argparse
import select
import socket
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "system"))

import hostile  # noqa: E402
from hostile import IFACE, LEGACY, NAME, PATH, RawClient, body_b, method_call  # noqa: E402

SIGNAL = 4


def long_path_call(size: int, serial: int = 2, iface=None, member="Ping") -> bytes:
    """A method call to the service at a path of its own invention, exactly `size` bytes whole
    (size a multiple of 8, at least 256). Without an interface and with a short member the path
    is as long as it can be, and so is an answer that would quote it."""
    base = len(method_call(serial, NAME, "/", iface, member))
    for n in range(max(1, size - base - 16), size - base + 16):
        msg = method_call(serial, NAME, "/" + "p" * n, iface, member)
        if len(msg) == size:
            return msg
    raise ValueError(f"no message of exactly {size} bytes")


def parse_header(data: bytes) -> tuple[int, int, dict[int, object]]:
    """(type, serial, header fields by code) of one whole little-endian message."""
    if data[:1] != b"l":
        return data[1], 0, {}
    fields_len = struct.unpack_from("<I", data, 12)[0]
    serial = struct.unpack_from("<I", data, 8)[0]
    fields: dict[int, object] = {}
    i, end = 16, 16 + fields_len
    while i < end:
        i += (-i) % 8
        if i >= end:
            break
        code, sig_len = data[i], data[i + 1]
        sig = data[i + 2:i + 2 + sig_len].decode()
        i += 3 + sig_len
        if sig in ("s", "o"):
            i += (-i) % 4
            n = struct.unpack_from("<I", data, i)[0]
            fields[code] = data[i + 4:i + 4 + n].decode("utf-8", "replace")
            i += 5 + n
        elif sig == "g":
            n = data[i]
            fields[code] = data[i + 1:i + 1 + n].decode()
            i += 2 + n
        elif sig == "u":
            i += (-i) % 4
            fields[code] = struct.unpack_from("<I", data, i)[0]
            i += 4
        else:
            break
    return data[1], serial, fields


class Reader:
    """Whole messages from a raw client's socket, one at a time (never more than one is taken
    from the socket ahead, so that a slow reader stays slow at the bus)."""

    def __init__(self, sock: socket.socket):
        self.sock = sock

    def _exact(self, n: int, timeout: float | None) -> bytes | None:
        out = bytearray()
        while len(out) < n:
            if timeout is not None and not select.select([self.sock], [], [], timeout)[0]:
                if not out:
                    return None
                continue  # a message begun is read whole
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("bus closed the connection")
            out.extend(chunk)
        return bytes(out)

    def message(self, timeout: float | None = None) -> bytes | None:
        head = self._exact(16, timeout)
        if head is None:
            return None
        body_len, _, fields_len = struct.unpack_from("<III", head, 4)
        rest = self._exact(fields_len + (-(16 + fields_len)) % 8 + body_len, None)
        return head + rest


def _stdin_closed() -> bool:
    r, _, _ = select.select([sys.stdin], [], [], 0)
    return bool(r) and not sys.stdin.readline()


def cmd_listen(a):
    c = RawClient(a.address, rcvbuf=4096 if a.pace else None)
    c.add_match(f"type='signal',sender='{NAME}',path='{PATH}'")
    print(f"ready {c.name}", flush=True)
    reader = Reader(c.sock)
    gap = 1.0 / a.pace if a.pace else 0.0
    second = time.monotonic() + 1.0
    counted = 0
    draining_until = None
    next_at = time.monotonic()
    while True:
        t = time.monotonic()
        if t >= second:
            print(f"count {t:.3f} {counted}", flush=True)
            counted, second = 0, t + 1.0
        if draining_until is None and _stdin_closed():
            draining_until = t + 5.0
        if draining_until is not None and t >= draining_until:
            break
        wait = 0.5 if draining_until is not None else max(0.0, min(0.2, second - t))
        data = reader.message(timeout=wait)
        if data is None:
            if draining_until is not None:
                break
            continue
        kind, serial, fields = parse_header(data)
        if kind == SIGNAL:
            member = fields.get(3, "")
            if member == "PropertiesChanged":
                counted += 1
            else:
                print(f"signal {time.monotonic():.3f} {fields.get(7, '-')} {serial} {member}",
                      flush=True)
        if gap and draining_until is None:
            next_at = max(next_at + gap, time.monotonic() - 1.0)
            time.sleep(max(0.0, next_at - time.monotonic()))
    print(f"count {time.monotonic():.3f} {counted}", flush=True)
    print("end", flush=True)


def cmd_flood(a):
    c = RawClient(a.address)
    print(f"ready {c.name}", flush=True)
    reader = Reader(c.sock)
    sent = answered = 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        while sent - answered < a.in_flight:
            c.call(NAME, PATH, LEGACY, a.member)
            sent += 1
        if reader.message(timeout=1.0) is not None:
            answered += 1
            while reader.message(timeout=0) is not None:
                answered += 1
    print(f"done {sent} sent, {answered} read", flush=True)
    hostile._wait_for_stdin_end()


def cmd_crowd(a):
    clients = []
    for _ in range(a.connections):
        try:
            c = RawClient(a.address)
        except (ConnectionError, OSError, struct.error):
            break  # the bus's per-user cap
        for _ in range(a.calls):
            c.call(NAME, PATH, IFACE, "SetPowerKeyEnabled", "b", body_b(True))
        clients.append(c)
    print(f"ready {len(clients)}", flush=True)
    print(f"done {len(clients) * a.calls}", flush=True)
    hostile._wait_for_stdin_end()


def cmd_long_path(a):
    c = RawClient(a.address)
    print(f"ready {c.name}", flush=True)
    c.send(long_path_call(a.size, c._next(), a.interface, a.member), timeout=30)
    reader = Reader(c.sock)
    end = time.monotonic() + 2.0
    got = 0
    try:
        while time.monotonic() < end:
            if reader.message(timeout=max(0.0, end - time.monotonic())) is not None:
                got += 1
    except ConnectionError:
        pass
    print(f"done {got}", flush=True)
    hostile._wait_for_stdin_end()


def main(argv=None):
    ap = argparse.ArgumentParser(description="clients of the chaos soak")
    sub = ap.add_subparsers(dest="kind", required=True)
    p = sub.add_parser("listen")
    p.add_argument("address")
    p.add_argument("--pace", type=float, default=0.0)
    p.set_defaults(fn=cmd_listen)
    p = sub.add_parser("flood")
    p.add_argument("address")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--member", default="GetVoltage")
    p.add_argument("--in-flight", type=int, default=100)
    p.set_defaults(fn=cmd_flood)
    p = sub.add_parser("crowd")
    p.add_argument("address")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--calls", type=int, default=4)
    p.set_defaults(fn=cmd_crowd)
    p = sub.add_parser("long-path")
    p.add_argument("address")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--interface", default=None)
    p.add_argument("--member", default="Ping")
    p.set_defaults(fn=cmd_long_path)
    a = ap.parse_args(argv)
    try:
        a.fn(a)
    except (ConnectionError, BrokenPipeError, TimeoutError) as e:
        print(f"ended {type(e).__name__}: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
