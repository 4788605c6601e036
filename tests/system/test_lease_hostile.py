"""The lease promise against hostile and unlucky clients: floods of calls less than 1 ms apart
on both buses, bursts sent without waiting for replies, holders that leave in the middle.
Whatever the order of events on the bus, a lease never outlives its holder or its expiry and
the panel output ends off. Real cellkeeper, real dbus-daemons, the board simulator."""

import subprocess
import sys
import time

import dbus
import pytest

from harness import DEFAULT_TIMEOUT, wait_until

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
LEGACY = "org.battery.ZEVA_6S1P"
PROPS = "org.freedesktop.DBus.Properties"
PANEL_BIT = 0x20

# Sends calls on one connection of its own without waiting for any reply, then exits:
#   flood.py ADDRESS INTERFACE METHOD COUNT|-SECONDS
# COUNT calls back to back, or for SECONDS one call every 0.5 ms (less than 1 ms apart, yet
# within what the service answers, so the flood starves nothing by sheer backlog).
FLOOD = r"""
import sys, time, dbus, dbus.lowlevel
address, iface, method, amount = sys.argv[1:5]
conn = dbus.bus.BusConnection(address)
print("start", flush=True)
def one():
    m = dbus.lowlevel.MethodCallMessage("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P",
                                        iface, method)
    m.set_no_reply(True)  # replies nobody reads would pile up in the bus
    conn.send_message(m)
amount = float(amount)
if amount >= 0:
    for _ in range(int(amount)):
        one()
else:
    end = time.monotonic() - amount
    while time.monotonic() < end:
        one()
        time.sleep(0.0005)
conn.flush()
print("sent", flush=True)
"""


def flood(address, iface, method, amount):
    """Starts a flooder process: `amount` calls, or calls for -amount seconds. Returns once it
    is connected and about to send."""
    p = subprocess.Popen([sys.executable, "-c", FLOOD, address, iface, method, str(amount)],
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "start"
    return p


def send_only(conn, iface, method, *args, signature=None):
    """Sends one call without waiting for its reply."""
    m = dbus.lowlevel.MethodCallMessage(NAME, PATH, iface, method)
    if args:
        m.append(*args, signature=signature)
    conn.send_message(m)


def panel(conn):
    obj = conn.get_object(NAME, PATH, introspect=False)
    on, holder, left = obj.Get(IFACE, "PanelPower", dbus_interface=PROPS)
    return bool(on), str(holder), int(left)


def output_on(sim):
    return int(sim.state()["status"], 16) & PANEL_BIT != 0


def start_service(boardsim, cellkeeper, make_bus, system=False):
    sim = boardsim("--static")
    sys_bus = make_bus(bus_type="system", name="system") if system else None
    kwargs = {"log_filter": "info"}
    if sys_bus:
        kwargs["system_bus_address"] = sys_bus.address
    svc = cellkeeper(sim=sim, **kwargs)
    svc.wait_for_log(r"system bus 介面已就緒" if system else r"私有 bus 介面已就緒")
    return sim, svc, sys_bus


def ends_with_output_off(sim, observer, what):
    """No lease left, the simulator's output off and staying off."""
    wait_until(lambda: panel(observer)[1] == "", timeout=DEFAULT_TIMEOUT, what=f"{what}: no holder")
    wait_until(lambda: not output_on(sim), timeout=DEFAULT_TIMEOUT, what=f"{what}: output off")
    time.sleep(1.5)  # a late switch-on would show here
    assert panel(observer)[1] == "", what
    assert not output_on(sim), what


def test_getter_floods_on_both_buses_do_not_delay_a_lease_expiry(boardsim, cellkeeper, make_bus,
                                                                  private_bus):
    sim, svc, system = start_service(boardsim, cellkeeper, make_bus, system=True)
    holder = dbus.bus.BusConnection(private_bus.address)
    obj = holder.get_object(NAME, PATH, introspect=False)
    wait_until(lambda: int(obj.Get(IFACE, "LastUpdateMs", dbus_interface=PROPS)) > 0,
               what="first telemetry")

    floods = [flood(private_bus.address, LEGACY, "GetVoltage", -4),
              flood(system.address, LEGACY, "GetVoltage", -4)]
    try:
        time.sleep(0.5)  # the floods are under way
        mark, log_mark = sim.mark(), svc.log.mark()
        obj.AcquirePanelPower(dbus.UInt32(500), dbus_interface=IFACE)
        granted = time.monotonic()
        sim.wait_rx("Panel10aOn", after=mark)
        svc.wait_for_log(r"租期到期，服務端已強制關閉面板電源", after=log_mark, timeout=10)
        late = time.monotonic() - granted
        sim.wait_rx("Panel10aOff", after=mark, timeout=10)
        # Due after 0.5 s; a generous bound for a loaded machine, far below starvation.
        assert late < 2.5, f"lease expired {late:.2f} s after it was granted"
        assert all(p.poll() is None for p in floods), "the floods ended before the expiry"
    finally:
        for p in floods:
            p.wait(timeout=30)
    holder.close()


def legacy_on_burst_then_leave(sim, private_bus, system):
    c = dbus.bus.BusConnection(private_bus.address)
    for _ in range(40):
        send_only(c, LEGACY, "BMS_CMD_12V_ON")
    c.flush()
    c.close()
    return []


def bystander_off_burst_while_holder_leaves(sim, private_bus, system):
    bystander = dbus.bus.BusConnection(private_bus.address)
    holder = dbus.bus.BusConnection(private_bus.address)
    for i in range(40):
        send_only(bystander, LEGACY, "BMS_CMD_12V_OFF")
        if i == 20:
            send_only(holder, IFACE, "AcquirePanelPower", dbus.UInt32(300000), signature="u")
            holder.flush()
            holder.close()
    bystander.flush()
    return [bystander]


def getter_floods_around_a_holder_that_leaves(sim, private_bus, system):
    holder = dbus.bus.BusConnection(private_bus.address)
    floods = [flood(system.address, LEGACY, "GetVoltage", 2000),
              flood(system.address, LEGACY, "GetSOC", 2000),
              flood(private_bus.address, LEGACY, "GetVoltage", 2000)]
    time.sleep(0.02)  # the floods are on their way
    send_only(holder, IFACE, "AcquirePanelPower", dbus.UInt32(300000), signature="u")
    holder.flush()
    holder.close()
    for p in floods:
        p.wait(timeout=60)
    return []


@pytest.mark.parametrize("race", [legacy_on_burst_then_leave,
                                  bystander_off_burst_while_holder_leaves,
                                  getter_floods_around_a_holder_that_leaves],
                         ids=lambda f: f.__name__)
def test_a_holder_that_leaves_never_keeps_the_output_on(boardsim, cellkeeper, make_bus,
                                                        private_bus, race):
    sim, svc, system = start_service(boardsim, cellkeeper, make_bus, system=True)
    observer = dbus.bus.BusConnection(private_bus.address)
    obj = observer.get_object(NAME, PATH, introspect=False)
    wait_until(lambda: int(obj.Get(IFACE, "LastUpdateMs", dbus_interface=PROPS)) > 0,
               what="first telemetry")
    for attempt in range(5):
        keep = race(sim, private_bus, system)
        ends_with_output_off(sim, observer, f"{race.__name__} #{attempt}")
        for c in keep:
            c.close()
    assert svc.running
    observer.close()
