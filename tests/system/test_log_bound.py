"""The service's log file stays bounded while the service runs: a day's file that is full goes on
in the next piece, which `cellprobe logs` reads in order, and each new file makes room by
deleting the oldest; a client that loops AcquirePanelPower(0) leaves a few lines and their
counts in the file instead of one line per expiry. Real cellkeeper, cellprobe, dbus-daemon and
the board simulator."""

import re
import time
from datetime import datetime, timezone
from pathlib import Path

import dbus

from harness import wait_until

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
MIB = 1 << 20
EXPIRED = " WARN cellkeeper::service: 租期到期，服務端已強制關閉面板電源 client="
COUNT = re.compile(r"^(\S+)  WARN cellkeeper::service: … 上一行又重複了 (\d+) 次$")


def log_files(log_dir: Path) -> list[Path]:
    return sorted(p for p in log_dir.iterdir() if p.name.startswith("cellkeeper.log"))


def test_full_day_file_goes_on_in_the_next_piece(workdir, boardsim, cellkeeper, cellprobe):
    logs = Path(workdir) / "bounded"
    logs.mkdir()
    today = datetime.now(timezone.utc).strftime("%Y-%m-%d")
    old = [logs / f"cellkeeper.log.2020-01-0{d}" for d in range(1, 6)]
    for path in old:
        path.write_bytes((b"x" * 1023 + b"\n") * 1600)  # 1600 KiB each
    # Today's file, a few lines short of a whole piece.
    earlier = "".join(f"earlier line {i:06}\n" for i in range((MIB - 64) // 20))
    (logs / f"cellkeeper.log.{today}").write_text(earlier)
    (logs / "notes.txt").write_text("not a log file\n")

    sim = boardsim("--static")
    svc = cellkeeper(sim, log_filter="info", extra_env={"BMS_LOG_DIR": str(logs)})
    svc.wait_for_log(r"INFO cellkeeper::transport: UART 已開啟")

    # Start-up kept 8 MiB (the oldest went); the new piece then made room for itself.
    names = [p.name for p in log_files(logs)]
    assert names == [p.name for p in old[2:]] + [f"cellkeeper.log.{today}",
                                                 f"cellkeeper.log.{today}.000001"]
    assert sum(p.stat().st_size for p in log_files(logs)) <= 8 * MIB
    assert (logs / "notes.txt").read_text() == "not a log file\n"

    status, out, err = cellprobe("logs", "1000", log_dir=logs)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    last_earlier = lines.index(earlier.splitlines()[-1])
    assert "日誌同時寫入檔案（重開機後仍可查）" in lines[last_earlier + 1]
    assert any("ZEVA BMS 服務啟動" in line for line in lines[last_earlier + 1:])


def test_acquire_zero_loop_is_folded_into_counts(boardsim, cellkeeper, private_bus):
    sim = boardsim("--static")
    svc = cellkeeper(sim, log_filter="info")
    svc.wait_for_log(r"INFO cellkeeper: 私有 bus 介面已就緒")
    conn = dbus.bus.BusConnection(private_bus.address)
    obj = conn.get_object(NAME, PATH, introspect=False)
    props = dbus.Interface(obj, "org.freedesktop.DBus.Properties")
    wait_until(lambda: str(props.Get(IFACE, "Health")) == "ok", what="health ok")

    # Loops until the service has logged five expiries (the minimum off time paces them), at
    # most 30 s.
    me = conn.get_unique_name()
    expiry = re.escape(EXPIRED + me) + "$"
    end = time.monotonic() + 30
    while len(svc.log.find_all(expiry)) < 5 and time.monotonic() < end:
        try:
            obj.AcquirePanelPower(dbus.UInt32(0), dbus_interface=IFACE)
        except dbus.DBusException:
            pass
    wait_until(lambda: not bool(props.Get(IFACE, "PanelPower")[0]), what="panel off")
    assert svc.stop() == 0  # the stop writes the last count

    expired = len(svc.log.find_all(expiry))
    assert expired >= 5, "too few expiries to fold"
    written, counted, times = 0, 0, []
    for p in log_files(svc.log_dir):
        for line in p.read_text().splitlines():
            if line.endswith(EXPIRED + me):
                written += 1
                times.append(datetime.fromisoformat(line.split(" ")[0].replace("Z", "+00:00")))
            elif m := COUNT.match(line):
                counted += int(m.group(2))
    # Every expiry is in the file, written or counted, and at most one written per 10 s.
    assert written + counted == expired
    span = (times[-1] - times[0]).total_seconds()
    assert written <= 2 + span // 10, (written, counted, span)
