"""cellprobe against the real service and the board simulator on a private bus."""

import os
import re
import signal
import stat
import subprocess
import unicodedata
from pathlib import Path

import pytest

import harness
from harness import wait_until

HELP = (
    "cellprobe — ZEVA 電池板服務診斷工具\n"
    "\n"
    "現場維護：\n"
    "  doctor              一頁診斷：健康度、電池、面板電源、統計與結論\n"
    "  status              目前狀態摘要\n"
    "  watch               持續輸出狀態變化\n"
    "  drill               關機演練：低電量策略現在會做什麼、logind 是否讓服務關機、\n"
    "                      誰持有抑制鎖、倒數 20 秒內的時間預算（不會關機，也不會斷電）\n"
    "\n"
    "開發：\n"
    "  flags               解碼保護與報警位元\n"
    "  power               面板電源狀態、持有者、租期\n"
    "  stats               完整統計計數器\n"
    "  poweroff            通知電源板關機（20 秒後斷電）\n"
    "  hold [秒數]         取得面板電源並持有（預設 30 秒），用來實測電源軌與量電流\n"
    "                      按 Ctrl-C 或直接 kill 本行程，服務端都會關閉電源軌\n"
    "  logs [行數]         看持久化的日誌檔（重開機後仍在，journal 會被清空）\n"
    "  record 檔案 [--seconds 秒數]\n"
    "                      把遙測逐筆記錄成電池板記錄檔（CSV），交給開發者重播；\n"
    "                      到時間或按 Ctrl-C 結束，檔案都是完整的\n"
    "\n"
    "選項：\n"
    "  --json              以 JSON 輸出（status / stats / power）\n"
)

# Board values that make every number of the reports predictable.
STATIC = ("--static", "--soc", "85", "--soh", "97", "--voltage", "24123", "--current", "-1500",
          "--temperature", "-5", "--cells", "3301,3302,3303,3304,3305,3306")

IFACE = "org.kovra.Battery1"
NAME = "org.battery.ZEVA_6S1P"
NOT_ON_BUS = f"找不到服務：bus 上沒有 {NAME}"
NO_ANSWER = "服務沒有回應：5 秒內沒有回答"
TIME = r"\d\d:\d\d:\d\d "


class Battery:
    """Reads the service's properties with dbus-python, to wait for observable states."""

    def __init__(self, bus):
        self.conn = bus.connect()

    def get(self, name):
        try:
            return self.conn.call_blocking("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P",
                                           "org.freedesktop.DBus.Properties", "Get", "ss",
                                           (IFACE, name))
        except Exception:  # the service may not own its name yet
            return None

    def wait(self, name, predicate, what):
        return wait_until(lambda: (lambda v: v is not None and predicate(v))(self.get(name)),
                          what=what)


@pytest.fixture
def board(boardsim, cellkeeper, private_bus):
    """Starts simulator and service with `options`; waits for telemetry and power status."""

    def start(*options, wait_power_status=True):
        sim = boardsim(*options)
        svc = cellkeeper(sim)
        bat = Battery(private_bus)
        bat.wait("Health", lambda v: str(v) == "ok", "health ok")
        if wait_power_status:
            bat.wait("PowerStatus", lambda v: len(v) > 0, "power status read back")
        return sim, svc, bat

    return start


# ------------------------------------------------------------------ command line


def test_help_unknown_command_and_statuses(cellprobe):
    for word in ("help", "-h", "--help"):
        assert cellprobe(word) == (0, HELP + "\n", "")
    # Matching is case-sensitive; other options are ignored.
    assert cellprobe("Status") == (2, "", "未知指令：Status\n\n" + HELP + "\n")
    assert cellprobe("--verbose", "nope", "--json") == (2, "", "未知指令：nope\n\n" + HELP + "\n")


@pytest.mark.parametrize("args, error", [
    (("status", "--jsn"), "未知的選項：--jsn"),
    (("--verbose", "stats"), "未知的選項：--verbose"),
    (("status", "now"), "多餘的參數：now"),
    (("hold", "abc"), "秒數要是 0 到 4294967295 的整數，不是「abc」"),
    (("hold", "-3"), "秒數要是 0 到 4294967295 的整數，不是「-3」"),
    (("hold", "4294967296"), "秒數要是 0 到 4294967295 的整數，不是「4294967296」"),
    (("hold", "5", "10"), "多餘的參數：10"),
    (("logs", "abc"), "行數要是 0 到 18446744073709551615 的整數，不是「abc」"),
])
def test_usage_errors_name_what_was_wrong(cellprobe, args, error):
    # Refused before anything is done: no service is needed and no lease is taken.
    assert cellprobe(*args) == (2, "", error + "（用法見 cellprobe help）\n")


