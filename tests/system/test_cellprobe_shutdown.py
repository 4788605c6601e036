"""cellprobe's view of the orderly shutdown against the real service and simulator: the warning
level in status and watch, the doctor's policy and poweroff permission, and the drill. The login
manager is always the stand-in on the test's own system bus (logind_standin.py): nothing here
can reach the host's, and the drill never asks for a poweroff."""

import json
import os
import pwd
import re

import dbus
import pytest

import harness
import logind_standin

logind = logind_standin.logind  # the fixture

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
MANAGER = "org.freedesktop.login1.Manager"
TIME = r"\d\d:\d\d:\d\d "

READY = "\n結論：關機路徑就緒，倒數開始後系統會在電池板斷電前停機。\n"


@pytest.fixture
def rig(workdir, make_bus, private_bus, boardsim, cellkeeper, logind):
    """rig(env, *board options, **stand-in options) -> (sim, stand-in or None, run).

    run(*args) runs cellprobe with the test's system bus; the stand-in is left out when
    standin is None."""

    def start(env, *board, standin=True, **options):
        system = make_bus(name="system", bus_type="system")
        login = logind(system, **options) if standin else None
        sim = boardsim("--static", "--soc", "50", "--current", "-1500", *board)
        svc = cellkeeper(sim=sim, system_bus_address=system.address, extra_env=env)
        svc.wait_for_log(r"健康度變化 .*to=ok")

        def run(*args):
            return harness.run_cellprobe(*args, bus_address=private_bus.address,
                                         log_dir=svc.log_dir, system_bus_address=system.address)

        return sim, login, run, system

    return start


def level_of(address):
    conn = dbus.bus.BusConnection(address)
    return str(conn.call_blocking(NAME, PATH, "org.freedesktop.DBus.Properties", "Get", "ss",
                                  (IFACE, "WarningLevel")))


# ------------------------------------------------------------------ status and watch


def test_level_in_status_json_and_watch(rig, private_bus):
    sim, _, run, _ = rig({"BMS_POWER_POLICY": "notify", "BMS_LOW_PERCENT": "60"}, standin=False)
    with harness.cellprobe_watch(private_bus.address) as log:
        log.wait_for(rf"^{TIME}警示等級 → none（正常）$")
        # 50 % under a low threshold of 60 %: low once held for 10 s.
        log.wait_for(rf"^{TIME}警示等級 → low（電量偏低）$", timeout=30)
        status, out, err = run("status")
        assert (status, err) == (0, "") and "\n警示等級  low（電量偏低）\n" in out, out
        status, out, err = run("status", "--json")
        assert (status, err) == (0, "") and json.loads(out)["warning_level"] == "low"
        # Charging cancels it at once.
        mark = log.mark()
        sim.set("current", 2000)
        log.wait_for(rf"^{TIME}警示等級 → none（正常）$", after=mark)
    assert log.find_all(r".", stream="err") == []


# ------------------------------------------------------------------ doctor


@pytest.mark.parametrize("env, answer, line, conclusion", [
    # The harness's own policy: the permission is shown, nothing to conclude.
    ({"BMS_POWER_POLICY": "notify", "BMS_LOW_PERCENT": "30"}, "challenge",
     "低電量策略  notify：低 ≤ 30%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）\n"
     "系統關機權  ❌ challenge（要輸入密碼才行，服務無法回答）\n", None),
    ({"BMS_POWER_POLICY": "shutdown"}, "yes",
     "低電量策略  shutdown：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）\n"
     "系統關機權  ✅ yes（logind 允許服務的使用者關機）\n", None),
    ({"BMS_POWER_POLICY": "shutdown"}, "no", "系統關機權  ❌ no（logind 不允許服務的使用者關機）\n",
     "策略是 shutdown，但無法確定 logind 會讓服務關機：給服務的使用者關機的權限"),
    ({"BMS_POWER_POLICY": "shutdown", "BMS_ACTION_PERCENT": "x"}, "yes",
     "低電量策略  shutdown：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）\n",
     "低電量設定有無效的值（BMS_ACTION_PERCENT=x）：服務改用預設值"),
])
def test_doctor_policy_and_permission(rig, env, answer, line, conclusion):
    _, login, run, _ = rig(env, can_power_off=answer)
    status, out, err = run("doctor")
    assert err == "" and line in out, out
    if conclusion is None:
        assert (status, out.endswith("\n結論：正常。\n")) == (0, True), out
    else:
        assert status == 1 and f"  · {conclusion}" in out, out
    assert login.calls("CanPowerOff") and not login.calls("PowerOff")


# ------------------------------------------------------------------ drill


