"""cellkeeper under an unlucky setting: its standard output goes away, the log storage refuses
to take the file or fills up later, the service manager's socket stops reading. In each the
service keeps polling the board and its stop sequence stays whole: STOPPING=1, the panel
switched off, "已結束", exit status 0."""

import errno
import os
import re
import signal
import socket
import subprocess
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

import harness
from harness import wait_until

OPENED = r"INFO cellkeeper::transport: UART 已開啟 path="
LINK_LOST = r"WARN cellkeeper::transport: UART 連線中斷 path="
NO_LOG_DIR = r" WARN cellkeeper::logging: 無法建立日誌目錄，只寫 stdout dir=(\S*) error=(.*)$"
FILE_WRITE_FAILED = (
    r" WARN cellkeeper::logging: 日誌檔寫入失敗，檔案日誌會有缺漏 file=(\S+) error=(.*)$"
)


# ---------------------------------------------------------------- helpers


def file_log(log_dir) -> str:
    """Every line of the log files in log_dir."""
    return "".join(
        p.read_text("utf-8", "replace")
        for p in sorted(Path(log_dir).glob("cellkeeper.log.*"))
        if p.is_file()
    )


def utc_dates() -> list[str]:
    """Today's UTC date and tomorrow's, so that a test running over midnight still matches."""
    now = datetime.now(timezone.utc)
    return [(now + timedelta(days=d)).strftime("%Y-%m-%d") for d in (0, 1)]