def test_connection_failures(workdir, cellprobe):
    bad = harness.unusable_bus_address(workdir)
    status, out, err = cellprobe("status", bus_address=bad)
    assert (status, out) == (1, "")
    assert err == "❌ 連線失敗：No such file or directory（服務可能沒在跑，試試 cellprobe doctor）\n"
    for command in ("power", "stats", "flags", "poweroff", "hold", "watch"):
        assert cellprobe(command, bus_address=bad) == (
            1, "", "❌ 無法連上服務（連線失敗：No such file or directory）\n"), command
    status, out, err = cellprobe("status", bus_address="not a bus address")
    assert status == 1 and err.startswith("❌ 連線失敗：")


NOBODY = 65534


def shipped_private_bus_policy(group: str) -> str:
    """The <policy> elements of the installed private-bus configuration."""
    conf = (harness.REPO / "packaging" / "zeva-bus.conf.in").read_text()
    return "\n".join(re.findall(r"<policy.*?</policy>", conf, re.S)).replace(
        "@CK_POWER_GROUP@", group).replace("@CK_SERVICE_USER@", "root")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the tool as another user")
def test_the_private_bus_refusing_the_user_is_named(make_bus, workdir):
    os.chmod(workdir, 0o755)  # the unprivileged tool must reach the socket
    bus = make_bus(policy=shipped_private_bus_policy("users"))

    def as_nobody():
        proc = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             str(harness.cellprobe_path()), "status"],
            env={**os.environ, "BMS_BUS_ADDRESS": bus.address, "NO_COLOR": "1"},
            capture_output=True, text=True, timeout=60)
        return proc.returncode, proc.stderr

    refused = (1, f"❌ 連線失敗：bus 拒絕了此使用者（uid {NOBODY}）：裝置的私有 bus 只允許 "
                  "root 與 zeva-power 群組連線（服務可能沒在跑，試試 cellprobe doctor）\n")
    # The bus hangs up on a user it does not admit; the tool says so instead of the bare
    # hang-up ("Connection reset by peer" or "connection closed").
    assert as_nobody() == refused
    # On the device the socket itself is for root and the power group only (mode 0660): the
    # refusal comes from the file system, not "Permission denied".
    os.chmod(bus.socket_path, 0o660)
    assert as_nobody() == refused
    # Root gets through; there is no service on this bus.
    status, _, err = harness.run_cellprobe("status", bus_address=bus.address)
    assert (status, err) == (1, f"❌ {NOT_ON_BUS}（服務可能沒在跑，試試 cellprobe doctor）\n")


# The bus is there, the service is not: every command says so with status 1, none prints a
# report of fallback values.
@pytest.mark.parametrize("args, err", [
    (("status",), f"❌ {NOT_ON_BUS}（服務可能沒在跑，試試 cellprobe doctor）\n"),
    (("--json", "status"), f"❌ {NOT_ON_BUS}（服務可能沒在跑，試試 cellprobe doctor）\n"),
    (("power",), f"❌ 無法連上服務（{NOT_ON_BUS}）\n"),
    (("stats", "--json"), f"❌ 無法連上服務（{NOT_ON_BUS}）\n"),
    (("flags",), f"❌ 無法連上服務（{NOT_ON_BUS}）\n"),
    (("hold", "1"), f"❌ 無法連上服務（{NOT_ON_BUS}）\n"),
    (("watch",), f"❌ 無法連上服務（{NOT_ON_BUS}）\n"),
])
def test_service_not_on_the_bus(cellprobe, args, err):
    assert cellprobe(*args) == (1, "", err)


