"""cellprobe metrics against the real service and the board simulator: the Prometheus text that
node_exporter's textfile collector reads, written the way zeva-cellkeeper-metrics.service does
(through a link into a directory of the collector's own), and checked by Debian's promtool."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

import harness
from harness import wait_until

# Board values that make every series predictable.
BOARD = ("--static", "--voltage", "24123", "--current", "-1500", "--remain", "1234",
         "--temperature", "-5", "--soc", "85", "--soh", "97", "--charge-count", "321",
         "--cells", "3301,3302,3303,3304,3305,3306", "--work-state", "0x81000005",
         "--status-extra", "0xC0")


def series(text: str) -> dict:
    """Sample lines as {name and labels: value text}; promtool checks the rest."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = value
    return out


def promtool_check(text: str):
    done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), done


def wait_for_board(private_bus):
    conn = private_bus.connect()

    def read(name):
        try:
            return conn.call_blocking("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P",
                                      "org.freedesktop.DBus.Properties", "Get", "ss",
                                      ("org.kovra.Battery1", name))
        except Exception:  # the service may not own its name yet
            return None

    wait_until(lambda: read("Health") == "ok" and len(read("PowerStatus") or {}) > 0,
               what="telemetry and power status")


def test_metrics_of_a_running_service(boardsim, cellkeeper, private_bus, cellprobe, workdir):
    sim = boardsim(*BOARD)
    cellkeeper(sim)
    wait_for_board(private_bus)

    # The package's layout: node_exporter's textfile directory holds a link to the file on /run.
    textfile, run = Path(workdir) / "textfile", Path(workdir) / "run"
    textfile.mkdir()
    run.mkdir()
    (textfile / "zeva-cellkeeper.prom").symlink_to(run / "zeva-cellkeeper.prom")
    old_mask = os.umask(0o077)
    try:
        status, out, err = cellprobe("metrics", "--output", textfile / "zeva-cellkeeper.prom")
    finally:
        os.umask(old_mask)
    assert (status, out, err) == (0, "", "")
    assert (textfile / "zeva-cellkeeper.prom").is_symlink()
    written = run / "zeva-cellkeeper.prom"
    assert stat.S_IMODE(written.stat().st_mode) == 0o644
    assert sorted(p.name for p in run.iterdir()) == ["zeva-cellkeeper.prom"]
    text = written.read_text()
    promtool_check(text)
    assert cellprobe("metrics")[1].startswith("# HELP cellkeeper_up ")

    got = series(text)
    expected = {
        "cellkeeper_up": "1",
        'cellkeeper_info{firmware="10.20",interface_version="1"}': "1",
        'cellkeeper_board_health{state="ok"}': "1",
        'cellkeeper_board_health{state="stale"}': "0",
        "cellkeeper_battery_voltage_volts": "24.123",
        "cellkeeper_battery_current_amperes": "-1.5",
        "cellkeeper_battery_temperature_celsius": "-5",
        "cellkeeper_battery_remaining_charge_coulombs": "4442.4",
        "cellkeeper_battery_charge_cycles": "321",
        "cellkeeper_battery_state_of_charge_ratio": "0.85",
        "cellkeeper_battery_state_of_health_ratio": "0.97",
        'cellkeeper_battery_protection{bit="0",name="under_voltage_protection"}': "1",
        'cellkeeper_battery_protection{bit="1",name="over_voltage_protection"}': "0",
        'cellkeeper_battery_protection{bit="2",name="charge_over_current"}': "1",
        'cellkeeper_battery_alarm{bit="24",name="under_voltage_alarm"}': "1",
        'cellkeeper_battery_alarm{bit="31",name="charge_over_current_alarm"}': "1",
        'cellkeeper_battery_alarm{bit="30",name="discharge_over_current_alarm"}': "0",
        'cellkeeper_power_status{flag="pv_charging"}': "1",
        'cellkeeper_power_status{flag="charging_24v"}': "1",
        'cellkeeper_power_status{flag="panel_10a_on"}': "0",
        'cellkeeper_power_status{flag="battery_present"}': "1",
        "cellkeeper_panel_power_on": "0",
        "cellkeeper_panel_lease_held": "0",
        "cellkeeper_panel_lease_remaining_seconds": "0",
        "cellkeeper_reconnects_total": "1",
        "cellkeeper_forced_power_off_total": "0",
    }
    for cell, mv in enumerate(range(3301, 3307), start=1):
        expected[f'cellkeeper_battery_cell_voltage_volts{{cell="{cell}"}}'] = f"3.{mv - 3000}"
    assert {k: got.get(k) for k in expected} == expected
    assert len([k for k in got if k.startswith("cellkeeper_battery_protection{")]) == 14
    assert len([k for k in got if k.startswith("cellkeeper_battery_alarm{")]) == 8
    assert int(got["cellkeeper_frames_received_total"]) > 0


