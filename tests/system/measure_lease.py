#!/usr/bin/python3
"""Lease-expiry and poll lateness under getter floods (a measurement, not a test; prints a
report).

For 1, 4 and 16 flooding clients (each a process of its own calling a legacy getter in a tight
loop, each call as soon as the previous one is answered), on a fresh service each time:
  1. the first telemetry poll after the flood starts: from the flood's first call to the
     simulator's receipt of ReqTelemetry (a legacy call makes a poll due at once);
  2. lease expiry lateness: AcquirePanelPower(500) answered -> Panel10aOff received by the
     simulator, minus the 500 ms of the lease.

Runs a private dbus-daemon, the simulator and cellkeeper from CK_BUILD_DIR (see harness.py).
Usage: /usr/bin/python3 tests/system/measure_lease.py [leases per setting]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

import harness
from measure_dbus import TimedSim, figures

NAME, PATH = "org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P"
IFACE, PROPS = "org.kovra.Battery1", "org.freedesktop.DBus.Properties"

FLOOD = r"""
import sys, time, dbus, dbus.lowlevel
conn = dbus.bus.BusConnection(sys.argv[1])
print("start", time.monotonic(), flush=True)
obj = conn.get_object("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", introspect=False)
get = obj.get_dbus_method("GetVoltage", "org.battery.ZEVA_6S1P")
while True:
    get()
"""


def rx(name):
    return lambda l: l.startswith("rx ") and l.endswith(name)


def one_setting(clients, leases):
    workdir = tempfile.mkdtemp(prefix="ck-measure-", dir="/tmp")
    bus = harness.DBusDaemon(workdir).start()
    sim = TimedSim(workdir)
    svc = harness.Service(workdir, sim.link, bus.address, log_filter="warn").start()
    floods = []
    try:
        conn = dbus.bus.BusConnection(bus.address)
        deadline = time.monotonic() + 20
        while not conn.name_has_owner(NAME):
            assert time.monotonic() < deadline, "service did not come up"
            time.sleep(0.02)
        obj = conn.get_object(NAME, PATH, introspect=False)
        while obj.Get(IFACE, "LastUpdateMs", dbus_interface=PROPS) == 0:
            time.sleep(0.02)
        time.sleep(3)  # past the link-up work: the next slow poll is ~10 s away

        mark = sim.mark()
        for _ in range(clients):
            floods.append(subprocess.Popen([sys.executable, "-c", FLOOD, bus.address],
                                           stdout=subprocess.PIPE, text=True))
        first_call = min(float(p.stdout.readline().split()[1]) for p in floods)
        poll = [sim.wait(rx("ReqTelemetry"), mark) - first_call]

        late = []
        for _ in range(leases):
            mark = sim.mark()
            obj.AcquirePanelPower(dbus.UInt32(500), dbus_interface=IFACE, timeout=30)
            granted = time.monotonic()
            sim.wait(rx("Panel10aOn"), mark)
            off = sim.wait(rx("Panel10aOff"), mark, timeout=30)
            late.append(max(0.0, off - granted - 0.5))
            time.sleep(0.1)
        conn.close()
        return poll, late
    finally:
        for p in floods:
            p.kill()
            p.wait()
        svc.stop()
        sim.stop()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    leases = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    print(f"cellkeeper lease figures under getter floods ({leases} leases per setting, "
          f"{os.cpu_count()} cores)")
    for clients in (1, 4, 16):
        poll, late = one_setting(clients, leases)
        figures(f"{clients:2d} clients: first poll after flood start", poll)
        figures(f"{clients:2d} clients: lease expiry lateness", late)


if __name__ == "__main__":
    main()
