"""The orderly shutdown against the real service and board simulator: every countdown of the
board ends in a poweroff asked of the login manager. The login manager is always the stand-in on
the test's own system bus (logind_standin.py): nothing here can reach the host's."""

import re
import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

import harness
import logind_standin

logind = logind_standin.logind  # the fixture

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
MANAGER = "org.freedesktop.login1.Manager"

SIGNALS_SENT = r"已發出關機訊號"
ASKED = r"已要求系統關機 .*attempt=(\d+)"


def pump_until(predicate, what):
    ctx = GLib.MainContext.default()

    def step():
        while ctx.iteration(False):
            pass
        return predicate()

    return harness.wait_until(step, interval=0.02, what=what)


class Listener:
    """The private bus as an application sees it: signals and WarningLevel changes."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)
        self.signals = []
        self.levels = []
        self.conn.add_signal_receiver(self._record, path=PATH, member_keyword="member")

    def _record(self, *args, member=None):
        self.signals.append(member)
        if member == "PropertiesChanged" and args[0] == IFACE and "WarningLevel" in args[1]:
            self.levels.append(str(args[1]["WarningLevel"]))


@pytest.fixture
def rig(workdir, make_bus, private_bus, boardsim, cellkeeper, logind):
    """rig(policy, *board options, **stand-in options) -> (sim, service, stand-in, listener)."""

    def start(policy, *board, **standin):
        system = make_bus(name="system", bus_type="system")
        login = logind(system, **standin)
        sim = boardsim("--static", *board)
        listener = Listener(private_bus.address)
        svc = cellkeeper(sim=sim, system_bus_address=system.address,
                         extra_env={"BMS_POWER_POLICY": policy})
        svc.wait_for_log(r"私有 bus 介面已就緒")
        svc.wait_for_log(r"健康度變化 .*to=ok")
        return sim, svc, login, listener

    return start


def test_power_key_ends_in_a_poweroff_after_the_signal(rig):
    sim, svc, login, listener = rig("shutdown")
    sim.press()
    call = login.wait_call("PowerOff")
    assert call["args"] == [False] and call["outcome"] == "ok"
    # Applications hear it first: the signals went out before the login manager was asked.
    sent = svc.wait_for_log(SIGNALS_SENT)
    asked = svc.wait_for_log(ASKED)
    lines = [t for _, t in svc.log.lines]
    assert lines.index(sent.string) < lines.index(asked.string)
    pump_until(lambda: "PowerOffRequested" in listener.signals, "PowerOffRequested")
    assert len(login.calls("PowerOff")) == 1


@pytest.mark.parametrize("refuse", [1, 2])
def test_a_refused_poweroff_is_asked_again(rig, refuse):
    sim, svc, login, _ = rig("shutdown", refuse=refuse)
    sim.press()
    assert svc.wait_for_log(ASKED).group(1) == str(refuse + 1)
    login.log.wait_for(r'"member": "PowerOff", .*"outcome": "ok"', stream="out")
    outcomes = [c["outcome"] for c in login.calls("PowerOff")]
    assert outcomes == ["refused"] * refuse + ["ok"]
    retries = svc.log.find_all(r"WARN .*系統關機請求未被接受，稍後重試 .*attempt=(\d+)")
    assert [m.group(1) for m in retries] == [str(n) for n in range(1, refuse + 1)]
    # Without a block lock a refusal is only asked again, never taken to the service manager.
    assert login.calls("StartUnit") == []


# A login manager that goes past the block lock, and one that refuses while it stands (systemd
# 252's logind answers ESTALE when the call needs more than one polkit decision): then the
# service manager is asked to start poweroff.target in the same attempt.
@pytest.mark.parametrize("blocked_error, outcome, done", [
    (None, "ok", ASKED),
    ("System.Error.ESTALE", "refused",
     r"WARN .*登入管理員因封鎖型抑制鎖拒絕關機，已直接請 systemd 啟動 poweroff.target "
     r"attempt=1 login_error=System.Error.ESTALE"),
])
def test_a_block_inhibitor_is_named_and_overridden(rig, blocked_error, outcome, done):
    sim, svc, login, _ = rig("shutdown", blocked_error=blocked_error, service_manager=True)
    conn = dbus.bus.BusConnection(login.address)
    manager = dbus.Interface(conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                             MANAGER)
    lock = manager.Inhibit("shutdown:sleep", "kiosk-app", "saving-work", "block")
    try:
        sim.press()
        assert login.wait_call("PowerOff")["outcome"] == outcome
        held = r"WARN .*封鎖型抑制鎖.* who=kiosk-app why=saving-work "
        svc.wait_for_log(held)
        svc.wait_for_log(done)
        order = [i for i, (_, t) in enumerate(list(svc.log.lines))
                 for regex in (held, done) if re.search(regex, t)]
        assert len(order) == 2 and re.search(held, svc.log.lines[order[0]][1]), svc.log.tail()
        starts = login.calls("StartUnit")
        if blocked_error:
            assert [c["args"] for c in starts] == [["poweroff.target", "replace-irreversibly"]]
        else:
            assert starts == []
        assert len(login.calls("PowerOff")) == 1  # done: never asked again
        assert not svc.log.find_all(r"稍後重試")
    finally:
        del lock  # the lock lives as long as this descriptor
        conn.close()


def test_notify_asks_nobody(rig):
    sim, svc, login, listener = rig("notify")
    sim.press()
    svc.wait_for_log(SIGNALS_SENT)
    # Two more power-key polls (3 s apart) after the countdown was seen: the request would be
    # long out by then.
    mark = sim.mark()
    sim.wait_rx("ReqPowerKeyState", after=mark)
    sim.wait_rx("ReqPowerKeyState", after=sim.mark())
    assert login.calls("PowerOff") == [] and login.calls("ScheduleShutdown") == []
    assert not svc.log.find_all(r"已要求系統關機|要求系統關機失敗")


def test_low_battery_held_raises_each_level_then_shuts_down(rig, private_bus):
    sim, svc, login, listener = rig("shutdown", "--soc", "15", "--current", "-1500")
    # A lease makes the service poll every second, so each level's hold is seen promptly.
    holder = dbus.bus.BusConnection(private_bus.address)
    holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(300000), dbus_interface=IFACE)
    pump_until(lambda: listener.levels[-1:] == ["low"], "WarningLevel low")
    sim.set("soc", 8)
    pump_until(lambda: listener.levels[-1:] == ["critical"], "WarningLevel critical")
    mark = sim.mark()
    sim.set("soc", 4)
    pump_until(lambda: listener.levels[-1:] == ["action"], "WarningLevel action")
    assert listener.levels == ["low", "critical", "action"]
    sim.wait_rx("RequestShutdown", after=mark)
    assert login.wait_call("PowerOff")["outcome"] == "ok"
    svc.wait_for_log(r"WARN .*電量過低，啟動有序關機並請電池板倒數斷電 .*soc=4 ")
    pump_until(lambda: "PowerOffRequested" in listener.signals, "PowerOffRequested")
    assert len(sim.received("RequestShutdown")) == 1
    holder.close()


def test_without_a_system_bus_every_retry_is_an_error(boardsim, cellkeeper):
    # The harness's system bus address is a socket path in the test's directory where nothing
    # listens.
    sim = boardsim("--static")
    svc = cellkeeper(sim=sim, extra_env={"BMS_POWER_POLICY": "shutdown"})
    svc.wait_for_log(r"健康度變化 .*to=ok")
    sim.press()
    for attempt in (1, 2):
        svc.wait_for_log(rf"ERROR .*無法連上 system bus，要求系統關機失敗，稍後重試 "
                         rf"attempt={attempt} .*retry_in_s=2")


@pytest.mark.parametrize("raw, used, warned", [("600", "600", False), ("10m", "0", True)])
def test_time_to_empty_setting_at_start_up(boardsim, cellkeeper, raw, used, warned):
    # A bad value is named at WARN and the setting stays off; the service starts either way.
    sim = boardsim("--static")
    svc = cellkeeper(sim=sim, extra_env={"BMS_ACTION_TIME_TO_EMPTY_S": raw})
    svc.wait_for_log(r"INFO .*低電量策略 policy=notify low=20 critical=10 action=5 "
                     rf"action_time_to_empty_s={used}$")
    svc.wait_for_log(r"健康度變化 .*to=ok")
    bad = svc.log.find_all(r"WARN .*剩餘時間門檻設定無效.* variable=BMS_ACTION_TIME_TO_EMPTY_S "
                           rf"value={re.escape(raw)} default=0")
    assert len(bad) == (1 if warned else 0)
