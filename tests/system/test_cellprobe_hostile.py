"""cellprobe where its output cannot be written and its log directory holds entries it cannot read."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

import harness
import test_cellprobe
from test_cellprobe import STATIC

board = test_cellprobe.board  # the simulator fixture, shared

FULL = "無法寫入標準輸出：No space left on device (os error 28)\n"
CLOSED = "無法寫入標準輸出：Bad file descriptor (os error 9)\n"


def run(*args, stdout, bus_address, log_dir=None, env=None, close_stdout=False, timeout=60):
    """Runs cellprobe with `stdout` as its standard output; returns (status, stderr)."""
    full_env = {**os.environ, "BMS_BUS_ADDRESS": bus_address,
                "DBUS_SYSTEM_BUS_ADDRESS": harness.NO_SYSTEM_BUS, **(env or {})}
    if log_dir is not None:
        full_env["BMS_LOG_DIR"] = str(log_dir)
    proc = subprocess.run(
        [str(harness.cellprobe_path()), *args],
        env=full_env,
        stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
        preexec_fn=(lambda: os.close(1)) if close_stdout else None,
        timeout=timeout)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def closed_pipe():
    """The write end of a pipe whose reader is already gone."""
    r, w = os.pipe()
    os.close(r)
    return w


# Every command that writes to standard output, with the service up; `hold` and `watch` would
# otherwise keep running (and printing) for their full time.
COMMANDS = [
    ("help",), ("-h",), ("status",), ("status", "--json"), ("power",), ("power", "--json"),
    ("stats",), ("stats", "--json"), ("flags",), (), ("doctor",), ("logs",), ("poweroff",),
    ("hold", "2"), ("watch",), ("drill",),
]


def test_unwritable_standard_output_ends_every_command_with_a_message(board, cellprobe,
                                                                     private_bus, cellkeeper):
    board(*STATIC)
    log_dir = cellkeeper.services[-1].log_dir
    assert cellprobe("logs")[0] == 0  # the service has written its log: logs prints lines
    with open("/dev/full", "wb") as full:
        for args in COMMANDS:
            assert run(*args, stdout=full, bus_address=private_bus.address,
                       log_dir=log_dir, timeout=30) == (1, FULL), args
    # A closed standard output is one that cannot be written either; no other descriptor
    # opened by the run receives the report in its place.
    for args in [("help",), ("status",), ("logs",), ("doctor",)]:
        assert run(*args, stdout=None, close_stdout=True, bus_address=private_bus.address,
                   log_dir=log_dir, timeout=30) == (1, CLOSED), args


def test_unwritable_standard_output_of_the_offline_doctor(workdir):
    with open("/dev/full", "wb") as full:
        status, err = run(stdout=full, bus_address=harness.unusable_bus_address(workdir),
                          env={"PATH": "/nonexistent", "BMS_UART": f"{workdir}/none"})
    assert (status, err) == (1, FULL)


def test_a_reader_that_went_away_ends_the_run_quietly(board, cellprobe, private_bus, cellkeeper):
    sim, _, _ = board(*STATIC)
    log_dir = cellkeeper.services[-1].log_dir
    for args in [("help",), ("status",), ("logs",), ("doctor",), ("hold", "2"), ("watch",)]:
        w = closed_pipe()
        try:
            status, err = run(*args, stdout=w, bus_address=private_bus.address, log_dir=log_dir,
                              timeout=30)
        finally:
            os.close(w)
        assert (status, err) == (-signal.SIGPIPE, ""), args

    # watch | head -2: the reader leaves after two lines, the next change ends watch.
    proc = subprocess.Popen(
        [str(harness.cellprobe_path()), "watch"],
        env={**os.environ, "BMS_BUS_ADDRESS": private_bus.address},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdout.readline()
        proc.stdout.readline()
        proc.stdout.close()
        for soc in range(40, 50):
            sim.set("soc", soc)
            try:
                proc.wait(2)
                break
            except subprocess.TimeoutExpired:
                pass
        assert proc.wait(10) == -signal.SIGPIPE
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def make_fifo(path):
    os.mkfifo(path)


def make_dir(path):
    path.mkdir()


def symlink_to(target):
    return lambda path: path.symlink_to(target)


def write_bytes(data):
    return lambda path: path.write_bytes(data)


@pytest.mark.parametrize("make", [
    pytest.param(make_dir, id="directory"),
    pytest.param(make_fifo, id="fifo-without-writer"),
    pytest.param(symlink_to("/proc/self/mem"), id="read-error"),  # read fails with EIO
    pytest.param(symlink_to("/nonexistent/file"), id="dangling-symlink"),
    pytest.param(symlink_to("/"), id="symlink-to-directory"),
    pytest.param(write_bytes(b"bad \xff\n"), id="not-utf8"),
])
def test_logs_skips_an_entry_it_cannot_read(workdir, cellprobe, make):
    # The newest entry cannot be read: it adds no line but is one of the two files read.
    logs = Path(workdir) / "logs"
    logs.mkdir()
    (logs / "cellkeeper.log.2024-05-01").write_text("old\n")
    (logs / "cellkeeper.log.2024-05-02").write_text("b1\nb2\n")
    make(logs / "cellkeeper.log.2024-05-03")
    assert cellprobe("logs", log_dir=logs, timeout=30) == (0, "b1\nb2\n", "")
    # Alone, it leaves nothing to print; the directory still holds a log file.
    (logs / "cellkeeper.log.2024-05-01").unlink()
    (logs / "cellkeeper.log.2024-05-02").unlink()
    assert cellprobe("logs", log_dir=logs, timeout=30) == (0, "", "")