def test_a_hung_service_times_out_and_the_doctor_says_so(board, cellprobe, workdir):
    _, svc, _ = board(*STATIC)
    os.kill(svc.pid, signal.SIGSTOP)
    try:
        assert cellprobe("status") == (
            1, "", f"❌ {NO_ANSWER}（服務可能卡住或被暫停，試試 cellprobe doctor）\n")
        assert cellprobe("power") == (1, "", f"❌ 無法連上服務（{NO_ANSWER}）\n")
        fake = fake_tools(workdir)
        status, out, _ = cellprobe(env=offline_env(fake, "active", "inactive"),
                                   uart=Path(workdir) / "nope")
        assert status == 1
        assert out.startswith("服務        ❌ 服務沒有回應（5 秒內沒有回答）\n"), out
        assert out.endswith(
            "\n結論：\n  · 服務在 bus 上但沒有回應：它卡住了，或被暫停（kill -STOP）。先看 journalctl"
            " -u zeva-cellkeeper -n 50，再 systemctl restart zeva-cellkeeper（systemd 的看門狗逾時"
            "後也會自行重啟它）\n"), out
        status, out, _ = cellprobe("metrics")
        assert status == 0 and "\ncellkeeper_up 0\n" in out
    finally:
        os.kill(svc.pid, signal.SIGCONT)


# ------------------------------------------------------------------ reports


# The battery-time estimates, when the service publishes them, have tests of their own.
TIMES_LINE = re.compile(r"^剩餘時間  .*\n", re.M)
TIMES_JSON = r'(,"time_[a-z_]+":(\d+|null))*'


def test_status_text_and_json(board, cellprobe):
    board(*STATIC)
    status, out, err = cellprobe("status")
    assert (status, TIMES_LINE.sub("", out), err) == (0, (
        "健康度    ok\n"
        "電池      SOC 85%  SOH 97%  24.12V  -1.500A  -5°C\n"
        "電芯      3301 / 3302 / 3303 / 3304 / 3305 / 3306 mV\n"
        "警示等級  none（正常）\n"
        "面板電源  關閉\n"), "")
    expected = ('{"health":"ok","soc":85,"soh":97,"voltage_mv":24123,"current_ma":-1500,'
                '"temperature_c":-5,"panel_power_on":false,"holder":"","expires_in_ms":0,'
                r'"telemetry_age_ms":\d+' + TIMES_JSON + ',"warning_level":"none"}\n')
    for args in (("--json", "status"), ("status", "--json")):
        status, out, err = cellprobe(*args)
        assert (status, err) == (0, "")
        assert re.fullmatch(expected, out), out


# A board that went silent or sends zero frames: the last values are shown as old, with
# their age, and the doctor concludes nothing from them.
@pytest.mark.parametrize("fault, health", [("silent on", "no_response"), ("zero on", "zero_frame")])
def test_old_telemetry_is_shown_as_old(board, cellprobe, fault, health):
    sim, _, bat = board(*STATIC[:1], "--soc", "8", "--work-state", "0x11")
    sim.send(fault)
    bat.wait("Health", lambda v: str(v) == health, health)
    status, out, _ = cellprobe("status", "--json")
    assert status == 0
    assert re.search(rf'^{{"health":"{health}",.*,"telemetry_age_ms":\d+{TIMES_JSON}'
                     r',"warning_level":("[a-z]+"|null)}$', out), out
    status, out, _ = cellprobe("status")
    assert re.search(r"\n          ⚠️  以上是(\d+ 秒|\d+ 分 \d+ 秒)前的舊資料", out), out
    status, out, _ = cellprobe()
    assert status == 1
    assert re.search(r"\n電池        ⚠️  (\d+ 秒|\d+ 分 \d+ 秒)前的舊資料：SOC 8%", out), out
    assert "電量偏低" not in out and "電池進入保護狀態" not in out, out
    assert len(out.split("\n結論：\n")[1].splitlines()) == 1, out


def test_status_and_doctor_before_the_service_has_a_board(cellkeeper, private_bus, cellprobe,
                                                          workdir):
    cellkeeper()  # no serial device at all
    Battery(private_bus).wait("Health", lambda v: str(v) == "no_device", "service up")
    status, out, err = cellprobe("status")
    assert (status, TIMES_LINE.sub("", out), err) == (
        0, "健康度    no_device\n電池      （尚無資料）\n面板電源  關閉\n", "")
    # The unplugged board: a word on the cable and the connector.
    device = Path(workdir) / "ttyLP3"
    status, out, _ = cellprobe(uart=device)
    assert status == 1
    assert out.endswith(f"\n結論：\n  · 找不到串列埠 {device}：電池板的排線或接頭多半沒插好或鬆脫，"
                        "請檢查排線兩端的接頭（用 USB 轉接時，也確認轉接線插上）。\n"), out


