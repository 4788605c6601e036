"""cellkeeper against the board simulator on a real pty: start-up, the serial link and its
recovery, exclusive use of the device, and the stop sequence."""

import re
import signal
from datetime import datetime
from pathlib import Path

import harness
from harness import wait_until

OPENED = r"INFO cellkeeper::transport: UART 已開啟 path="
OPEN_FAILED = r"DEBUG cellkeeper::transport: UART 開啟失敗，稍後重試 path=(\S+) error=(.*)$"
LINK_LOST = r"WARN cellkeeper::transport: UART 連線中斷 path="
TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z")


def stamp(line: str) -> float:
    return datetime.fromisoformat(TIME.match(line).group(1)).timestamp()


def test_link_up_sequence_on_the_wire(boardsim, cellkeeper):
    sim = boardsim("--static")
    svc = cellkeeper(sim, log_filter="trace")
    svc.wait_for_log(OPENED + re.escape(sim.link))
    sim.wait_for(r"^tx .* ReqTelemetry$")
    sim.wait_for(r"^tx .* ReqPowerKeyState$")
    names = [m.group(1) for m in sim.log.find_all(r"^rx (?:[0-9A-F]{2} ){5}(\S+)$")]
    assert names[:2] == ["Panel10aOff", "ReqVersion"], names
    assert sorted(names[2:4]) == ["ReqPowerKeyState", "ReqTelemetry"], names
    # One command on the wire at a time: every request was answered before the next one.
    lines = [t for _, t in sim.log.lines if t.startswith(("rx ", "tx "))]
    kinds = [t.split()[0] for t in lines[:8]]
    assert kinds == ["rx", "tx"] * 4, lines[:8]
    # Every frame written is logged with its bytes, and every answer read.
    svc.wait_for_log(r"DEBUG cellkeeper::transport: 已送出 frame=\[160, 17, 5, 0, 182\]")
    svc.wait_for_log(r"TRACE cellkeeper::transport: 收到 bytes=\[160, 17, 5, \d+, \d+\]")


