"""The system bus limits the README advises, against the attack they must hold: local users
without rights, each with as many connections as the bus lets one user have, each connection
asking for Introspect replies (9 KiB) and never reading. With the advised limits, what the
daemon holds of the service's output cannot reach what it holds of one sender before it stops
reading it, so Ping stays prompt and a lease holder that leaves is noticed. The attackers run
as other users through tests/system/hostile.py, so this test needs root."""

import os
import re
import time

import dbus
import pytest

import harness
from harness import HostileClient, PingWatch, wait_until

ATTACKERS = (65534, 1)  # nobody and daemon: users without rights, known to the bus
NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
# What dbus-daemon holds of one sender's messages before it stops reading that sender
# (its max_incoming_bytes, the same on a stock system bus).
HELD_OF_ONE_SENDER = 133169152
STALLED = r"D-Bus 連線送不出去，暫停受理新的呼叫 bus=system"
DRAINED = r"D-Bus 連線恢復送出，重新受理呼叫 bus=system"

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to run the attackers as other users")


def limit(name):
    m = re.search(rf'<limit name="{name}">(\d+)</limit>', harness.SUGGESTED_SYSTEM_BUS_LIMITS)
    return int(m.group(1))


def test_the_advised_limits_cannot_add_up_to_what_stops_the_service():
    assert (limit("max_completed_connections") * limit("max_outgoing_bytes")
            < HELD_OF_ONE_SENDER)
    assert limit("max_message_size") <= limit("max_outgoing_bytes")


def test_users_filling_every_connection_they_may_have_do_not_stall_the_system_bus(
        workdir, make_bus, boardsim, cellkeeper):
    os.chmod(workdir, 0o755)  # the attackers reach the sockets
    system = make_bus(name="system", bus_type="system",
                      limits=harness.SUGGESTED_SYSTEM_BUS_LIMITS)
    private = make_bus(name="private", limits=harness.zeva_bus_limits())
    sim = boardsim("--static")
    svc = cellkeeper(sim, bus=private, log_filter="info", system_bus_address=system.address)
    svc.wait_for_log("system bus 介面已就緒")

    holder = dbus.bus.BusConnection(system.address)
    holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(600000), dbus_interface=IFACE)
    sim.wait_rx("Panel10aOn")
    watch = PingWatch(system.address)
    per_user = limit("max_connections_per_user")
    attackers = []
    try:
        attackers = [HostileClient("nonreader", system.address, "--calls", 1200 * per_user,
                                   "--connections", per_user, user=uid) for uid in ATTACKERS]
        for a in attackers:
            a.wait_done(120)
        # While the attackers stay, never reading: the calls they sent have been answered (the
        # bus may lag behind during the flood itself on a busy machine), and the daemon still
        # reads the service, so every caller is answered.
        wait_until(lambda: not svc.log.find_all(STALLED) or svc.log.find_all(DRAINED),
                   timeout=60, what="the service's output taken by the bus again")
        t0 = time.monotonic()
        time.sleep(5)
        pings = watch.between(t0, time.monotonic())
        late = [p for p in pings if p[1] != "ok" or p[0] > 1000]
        assert len(pings) >= 10 and not late, f"{len(pings)} pings, late or failed: {late[:5]}"

        mark = sim.mark()
        holder.close()
        sim.wait_rx("Panel10aOff", after=mark, timeout=5)
    finally:
        for a in attackers:
            a.stop()
        watch.stop()
