"""The board simulator replaying a board recording: on its own line, and through the real
service on a private bus."""

import os
import select
import subprocess

import dbus
import pytest

from harness import DEFAULT_TIMEOUT, boardsim_path, frame, wait_until

HEADER = ("time_s,voltage_mv,current_ma,remain_capacity_mah,soc,soh,temperature_c,charge_count,"
          "work_state,cell1_mv,cell2_mv,cell3_mv,cell4_mv,cell5_mv,cell6_mv")
TELEMETRY = 0x02


def make_rows(n, spacing):
    """Rows whose every field differs from row to row, the voltage naming the row."""
    return [(i * spacing, 24000 + i, -1500 - i, 7000 - i, 80 - i % 50, 97, 25 + i % 10,
             33, i, *(4000 + i + c for c in range(6))) for i in range(n)]


def write_recording(path, rows):
    with open(path, "w") as f:
        f.write("# made by the test\n" + HEADER + "\n")
        for r in rows:
            f.write(",".join(str(v) for v in r) + "\n")
    return path


def decode(answer: bytes):
    """The telemetry answer's fields, in the order of a recording row (time left out)."""
    be = lambda o: int.from_bytes(answer[o:o + 2], "big")
    current = be(5) - 0x10000 if be(5) >= 0x8000 else be(5)
    return (be(3), current, be(7), answer[28], answer[29], answer[27] - 45, be(13),
            int.from_bytes(answer[9:13], "big"), *(be(15 + 2 * c) for c in range(6)))


def ask_telemetry(link):
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        os.write(fd, frame(TELEMETRY))
        data = b""
        while len(data) < 31:
            ready, _, _ = select.select([fd], [], [], DEFAULT_TIMEOUT)
            assert ready, f"no answer; got {data.hex(' ')}"
            data += os.read(fd, 31 - len(data))
        return data
    finally:
        os.close(fd)


@pytest.mark.parametrize("speed, loop", [("1", False), ("1000000", False), ("1000000", True)])
def test_telemetry_answers_carry_the_row_in_force(boardsim, workdir, speed, loop):
    rows = make_rows(40, 0.25)
    rec = write_recording(f"{workdir}/rec.csv", rows)
    sim = boardsim("--replay", rec, "--speed", speed, *(["--loop"] if loop else []))
    for _ in range(3):
        after = sim.mark()
        answer = ask_telemetry(sim.link)
        m = sim.wait_for(r"^replay (\d+) ([0-9.]+)$", after=after)
        index, at = int(m.group(1)), float(m.group(2))
        assert decode(answer) == rows[index - 1][1:]
        # The row is the latest at or before the replay time.
        assert rows[index - 1][0] <= at + 1e-3
        if index < len(rows):
            assert at < rows[index][0]
        if loop:
            assert at <= rows[-1][0]
        elif speed != "1":
            assert index == len(rows), "past the end the last row stays in force"


@pytest.mark.parametrize("args, error", [
    (["--replay", "{dir}/missing.csv"], "cannot open"),
    (["--replay", "{dir}/bad.csv"], "line 2: not the recording header"),
    (["--replay", "{dir}/empty.csv"], "no rows"),
    (["--speed", "2"], "--speed and --loop go with --replay"),
    (["--replay", "{dir}/empty.csv", "--speed", "0"], "speed takes a factor above 0"),
    (["--replay", "{dir}/empty.csv", "--speed", "fast"], "--speed takes a number"),
])
def test_unusable_replay_is_refused(workdir, args, error):
    with open(f"{workdir}/bad.csv", "w") as f:
        f.write("# comment\ntime_s,voltage_mv\n")
    write_recording(f"{workdir}/empty.csv", [])
    r = subprocess.run([str(boardsim_path()), "--link", f"{workdir}/link",
                        *(a.format(dir=workdir) for a in args)],
                       capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert r.returncode == 2 and error in r.stderr, r.stderr


def test_replay_started_and_stopped_by_control_commands(boardsim, workdir):
    rows = make_rows(5, 1)
    rec = write_recording(f"{workdir}/rec.csv", rows)
    sim = boardsim("--static")
    assert sim.send("replay /no/such.csv", check=False).startswith("error /no/such.csv")
    assert sim.send(f"replay {rec} speed", check=False).startswith("error usage")
    sim.send(f"replay {rec} speed 1000000 loop")
    sim.send(f"replay {rec} speed 1000000")
    after = sim.mark()
    assert decode(ask_telemetry(sim.link)) == rows[-1][1:]
    assert sim.wait_for(r"^replay (\d+) ", after=after).group(1) == "5"
    sim.send("replay off")
    after = sim.mark()
    assert decode(ask_telemetry(sim.link)) == rows[-1][1:], "the last row's values stay"
    sim.wait_for(r"^tx A0 02 ", after=after)
    assert not sim.log.find_all(r"^replay ", after=after, stream="out")


def test_service_publishes_the_replayed_rows(boardsim, cellkeeper, private_bus, workdir):
    # One row a second; the idle service polls every 10 s, so two polls see two rows.
    rows = make_rows(600, 1)
    by_voltage = {r[1]: r for r in rows}
    sim = boardsim("--replay", write_recording(f"{workdir}/rec.csv", rows))
    svc = cellkeeper(sim=sim)
    svc.wait_for_log(r"私有 bus 介面已就緒")
    conn = dbus.bus.BusConnection(private_bus.address)
    obj = conn.get_object("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", introspect=False)

    def get(prop):
        return obj.Get("org.kovra.Battery1", prop, dbus_interface="org.freedesktop.DBus.Properties")

    seen = []
    for _ in range(2):
        last = int(get("LastUpdateMs"))
        wait_until(lambda: int(get("LastUpdateMs")) != last, timeout=30, what="new telemetry")
        t = get("Telemetry")
        row = by_voltage[int(t["voltage_mv"])]
        assert (int(t["current_ma"]), int(t["remain_capacity_mah"]), int(t["soc"]),
                int(t["temperature_c"]), list(t["cells_mv"])) == (
                    row[2], row[3], row[4], row[6], list(row[9:]))
        seen.append(rows.index(row) + 1)
    answered = {int(m.group(1)) for m in sim.log.find_all(r"^replay (\d+) ", stream="out")}
    assert set(seen) <= answered
    assert seen[0] < seen[1], "replay time moves on"