def test_backoff_while_missing_then_device_appears(workdir, boardsim, cellkeeper):
    link = Path(workdir) / "late-board"
    svc = cellkeeper(uart=link)
    wait_until(lambda: len(svc.log.find_all(OPEN_FAILED)) >= 4, timeout=30,
               what="four failed opens")
    failures = [m.string for m in svc.log.find_all(OPEN_FAILED)]
    assert all("No such file or directory (os error 2)" in f for f in failures), failures
    times = [stamp(f) for f in failures[:4]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # 0.5 s, 1 s, 2 s apart; late wake-ups on a busy machine only make them longer.
    for gap, expected in zip(gaps, [0.5, 1.0, 2.0]):
        assert expected * 0.9 <= gap <= expected + 3.0, gaps
    assert not svc.log.find_all(OPENED)

    mark = svc.log.mark()
    sim = boardsim("--static", link=link)
    svc.wait_for_log(OPENED + re.escape(str(link)), after=mark, timeout=40)
    sim.wait_rx("Panel10aOff")
    sim.wait_rx("ReqVersion")


def test_second_service_on_the_same_device_does_not_disturb_the_first(
    boardsim, cellkeeper, make_bus
):
    sim = boardsim("--static")
    first = cellkeeper(sim)
    first.wait_for_log(OPENED)
    sim.wait_rx("ReqPowerKeyState")

    second = cellkeeper(sim, bus=make_bus(name="second"))
    second.wait_for_log(OPEN_FAILED)
    wait_until(lambda: len(second.log.find_all(OPEN_FAILED)) >= 3, timeout=30,
               what="the second service retrying")
    for m in second.log.find_all(OPEN_FAILED):
        assert m.group(2) in (
            "Unable to acquire exclusive lock on serial port",
            "Device or resource busy (os error 16)",
        ) or m.group(2).startswith("串列埠已被其他行程佔用（flock 失敗："), m.string

    # The first keeps polling the board through all of it.
    mark = sim.mark()
    sim.wait_rx("ReqPowerKeyState", after=mark, timeout=30)
    sim.wait_rx("ReqPowerKeyState", after=sim.mark(), timeout=30)
    assert not first.log.find_all(LINK_LOST)
    assert not second.log.find_all(OPENED)
    assert first.running and second.running


def test_unplug_ends_the_session_and_the_device_is_reopened(boardsim, cellkeeper):
    sim = boardsim("--static")
    svc = cellkeeper(sim)
    svc.wait_for_log(OPENED)
    sim.wait_rx("ReqVersion")

    mark = svc.log.mark()
    sim.unplug()
    lost = svc.wait_for_log(LINK_LOST + re.escape(sim.link), after=mark)
    sim_mark = sim.mark()
    sim.replug()
    opened = svc.wait_for_log(OPENED, after=mark, timeout=40)
    assert opened.string.find(sim.link) > 0
    assert stamp(opened.string) > stamp(lost.string)
    # A new link-up: the panel is switched off again first.
    sim.wait_rx("Panel10aOff", after=sim_mark)


def test_noise_and_corrupt_answers_do_not_break_the_session(boardsim, cellkeeper):
    sim = boardsim("--static", "--noise", "1", "--badsum", "3")
    svc = cellkeeper(sim)
    svc.wait_for_log(OPENED)
    svc.wait_for_log(r"DEBUG cellkeeper::transport: 丟棄壞掉的封包 err=BadChecksum")
    # Every corrupt answer is reported once; noise bytes without a header byte are not.
    wait_until(lambda: len(sim.log.find_all(r"^tx .* badsum$")) >= 2, timeout=30,
               what="two corrupt answers")
    wait_until(
        lambda: len(svc.log.find_all("丟棄壞掉的封包"))
        == len(sim.log.find_all(r"^tx .* badsum$")),
        timeout=10,
        what="one decode error per corrupt answer",
    )
    assert sim.log.find_all(r"^tx-noise ")
    assert not svc.log.find_all(LINK_LOST)
    # The session keeps going: good answers still complete transactions.
    mark = sim.mark()
    sim.wait_rx("ReqPowerKeyState", after=mark, timeout=30)


def test_sigterm_switches_the_panel_off_and_exits_cleanly(boardsim, cellkeeper, notify_socket):
    sim = boardsim("--static")
    svc = cellkeeper(sim, notify_socket=notify_socket)
    svc.wait_for_log(OPENED)
    sim.wait_rx("ReqPowerKeyState")
    notify_socket.wait_for(r"^READY=1\n$")

    mark = sim.mark()
    log_mark = svc.log.mark()
    assert svc.stop(signal.SIGTERM) == 0
    sim.wait_rx("Panel10aOff", after=mark, timeout=5)
    got = svc.log.wait_for(r"INFO cellkeeper: 收到 SIGTERM$", after=log_mark)
    ended = svc.log.wait_for(r"INFO cellkeeper: 已結束$", after=log_mark)
    assert stamp(ended.string) - stamp(got.string) >= 0.79
    notify_socket.wait_for(r"^STOPPING=1\n$")
    assert notify_socket.messages == ["READY=1\n", "STOPPING=1\n"]


def test_start_line_and_stop_without_a_device(cellkeeper, notify_socket):
    svc = cellkeeper(
        baud="+9600", log_filter="info,cellkeeper::transport=debug", notify_socket=notify_socket
    )
    svc.wait_for_log(r"INFO cellkeeper: ZEVA BMS 服務啟動 uart=\S+no-such-uart baud=9600$")
    notify_socket.wait_for(r"^READY=1\n$")
    # The first open attempt runs while start-up is still on its way to the wait that installs
    # the SIGINT handler; the retry 0.5 s later comes long after it.
    svc.wait_for_log(OPEN_FAILED)
    svc.log.wait_for(OPEN_FAILED, after=svc.log.mark())
    mark = svc.log.mark()
    assert svc.stop(signal.SIGINT) == 0
    svc.log.wait_for(r"INFO cellkeeper: 收到 Ctrl-C$", after=mark)
    svc.log.wait_for(r"INFO cellkeeper: 已結束$", after=mark)
    assert notify_socket.messages == ["READY=1\n", "STOPPING=1\n"]


def test_journal_stream_lines_carry_their_priority(boardsim, cellkeeper, notify_socket):
    """With standard output named by JOURNAL_STREAM (journald's socket on the device, a pipe
    here), every line starts with its syslog priority; the file keeps the plain lines. A
    JOURNAL_STREAM that names another file (here standard input) changes nothing."""
    priority = {"TRACE": "7", "DEBUG": "7", "INFO": "6", "WARN": "4", "ERROR": "3"}
    line = re.compile(r"^(<(\d)>)?\d{4}-\d\d-\d\dT\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")
    for fd, prefixed in ((1, True), (0, False)):
        sim = boardsim("--static")
        wrapper = ["/bin/sh", "-c",
                   f'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/{fd}) exec "$0"',
                   str(harness.cellkeeper_path())]
        ready = notify_socket.mark()
        svc = cellkeeper(sim, log_filter="debug", command=wrapper, notify_socket=notify_socket)
        svc.wait_for_log(OPENED + re.escape(sim.link))
        notify_socket.wait_for(r"^READY=1\n$", after=ready)  # SIGTERM handled from here on
        sim.unplug()
        svc.wait_for_log(LINK_LOST)
        assert svc.stop() == 0
        lines = [t for label, t in svc.log.lines if label == "out"]
        seen = set()
        for text in lines:
            m = line.match(text)
            assert m, text
            assert m.group(2) == (priority[m.group(3)] if prefixed else None), text
            seen.add(m.group(3))
        assert {"DEBUG", "INFO", "WARN"} <= seen, lines
        file_text = "".join(p.read_text() for p in svc.log_dir.iterdir())
        assert "UART 連線中斷" in file_text
        assert all(not t.startswith("<") for t in file_text.splitlines()), file_text
