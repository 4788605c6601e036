"""The service and its buses: a call that would make the service's reply too large for the
private bus, and each bus daemon going away under a standing lease. Real dbus-daemons (the
private one with the installed limits), the board simulator and cellkeeper."""

import re

import dbus
import pytest
from gi.repository import Gio

import harness

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
PROPS = "org.freedesktop.DBus.Properties"
PEER = "org.freedesktop.DBus.Peer"
MAX_MESSAGE = 64 * 1024  # max_message_size of the private bus (zeva-bus.conf)


def largest_call(size, interface, member, body=None):
    """A method call to the service at an unknown object path, padded so that the whole message
    as the client sends it is `size` bytes (without a body), or as close below as the header's
    alignment to 8 bytes allows."""
    def message(n):
        m = Gio.DBusMessage.new_method_call(NAME, "/" + "a" * n, interface, member)
        if body is not None:
            m.set_body(body)
        return m

    for n in range(size - 100, size - 500, -1):
        m = message(n)
        if size - 8 < len(m.to_blob(Gio.DBusCapabilityFlags.NONE)) <= size:
            return m
    raise AssertionError(f"no path length gives a call of {size} bytes")


def owner(address):
    conn = dbus.bus.BusConnection(address)
    try:
        return str(conn.get_name_owner(NAME))
    finally:
        conn.close()


@pytest.mark.parametrize("interface, member, body", [
    ("org.freedesktop.DBus.Introspectable", "Introspect", None),
    (PROPS, "GetAll", "s"),
    (IFACE, "AcquirePanelPower", "u"),
    ("org.example.NoSuchInterface", "NoSuchMethod", None),
])
def test_a_call_at_an_unknown_path_of_the_bus_s_largest_size_leaves_the_service_on_the_bus(
        make_bus, boardsim, cellkeeper, interface, member, body):
    from gi.repository import GLib

    bus = make_bus(name="private", limits=harness.zeva_bus_limits())
    svc = cellkeeper(sim=boardsim("--static"), bus=bus)
    svc.wait_for_log("私有 bus 介面已就緒")
    before = owner(bus.address)
    values = {"s": GLib.Variant("(s)", (IFACE,)), "u": GLib.Variant("(u)", (1000,))}
    call = largest_call(MAX_MESSAGE, interface, member, values.get(body))
    if body is None:
        assert len(call.to_blob(Gio.DBusCapabilityFlags.NONE)) == MAX_MESSAGE

    conn = Gio.DBusConnection.new_for_address_sync(
        bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    reply, _ = conn.send_message_with_reply_sync(call, Gio.DBusSendMessageFlags.NONE, 20000,
                                                 None)
    assert reply.get_message_type() == Gio.DBusMessageType.ERROR
    assert reply.get_error_name() == "org.freedesktop.DBus.Error.UnknownObject"
    assert len(reply.to_blob(Gio.DBusCapabilityFlags.NONE)) < 1024
    conn.close_sync(None)

    # Still there, with the same connection: Ping answers and the name was never given up.
    client = dbus.bus.BusConnection(bus.address)
    client.get_object(NAME, PATH, introspect=False).Ping(dbus_interface=PEER)
    client.close()
    assert owner(bus.address) == before
    assert svc.running
    assert not svc.log.find_all(r"ERROR")


def holder_of_the_panel(sim, address):
    """A client on `address` holding the panel's lease, the output on at the simulator."""
    mark = sim.mark()
    conn = dbus.bus.BusConnection(address)
    conn.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(600000), dbus_interface=IFACE)
    sim.wait_rx("Panel10aOn", after=mark)
    return conn


def test_losing_the_private_bus_switches_the_panel_off_and_ends_the_service_with_failure(
        private_bus, boardsim, cellkeeper):
    sim = boardsim("--static")
    svc = cellkeeper(sim=sim)
    svc.wait_for_log("私有 bus 介面已就緒")
    holder = holder_of_the_panel(sim, private_bus.address)
    mark = sim.mark()

    private_bus.proc.kill()
    private_bus.proc.wait()

    line = svc.wait_for_log(r"ERROR.*與私有 D-Bus 的連線中斷")
    assert re.search(r"error=", line.string)
    sim.wait_rx("Panel10aOff", after=mark)
    assert svc.proc.wait(timeout=harness.DEFAULT_TIMEOUT) == 1
    assert svc.log.find_all("已結束")
    del holder


def test_losing_the_system_bus_ends_its_leases_and_a_bus_back_at_its_address_is_rejoined(
        make_bus, boardsim, cellkeeper):
    system = make_bus(bus_type="system", name="system")
    sim = boardsim("--static")
    # The address without the daemon's guid, as a system bus is named: the daemon started
    # again at this path is another server.
    svc = cellkeeper(sim=sim, system_bus_address=f"unix:path={system.socket_path}")
    svc.wait_for_log("system bus 介面已就緒")
    holder = holder_of_the_panel(sim, system.address)
    mark, log_mark = sim.mark(), svc.log.mark()

    system.proc.kill()
    system.proc.wait()

    line = svc.wait_for_log(r"WARN.*與 system bus 的連線中斷", after=log_mark)
    assert re.search(r"clients=1\b", line.string), line.string
    sim.wait_rx("Panel10aOff", after=mark)
    del holder

    system.stop()
    system.start()
    svc.wait_for_log("system bus 介面已就緒", after=log_mark)
    assert owner(system.address).startswith(":")
    client = dbus.bus.BusConnection(system.address)
    obj = client.get_object(NAME, PATH, introspect=False)
    assert obj.Get(IFACE, "Health", dbus_interface=PROPS) == "ok"
    # The output stays free for the next holder.
    assert not obj.Get(IFACE, "PanelPower", dbus_interface=PROPS)[1]
    client.close()
    assert svc.running
