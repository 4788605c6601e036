"""Bus bring-up of the service: the private bus it cannot do without, the well-known name, and
the optional system bus (a second dbus-daemon stands in for it)."""

import time

import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

from harness import policy_deny_own, unusable_bus_address

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
PROPS = "org.freedesktop.DBus.Properties"


def health(address):
    conn = dbus.bus.BusConnection(address)
    try:
        return conn.get_object(NAME, PATH, introspect=False).Get(IFACE, "Health",
                                                                 dbus_interface=PROPS)
    finally:
        conn.close()


def ended(svc, timeout=20):
    svc.proc.wait(timeout)
    svc.log.join()
    return svc.proc.returncode


@pytest.mark.parametrize("case", ["unreachable", "unset"])
def test_private_bus_missing_ends_with_status_1(cellkeeper, notify_socket, workdir, case):
    if case == "unreachable":
        svc = cellkeeper(bus=unusable_bus_address(workdir), notify_socket=notify_socket)
    else:  # no address: the default session bus under XDG_RUNTIME_DIR, where nothing listens
        svc = cellkeeper(notify_socket=notify_socket,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": workdir})
    assert ended(svc) == 1
    text = svc.log.text()
    lines = text.splitlines()
    start = next(i for i, l in enumerate(lines) if "ZEVA BMS 服務啟動" in l)
    error = next(i for i, l in enumerate(lines) if "無法連上私有 D-Bus，服務無法提供介面" in l)
    assert start < error
    assert " ERROR cellkeeper: 無法連上私有 D-Bus，服務無法提供介面 error=" in lines[error]
    if case == "unset":
        warn = next(i for i, l in enumerate(lines)
                    if "未設定 DBUS_SESSION_BUS_ADDRESS，改用預設 session bus" in l)
        assert " WARN cellkeeper:" in lines[warn] and warn < error
        assert f"{workdir}/bus" in lines[error]
    assert "READY=1" not in notify_socket.messages
    assert "UART" not in text  # the transport never started


def test_name_owned_without_replacement_ends_with_status_1(cellkeeper, private_bus):
    holder = private_bus.connect()
    assert holder.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    svc = cellkeeper()
    assert ended(svc) == 1
    assert "ERROR cellkeeper: 註冊介面失敗（是否已有服務在跑？） error=" in svc.log.text()
    holder.close()


def test_a_newcomer_that_replaces_takes_the_name(cellkeeper, private_bus):
    first = cellkeeper()
    first.wait_for_log("私有 bus 介面已就緒")
    second = cellkeeper()
    second.wait_for_log("私有 bus 介面已就緒")
    conn = private_bus.connect()
    owner = conn.get_name_owner(NAME)
    pid = conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
        owner, dbus_interface="org.freedesktop.DBus")
    assert pid == second.pid
    assert first.running and second.running
    conn.close()


def test_system_bus_denied_by_policy_keeps_the_private_bus(cellkeeper, make_bus, private_bus,
                                                          notify_socket):
    system = make_bus(policy=policy_deny_own(NAME), bus_type="system", name="system")
    svc = cellkeeper(system_bus_address=system.address, notify_socket=notify_socket)
    line = svc.wait_for_log("system bus 註冊失敗（政策檔是否安裝？）").string
    assert " WARN cellkeeper:" in line and " error=" in line
    notify_socket.wait_for(r"READY=1")
    assert health(private_bus.address) == "no_device"
    assert svc.running
    # The dropped connection left nothing behind on the system bus.
    conn = system.connect()
    assert not conn.name_has_owner(NAME)
    conn.close()


def pump_until(predicate, timeout=20, what="condition"):
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        if not ctx.iteration(False):
            time.sleep(0.005)


