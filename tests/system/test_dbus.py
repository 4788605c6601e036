"""The service's D-Bus surface, checked from independent clients (dbus-python, busctl) against
the real cellkeeper, a private dbus-daemon and the board simulator."""

import json
import re
import subprocess
import time
import xml.etree.ElementTree as ET

import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

from harness import DEFAULT_TIMEOUT, wait_until

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
LEGACY = "org.battery.ZEVA_6S1P"
PROPS = "org.freedesktop.DBus.Properties"
FAILED = "org.freedesktop.DBus.Error.Failed"
ANNOUNCED = ["Health", "Telemetry", "PanelPower", "Protections", "Alarms", "PowerStatus",
             "LastUpdateMs", "Stats", "TimeToEmpty", "TimeToFull", "TimeUncertainty",
             "WarningLevel"]

# A board whose values do not drift: every field is known.
BOARD = ("--static", "--fw", "1.5", "--voltage", "65000", "--current", "-1500",
         "--temperature", "-5", "--cells", "4100,4110,4120,4130,4140,4150",
         "--remain", "7000", "--soc", "81", "--soh", "97", "--charge-count", "33",
         "--work-state", "0x81000005", "--battery", "off", "--status-extra", "0x80")


def pump(timeout=0.05):
    """Lets dbus-python dispatch what has arrived (signals) for up to `timeout` seconds."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not ctx.iteration(False):
            time.sleep(0.002)


def eventually(predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
    def step():
        pump(0.02)
        return predicate()

    return wait_until(step, timeout=timeout, interval=0, what=what)


class Client:
    """One connection of its own to a bus, with the service's object and a signal record."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)
        self.obj = self.conn.get_object(NAME, PATH, introspect=False)
        self.signals = []  # (interface, member, args)
        self.conn.add_signal_receiver(self._record, path=PATH, interface_keyword="interface",
                                      member_keyword="member")

    def _record(self, *args, interface=None, member=None):
        self.signals.append((interface, member, args))

    @property
    def unique_name(self):
        return self.conn.get_unique_name()

    def get(self, prop, iface=IFACE):
        return self.obj.Get(iface, prop, dbus_interface=PROPS)

    def get_all(self, iface=IFACE):
        return self.obj.GetAll(iface, dbus_interface=PROPS)

    def call(self, method, *args, iface=IFACE, timeout=DEFAULT_TIMEOUT):
        return self.obj.get_dbus_method(method, iface)(*args, timeout=timeout)

    def legacy(self, method, *args):
        return self.call(method, *args, iface=LEGACY)

    def failure(self, method, *args):
        with pytest.raises(dbus.DBusException) as info:
            self.call(method, *args)
        return info.value.get_dbus_name(), info.value.get_dbus_message()

    def close(self):
        self.conn.close()


@pytest.fixture
def client(private_bus):
    clients = []

    def make(address=None):
        c = Client(address or private_bus.address)
        clients.append(c)
        return c

    yield make
    for c in clients:
        try:
            c.close()
        except dbus.DBusException:
            pass


