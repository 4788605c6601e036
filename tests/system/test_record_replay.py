"""A board recording replayed through the real service and recorded again with cellprobe
record: the rows come back as the board sent them, and the service's TimeToEmpty is what
estimate-replay computes for the recorded file."""

import csv
from collections import Counter
import signal
import subprocess
import time

import dbus
import pytest

from harness import DEFAULT_TIMEOUT, build_dir, cellprobe_path, wait_until
from test_replay import HEADER, ask_telemetry, decode

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"

# An idle pack at first (the static board), then a steady discharge at 7.65 A whose counter
# follows the current, one row a second.
FULL_MAH, START_MAH, LOAD_MA = 8300, 6000, 7650
IDLE = ("--static", "--current", "0", "--remain", str(START_MAH), "--voltage", "24600",
        "--soc", str(round(100 * START_MAH / FULL_MAH)), "--cells", "4100", "--soh", "98",
        "--temperature", "27", "--charge-count", "41")


def discharge_rows(seconds):
    rows = []
    for t in range(seconds):
        remain = START_MAH - LOAD_MA * t / 3600
        cell = 4100 - t // 4
        rows.append((t, 6 * cell + 3, -LOAD_MA, round(remain), round(100 * remain / FULL_MAH),
                     98, 27 + t // 60, 41, 0x01000000, *(cell + d for d in (0, 4, -3, 2, -5, 1))))
    return rows


def write_recording(path, rows):
    with open(path, "w") as f:
        f.write("# made up by the test: a steady 7.65 A discharge\n" + HEADER + "\n")
        f.writelines(",".join(str(v) for v in r) + "\n" for r in rows)
    return path


def read_recording(path):
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f]
    comments = [line for line in lines if line.startswith("#")]
    data = [line for line in lines if not line.startswith("#")]
    assert data[0] == HEADER
    return comments, [tuple(float(v) if i == 0 else int(v) for i, v in enumerate(r))
                      for r in csv.reader(data[1:])]


def estimate_replay(path):
    tool = build_dir() / "tools" / "estimate-replay" / "estimate-replay"
    r = subprocess.run([str(tool), path, "--as-recorded"], capture_output=True, text=True,
                       check=True, timeout=DEFAULT_TIMEOUT)
    lines = r.stdout.splitlines()
    assert lines[0] == "time_s,time_to_empty_s,time_to_full_s,uncertainty_s"
    return [tuple(float(v) for v in line.split(",")) for line in lines[1:]]


def start_cellprobe(private_bus, *args):
    env = {"BMS_BUS_ADDRESS": private_bus.address, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    return subprocess.Popen([str(cellprobe_path()), *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def start_record(private_bus, path, *extra):
    return start_cellprobe(private_bus, "record", path, *extra)


def test_replayed_recording_recorded_again_with_the_service_estimate(
        boardsim, cellkeeper, cellprobe, private_bus, workdir):
    source = discharge_rows(300)
    sim = boardsim(*IDLE)
    cellkeeper(sim=sim).wait_for_log(r"私有 bus 介面已就緒")
    conn = dbus.bus.BusConnection(private_bus.address)
    obj = conn.get_object(NAME, PATH, introspect=False)
    props = lambda: obj.GetAll(IFACE, dbus_interface="org.freedesktop.DBus.Properties")
    wait_until(lambda: props()["LastUpdateMs"] > 0, what="first telemetry")
    # A lease makes the service poll every second.
    obj.AcquirePanelPower(dbus.UInt32(300000), dbus_interface=IFACE)

    watch = start_cellprobe(private_bus, "watch")
    recorded = f"{workdir}/recorded.csv"
    rec = start_record(private_bus, recorded)
    assert rec.stdout.readline().startswith(f"記錄中：{recorded}")
    sim.send(f"replay {write_recording(f'{workdir}/source.csv', source)} speed 1")

    # The service's estimate at every sample: one GetAll is one published state.
    seen = {}
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        p = props()
        seen[int(p["LastUpdateMs"])] = int(p["TimeToEmpty"])
        if sum(1 for v in seen.values() if v) >= 10:
            break
        time.sleep(0.2)
    status, text, _ = cellprobe("status")
    assert status == 0 and "剩餘時間  約 " in text and " ± " in text, text
    status, text, _ = cellprobe("--json", "status")
    assert status == 0 and '"time_to_empty_s":null' not in text, text
    status, text, _ = cellprobe("metrics")
    assert "\ncellkeeper_battery_time_to_empty_seconds " in text, text
    assert "\ncellkeeper_battery_time_uncertainty_seconds " in text, text

    rec.send_signal(signal.SIGINT)
    out, err = rec.communicate(timeout=DEFAULT_TIMEOUT)
    assert rec.returncode == 0, err
    # watch printed the time left once it was known, and nothing about it before.
    watch.terminate()
    lines = [line[9:] for line in watch.communicate(timeout=DEFAULT_TIMEOUT)[0].splitlines()
             if "時間" in line]
    assert lines[0] == "剩餘時間  未知", lines
    assert all(line.startswith("剩餘時間  約 ") and " ± " in line for line in lines[1:]), lines
    assert len(lines) >= 2, lines

    comments, rows = read_recording(recorded)
    assert comments and rows
    assert out.startswith(f"已記錄 {len(rows)} 筆到 {recorded}"), out
    # The first row is the idle board's; the rest are the replayed rows, in order, each as
    # the board sent it (every field but the time).
    idle = rows[0][1:]
    assert (idle[1], idle[2]) == (0, START_MAH)
    fields = {r[1:]: r[0] for r in source}
    replayed = [r for r in rows if r[1:] != idle]
    assert len(replayed) >= 60
    assert all(r[1:] in fields for r in replayed), "a row the board never sent"
    order = [fields[r[1:]] for r in replayed]
    assert order == sorted(order)
    assert all(b - a <= 2 for a, b in zip(order, order[1:])), "rows lost"
    assert rows[0][0] == 0 and all(a[0] < b[0] for a, b in zip(rows, rows[1:]))

    # The property equals the tool's figure for the recorded rows. Between two samples the
    # estimate may appear when its settling time ends: the row before the tool's first one may
    # show it already.
    tool = estimate_replay(recorded)
    assert len(tool) == len(rows)
    # LastUpdateMs of the first row: the offset that most of the service's samples fit.
    offsets = Counter(ms - round(1000 * r[0]) for ms in seen for r in rows)
    first_ms = offsets.most_common(1)[0][0]
    by_ms = {first_ms + round(1000 * r[0]): int(t[1]) for r, t in zip(rows, tool)}
    first_given = min(ms for ms, v in by_ms.items() if v)
    checked = 0
    for ms, value in seen.items():
        if ms not in by_ms:
            continue
        if by_ms[ms] == 0 and value != 0:
            assert ms == max(m for m in by_ms if m < first_given), (ms, value)
            continue
        assert value == by_ms[ms], (ms, value, by_ms[ms])
        checked += value != 0
    assert checked >= 5
    truth = rows[-1][3] * 3600 / LOAD_MA
    assert abs(by_ms[max(by_ms)] - truth) < 0.05 * truth

    # The recording replays: the simulator answers with its last row once past the end.
    sim2 = boardsim("--replay", recorded, "--speed", "1000000")
    wait_until(lambda: decode(ask_telemetry(sim2.link)) == rows[-1][1:],
               what="the replay's last row")


def test_record_ends_after_its_time(boardsim, cellkeeper, private_bus, workdir):
    cellkeeper(sim=boardsim(*IDLE)).wait_for_log(r"私有 bus 介面已就緒")
    path = f"{workdir}/short.csv"
    rec = start_record(private_bus, path, "--seconds", "1")
    out, err = rec.communicate(timeout=DEFAULT_TIMEOUT)
    assert rec.returncode == 0, err
    _, rows = read_recording(path)
    assert out.splitlines()[-1] == f"已記錄 {len(rows)} 筆到 {path}"


@pytest.mark.parametrize("args, error", [
    ([], "record 要接檔案路徑"),
    (["x.csv", "--seconds", "soon"], "秒數要是 1 到 4294967295 的整數，不是「soon」"),
    (["x.csv", "--json"], "未知的選項：--json"),
])
def test_record_usage_errors(cellprobe, args, error):
    status, out, err = cellprobe("record", *args)
    assert (status, out) == (2, "") and err.startswith(error), err


def test_record_into_an_unwritable_file(boardsim, cellkeeper, cellprobe, workdir):
    cellkeeper(sim=boardsim(*IDLE)).wait_for_log(r"私有 bus 介面已就緒")
    status, _, err = cellprobe("record", f"{workdir}/no/such/dir.csv", "--seconds", "1")
    assert status == 1 and "無法寫入" in err and "No such file or directory" in err, err