def test_system_bus_serves_calls_but_no_signals(boardsim, cellkeeper, make_bus, private_bus):
    system = make_bus(bus_type="system", name="system")
    sim = boardsim("--static")
    svc = cellkeeper(sim=sim, system_bus_address=system.address)
    svc.wait_for_log("system bus 介面已就緒")

    loop = dbus.mainloop.glib.DBusGMainLoop()
    seen = {"private": [], "system": []}
    # Throw-away connections put the holder's unique name ahead of the system bus's counter.
    spare = [dbus.bus.BusConnection(private_bus.address) for _ in range(3)]
    priv = dbus.bus.BusConnection(private_bus.address, mainloop=loop)
    sysc = dbus.bus.BusConnection(system.address, mainloop=loop)
    for label, conn in (("private", priv), ("system", sysc)):
        conn.add_signal_receiver(lambda *a, member=None, bus=label: seen[bus].append(member),
                                 path=PATH, member_keyword="member")
    sys_obj = sysc.get_object(NAME, PATH, introspect=False)
    priv_obj = priv.get_object(NAME, PATH, introspect=False)

    def prop(obj, name):
        return obj.Get(IFACE, name, dbus_interface=PROPS)

    pump_until(lambda: prop(priv_obj, "LastUpdateMs") > 0, what="telemetry")
    assert prop(sys_obj, "Health") == "ok"

    # Unique names are per bus: a system-bus client whose unique name equals the private-bus
    # holder's leaving the system bus does not end the private holder's lease.
    mark = sim.mark()
    handle = priv_obj.AcquirePanelPower(dbus.UInt32(60000), dbus_interface=IFACE)
    sim.wait_rx("Panel10aOn", after=mark)
    twin, extra = None, []
    for _ in range(50):
        c = dbus.bus.BusConnection(system.address)
        if c.get_unique_name() == priv.get_unique_name():
            twin = c
            break
        extra.append(c)
    assert twin is not None, "no system-bus connection got the holder's unique name"
    twin.close()
    for c in extra + spare:
        c.close()
    before = int(prop(priv_obj, "Stats")["legacy_calls"])
    priv_obj.Req_BMS("sync", dbus_interface="org.battery.ZEVA_6S1P")  # queued behind ClientGone
    pump_until(lambda: int(prop(priv_obj, "Stats")["legacy_calls"]) > before, what="legacy call")
    assert str(prop(priv_obj, "PanelPower")[1]) == priv.get_unique_name()
    assert sim.received("Panel10aOff", after=mark) == []

    # The system-bus client cannot release the private holder's lease with its handle.
    with pytest.raises(dbus.DBusException) as info:
        sys_obj.ReleasePanelPower(handle, dbus_interface=IFACE)
    assert info.value.get_dbus_message() == "invalid handle"
    priv_obj.ReleasePanelPower(handle, dbus_interface=IFACE)
    sim.wait_rx("Panel10aOff", after=mark)

    # A system-bus holder that disconnects loses its lease.
    mark = sim.mark()
    log_mark = svc.log.mark()
    sys_holder = dbus.bus.BusConnection(system.address)
    sys_holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(60000), dbus_interface=IFACE)
    sim.wait_rx("Panel10aOn", after=mark)
    sys_holder.close()
    svc.wait_for_log("租約持有者已離線，服務端已強制關閉面板電源", after=log_mark)
    sim.wait_rx("Panel10aOff", after=mark)

    # PropertiesChanged and the custom signals go out on the private bus only.
    count = len(seen["private"])
    pump_until(lambda: seen["private"].count("PropertiesChanged") >= count + 2,
               what="two more rounds on the private bus")
    assert seen["system"] == []
    priv.close()
    sysc.close()


class SilentBus:
    """A unix socket that accepts connections and never says a word: a hung bus daemon."""

    def __init__(self, workdir):
        import socket
        import threading
        self.path = f"{workdir}/hung.sock"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                self.held.append(self.sock.accept()[0])
        except OSError:
            pass

    @property
    def address(self):
        return f"unix:path={self.path}"

    def close(self):
        self.sock.close()
        for s in self.held:
            s.close()


def test_a_hung_system_bus_holds_up_neither_the_private_bus_nor_readiness(
        cellkeeper, private_bus, notify_socket, workdir):
    hung = SilentBus(workdir)
    try:
        started = time.monotonic()
        svc = cellkeeper(system_bus_address=hung.address, notify_socket=notify_socket)
        svc.wait_for_log("私有 bus 介面已就緒")
        notify_socket.wait_for(r"READY=1", timeout=5)
        # The private bus answers at once while the system bus hangs.
        conn = private_bus.connect()
        conn.call_blocking(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping", "", (), timeout=2)
        assert health(private_bus.address) == "no_device"
        conn.close()
        # Given up after a few seconds, with the documented line; the service goes on.
        line = svc.wait_for_log("無法連上 system bus，僅提供私有 bus", timeout=20).string
        assert " WARN cellkeeper:" in line and "error=" in line
        assert time.monotonic() - started < 15
        assert hung.held, "the service never connected to the hung bus"
        assert svc.running
        assert health(private_bus.address) == "no_device"
    finally:
        hung.close()


def test_a_session_address_that_is_not_text_falls_back_to_the_default(cellkeeper, private_bus,
                                                                       workdir):
    import os
    runtime_dir = f"{workdir}/rt"
    os.mkdir(runtime_dir)
    os.symlink(private_bus.address.split("=", 1)[1].split(",")[0], f"{runtime_dir}/bus")
    # "\udcff" is the byte 0xFF in the child's environment: not valid UTF-8.
    svc = cellkeeper(extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/tmp/\udcff",
                                "XDG_RUNTIME_DIR": runtime_dir})
    line = svc.wait_for_log("未設定 DBUS_SESSION_BUS_ADDRESS，改用預設 session bus").string
    assert " WARN cellkeeper:" in line
    svc.wait_for_log("私有 bus 介面已就緒")
    assert health(private_bus.address) == "no_device"