def test_power_text_and_json(board, cellprobe):
    board(*STATIC)
    assert cellprobe("power") == (0, (
        "面板 10A   否\n"
        "持有者     （無）\n"
        "電池在位   是\n"
        "PV 充電    否\n"
        "24V 充電   否\n"
        "3A 輸出    否（供電給主機板，本服務不控制）\n"
        "電源鍵     是\n"), "")
    assert cellprobe("power", "--json") == (0, (
        '{"panel_10a_on":false,"holder":"","expires_in_ms":0,"battery_present":true,'
        '"pv_charging":false,"charging_24v":false}\n'), "")


def test_power_without_power_status(board, cellprobe):
    board(*STATIC, "--no-power-status", wait_power_status=False)
    status, out, _ = cellprobe("power")
    assert status == 0
    assert out == "面板 10A   否\n持有者     （無）\n電源狀態位 （尚未回讀）\n"


STATS_KEYS = ("frames_received", "checksum_errors", "timeouts", "reconnects", "forced_power_off",
              "power_off_retries", "legacy_calls")
STATS_LABELS = ("收到封包", "校驗錯誤", "交易逾時", "UART 重連", "強制關閉電源軌", "關閉重送",
                "舊介面呼叫")
WARNING = "\n⚠️  強制關閉電源軌不是 0：代表呼叫端有路徑沒有正確釋放租約。\n"


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def parse_stats(out):
    values = {}
    for label, line in zip(STATS_LABELS, out.splitlines()):
        # Padded to 16 terminal columns (a Chinese character takes two), then one space.
        pad = 17 - columns(label)
        assert line.startswith(label + " " * pad) and line[len(label) + pad] != " ", line
        values[label] = int(line[len(label) + pad:])
    return values