def test_metrics_before_the_board_answers(cellkeeper, private_bus, cellprobe):
    cellkeeper()  # no serial device at all
    conn = private_bus.connect()
    wait_until(lambda: "org.battery.ZEVA_6S1P" in conn.list_names(), what="service on the bus")
    status, out, err = cellprobe("metrics")
    assert (status, err) == (0, "")
    promtool_check(out)
    got = series(out)
    assert got['cellkeeper_board_health{state="no_device"}'] == "1"
    assert got['cellkeeper_info{firmware="",interface_version="1"}'] == "1"
    # Left out, not zero: nothing of the battery or the power-status byte is known yet.
    assert not [k for k in got if k.startswith(("cellkeeper_battery_", "cellkeeper_power_status"))]


def test_unreachable_service_is_written_as_down(workdir, private_bus, cellprobe):
    down = ("# HELP cellkeeper_up 電池服務 cellkeeper 是否回應（1 有回應，0 連不上）\n"
            "# TYPE cellkeeper_up gauge\n"
            "cellkeeper_up 0\n")
    out_file = Path(workdir) / "zeva-cellkeeper.prom"
    out_file.write_text("cellkeeper_up 1\n")  # the last run's file must not survive
    cases = [
        harness.unusable_bus_address(workdir),  # no bus at all
        private_bus.address,                    # the bus runs, the service does not
        "not a bus address",
    ]
    for address in cases:
        assert cellprobe("metrics", bus_address=address) == (0, down, ""), address
        status, out, err = cellprobe("metrics", f"--output={out_file}", bus_address=address)
        assert (status, out, err) == (0, "", ""), address
        assert out_file.read_text() == down
        out_file.write_text("cellkeeper_up 1\n")


def test_write_failures_and_usage(workdir, private_bus, cellprobe):
    missing = Path(workdir) / "missing" / "zeva-cellkeeper.prom"
    assert cellprobe("metrics", "--output", missing) == (
        1, "", f"無法寫入 {missing}：No such file or directory (os error 2)\n")
    usage = "metrics 的 --output 後面要接檔案路徑\n"
    for args in (["metrics", "--output"], ["metrics", "--output="], ["--output", "metrics"]):
        assert cellprobe(*args) == (2, "", usage), args
    for args, problem in ((["metrics", "--jsn"], "未知的選項：--jsn"),
                          (["metrics", "now", "--output", "x.prom"], "多餘的參數：now")):
        assert cellprobe(*args) == (2, "", problem + "（用法見 cellprobe help）\n"), args
    assert not list(Path(workdir).glob("*.prom*"))


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, as the metrics unit's manual runs")
def test_root_follows_no_link_another_user_placed(workdir, private_bus, cellprobe):
    # The package's layout, with the collector's directory in another user's hands: that user
    # replaced the metrics file with a link to a file of root's.
    victim = Path(workdir) / "shadow"
    victim.write_text("secret\n")
    victim.chmod(0o600)
    textfile, run = Path(workdir) / "textfile", Path(workdir) / "run"
    textfile.mkdir()
    run.mkdir()
    (textfile / "zeva-cellkeeper.prom").symlink_to(run / "zeva-cellkeeper.prom")
    (run / "zeva-cellkeeper.prom").symlink_to(victim)
    os.lchown(run / "zeva-cellkeeper.prom", NOBODY, NOBODY)
    os.chown(run, NOBODY, NOBODY)

    status, out, err = cellprobe("metrics", "--output", textfile / "zeva-cellkeeper.prom")
    assert (status, out) == (1, "")
    assert err == (f"無法寫入 {textfile / 'zeva-cellkeeper.prom'}：不跟隨連結 "
                   f"{run / 'zeva-cellkeeper.prom'}：它所在的目錄其他使用者也能寫入，以 root "
                   "執行時不跟隨這種連結\n")
    assert victim.read_text() == "secret\n"
    assert sorted(p.name for p in run.iterdir()) == ["zeva-cellkeeper.prom"]

    # The file itself in that directory is replaced by root's own, never followed.
    (run / "zeva-cellkeeper.prom").unlink()
    (run / "zeva-cellkeeper.prom").write_text("old\n")
    status, _, err = cellprobe("metrics", "--output", textfile / "zeva-cellkeeper.prom")
    assert (status, err) == (0, "")
    written = run / "zeva-cellkeeper.prom"
    assert not written.is_symlink() and written.read_text().startswith("# HELP cellkeeper_up ")
    assert victim.read_text() == "secret\n"