def fill(directory: Path, name="filler", block_size=4096) -> Path:
    """Appends to a file in directory until the file system has no room left."""
    path = directory / name
    with open(path, "ab", buffering=0) as f:
        for size in (block_size, 1):
            try:
                while True:
                    f.write(b"\n" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
    return path


@pytest.fixture
def mounts(workdir):
    """Mounts below workdir, undone before workdir is removed. Needs the right to mount."""
    done: list[str] = []

    def run(*args):
        r = subprocess.run(["mount", *args], capture_output=True, text=True)
        if r.returncode != 0:
            if not done:
                pytest.skip(f"cannot mount here: {r.stderr.strip()}")
            raise AssertionError(f"mount {args}: {r.stderr}")

    class Mounts:
        @staticmethod
        def tmpfs(path: Path, options: str) -> Path:
            path.mkdir(parents=True, exist_ok=True)
            run("-t", "tmpfs", "-o", options, "tmpfs", str(path))
            done.append(str(path))
            return path

        @staticmethod
        def read_only(path: Path) -> Path:
            path.mkdir(parents=True, exist_ok=True)
            run("--bind", str(path), str(path))
            done.append(str(path))
            run("-o", "remount,bind,ro", str(path))
            return path

    yield Mounts
    for path in reversed(done):
        subprocess.run(["umount", "-l", path], capture_output=True)


def check_stop_sequence(svc, sim, notify, file_dir=None):
    """SIGTERM: STOPPING=1, the panel off on the wire, "已結束" (in the file log when file_dir
    is given, else on standard output), exit status 0."""
    mark = sim.mark()
    after = notify.mark()
    assert svc.stop(signal.SIGTERM) == 0, svc.log.tail()
    notify.wait_for(r"^STOPPING=1\n$", after=after)
    sim.wait_rx("Panel10aOff", after=mark, timeout=5)
    if file_dir is not None:
        text = file_log(file_dir)
        assert "INFO cellkeeper: 收到 SIGTERM" in text, text[-2000:]
        assert re.search(r"INFO cellkeeper: 已結束\n\Z", text), text[-2000:]
    else:
        svc.log.wait_for(r"INFO cellkeeper: 已結束$", stream="out")


# ---------------------------------------------------------------- standard output goes away


class PipedService(harness.Service):
    """cellkeeper whose standard output is a pipe that the test reads nothing from and closes
    when it likes; standard error is followed as usual."""

    def start(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            self.command,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        os.close(write_end)
        self._read_end = read_end
        self.log.attach(self.proc.stderr, "err")
        return self

    def close_stdout(self):
        os.close(self._read_end)
        self._read_end = None


@pytest.mark.parametrize(
    "log_filter",
    [
        "info",  # the next line written is the one about SIGTERM
        "debug",  # every poll writes lines
    ],
)
def test_closed_standard_output(workdir, private_bus, boardsim, cellkeeper, notify_socket,
                                log_filter):
    sim = boardsim("--static")
    svc = PipedService(
        workdir, sim.link, private_bus.address, log_filter=log_filter, notify_socket=notify_socket
    )
    cellkeeper.services.append(svc)  # stopped at teardown like the others
    svc.start()
    notify_socket.wait_for(r"^READY=1\n$")
    sim.wait_rx("ReqPowerKeyState")

    svc.close_stdout()
    # A few more polling rounds, each logged at DEBUG, to a pipe nobody reads any more.
    for _ in range(3):
        sim.wait_rx("ReqPowerKeyState", after=sim.mark(), timeout=30)
    assert svc.running, f"exit {svc.proc.returncode}\n{svc.log.tail()}"
    check_stop_sequence(svc, sim, notify_socket, file_dir=svc.log_dir)


# ---------------------------------------------------------------- the log file cannot be opened


def make_read_only(root: Path, mounts):
    return mounts.read_only(root / "ro-logs"), "Read-only file system (os error 30)"


def make_out_of_inodes(root: Path, mounts):
    d = mounts.tmpfs(root / "full-logs", "size=64k,nr_inodes=2")
    fill(d)
    return d, "No space left on device (os error 28)"


def make_name_taken_by_directory(root: Path, mounts):
    d = root / "taken-logs"
    for date in utc_dates():
        (d / f"cellkeeper.log.{date}").mkdir(parents=True)
    return d, "Is a directory (os error 21)"


def make_below_plain_file(root: Path, mounts):
    (root / "plain").write_text("x")
    return root / "plain" / "logs", "Not a directory (os error 20)"


@pytest.mark.parametrize(
    "make",
    [make_read_only, make_out_of_inodes, make_name_taken_by_directory, make_below_plain_file],
    ids=["read-only", "out-of-inodes", "name-is-a-directory", "directory-not-creatable"],
)
def test_log_file_that_cannot_be_opened_leaves_standard_output_only(
    workdir, mounts, boardsim, cellkeeper, notify_socket, make
):
    log_dir, error = make(Path(workdir), mounts)
    before = sorted(p.name for p in log_dir.iterdir()) if log_dir.is_dir() else None
    sim = boardsim("--static")
    svc = cellkeeper(
        sim, log_filter="info", notify_socket=notify_socket, extra_env={"BMS_LOG_DIR": log_dir}
    )
    warn = svc.wait_for_log(NO_LOG_DIR, stream="out")
    assert (warn.group(1), warn.group(2)) == (str(log_dir), error)
    assert svc.log.lines[0] == ("out", warn.string), svc.log.tail()
    svc.wait_for_log(r"INFO cellkeeper: ZEVA BMS 服務啟動 ")
    notify_socket.wait_for(r"^READY=1\n$")
    sim.wait_rx("ReqPowerKeyState")
    check_stop_sequence(svc, sim, notify_socket)
    after = sorted(p.name for p in log_dir.iterdir()) if log_dir.is_dir() else None
    assert after == before
    assert not svc.log.find_all(r"cannot open the log file")


# ---------------------------------------------------------------- the log storage fills up later


def test_full_log_storage_is_reported_once_and_the_file_log_resumes(
    workdir, mounts, boardsim, cellkeeper, notify_socket
):
    log_dir = mounts.tmpfs(Path(workdir) / "small-logs", "size=256k")
    sim = boardsim("--static")
    svc = cellkeeper(sim, notify_socket=notify_socket, extra_env={"BMS_LOG_DIR": log_dir})
    svc.wait_for_log(OPENED)
    wait_until(lambda: "UART 已開啟" in file_log(log_dir), what="the file log")

    filler = fill(log_dir)
    # The last block of the log file has room left too; take it with empty lines.
    [log_file] = log_dir.glob("cellkeeper.log.*")
    fill(log_dir, log_file.name, block_size=1)
    # Polling goes on and logs at DEBUG; none of it fits in the file any more.
    for _ in range(3):
        sim.wait_rx("ReqPowerKeyState", after=sim.mark(), timeout=30)
    warn = svc.wait_for_log(FILE_WRITE_FAILED, stream="out")
    assert Path(warn.group(1)).parent == log_dir
    assert warn.group(2) == "No space left on device (os error 28)"
    mark = sim.mark()
    sim.wait_rx("ReqPowerKeyState", after=mark, timeout=30)
    sim.wait_rx("ReqPowerKeyState", after=sim.mark(), timeout=30)
    assert len(svc.log.find_all(FILE_WRITE_FAILED)) == 1, svc.log.tail()

    # Room again: the file log takes up where it can, the stop sequence reaches it.
    filler.unlink()
    check_stop_sequence(svc, sim, notify_socket, file_dir=log_dir)
    assert len(svc.log.find_all(FILE_WRITE_FAILED)) == 1, svc.log.tail()
    # No line was glued to another.
    text = file_log(log_dir)
    assert not re.search(r"\S\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ", text), text[-3000:]


# ---------------------------------------------------------------- the service manager stops reading


class StalledManager:
    """A bound datagram socket that never reads, its queue filled to the brim."""

    def __init__(self, workdir):
        self.path = str(Path(workdir) / "stalled-notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sender.connect(self.path)
        self.queued = 0
        try:
            while True:
                sender.send(b"X=1\n", socket.MSG_DONTWAIT)
                self.queued += 1
        except BlockingIOError:
            pass
        sender.close()

    def drain(self) -> list[bytes]:
        out = []
        while True:
            try:
                out.append(self.sock.recv(4096, socket.MSG_DONTWAIT))
            except BlockingIOError:
                return out

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def test_stalled_notify_receiver_does_not_freeze_the_service(workdir, boardsim, cellkeeper):
    manager = StalledManager(workdir)
    try:
        sim = boardsim("--static")
        # WATCHDOG_PID must name the service itself: the shell's pid, which exec keeps.
        svc = cellkeeper(
            sim,
            notify_socket=manager.path,
            extra_env={"WATCHDOG_USEC": "200000"},
            command=["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$0"', harness.cellkeeper_path()],
        )
        svc.wait_for_log(r"INFO cellkeeper: 看門狗已啟用 period_ms=100$")
        svc.wait_for_log(OPENED)
        sim.wait_rx("ReqPowerKeyState")

        # The loop keeps noticing what happens on the link while keep-alives find no room.
        mark = svc.log.mark()
        sim.unplug()
        svc.wait_for_log(LINK_LOST, after=mark)
        sim.replug()
        svc.wait_for_log(OPENED, after=mark, timeout=40)

        mark = sim.mark()
        log_mark = svc.log.mark()
        assert svc.stop(signal.SIGTERM) == 0, svc.log.tail()
        sim.wait_rx("Panel10aOff", after=mark, timeout=5)
        svc.log.wait_for(r"INFO cellkeeper: 已結束$", after=log_mark)
        # Nothing got in: the queue was full all along.
        assert manager.drain() == [b"X=1\n"] * manager.queued
    finally:
        manager.close()