def test_drill_ready_lists_the_locks_and_never_powers_off(rig):
    _, login, run, system = rig({"BMS_POWER_POLICY": "shutdown"})
    conn = dbus.bus.BusConnection(system.address)
    manager = dbus.Interface(conn.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                             MANAGER)
    locks = [manager.Inhibit("shutdown", "kiosk", "saving the day", "delay"),
             manager.Inhibit("shutdown:sleep", "updater", "flashing", "block"),
             manager.Inhibit("idle", "player", "video", "block")]
    status, out, err = run("drill")
    assert (status, err) == (0, ""), out
    assert out.startswith("演練：只查看，不會關機，也不會斷電。\n\n警示等級    none（正常）  SOC 50%，未充電\n")
    for expected in [
        "低電量策略  shutdown：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）\n",
        "現在會做    什麼都不做（電量正常）\n",
        "電源鍵按下  送出 PowerOffRequested，再要求 logind 關機（PowerOff），20 秒後電池板斷電\n",
        "關機權限    ✅ yes（logind 允許服務的使用者關機）\n",
        "時間預算    電池板倒數 20 秒 − 看到電源鍵最多 3 秒 − 延遲鎖最多 5 秒（InhibitDelayMaxSec）"
        "= 停止服務與停機還有 12 秒（至少要 10 秒）\n",
    ]:
        assert expected in out, out
    uid = os.getuid()
    assert re.search(rf"^抑制鎖      delay kiosk（saving the day）uid {uid} pid \d+ \[shutdown\]："
                     "關機前會等它$", out, re.M), out
    assert re.search(r"^            block updater（flashing）.*：服務會越過它並記錄$", out, re.M), out
    assert re.search(r"^            block player（video）.*：與關機無關$", out, re.M), out
    assert out.endswith(READY)
    members = {c["member"] for c in login.calls()}
    assert {"CanPowerOff", "ListInhibitors"} <= members
    assert not members & {"PowerOff", "ScheduleShutdown"}
    del locks


@pytest.mark.parametrize("env, options, reason", [
    ({"BMS_POWER_POLICY": "notify"}, {},
     "策略是 notify：服務只通知顯示程式，不會讓系統關機"),
    ({"BMS_POWER_POLICY": "shutdown"}, {"can_power_off": "challenge"},
     "logind 不會讓服務關機：給服務的使用者關機的權限"),
    ({"BMS_POWER_POLICY": "shutdown"}, {"inhibit_delay_max_usec": 15_000_000},
     "延遲鎖最多可等 15 秒，停機只剩 2 秒：把 logind.conf 的 InhibitDelayMaxSec 調到 7 秒以下。"),
    ({"BMS_POWER_POLICY": "shutdown"}, {"standin": False},
     "logind 不會讓服務關機：確認系統 bus 與 systemd-logind 在跑"),
])
def test_drill_says_why_the_path_is_not_ready(rig, env, options, reason):
    _, login, run, _ = rig(env, **options)
    status, out, err = run("drill")
    assert (status, err) == (1, ""), out
    assert "\n結論：關機路徑還沒就緒：\n" in out and f"  · {reason}" in out, out
    if login:
        assert not login.calls("PowerOff")


def test_drill_shows_what_the_policy_does_at_a_raised_level(rig, private_bus):
    sim, login, run, _ = rig({"BMS_POWER_POLICY": "shutdown", "BMS_LOW_PERCENT": "80",
                              "BMS_CRITICAL_PERCENT": "60"})
    harness.wait_until(lambda: level_of(private_bus.address) == "critical", timeout=30,
                       what="critical")
    status, out, _ = run("drill")
    assert status == 0, out
    assert ("現在會做    通知顯示程式；電量 ≤ 5% 持續 10 秒或欠壓保護時，送出 PowerOffRequested、"
            "電池板 RequestShutdown，並要求系統關機\n") in out, out
    assert not login.calls("PowerOff")


def test_root_asks_as_the_service_user(workdir, make_bus, private_bus, cellkeeper, logind):
    """The service under another user (nobody, without a board): run as root, the tool asks
    CanPowerOff from a child that took that user, so root's own "yes" never stands in for it."""
    nobody = pwd.getpwnam("nobody")
    os.chmod(workdir, 0o755)
    system = make_bus(name="system", bus_type="system")
    login = logind(system)
    svc = cellkeeper(command=["setpriv", f"--reuid={nobody.pw_uid}",
                              f"--regid={nobody.pw_gid}", "--clear-groups",
                              harness.cellkeeper_path()],
                     system_bus_address=system.address)
    svc.wait_for_log(r"私有 bus 介面已就緒")
    status, out, err = harness.run_cellprobe("drill", bus_address=private_bus.address,
                                             system_bus_address=system.address)
    assert (status, err) == (1, "") and "關機權限    ✅ yes" in out, out
    assert [c["uid"] for c in login.calls("CanPowerOff")] == [nobody.pw_uid]
