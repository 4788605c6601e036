"""The login manager stand-in that the shutdown tests talk to instead of the real one."""

import os

import dbus
import pytest
from gi.repository import Gio, GLib

from harness import wait_until
import logind_standin
from logind_standin import MANAGER, NAME, PATH, REFUSAL_TEXT

logind = logind_standin.logind  # the stand-in fixture, shared


def manager(bus):
    return dbus.Interface(bus.connect().get_object(NAME, PATH), MANAGER)


class SignalWatch:
    """PrepareForShutdown as another client on the bus receives it."""

    def __init__(self, address):
        self.ctx = GLib.MainContext.new()
        self.ctx.push_thread_default()
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.seen = []
        self.conn.signal_subscribe(NAME, MANAGER, "PrepareForShutdown", PATH, None,
                                   Gio.DBusSignalFlags.NONE,
                                   lambda *a: self.seen.append(a[5].unpack()))

    def wait(self, count):
        def pump():
            while self.ctx.iteration(False):
                pass
            return len(self.seen) >= count

        wait_until(pump, what=f"{count} PrepareForShutdown signals")
        return self.seen

    def close(self):
        self.conn.close_sync(None)
        self.ctx.pop_thread_default()


def test_refuses_the_first_requests_then_records_and_accepts(private_bus, logind):
    standin = logind(private_bus, refuse=2, can_power_off="challenge")
    watch = SignalWatch(private_bus.address)
    m = manager(private_bus)
    for call in (lambda: m.PowerOff(False), lambda: m.ScheduleShutdown("poweroff", 0)):
        with pytest.raises(dbus.DBusException) as refused:
            call()
        assert refused.value.get_dbus_name() == "org.freedesktop.DBus.Error.AccessDenied"
        assert refused.value.get_dbus_message() == REFUSAL_TEXT
    m.PowerOff(True)
    m.ScheduleShutdown("poweroff", 1234)
    assert m.CanPowerOff() == "challenge"

    shutdowns = [
        (c["member"], c["args"], c["outcome"])
        for c in standin.calls()
        if c["member"] in ("PowerOff", "ScheduleShutdown")
    ]
    assert shutdowns == [
        ("PowerOff", [False], "refused"),
        ("ScheduleShutdown", ["poweroff", 0], "refused"),
        ("PowerOff", [True], "ok"),
        ("ScheduleShutdown", ["poweroff", 1234], "ok"),
    ]
    assert watch.wait(2) == [(True,), (True,)]
    watch.close()


def test_inhibitor_lock_lives_as_long_as_its_descriptor(private_bus, logind):
    standin = logind(private_bus)
    m = manager(private_bus)
    lock = m.Inhibit("shutdown", "display", "saving the page", "delay")
    fd = lock.take()
    held = [tuple(x) for x in m.ListInhibitors()]
    assert held == [("shutdown", "display", "saving the page", "delay", os.getuid(), os.getpid())]

    os.close(fd)
    wait_until(lambda: any(e["event"] == "released" for e in standin.events()), what="release")
    assert list(m.ListInhibitors()) == []
