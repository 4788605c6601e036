#!/usr/bin/python3
"""Figures, not a test: announcements and CPU under the flood of test_announce.py.

The board unplugged under a standing lease, and CLIENTS processes looping legacy getters
(three quarters on the system bus, the rest on the private bus, at least one each) for
SECONDS; a subscriber on the private bus reads as fast as it can. Prints PropertiesChanged per
second at the subscriber, and the CPU share of the service and of the private bus daemon over
the window.

    measure_announce.py [--seconds 10] [--clients 4] [--cellkeeper PATH]

Run with Debian's python3 from tests/system (CK_BUILD_DIR chooses the build).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import dbus

import harness
from test_announce import IFACE, NAME, PATH, PacedSubscriber


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--cellkeeper")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ck-", dir="/tmp")
    private = harness.DBusDaemon(work, name="private", limits=harness.zeva_bus_limits()).start()
    system = harness.DBusDaemon(work, name="system", bus_type="system").start()
    sim = harness.BoardSim(work, "--static").start()
    svc = harness.Service(work, sim.link, private.address, log_filter="info",
                          system_bus_address=system.address,
                          command=[a.cellkeeper] if a.cellkeeper else None).start()
    floods = []
    try:
        svc.wait_for_log("system bus 介面已就緒")
        holder = dbus.bus.BusConnection(private.address)
        holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
            dbus.UInt32(600000), dbus_interface=IFACE)
        sim.wait_rx("Panel10aOn")
        subscriber = PacedSubscriber(private.address, rate=1e9)
        subscriber.pause = 0
        subscriber.start()
        on_system = max(1, a.clients * 3 // 4)
        addresses = [system.address] * on_system + [private.address] * max(1, a.clients -
                                                                           on_system)
        floods = [subprocess.Popen([sys.executable, "-c", harness.GETTER_LOOP, ad,
                                    str(a.seconds + 5)]) for ad in addresses]
        sim.unplug()
        time.sleep(2)
        start = time.monotonic()
        cpu0 = cpu_seconds(svc.pid), cpu_seconds(private.pid)
        time.sleep(a.seconds)
        elapsed = time.monotonic() - start
        cpu1 = cpu_seconds(svc.pid), cpu_seconds(private.pid)
        changes = subscriber.count("PropertiesChanged", since=start)
        print(f"getter clients: {len(addresses)} ({on_system} on the system bus), "
              f"window {elapsed:.1f} s")
        print(f"PropertiesChanged at the subscriber: {changes / elapsed:.1f}/s")
        print(f"CPU, service: {100 * (cpu1[0] - cpu0[0]) / elapsed:.0f} % of a core; "
              f"private bus daemon: {100 * (cpu1[1] - cpu0[1]) / elapsed:.0f} %")
        if subscriber.ended:
            print(f"subscriber cut off: {subscriber.ended}")
        subscriber.stop.set()
        subscriber.client.close()
        holder.close()
    finally:
        for f in floods:
            f.kill()
            f.wait()
        svc.stop()
        sim.stop()
        private.stop()
        system.stop()


if __name__ == "__main__":
    main()