def test_stats_flags_hold_and_the_lease_of_a_killed_holder(board, cellprobe, private_bus):
    sim, svc, bat = board(*STATIC, "--work-state", hex(1 | 1 << 4 | 1 << 7 | 1 << 24))

    status, out, err = cellprobe("stats")
    assert (status, err) == (0, "")
    assert len(out.splitlines()) == 7 and WARNING not in out
    assert parse_stats(out)["收到封包"] > 0
    status, out, _ = cellprobe("stats", "--json")
    assert re.fullmatch(r"\{" + ",".join(f'"{k}":\\d+' for k in STATS_KEYS) + r"\}\n", out)

    assert cellprobe("flags") == (0, (
        "保護（BMS 已介入切斷）\n"
        "  bit0   欠壓保護\n"
        "  bit4   放電過流\n"
        "\n報警（僅警示，不代表故障）\n"
        "  bit24  欠壓報警\n"), "")

    # A holder that is killed: the service ends the lease and counts a forced power-off.
    mark = svc.log.mark()
    holder = subprocess.Popen(
        [str(harness.cellprobe_path()), "hold", "30"],
        env={**os.environ, "BMS_BUS_ADDRESS": private_bus.address},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = harness.LineLog("hold")
    log.attach(holder.stdout, "out")
    log.attach(holder.stderr, "err")
    try:
        log.wait_for(r"^已取得面板電源，租約 \d+，租期 30 秒$", stream="out")
        log.wait_for(r"^  10A=(開|關)  持有者=:\d+\.\d+  租期剩餘 \d+s（本行程剩 29s）$")
        bat.wait("PanelPower", lambda v: bool(v[0]), "panel on")
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    svc.wait_for_log("租約持有者已離線，服務端已強制關閉面板電源", after=mark)
    bat.wait("Stats", lambda v: int(v["forced_power_off"]) >= 1, "forced power-off counted")

    status, out, _ = cellprobe("stats")
    assert status == 0 and out.endswith(WARNING)
    assert parse_stats(out)["強制關閉電源軌"] == 1


def test_hold_counts_down_and_releases(board, cellprobe):
    _, svc, bat = board(*STATIC)
    status, out, err = cellprobe("hold", "2")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert len(lines) == 4, out
    assert re.fullmatch(r"已取得面板電源，租約 \d+，租期 2 秒", lines[0])
    tick = r"  10A=(開|關)  持有者=(:\d+\.\d+)  租期剩餘 \d+s（本行程剩 {}s）"
    assert re.fullmatch(tick.format(1), lines[1]), lines[1]
    assert re.fullmatch(tick.format(0), lines[2]), lines[2]
    assert lines[3] == "時間到，已釋放面板電源。"
    # Released, not left to expire: no forced power-off is counted.
    bat.wait("PanelPower", lambda v: str(v[1]) == "", "lease ended")
    assert int(bat.get("Stats")["forced_power_off"]) == 0


@pytest.mark.parametrize("sig, name", [(signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")])
def test_hold_releases_when_interrupted(board, private_bus, sig, name):
    _, _, bat = board(*STATIC)
    holder = subprocess.Popen(
        [str(harness.cellprobe_path()), "hold", "30"],
        env={**os.environ, "BMS_BUS_ADDRESS": private_bus.address},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = harness.LineLog("hold")
    log.attach(holder.stdout, "out")
    log.attach(holder.stderr, "err")
    try:
        log.wait_for(r"本行程剩 29s")
        holder.send_signal(sig)
        assert holder.wait(20) == 128 + sig
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    log.join()
    log.wait_for(rf"^收到 {name}，已釋放面板電源。$", stream="out")
    assert log.find_all(r".", stream="err") == []
    bat.wait("PanelPower", lambda v: str(v[1]) == "", "lease released")
    assert int(bat.get("Stats")["forced_power_off"]) == 0


def test_hold_refused_while_another_holds(board, cellprobe, private_bus):
    _, _, bat = board(*STATIC)
    bat.conn.call_blocking("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", IFACE,
                           "AcquirePanelPower", "u", (60000,))
    status, out, err = cellprobe("hold", "5")
    assert (status, out) == (1, "")
    # The holder is named with its process.
    assert re.fullmatch(r"取得失敗：panel power already held（面板電源正由 :\d+\.\d+（本 bus 上為 pid \d+：.*python.*）"
                        r" 持有：等它釋放後再試；若是顯示程式持有，先讓它關閉螢幕或停下它）\n", err), err


def test_watch_prints_one_line_per_announced_change(board, private_bus):
    sim, _, _ = board(*STATIC)
    with harness.cellprobe_watch(private_bus.address) as log:
        log.wait_for(r"^監看中（Ctrl-C 結束）…$")
        # The values current at the start, each behind a time stamp.
        log.wait_for(rf"^{TIME}健康度 → ok$")
        log.wait_for(rf"^{TIME}SOC 85%  24\.12V  -1\.500A  -5°C$")
        for soc in (42, 43, 42):
            mark = log.mark()
            sim.set("soc", soc)
            log.wait_for(rf"^{TIME}SOC {soc}%  24\.12V  -1\.500A  -5°C$", after=mark)
        # Only changes: the service announced both properties many times over, but the health
        # never changed and each telemetry value was printed once per change.
        assert len(log.find_all(r"健康度 → ")) == 1
        assert len(log.find_all(r"SOC ")) == 4
        assert log.find_all(r".", stream="err") == []


def test_poweroff_accepted(board, cellprobe):
    sim, _, _ = board(*STATIC)
    mark = sim.mark()
    assert cellprobe("poweroff") == (0, "已通知電源板，20 秒後斷電。\n", "")
    sim.wait_rx("RequestShutdown", after=mark)


def test_poweroff_failure_is_reported(board, cellprobe):
    board(*STATIC, "--silent-for", "0x31")
    status, out, err = cellprobe("poweroff")
    assert (status, out) == (1, "")
    assert err.startswith("失敗：no response（電池板三次都沒有回應這個指令：檢查電池板電源與排線"), err


# ------------------------------------------------------------------ doctor


def doctor_lines(out):
    return out.split("\n")


def test_doctor_all_well(board, cellprobe):
    board(*STATIC)
    status, out, err = cellprobe()
    assert (status, err) == (0, "")
    assert re.fullmatch(
        "服務        ✅ 執行中（介面版本 1）\n"
        "UART        ✅ 正常\n"
        "電池        ✅ SOC 85%  24\\.12V  -1\\.500A  -5°C\n"
        "面板電源    ✅ 關閉\n"
        "統計        收 \\d+ 幀 · 校驗錯誤 \\d+ · 逾時 \\d+ · 重連 \\d+ · 強制關閉電源軌 0\n"
        "低電量策略  notify：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）\n"
        "系統關機權  ⚠️  無法詢問（連不上系統 bus：.*）\n"
        "\n"
        "結論：正常。\n", out), out
    # --json alone also runs the doctor, which ignores it.
    status, out2, _ = cellprobe("--json")
    assert status == 0 and out2.endswith("\n結論：正常。\n")


def test_doctor_low_charge_and_protection(board, cellprobe):
    board(*STATIC[:1], "--soc", "19", "--work-state", "0x11")
    status, out, _ = cellprobe("doctor")
    assert status == 1
    assert "\n電池        ⚠️  SOC 19%  " in out
    assert "\n保護        ❌ 欠壓保護、放電過流\n" in out
    assert out.endswith(
        "\n結論：\n"
        "  · 電量偏低（19%），請確認充電是否正常。\n"
        "  · 電池進入保護狀態（欠壓保護、放電過流），請勿繼續使用並回報。\n")


def test_doctor_panel_on_without_holder(board, cellprobe):
    # A board whose output does not follow the switch-off: lease taken and released.
    sim, _, bat = board(*STATIC, "--stuck-on")
    handle = bat.conn.call_blocking("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", IFACE,
                                    "AcquirePanelPower", "u", (60000,))
    bat.wait("PanelPower", lambda v: bool(v[0]), "panel on under the lease")
    bat.conn.call_blocking("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", IFACE,
                           "ReleasePanelPower", "u", (handle,))
    bat.wait("PanelPower", lambda v: bool(v[0]) and str(v[1]) == "", "panel on, no holder")
    status, out, _ = cellprobe()
    assert status == 1
    assert "\n面板電源    ❌ 開啟中但無人持有租約\n" in out
    assert ("  · 面板 10A 輸出開著卻沒有持有者，裝置會持續耗電。服務會自動重試關閉；若持續出現請回報。\n"
            in out)


def test_doctor_service_not_answering(private_bus, workdir, cellprobe):
    # The bus is there, the service is not: Health cannot be read.
    fake = fake_tools(workdir, systemctl=True)
    status, out, _ = cellprobe(env=offline_env(fake, "inactive", "inactive"),
                               uart=Path(workdir) / "nope")
    assert status == 1
    assert out.startswith(f"服務        ❌ D-Bus 上找不到服務（bus 上沒有 {NAME}）\n")
    assert "\nsystemd     inactive\n" in out


# ------------------------------------------------------------------ offline doctor


def fake_tools(workdir, systemctl=True):
    """Small stand-ins for systemctl and fuser, alone on PATH."""
    d = Path(workdir) / "fakebin"
    d.mkdir(exist_ok=True)
    scripts = {
        # fuser shows how it was called and what its input is.
        "fuser": '#!/bin/sh\nprintf "args:"; printf " [%s]" "$@"; echo\n'
                 'printf "stdin:[%s]\\n" "$(cat)" >&2\n',
    }
    if systemctl:
        scripts["systemctl"] = (
            '#!/bin/sh\n'
            '[ "$1" = is-active ] || exit 64\n'
            'case "$2" in\n'
            '  zeva-cellkeeper.service) echo "$FAKE_STATE";;\n'
            '  zeva-charging-board.service) echo "$FAKE_LEGACY";;\n'
            'esac\n'
            '[ "$FAKE_STATE" = active ] || exit 3\n')
    for name, text in scripts.items():
        p = d / name
        p.write_text(text)
        p.chmod(p.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return d


def offline_env(fakebin, state, legacy):
    # cat (for the fuser stand-in) stays reachable through /bin.
    return {"PATH": f"{fakebin}:/bin:/usr/bin", "FAKE_STATE": state, "FAKE_LEGACY": legacy}


START = ("  · 服務沒有執行：systemctl start zeva-cellkeeper\n"
         "  · 若啟動失敗：journalctl -u zeva-cellkeeper -n 50\n")


@pytest.mark.parametrize("state, legacy, conclusion, legacy_line", [
    ("active", "inactive",
     "  · 服務在跑但 D-Bus 連不上，請看 journalctl -u zeva-cellkeeper -n 50\n", False),
    ("inactive", "active", "  · 這台仍在跑舊版 C 服務。新版尚未安裝或已被停用。\n", True),
    ("failed", "inactive", START, False),
])
def test_offline_doctor(workdir, cellprobe, state, legacy, conclusion, legacy_line):
    fake = fake_tools(workdir)
    device = Path(workdir) / "ttyLP3"
    device.write_text("")
    bad = harness.unusable_bus_address(workdir)
    status, out, err = cellprobe(bus_address=bad, uart=device, env=offline_env(fake, state, legacy))
    assert (status, err) == (1, "")
    assert out == (
        "服務        ❌ 無法連上服務的 D-Bus（No such file or directory）\n"
        f"systemd     {state}\n"
        f"串列埠      ✅ {device} 存在\n"
        f"佔用者      args: [-v] [{device}]\nstdin:[]\n"
        + ("舊版服務    ⚠️  zeva-charging-board.service 正在執行\n" if legacy_line else "")
        + "\n結論：\n" + conclusion)


def test_offline_doctor_without_systemctl_and_device(workdir, cellprobe):
    fake = fake_tools(workdir, systemctl=False)
    device = Path(workdir) / "ttyNone"
    status, out, _ = cellprobe(bus_address=harness.unusable_bus_address(workdir), uart=device,
                               env={"PATH": str(fake)})
    assert status == 1
    assert out == (
        "服務        ❌ 無法連上服務的 D-Bus（No such file or directory）\n"
        "systemd     （無法執行 systemctl）\n"
        f"串列埠      ❌ 找不到 {device}\n"
        "\n結論：\n"
        "  · 找不到 systemctl，無法確認服務狀態：用 pgrep -a cellkeeper 看服務有沒有在跑，"
        "cellprobe logs 看它的日誌\n")


def test_offline_doctor_explains_a_failing_systemctl(workdir, cellprobe):
    # systemctl on a machine that was not booted with systemd (a container, a rescue shell).
    fake = fake_tools(workdir)
    (fake / "systemctl").write_text(
        "#!/bin/sh\necho 'System has not been booted with systemd as init system (PID 1). "
        "Can'\"'\"'t operate.' >&2\necho 'Failed to connect to bus: Host is down' >&2\nexit 1\n")
    status, out, _ = cellprobe(bus_address=harness.unusable_bus_address(workdir),
                               uart=Path(workdir) / "none", env={"PATH": f"{fake}:/bin:/usr/bin"})
    assert status == 1
    assert ("\nsystemd     ⚠️  查詢失敗：System has not been booted with systemd as init system "
            "(PID 1). Can't operate.\nFailed to connect to bus: Host is down\n") in out, out
    assert out.endswith(
        "\n結論：\n  · 無法向 systemd 查詢服務狀態：這台可能不是以 systemd 開機（容器、救援模式），"
        "或 systemd 本身出了問題。用 pgrep -a cellkeeper 看服務有沒有在跑，cellprobe logs 看它的日誌\n"), out


def test_offline_doctor_device_path_is_never_an_option(workdir):
    # A relative device path that begins with "-" reaches fuser as a path, not an option.
    fake = fake_tools(workdir)
    (Path(workdir) / "-k").write_text("")
    env = {**os.environ, **offline_env(fake, "inactive", "inactive"),
           "BMS_BUS_ADDRESS": harness.unusable_bus_address(workdir), "BMS_UART": "-k"}
    proc = subprocess.run([str(harness.cellprobe_path())], cwd=workdir, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert "\n串列埠      ✅ -k 存在\n佔用者      args: [-v] [./-k]\n" in proc.stdout


# ------------------------------------------------------------------ logs


def test_logs(workdir, cellprobe):
    logs = Path(workdir) / "logs"
    logs.mkdir()
    (logs / "cellkeeper.log.2024-05-01").write_text("old\n")
    (logs / "cellkeeper.log.2024-05-02").write_text("b1\nb2\n")
    (logs / "cellkeeper.log.2024-05-03").write_text("c1\r\nc2\nc3")
    (logs / "notes.txt").write_text("n\n")
    assert cellprobe("logs", log_dir=logs) == (0, "b1\nb2\nc1\nc2\nc3\n", "")
    assert cellprobe("logs", "2", log_dir=logs) == (0, "c2\nc3\n", "")
    assert cellprobe("logs", "0", log_dir=logs) == (0, "", "")

    only_other = Path(workdir) / "other"
    only_other.mkdir()
    (only_other / "other.txt").write_text("x\n")
    assert cellprobe("logs", log_dir=only_other) == (1, "", f"{only_other} 裡還沒有日誌檔\n")
    missing = Path(workdir) / "missing"
    assert cellprobe("logs", log_dir=missing) == (1, "", f"找不到日誌目錄：{missing}\n")


def test_logs_of_the_running_service(board, cellprobe):
    _, svc, _ = board(*STATIC)
    status, out, _ = cellprobe("logs", "200")
    assert status == 0
    assert "ZEVA BMS 服務啟動" in out
