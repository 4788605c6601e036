"""The board simulator, driven over its pseudo-terminal from Python."""

import errno
import os
import re
import select
import signal
import struct

import pytest

from harness import DEFAULT_TIMEOUT, checksum, frame, policy_deny_own

VERSION, TELEMETRY, POWER = 0x01, 0x02, 0x03
OFF, ON, KEY_STATE, ACK_SHUTDOWN, SHUTDOWN, SET_KEY = 0x11, 0x12, 0x13, 0x14, 0x31, 0xF1
LENGTHS = {VERSION: 6, TELEMETRY: 31}


class Port:
    """The service's side of the line: the slave end, opened through the link."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def read_exact(self, n, timeout=DEFAULT_TIMEOUT) -> bytes:
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            assert ready, f"no answer; got {data.hex(' ')}"
            chunk = os.read(self.fd, n - len(data))
            assert chunk, "end of data"
            data += chunk
        return data

    def ask(self, code, arg=0) -> bytes:
        os.write(self.fd, frame(code, arg))
        return self.read_exact(LENGTHS.get(code, 5))

    def pending(self) -> bool:
        ready, _, _ = select.select([self.fd], [], [], 0)
        return bool(ready)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def port_of():
    ports = []

    def open_port(sim):
        p = Port(sim.link)
        ports.append(p)
        return p

    yield open_port
    for p in ports:
        p.close()


def well_formed(answer: bytes, code: int):
    assert answer[0] == 0xA0 and answer[1] == code and answer[2] == len(answer)
    assert answer[-1] == checksum(answer[:-1]), answer.hex(" ")


def power_status(port) -> int:
    answer = port.ask(POWER)
    well_formed(answer, POWER)
    return answer[3]


def test_answers_are_well_formed_and_logged(boardsim, port_of):
    sim = boardsim("--static")
    port = port_of(sim)
    for code in (VERSION, TELEMETRY, POWER, OFF, ON, KEY_STATE, ACK_SHUTDOWN, SHUTDOWN, SET_KEY):
        answer = port.ask(code)
        well_formed(answer, code)
        assert len(answer) == LENGTHS.get(code, 5)
    sim.wait_for(r"^tx A0 02 1F( [0-9A-F]{2}){28} ReqTelemetry$")
    # The answer can reach the port before the simulator's line about it reaches the test.
    sim.wait_for(r"^tx A0 F1 .* SetPowerKey$")
    assert sim.received() == [frame(c) for c in (1, 2, 3, 0x11, 0x12, 0x13, 0x14, 0x31, 0xF1)]
    assert sim.received("ReqTelemetry") == [frame(TELEMETRY)]


def test_version_default_and_option(boardsim, port_of):
    assert port_of(boardsim()).ask(VERSION)[3:5] == bytes([10, 20])
    assert port_of(boardsim("--fw", "3.4")).ask(VERSION)[3:5] == bytes([3, 4])


def test_telemetry_layout(boardsim, port_of):
    sim = boardsim(
        "--voltage", "25200", "--current", "-1500", "--remain", "4321",
        "--work-state", "0x81000005", "--charge-count", "77",
        "--cells", "4001,4002,4003,4004,4005,4006", "--temperature", "25",
        "--soc", "55", "--soh", "98",
    )
    t = port_of(sim).ask(TELEMETRY)
    well_formed(t, TELEMETRY)
    assert t[3:5] == bytes([0x62, 0x70])
    assert t[5:7] == bytes([0xFA, 0x24])
    assert struct.unpack(">H", t[7:9])[0] == 4321
    assert t[9:13] == bytes([0x81, 0x00, 0x00, 0x05])
    assert struct.unpack(">H", t[13:15])[0] == 77
    assert struct.unpack(">6H", t[15:27]) == (4001, 4002, 4003, 4004, 4005, 4006)
    assert (t[27], t[28], t[29]) == (0x46, 55, 98)


def test_zero_frame_keeps_everything_but_voltages(boardsim, port_of):
    port = port_of(boardsim("--static", "--zero", "--soc", "42"))
    t = port.ask(TELEMETRY)
    well_formed(t, TELEMETRY)
    assert t[3:5] == b"\0\0" and t[15:27] == bytes(12)
    assert t[28] == 42 and t[5:7] != b"\0\0"


def test_runtime_set_commands(boardsim, port_of):
    sim = boardsim()
    port = port_of(sim)
    sim.set("soc", 15)
    sim.set("current", -1500)
    sim.set("voltage", 0)
    sim.set("work_state", "0x81000005")
    t = port.ask(TELEMETRY)
    assert t[28] == 15 and t[5:7] == bytes([0xFA, 0x24])
    assert t[3:5] == b"\0\0" and t[9:13] == bytes([0x81, 0, 0, 5])
    # Cells follow the voltage until set explicitly.
    assert t[15:27] == bytes(12)
    assert sim.state()["soc"] == "15"


@pytest.mark.parametrize(
    "line",
    ["bogus", "set soc", "set soc 300", "set nothing 1", "zero maybe", "silent-for 0x1FF",
     "set fw 10", "set set 1", "set output maybe"],
)
def test_bad_control_lines_are_refused(boardsim, line):
    sim = boardsim()
    assert sim.send(line, check=False).startswith("error")
    assert sim.send("state").startswith("state")


def test_quirk_applies_to_power_status_only(boardsim, port_of):
    port = port_of(boardsim("--quirk"))
    answer = port.ask(POWER)
    assert answer[-1] == (checksum(answer[:-1]) - 0x60) & 0xFF
    well_formed(port.ask(VERSION), VERSION)
    well_formed(port.ask(ON), ON)


# (options, requests sent before the readback, expected power-status byte)
POWER_CASES = [
    ((), [], 0x0A),
    ((), [(ON, 0)], 0x2A),
    ((), [(ON, 0), (OFF, 0)], 0x0A),
    ((), [(SET_KEY, 0)], 0x08),
    ((), [(SET_KEY, 0), (SET_KEY, 1)], 0x0A),
    (("--battery", "off", "--key", "off"), [], 0x00),
    (("--output", "on"), [], 0x2A),
    (("--refuse-on",), [(ON, 0)], 0x0A),
    (("--stuck-on",), [(ON, 0), (OFF, 0)], 0x2A),
    (("--status-extra", "0xC0"), [(SHUTDOWN, 0)], 0xCB),
]


@pytest.mark.parametrize("options,requests,status", POWER_CASES)
def test_power_status_follows_commands(boardsim, port_of, options, requests, status):
    port = port_of(boardsim(*options))
    for code, arg in requests:
        ack = port.ask(code, arg)
        well_formed(ack, code)
        refused = code == ON and "--refuse-on" in options
        assert ack[3] == (0 if refused else 1)
    assert power_status(port) == status


# (options, steps: a request code sent or a control line run, "event output" lines expected)
OUTPUT_EVENT_CASES = [
    ((), [ON, OFF], ["on", "off"]),
    ((), [ON, ON, "output on", OFF, OFF], ["on", "off"]),
    (("--refuse-on",), [ON], []),
    (("--stuck-on",), [ON, OFF, "stuck-on off", OFF], ["on", "off"]),
    ((), ["output on", "set output off", "set output off"], ["on", "off"]),
    (("--output", "on"), [ON, OFF], ["off"]),
    (("--silent",), [ON], []),
    (("--silent-for", "0x11"), [ON, OFF], ["on"]),
]


@pytest.mark.parametrize("options,steps,events", OUTPUT_EVENT_CASES)
def test_output_changes_are_reported(boardsim, port_of, options, steps, events):
    sim = boardsim(*options)
    port = port_of(sim)
    for step in steps:
        if isinstance(step, str):
            sim.send(step)
            continue
        mark = sim.mark()
        os.write(port.fd, frame(step))
        sim.wait_for(r"^(tx|silent) ", after=mark)
    sim.state()  # every line printed before the answer to "state" has been read
    assert [m.group(1) for m in sim.log.find_all(r"^event output (on|off)$")] == events


def test_output_and_battery_controls(boardsim, port_of):
    sim = boardsim()
    port = port_of(sim)
    sim.send("output on")
    sim.set("battery", "off")
    assert power_status(port) == 0x22
    sim.send("stuck-on on")
    port.ask(OFF)
    assert power_status(port) & 0x20
    sim.send("stuck-on off")
    port.ask(OFF)
    assert not power_status(port) & 0x20


def test_long_press(boardsim, port_of):
    sim = boardsim()
    port = port_of(sim)
    assert port.ask(KEY_STATE)[3] == 0
    sim.press()
    assert port.ask(KEY_STATE)[3] == 1
    assert power_status(port) & 0x01
    assert port.ask(ACK_SHUTDOWN)[3] == 1
    sim.send("clear-press")
    assert port.ask(KEY_STATE)[3] == 0


def test_silent_for_chosen_commands(boardsim, port_of):
    sim = boardsim("--silent-for", "0x03,0x12")
    port = port_of(sim)
    for code, name in ((POWER, "ReqPowerStatus"), (ON, "Panel10aOn")):
        after = sim.mark()
        os.write(port.fd, frame(code))
        sim.wait_for(rf"^silent {name} silent-for$", after=after)
    # Nothing was written for them: the next bytes are the version answer.
    assert port.ask(VERSION)[:3] == bytes([0xA0, 0x01, 0x06])
    sim.send("silent-for none")
    well_formed(port.ask(POWER), POWER)


# Firmware that never answers ReqPowerStatus: 10.17 (the old firmware of the units in the
# field, as cellkeeper-dbus(7) says), or any with --no-power-status. Other versions answer.
POWER_STATUS_FIRMWARE = [
    ((), [], None),
    (("--fw", "10.17"), [], "old-firmware"),
    (("--fw", "10.18"), [], None),
    (("--fw", "1.5"), [], None),
    (("--no-power-status",), [], "silent-for"),
    ((), ["set fw 10.17"], "old-firmware"),
    (("--fw", "10.17"), ["set fw 10.20"], None),
]


@pytest.mark.parametrize("options,commands,silence", POWER_STATUS_FIRMWARE)
def test_power_status_by_firmware(boardsim, port_of, options, commands, silence):
    sim = boardsim(*options)
    port = port_of(sim)
    for command in commands:
        sim.send(command)
    if silence is None:
        well_formed(port.ask(POWER), POWER)
        return
    after = sim.mark()
    os.write(port.fd, frame(POWER))
    sim.wait_for(rf"^silent ReqPowerStatus {silence}$", after=after)
    well_formed(port.ask(TELEMETRY), TELEMETRY)


def test_silent_board_answers_nothing(boardsim, port_of):
    sim = boardsim("--silent")
    port = port_of(sim)
    after = sim.mark()
    os.write(port.fd, frame(VERSION) + frame(TELEMETRY))
    sim.wait_for(r"^silent ReqTelemetry silent$", after=after)
    assert not port.pending()
    sim.send("silent off")
    well_formed(port.ask(VERSION), VERSION)


def test_noise_and_bad_checksums(boardsim, port_of):
    sim = boardsim("--static", "--noise", "2", "--badsum", "3")
    port = port_of(sim)
    start = sim.mark()
    for _ in range(6):
        after = sim.mark()
        os.write(port.fd, frame(VERSION))
        sim.wait_for(r"^tx A0 01 06 ", after=after)
    noise = [bytes.fromhex(m.group(1)) for m in sim.log.find_all(r"^tx-noise (.*)$", after=start)]
    assert len(noise) == 3 and all(n and 0xA0 not in n for n in noise)
    assert len(sim.log.find_all(r"^tx .* badsum$", after=start)) == 2
    # Cut the stream at header bytes: each piece is one whole frame followed by any noise.
    stream = port.read_exact(6 * 6 + sum(len(n) for n in noise))
    pieces = stream.split(b"\xa0")
    assert pieces[0] == b""
    frames = [b"\xa0" + p[:5] for p in pieces[1:]]
    assert [p[5:] for p in pieces[1:] if p[5:]] == noise
    assert all(f[:3] == bytes([0xA0, 0x01, 0x06]) for f in frames)
    bad = [i for i, f in enumerate(frames) if f[-1] != checksum(f[:-1])]
    assert bad == [2, 5]


def test_junk_is_reported_and_skipped(boardsim, port_of):
    sim = boardsim()
    port = port_of(sim)
    os.write(port.fd, b"\x11\x22" + bytes([0xA0, 0x01, 0x05, 0x00, 0x00]))
    sim.wait_for(r"^rx-junk ")
    well_formed(port.ask(VERSION), VERSION)


def test_unplug_and_replug(boardsim, port_of):
    sim = boardsim()
    old = port_of(sim)
    first_pts = sim.pts
    assert os.readlink(sim.link) == first_pts
    sim.unplug()
    sim.wait_for(r"^unplugged$")
    assert not os.path.lexists(sim.link)
    try:
        ended = os.read(old.fd, 16) == b""
    except OSError as e:
        ended = e.errno == errno.EIO
    assert ended
    sim.replug()
    assert os.readlink(sim.link) == sim.pts
    well_formed(port_of(sim).ask(VERSION), VERSION)


def test_drift_flips_the_current(boardsim, port_of):
    sim = boardsim("--current", "1200", "--soc", "50", "--cycle", "2")
    port = port_of(sim)
    sim.wait_for(r"^event discharging$")
    # Freeze the drift; whatever phase it froze in, the telemetry shows it.
    frozen = sim.log.find_all(r"^(event (?:dis)?charging|ok drift off)$")
    sim.send("drift off")
    phases = [m.group(1) for m in sim.log.find_all(r"^(?:event ((?:dis)?charging)|ok drift off)$")]
    last = [p for p in phases if p][-1]
    assert frozen and last in ("charging", "discharging")
    t = port.ask(TELEMETRY)
    current = struct.unpack(">h", t[5:7])[0]
    assert current == (1200 if last == "charging" else -1200)
    assert t[28] != 50 or phases.count("discharging") > 0


def test_survives_stdin_close_and_stops_on_sigterm(boardsim, port_of):
    sim = boardsim()
    sim.proc.stdin.close()
    well_formed(port_of(sim).ask(VERSION), VERSION)
    assert sim.stop(signal.SIGTERM) == 0
    sim.log.wait_for(r"^stopped$")
    assert not os.path.lexists(sim.link)


def test_replaces_existing_symlink_but_not_a_file(boardsim, workdir):
    link = os.path.join(workdir, "ttyBMS")
    os.symlink("/nonexistent", link)
    sim = boardsim(link=link)
    assert os.readlink(link) == sim.pts
    sim.stop()
    open(link, "w").close()
    with pytest.raises(AssertionError):
        boardsim(link=link)


# The harness pieces that every system test leans on.


def test_private_bus_allows_owning_names(private_bus):
    import dbus

    conn = private_bus.connect()
    reply = conn.request_name("org.battery.ZEVA_6S1P", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    assert reply == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    conn.close()


def test_deny_own_policy(make_bus):
    import dbus

    bus = make_bus(policy=policy_deny_own("org.battery.ZEVA_6S1P"), bus_type="system")
    conn = bus.connect()
    with pytest.raises(dbus.exceptions.DBusException) as denied:
        conn.request_name("org.battery.ZEVA_6S1P", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    assert denied.value.get_dbus_name() == "org.freedesktop.DBus.Error.AccessDenied"
    # Connecting and calling still work, and other names can be owned.
    assert conn.get_unique_name().startswith(":")
    assert conn.request_name("org.example.Other") == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    conn.close()


def test_service_environment_and_notify_socket(cellkeeper, boardsim, notify_socket, workdir):
    sim = boardsim()
    # A stand-in service: prints its environment, reports ready, exits 0 on SIGTERM.
    script = (
        "import os, signal, socket, time\n"
        "signal.signal(signal.SIGTERM, lambda *a: (print('bye', flush=True), os._exit(0)))\n"
        "for k in sorted(os.environ): print(k + '=' + os.environ[k], flush=True)\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "s.sendto(b'READY=1\\n', os.environ['NOTIFY_SOCKET'])\n"
        "while True: time.sleep(1)\n"
    )
    svc = cellkeeper(sim, notify_socket=notify_socket, baud=9600,
                     command=["/usr/bin/python3", "-c", script])
    notify_socket.wait_for(r"^READY=1\n$")
    expected = {
        "BMS_UART": sim.link,
        "BMS_BAUD": "9600",
        "BMS_LOG_DIR": str(svc.log_dir),
        "CELLKEEPER_LOG": "debug",
        "NO_COLOR": "1",
        "NOTIFY_SOCKET": notify_socket.path,
    }
    for key, value in expected.items():
        svc.wait_for_log(rf"^{key}={re.escape(value)}$")
    svc.wait_for_log(r"^DBUS_SESSION_BUS_ADDRESS=unix:path=")
    svc.wait_for_log(rf"^DBUS_SYSTEM_BUS_ADDRESS=unix:path={re.escape(workdir)}/")
    assert svc.stop() == 0
    assert svc.log.find_all(r"^bye$")
