#!/usr/bin/python3
"""Figures of the service's D-Bus surface (a measurement, not a test; prints a report).

  1. Round trip of a property Get through the service against a bare
     org.freedesktop.DBus.Peer.Ping to the same connection (the difference is the service's
     own cost of a read).
  2. Time from a telemetry answer written by the board simulator to the matching
     PropertiesChanged(Health) at a client.
  3. Time from an AcquirePanelPower call to its Panel10aOn frame at the simulator.

Runs a private dbus-daemon, the simulator and cellkeeper from CK_BUILD_DIR (see harness.py).
Usage: /usr/bin/python3 tests/system/measure_dbus.py [samples]
"""

import shutil
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

import harness

NAME, PATH = "org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P"
IFACE, PROPS = "org.kovra.Battery1", "org.freedesktop.DBus.Properties"


def figures(label, samples_s):
    us = sorted(x * 1e6 for x in samples_s)
    p = lambda q: us[min(len(us) - 1, int(q * len(us)))]  # noqa: E731
    print(f"{label:<44} n={len(us):5d}  p50={p(0.50):8.1f} us  p90={p(0.90):8.1f} us  "
          f"p99={p(0.99):8.1f} us  max={us[-1]:8.1f} us")
    return us


class TimedSim:
    """The simulator with the arrival time of each output line."""

    def __init__(self, workdir):
        self.link = f"{workdir}/board"
        self.proc = subprocess.Popen([str(harness.boardsim_path()), "--link", self.link,
                                      "--static"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda l: l.startswith("ready"))

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()

    def wait(self, pred, after=0, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, l in self.lines[after:]:
                    if pred(l):
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("simulator line not seen")
                self.cond.wait(left)

    def find(self, pred, after=0):
        with self.cond:
            return next((t for t, l in self.lines[after:] if pred(l)), None)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    workdir = tempfile.mkdtemp(prefix="ck-measure-", dir="/tmp")
    bus = harness.DBusDaemon(workdir).start()
    sim = TimedSim(workdir)
    svc = harness.Service(workdir, sim.link, bus.address,
                          log_filter="warn,cellkeeper::transport=trace").start()
    try:
        loop = dbus.mainloop.glib.DBusGMainLoop()
        conn = dbus.bus.BusConnection(bus.address, mainloop=loop)
        deadline = time.monotonic() + 20
        while not conn.name_has_owner(NAME):
            assert time.monotonic() < deadline, "service did not come up"
            time.sleep(0.02)
        obj = conn.get_object(NAME, PATH, introspect=False)
        get = obj.get_dbus_method("Get", PROPS)
        ping = obj.get_dbus_method("Ping", "org.freedesktop.DBus.Peer")
        while get(IFACE, "LastUpdateMs") == 0:
            time.sleep(0.02)

        # 1. Get against Ping, interleaved so that machine noise hits both alike.
        gets, pings = [], []
        for _ in range(n):
            t0 = time.perf_counter()
            ping()
            t1 = time.perf_counter()
            get(IFACE, "Telemetry")
            t2 = time.perf_counter()
            pings.append(t1 - t0)
            gets.append(t2 - t1)
        print(f"cellkeeper D-Bus figures ({n} samples; client dbus-python)")
        p = figures("Peer.Ping round trip", pings)
        g = figures("Get(Telemetry) round trip", gets)
        print(f"{'service cost of a Get (Get - Ping)':<44} p50={g[len(g) // 2] - p[len(p) // 2]:8.1f}"
              f" us  p99={g[int(0.99 * len(g))] - p[int(0.99 * len(p))]:8.1f} us")

        # 2. Telemetry answer at the simulator -> PropertiesChanged(Health) at the client.
        # A legacy call switches the service to one poll a second for a minute.
        obj.get_dbus_method("Req_BMS", "org.battery.ZEVA_6S1P")("measure")
        arrivals = []
        conn.add_signal_receiver(
            lambda iface, changed, inv: arrivals.append((time.monotonic(), list(changed),
                                                         time.time())),
            signal_name="PropertiesChanged", dbus_interface=PROPS, path=PATH)
        ctx = GLib.MainContext.default()
        delays, inside = [], []
        is_tx = lambda l: l.startswith("tx ") and l.endswith("ReqTelemetry")  # noqa: E731
        rx_line = r"^(\S+)Z TRACE cellkeeper::transport: 收到 bytes=\[160, 2, 31"
        while len(delays) < 30:
            mark, start, log_mark = sim.mark(), len(arrivals), svc.log.mark()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                while ctx.iteration(False):
                    pass
                rx = svc.log.find_all(rx_line, after=log_mark)
                t_tx = sim.find(is_tx, mark)
                if not rx or t_tx is None:
                    time.sleep(0.0002)
                    continue
                # The service read the answer at read_at (its log time, wall clock).
                read_at = datetime.fromisoformat(rx[0].group(1)).replace(
                    tzinfo=timezone.utc).timestamp()
                hit = [(t, w) for t, ch, w in arrivals[start:] if ch == ["Health"] and w >= read_at]
                if hit:
                    delays.append(hit[0][0] - t_tx)
                    inside.append(hit[0][1] - read_at)
                    break
                time.sleep(0.0002)
        figures("telemetry written -> PropertiesChanged", delays)
        figures("  of which: read by service -> at client", inside)

        # 3. AcquirePanelPower -> Panel10aOn at the simulator.
        acquire = obj.get_dbus_method("AcquirePanelPower", IFACE)
        release = obj.get_dbus_method("ReleasePanelPower", IFACE)
        on_delays = []
        for _ in range(max(20, min(100, n // 20))):
            mark = sim.mark()
            t0 = time.monotonic()
            handle = acquire(dbus.UInt32(60000))
            t_on = sim.wait(lambda l: l.startswith("rx ") and l.endswith("Panel10aOn"), mark)
            on_delays.append(t_on - t0)
            release(handle)
            sim.wait(lambda l: l.startswith("rx ") and l.endswith("Panel10aOff"), mark)
        figures("AcquirePanelPower -> Panel10aOn at board", on_delays)
        conn.close()
    finally:
        svc.stop()
        sim.stop()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