def wire_types(address, iface=IFACE, *names):
    """Each property's type as an sd-bus client (busctl) reads it off the wire."""
    out = subprocess.run(["busctl", f"--address={address}", "--json=short", "get-property",
                          NAME, PATH, iface, *names], capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def started(cellkeeper, sim=None, **kw):
    svc = cellkeeper(sim=sim, **kw)
    svc.wait_for_log(r"私有 bus 介面已就緒")
    return svc


def with_telemetry(c):
    eventually(lambda: c.get("LastUpdateMs") > 0, what="first telemetry")


# ------------------------------------------------------------------ properties


def test_properties_before_any_board_answer(cellkeeper, client, private_bus):
    started(cellkeeper)  # no board at all
    c = client()
    props = c.get_all()
    assert sorted(props) == sorted(["Alarms", "FwVersion", "Health", "InterfaceVersion",
                                    "LastUpdateMs", "PanelPower", "PowerStatus",
                                    "PowerStatusSupported", "Protections", "Stats", "Telemetry",
                                    "TimeToEmpty", "TimeToFull", "TimeUncertainty",
                                    "WarningLevel"])
    expected = {
        "Health": (dbus.String, "no_device"),
        "FwVersion": (dbus.String, ""),
        "InterfaceVersion": (dbus.UInt32, 1),
        "LastUpdateMs": (dbus.UInt64, 0),
        "Protections": (dbus.UInt32, 0),
        "Alarms": (dbus.UInt32, 0),
        "PowerStatusSupported": (dbus.Boolean, False),
        "TimeToEmpty": (dbus.UInt64, 0),
        "TimeToFull": (dbus.UInt64, 0),
        "TimeUncertainty": (dbus.UInt64, 0),
        "WarningLevel": (dbus.String, "none"),
    }
    for name, (kind, value) in expected.items():
        assert type(props[name]) is kind, name
        assert props[name] == value, name
    assert props["Telemetry"] == {} and props["Telemetry"].signature == "sv"
    assert props["PowerStatus"] == {} and props["PowerStatus"].signature == "sv"
    panel = props["PanelPower"]
    assert (bool(panel[0]), str(panel[1]), int(panel[2])) == (False, "", 0)
    assert [type(x) for x in panel] == [dbus.Boolean, dbus.String, dbus.UInt32]
    stats = props["Stats"]
    assert sorted(stats) == sorted(["frames_received", "checksum_errors", "timeouts",
                                    "reconnects", "forced_power_off", "power_off_retries",
                                    "legacy_calls"])
    assert all(type(v) is dbus.UInt64 for v in stats.values())

    types = wire_types(private_bus.address, IFACE, "Health", "LastUpdateMs", "PanelPower",
                       "Telemetry", "PowerStatus", "Stats", "PowerStatusSupported")
    assert [t["type"] for t in types] == ["s", "t", "(bsu)", "a{sv}", "a{sv}", "a{sv}", "b"]
    assert {k: v["type"] for k, v in types[5]["data"].items()} == {k: "t" for k in stats}

    # Legacy members before any answer: fallbacks, not errors.
    assert c.legacy("Hello", "hi") == "unknown"
    assert c.legacy("GetFwVersion") == ""
    for m in ("GetVoltage", "GetCurrent", "GetVoltage_Cell01", "GetPowerKey", "GetOpen_tty",
              "GetUndervoltageProtection", "GetChargeCurrentOver"):
        assert c.legacy(m) == 0, m
    assert c.legacy("GetBMS_Value") == 0
    assert c.get("open_tty", LEGACY) == 0 and c.get("Power_Key", LEGACY) == 0

    # The library's own errors for malformed use.
    for call, error in [
        (lambda: c.get("NoSuch"), "org.freedesktop.DBus.Error.UnknownProperty"),
        (lambda: c.call("NoSuch"), "org.freedesktop.DBus.Error.UnknownMethod"),
        (lambda: c.call("AcquirePanelPower", "x"), "org.freedesktop.DBus.Error.InvalidArgs"),
        (lambda: c.obj.Set(IFACE, "Health", "ok", dbus_interface=PROPS),
         "org.freedesktop.DBus.Error.PropertyReadOnly"),
    ]:
        with pytest.raises(dbus.DBusException) as info:
            call()
        assert info.value.get_dbus_name() == error


def test_properties_and_legacy_getters_after_telemetry(boardsim, cellkeeper, client,
                                                      private_bus):
    sim = boardsim(*BOARD)
    started(cellkeeper, sim)
    c = client()
    with_telemetry(c)
    eventually(lambda: c.get("FwVersion") != "" and len(c.get("PowerStatus")) == 7,
               what="version and power status")
    p = c.get_all()
    assert p["Health"] == "ok"
    assert p["FwVersion"] == "01.05"
    assert p["PowerStatusSupported"] is not None and bool(p["PowerStatusSupported"])
    assert p["Protections"] == 0x5 and p["Alarms"] == 0x81000000

    t = p["Telemetry"]
    assert t.signature == "sv"
    assert {k: int(v) for k, v in t.items() if k != "cells_mv"} == {
        "voltage_mv": 65000, "current_ma": -1500, "remain_capacity_mah": 7000,
        "charge_count": 33, "temperature_c": -5, "soc": 81, "soh": 97}
    assert all(type(v) is dbus.Int32 for k, v in t.items() if k != "cells_mv")
    cells = t["cells_mv"]
    assert list(cells) == [4100, 4110, 4120, 4130, 4140, 4150]

    telemetry, power = wire_types(private_bus.address, IFACE, "Telemetry", "PowerStatus")
    assert {k: v["type"] for k, v in telemetry["data"].items()} == {
        "voltage_mv": "i", "current_ma": "i", "remain_capacity_mah": "i", "charge_count": "i",
        "temperature_c": "i", "soc": "i", "soh": "i", "cells_mv": "au"}
    assert {v["type"] for v in power["data"].values()} == {"b"}

    ps = p["PowerStatus"]
    assert all(type(v) is dbus.Boolean for v in ps.values())
    # 0x80 extra, key enabled (bit 1), no battery, panel off.
    assert {k: bool(v) for k, v in ps.items()} == {
        "pv_charging": True, "charging_24v": False, "panel_10a_on": False, "aux_3a_on": False,
        "battery_present": False, "power_key_enabled": True, "shutting_down": False}

    legacy = {
        "Hello": "0105", "GetFwVersion": "0105", "Req_BMS": "ok",
        "GetVoltage": 65000, "GetCurrent": -1500, "GetTemperature": -5, "GetSOC": 81,
        "GetSOH": 97, "GetRemain_capacity": 7000, "GetCharge_Count": 33,
        "GetVoltage_Cell01": 4100, "GetVoltage_Cell06": 4150, "GetBMS_Value": 0x81000005,
        "GetPowerKey": 1, "GetOpen_tty": 1,
    }
    for method, value in legacy.items():
        args = ("x",) if method in ("Hello", "Req_BMS") else ()
        got = c.legacy(method, *args)
        assert got == value, method
    bits = {"GetUndervoltageProtection": 1, "GetOvervoltageProtection": 0,
            "GetChargeOvercurrent": 1, "GetSecondaryChargeOvercurrent": 0,
            "GetCell_Mix_UV": 1, "GetCell_Max_OV": 0, "GetChargeCurrentOver": 1,
            "GetDisChargeCurrentOver": 0}
    for method, value in bits.items():
        assert c.legacy(method) == value, method
    assert type(c.legacy("GetBMS_Value")) is dbus.UInt32
    assert type(c.legacy("GetVoltage")) is dbus.Int32
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", c.legacy("GetDateTime"))
    assert c.get("Power_Key", LEGACY) == 1 and c.get("open_tty", LEGACY) == 1


def test_legacy_calls_are_counted_property_reads_are_not(boardsim, cellkeeper, client):
    started(cellkeeper, boardsim("--static"))
    c = client()
    with_telemetry(c)
    before = int(c.get("Stats")["legacy_calls"])
    for method, args in [("Req_BMS", ("x",)), ("GetVoltage", ()), ("GetDateTime", ()),
                         ("BMS_CMD_12V_OFF", ())]:
        c.legacy(method, *args)
    c.get("Power_Key", LEGACY)
    c.get_all(LEGACY)
    eventually(lambda: int(c.get("Stats")["legacy_calls"]) >= before + 4, what="legacy_calls")
    assert int(c.get("Stats")["legacy_calls"]) == before + 4


def test_each_properties_changed_carries_what_changed(boardsim, cellkeeper, client):
    started(cellkeeper, boardsim("--static"))
    c = client()

    def rounds():
        return [s for s in c.signals if s[1] == "PropertiesChanged"]

    # A static board changes nothing but the time of its last answer and the frame counter.
    eventually(lambda: any(set(s[2][1]) == {"LastUpdateMs", "Stats"} for s in rounds()),
               what="a round of the poll's time and counter alone")
    c.obj.AcquirePanelPower(dbus.UInt32(60000), dbus_interface=IFACE)
    eventually(lambda: any("PanelPower" in s[2][1] for s in rounds()), what="PanelPower announced")
    last = {}
    for interface, _, (iface, changed, invalidated) in rounds():
        assert interface == PROPS and iface == IFACE and list(invalidated) == []
        assert changed and set(changed) <= set(ANNOUNCED), list(changed)
        last.update(changed)
    # The values carried are the properties' own values with their own types.
    assert type(last["LastUpdateMs"]) is dbus.UInt64
    assert [type(x) for x in last["PanelPower"]] == [dbus.Boolean, dbus.String, dbus.UInt32]


def test_introspection_from_the_declarations(cellkeeper, client):
    started(cellkeeper)
    c = client()
    text = c.obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
    root = ET.fromstring(text)
    ifaces = {i.get("name"): i for i in root.findall("interface")}
    for std in ("org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable",
                "org.freedesktop.DBus.Properties"):
        assert std in ifaces
    assert root.findall("node") == []

    def members(name):
        return [(e.tag, e.get("name")) for e in ifaces[name]]

    assert members(IFACE) == [
        ("method", "AcquirePanelPower"), ("method", "ReleasePanelPower"),
        ("method", "RequestPowerOff"), ("method", "SetPowerKeyEnabled"),
        ("signal", "PowerOffRequested"), ("signal", "ChargingStateChanged"),
        ("property", "Alarms"), ("property", "FwVersion"), ("property", "Health"),
        ("property", "InterfaceVersion"), ("property", "LastUpdateMs"),
        ("property", "PanelPower"), ("property", "PowerStatus"),
        ("property", "PowerStatusSupported"), ("property", "Protections"),
        ("property", "Stats"), ("property", "Telemetry"), ("property", "TimeToEmpty"),
        ("property", "TimeToFull"), ("property", "TimeUncertainty"),
        ("property", "WarningLevel")]
    acquire = ifaces[IFACE].find("method[@name='AcquirePanelPower']")
    assert [(a.get("name"), a.get("type"), a.get("direction")) for a in acquire] == [
        ("timeout_ms", "u", "in"), (None, "u", "out")]
    assert ifaces[IFACE].find("property[@name='PanelPower']").get("type") == "(bsu)"
    assert all(p.get("access") == "read" for p in ifaces[IFACE].findall("property"))

    legacy = members(LEGACY)
    assert legacy[:8] == [("method", m) for m in (
        "Hello", "Req_BMS", "BMS_CMD_12V_ON", "BMS_CMD_12V_OFF", "BMS_CMD_Pw_Off",
        "GetDateTime", "GetPowerKey", "GetFwVersion")]
    assert legacy[-6:] == [("method", "GetOpen_tty"), ("signal", "BMS_Req_Power_OFF"),
                           ("signal", "Battery_Charging"), ("signal", "Battery_Discharge"),
                           ("property", "Power_Key"), ("property", "open_tty")]
    assert len([m for m in legacy if m[0] == "method"]) == 45
    power_off = ifaces[LEGACY].find("signal[@name='BMS_Req_Power_OFF']")
    assert [(a.get("name"), a.get("type")) for a in power_off] == [("state", "s"), ("value", "i")]

    # Documentation lines: XML comments, exactly the text, right before their member.
    def doc_before(tag, name):
        m = re.search(r"((?:  <!--[^\n]*-->\n)*)  <" + tag + r' name="' + name + '"', text)
        assert m, name
        return re.findall(r"<!--(.*?)-->", m.group(1))

    assert doc_before("method", "AcquirePanelPower") == [
        " 取得面板 10A 輸出的使用權。租期到期、持有者連線消失、服務啟停時，",
        " 服務端一律強制關閉——呼叫端不需要自行防守。"]
    assert doc_before("method", "ReleasePanelPower") == []
    assert doc_before("signal", "ChargingStateChanged") == [
        " `charging` / `discharging` / `idle`"]
    assert doc_before("property", "PowerStatusSupported") == [
        " 電池板是否支援電源狀態回讀（`0x03`）。",
        " `false` 代表面板電源狀態只能以送出的指令推定，無法閉環驗證——",
        " 舊韌體（實機 fw 1017）就是這種情況。"]
    assert doc_before("property", "Stats") == [
        " 診斷統計。`forced_power_off` 不是 0 就代表呼叫端有路徑沒有正確釋放租約。"]
    assert doc_before("property", "TimeUncertainty") == [
        " 上述預估的誤差秒數：十次中至少九次，真實值落在預估 ± 此值之內",
        " （0 = 兩者皆未知）。"]
    assert doc_before("method", "GetDateTime") == [
        " 舊介面的「時間」欄位。",
        " 舊版 C 服務這裡回的是**主機自己的 localtime**，從來不是電池板的時間",
        " ——協定裡根本沒有讀取 RTC 的指令。保留只為相容，格式沿用舊版。"]
    assert doc_before("signal", "BMS_Req_Power_OFF") == [" 電源鍵長按導致的關機請求"]


# ------------------------------------------------------------------ lease and methods


def test_lease_through_the_bus(boardsim, cellkeeper, client):
    sim = boardsim("--static")
    svc = started(cellkeeper, sim)
    a, b = client(), client()
    with_telemetry(a)

    mark = sim.mark()
    handle = a.call("AcquirePanelPower", dbus.UInt32(60000))
    assert type(handle) is dbus.UInt32
    sim.wait_rx("Panel10aOn", after=mark)
    eventually(lambda: str(a.get("PanelPower")[1]) == a.unique_name, what="holder shown")

    # Another client can neither take the lease nor release it with a known handle.
    assert b.failure("AcquirePanelPower", dbus.UInt32(1000)) == (FAILED, "panel power already held")
    assert b.failure("ReleasePanelPower", handle) == (FAILED, "invalid handle")
    assert b.legacy("BMS_CMD_12V_ON") == "failed"
    assert b.legacy("BMS_CMD_12V_OFF") == "success"  # holds nothing: changes nothing
    assert str(a.get("PanelPower")[1]) == a.unique_name

    # A well-known name released by a holder that is still connected is not a departure.
    assert a.conn.request_name("com.example.Holder") == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    a.conn.release_name("com.example.Holder")
    before = int(a.get("Stats")["legacy_calls"])
    a.legacy("Req_BMS", "sync")  # queued behind any ClientGone the release could have caused
    eventually(lambda: int(a.get("Stats")["legacy_calls"]) > before, what="legacy call seen")
    assert str(a.get("PanelPower")[1]) == a.unique_name
    assert sim.received("Panel10aOff", after=mark) == []

    # The holder itself releases: then b may take the lease; b disconnects while holding.
    a.call("ReleasePanelPower", handle)
    sim.wait_rx("Panel10aOff", after=mark)
    mark = sim.mark()
    log_mark = svc.log.mark()
    b.call("AcquirePanelPower", dbus.UInt32(60000))
    sim.wait_rx("Panel10aOn", after=mark)
    b.close()
    svc.wait_for_log(r"租約持有者已離線，服務端已強制關閉面板電源", after=log_mark)
    sim.wait_rx("Panel10aOff", after=mark)
    eventually(lambda: str(a.get("PanelPower")[1]) == "", what="lease ended")
    assert int(a.get("Stats")["forced_power_off"]) >= 1

    # The legacy switch-on takes the lease for the caller, the switch-off gives it back.
    mark = sim.mark()
    assert a.legacy("BMS_CMD_12V_ON") == "success"
    sim.wait_rx("Panel10aOn", after=mark)
    assert str(a.get("PanelPower")[1]) == a.unique_name
    assert 300000 < int(a.get("PanelPower")[2]) <= 330000
    assert a.legacy("BMS_CMD_12V_OFF") == "success"
    sim.wait_rx("Panel10aOff", after=mark)


def test_commands_reach_the_board(boardsim, cellkeeper, client):
    sim = boardsim("--static")
    started(cellkeeper, sim)
    c = client()
    with_telemetry(c)
    for method, args, frame in [
        ("SetPowerKeyEnabled", (False,), "A0 F1 05 00"),
        ("SetPowerKeyEnabled", (True,), "A0 F1 05 01"),
    ]:
        mark = sim.mark()
        assert c.call(method, *args) is None
        got = sim.wait_rx("SetPowerKey", after=mark)
        assert got.hex(" ").upper().startswith(frame)


# ------------------------------------------------------------------ signals


def test_power_key_and_charging_signals_on_both_interfaces(boardsim, cellkeeper, client):
    sim = boardsim("--static", "--current", "1500")
    svc = started(cellkeeper, sim)
    c = client()
    with_telemetry(c)

    def custom():
        return [(i, m, [x for x in args]) for i, m, args in c.signals
                if m != "PropertiesChanged"]

    # The first telemetry announces "charging", possibly before this client's match rule was
    # in place, or while it was being added (then only the second of the pair arrives); once
    # the service has logged it, a round trip through the bus brings whatever of it was sent
    # to this client, and counting starts from there.
    svc.wait_for_log(r"充放電狀態變化 charging=true")
    c.get("LastUpdateMs")
    pump(0.1)
    first = [(IFACE, "ChargingStateChanged", ["charging"]), (LEGACY, "Battery_Charging",
                                                            ["charging", 1])]
    start = len(custom())
    assert custom() in (first[2:], first[1:], first), custom()
    sim.set("current", -1500)
    eventually(lambda: len(custom()) >= start + 2, what="discharging signals")
    assert custom()[start:start + 2] == [
        (IFACE, "ChargingStateChanged", ["discharging"]),
        (LEGACY, "Battery_Discharge", ["discharging", 1])]
    start += 2
    sim.set("current", 1500)
    eventually(lambda: len(custom()) >= start + 2, what="charging signals")
    assert custom()[start:start + 2] == [
        (IFACE, "ChargingStateChanged", ["charging"]),
        (LEGACY, "Battery_Charging", ["charging", 1])]
    start += 2
    assert type(custom()[-1][2][1]) is dbus.Int32

    mark = svc.log.mark()
    sim.press()
    eventually(lambda: len(custom()) >= start + 2, what="power-off signals")
    assert custom()[start:start + 2] == [
        (IFACE, "PowerOffRequested", []),
        (LEGACY, "BMS_Req_Power_OFF", ["power_off", 1])]
    line = svc.wait_for_log(r"已發出關機訊號", after=mark).string
    assert "INFO" in line and "cellkeeper::dbus::server" in line
