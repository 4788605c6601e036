"""System-test harness: the real programs on a pseudo-terminal, a private dbus-daemon and
real sockets. Standard library plus dbus-python; runs under /usr/bin/python3.

Programs
    build_dir()             CK_BUILD_DIR, else <repo>/build/test-normal, else <repo>/build
    cellkeeper_path(), cellprobe_path(), boardsim_path()
                            <build>/cellkeeper/cellkeeper, <build>/cellprobe/cellprobe,
                            <build>/tools/boardsim/boardsim
    DEFAULT_TIMEOUT         20 s; every wait takes `timeout=` and fails with the output tail

Output following (LineLog, used by every wrapper below)
    log.lines                       list of (stream, text) in arrival order; stream is "out"
                                    (standard output) or "err" (standard error)
    log.mark()                      index of the next line; pass as `after=` to wait_for
    log.wait_for(regex, timeout=DEFAULT_TIMEOUT, after=0, stream=None) -> re.Match
                                    first line at index >= after matching (re.search);
                                    raises AssertionError with the tail on timeout or when the
                                    process has ended without a match
    log.find_all(regex, after=0, stream=None) -> [re.Match]
    log.text(stream=None) -> str

DBusDaemon(workdir, name="bus", policy=POLICY_ALLOW_ALL, bus_type="session", limits="")
    .start() -> self            dbus-daemon --nofork --print-address on a unix socket in workdir
    .address                    "unix:path=..."      .stop()   .pid
    .log                        its warnings (standard error; read, so that a full pipe cannot
                                stop the daemon); replace it with another LineLog before start()
    .connect()                  a dbus-python BusConnection to it
    limits: <limit> elements for the configuration, e.g. zeva_bus_limits()
BrokerBus(workdir, name="broker", policy=POLICY_ALLOW_ALL, limits="")
    the same, served by Debian's dbus-broker-launch (socket activation through
    systemd-socket-activate, in a mount namespace whose /run/systemd/journal/socket is a
    datagram socket of this process, since the launcher logs to the journal; its regular bus is
    a throwaway dbus-daemon). .pid is the broker's own process. .log: its journal messages.
    BrokerBus.available() -> bool
zeva_bus_limits()               the <limit> elements of packaging/zeva-bus.conf.in
SUGGESTED_SYSTEM_BUS_LIMITS     the system bus limits README.md suggests
    policy_deny_own(name)       policy that allows connecting and sending but not owning `name`
    unusable_bus_address(workdir)  a unix:path= address where nothing listens
rss_kib(pid), peak_rss_kib(pid)   VmRSS and VmHWM of a process, in KiB (0 when it is gone)

BoardSim(workdir, *options, link=None)   (options as on the boardsim command line)
    .start() -> self            waits for "ready PTS"; .link (symlink path), .pts, .log
    .send(line, check=True) -> str    one control line; returns its "ok"/"state" answer line,
                                      raises on "error" when check
    .set(field, value), .press(), .unplug(), .replug() -> new pts, .state() -> dict
    .wait_for(regex, timeout, after)  on the simulator's output lines
    .wait_rx(name, timeout, after)    waits for a request frame "rx ... NAME"; returns its bytes
    .received(name=None, after=0) -> [bytes]  request frames received (optionally one command)
    .mark()                           index for after=
    .stop(sig=SIGTERM) -> returncode

Service(workdir, uart, bus_address, baud=115200, log_filter="debug",
        system_bus_address=None, notify_socket=None, extra_env=None, command=None)
    environment: BMS_UART, BMS_BAUD, BMS_LOG_DIR (<workdir>/logs-N), CELLKEEPER_LOG,
    NO_COLOR=1, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS (default: unusable path in
    workdir), BMS_POWER_POLICY=notify (a test of the orderly shutdown sets it to shutdown, with
    the logind stand-in on its own system bus), NOTIFY_SOCKET when given (a NotifySocket or a path); WATCHDOG_* of the caller
    are dropped; extra_env entries override (value None removes). `command` replaces the
    cellkeeper program (argv list), e.g. to run it under a wrapper.
    .start() -> self, .pid, .log (stdout and stderr lines), .log_dir
    .wait_for_log(regex, timeout=DEFAULT_TIMEOUT, after=0, stream=None) -> re.Match
    .running, .stop(sig=SIGTERM, timeout=DEFAULT_TIMEOUT) -> returncode (killed if it hangs)
    .kill()

NotifySocket(workdir)            AF_UNIX SOCK_DGRAM bound in workdir, standing in for the
    .path, .messages (list of str), .wait_for(regex, timeout, after) -> re.Match, .close()

run_cellprobe(*args, bus_address=None, log_dir=None, uart=None, env=None, timeout=60)
    -> (status, stdout, stderr); NO_COLOR=1 and the given variables over os.environ
    (BMS_BUS_ADDRESS, BMS_LOG_DIR, BMS_UART); env entries override (None removes).

wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition")
frame(code, arg=0) -> bytes       a request frame;  checksum(bytes) -> int
sanitized() -> bool               the build under test has the sanitizers (memory figures of
                                  its programs mean nothing)

Hostile clients and watchers (processes of their own)
    HostileClient(kind, address, *args, user=None)   tests/system/hostile.py KIND ADDRESS ARGS,
        as the numeric user `user` (setpriv, no groups) when given; waits for its "ready".
        .wait_done(timeout) -> "done N" | "ended ..." | "still sending"   .stop() (it leaves)
    PingWatch(address, interval=0.1)  tests/chaos/pinger.py: Peer.Ping to the service every
        interval (5 s time-out). .between(t0, t1) -> [(latency_ms, outcome)],
        .longest_pause(t0, t1) -> seconds: the longest time overlapping [t0, t1] between one
        answer of the service and the sending of the next Ping (the pause, the daemon's own Ping,
        any time the machine did not run the pinger), .stop()
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

DEFAULT_TIMEOUT = 20.0
REPO = Path(__file__).resolve().parents[2]


# ---------------------------------------------------------------- programs


def build_dir() -> Path:
    env = os.environ.get("CK_BUILD_DIR")
    if env:
        return Path(env)
    for candidate in (REPO / "build" / "test-normal", REPO / "build"):
        if candidate.is_dir():
            return candidate
    return REPO / "build"


def cellkeeper_path() -> Path:
    return build_dir() / "cellkeeper" / "cellkeeper"


def cellprobe_path() -> Path:
    return build_dir() / "cellprobe" / "cellprobe"


@contextlib.contextmanager
def cellprobe_watch(bus_address: str):
    """`cellprobe watch` on the bus at bus_address: yields the LineLog of its output and ends it
    with SIGINT (as Ctrl-C) afterwards."""
    proc = subprocess.Popen(
        [str(cellprobe_path()), "watch"],
        env={**os.environ, "BMS_BUS_ADDRESS": bus_address},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = LineLog("watch")
    log.attach(proc.stdout, "out")
    log.attach(proc.stderr, "err")
    try:
        yield log
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(10)


def boardsim_path() -> Path:
    return build_dir() / "tools" / "boardsim" / "boardsim"


# ---------------------------------------------------------------- frames


def sanitized() -> bool:
    cache = build_dir() / "CMakeCache.txt"
    return cache.is_file() and "CK_SANITIZE:BOOL=ON" in cache.read_text(errors="replace")


def checksum(data: bytes) -> int:
    return sum(data) & 0xFF


def frame(code: int, arg: int = 0) -> bytes:
    head = bytes([0xA0, code, 0x05, arg])
    return head + bytes([checksum(head)])


# ---------------------------------------------------------------- helpers


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class LineLog:
    """Lines of one or more text streams, collected by reader threads."""

    def __init__(self, name: str):
        self.name = name
        self.lines: list[tuple[str, str]] = []
        self._cond = threading.Condition()
        self._open = 0
        self._threads: list[threading.Thread] = []

    def attach(self, stream, label: str):
        with self._cond:
            self._open += 1
        t = threading.Thread(target=self._read, args=(stream, label), daemon=True)
        t.start()
        self._threads.append(t)

    def add(self, label: str, text: str):
        with self._cond:
            self.lines.append((label, text))
            self._cond.notify_all()

    def _read(self, stream, label):
        try:
            for raw in stream:
                self.add(label, raw.rstrip("\r\n"))
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self._open -= 1
                self._cond.notify_all()

    def join(self, timeout=5.0):
        for t in self._threads:
            t.join(timeout)

    def mark(self) -> int:
        with self._cond:
            return len(self.lines)

    def _select(self, after, stream):
        return [
            (i, text)
            for i, (label, text) in enumerate(self.lines)
            if i >= after and (stream is None or label == stream)
        ]

    def find_all(self, regex, after=0, stream=None) -> list[re.Match]:
        pattern = re.compile(regex)
        with self._cond:
            found = [pattern.search(t) for _, t in self._select(after, stream)]
        return [m for m in found if m]

    def text(self, stream=None) -> str:
        with self._cond:
            return "\n".join(t for _, t in self._select(0, stream))

    def tail(self, n=40) -> str:
        with self._cond:
            return "\n".join(f"  [{label}] {t}" for label, t in self.lines[-n:])

    def wait_for(self, regex, timeout=DEFAULT_TIMEOUT, after=0, stream=None) -> re.Match:
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        checked = after
        with self._cond:
            while True:
                while checked < len(self.lines):
                    label, text = self.lines[checked]
                    checked += 1
                    if stream is not None and label != stream:
                        continue
                    m = pattern.search(text)
                    if m:
                        return m
                if self._open == 0:
                    raise AssertionError(
                        f"{self.name}: output ended without a line matching {regex!r}\n"
                        + self.tail()
                    )
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{self.name}: no line matching {regex!r} within {timeout} s\n"
                        + self.tail()
                    )
                self._cond.wait(left)


def _stop_process(proc: subprocess.Popen, sig, timeout) -> int:
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def _merge_env(base: dict, extra: dict | None) -> dict:
    env = dict(base)
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


_counter = 0
_counter_lock = threading.Lock()


def _unique(prefix: str) -> str:
    global _counter
    with _counter_lock:
        _counter += 1
        return f"{prefix}{_counter}"


# ---------------------------------------------------------------- dbus-daemon

POLICY_ALLOW_ALL = """
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>"""


def policy_deny_own(name: str) -> str:
    """Anyone may connect, send and receive; nobody may own `name`."""
    return f"""
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
    <deny own="{name}"/>
  </policy>"""


def unusable_bus_address(workdir) -> str:
    return f"unix:path={Path(workdir) / 'no-such-bus'}"


# The system bus limits README.md suggests to device makers who keep dbus-daemon there.
SUGGESTED_SYSTEM_BUS_LIMITS = """
  <limit name="max_message_size">1048576</limit>
  <limit name="max_outgoing_bytes">1048576</limit>
  <limit name="max_connections_per_user">16</limit>
  <limit name="max_completed_connections">96</limit>"""


def zeva_bus_limits() -> str:
    """The <limit> elements of the private bus configuration the packages install."""
    text = (REPO / "packaging" / "zeva-bus.conf.in").read_text()
    return "\n".join(line for line in text.splitlines() if line.strip().startswith("<limit "))


def _bus_config(bus_type, socket_path, policy, limits) -> str:
    return (
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
        "<busconfig>\n"
        f"  <type>{bus_type}</type>\n"
        f"  <listen>unix:path={socket_path}</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        f"{policy}\n"
        f"{limits}\n"
        "</busconfig>\n"
    )


def rss_kib(pid: int, key="VmRSS:") -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def peak_rss_kib(pid: int) -> int:
    return rss_kib(pid, "VmHWM:")


class DBusDaemon:
    def __init__(self, workdir, name="bus", policy=POLICY_ALLOW_ALL, bus_type="session",
                 limits=""):
        self.workdir = Path(workdir)
        self.name = _unique(name)
        self.socket_path = self.workdir / f"{self.name}.sock"
        self.config_path = self.workdir / f"{self.name}.conf"
        self.policy = policy
        self.bus_type = bus_type
        self.limits = limits
        self.proc: subprocess.Popen | None = None
        self.address: str | None = None
        self.log = LineLog("dbus-daemon")

    @property
    def pid(self) -> int:
        return self.proc.pid

    def start(self) -> "DBusDaemon":
        self.config_path.write_text(
            _bus_config(self.bus_type, self.socket_path, self.policy, self.limits))
        self.proc = subprocess.Popen(
            [
                "dbus-daemon",
                f"--config-file={self.config_path}",
                "--nofork",
                "--print-address=1",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stdout.readline().strip()
        if not line:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError(f"dbus-daemon did not start: {err}")
        self.address = line
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        return self

    def connect(self):
        import dbus  # dbus-python, only in Debian's python3

        return dbus.bus.BusConnection(self.address)

    def stop(self):
        if self.proc is not None:
            _stop_process(self.proc, signal.SIGTERM, 10)
            self.log.join()
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()
            self.proc = None


class BrokerBus:
    """A private bus served by dbus-broker (see the module text)."""

    LAUNCHER = "/usr/bin/dbus-broker-launch"

    @classmethod
    def available(cls) -> bool:
        return (os.path.exists(cls.LAUNCHER) and os.geteuid() == 0
                and shutil.which("systemd-socket-activate") is not None
                and shutil.which("unshare") is not None)

    def __init__(self, workdir, name="broker", policy=POLICY_ALLOW_ALL, limits=""):
        self.workdir = Path(workdir)
        self.name = _unique(name)
        self.socket_path = self.workdir / f"{self.name}.sock"
        self.config_path = self.workdir / f"{self.name}.conf"
        self.journal_dir = self.workdir / f"{self.name}-journal"
        self.policy = policy
        self.limits = limits
        self.regular: DBusDaemon | None = None
        self.proc: subprocess.Popen | None = None
        self.journal: socket.socket | None = None
        self.log = LineLog("dbus-broker")
        self.address: str | None = None

    def start(self) -> "BrokerBus":
        self.config_path.write_text(
            _bus_config("session", self.socket_path, self.policy, self.limits))
        self.regular = DBusDaemon(self.workdir, name=f"{self.name}-regular").start()
        self.journal_dir.mkdir()
        self.journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.journal.bind(str(self.journal_dir / "socket"))
        threading.Thread(target=self._read_journal, daemon=True).start()
        script = (
            "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/journal && "
            f"mount --bind {self.journal_dir} /run/systemd/journal && "
            f"exec systemd-socket-activate -E DBUS_SESSION_BUS_ADDRESS -l {self.socket_path} "
            f"{self.LAUNCHER} --scope user --config-file={self.config_path}"
        )
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.regular.address)
        self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.log.attach(self.proc.stdout, "out")
        wait_until(self.socket_path.exists, timeout=10, what="the broker's socket")
        os.chmod(self.socket_path, 0o666)  # like dbus-daemon's: the policy decides who may
        self.address = f"unix:path={self.socket_path}"
        # The launcher starts at the first connection; wait until the bus answers.
        wait_until(self._answers, timeout=20, interval=0.1, what="dbus-broker to answer")
        return self

    def _answers(self) -> bool:
        r = subprocess.run(["busctl", f"--address={self.address}", "--timeout=2", "call",
                            "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.Peer", "Ping"], capture_output=True)
        return r.returncode == 0

    def _read_journal(self):
        while True:
            try:
                data = self.journal.recv(1 << 20)
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode("utf-8", "replace")
                          .splitlines() if "=" in line)
            self.log.add("journal", fields.get("MESSAGE", ""))

    @property
    def pid(self) -> int:
        """The broker process (the launcher's child)."""
        launcher = self.proc.pid  # unshare, sh and systemd-socket-activate exec it in turn
        try:
            return int(Path(f"/proc/{launcher}/task/{launcher}/children").read_text().split()[0])
        except (FileNotFoundError, IndexError, ValueError):
            return 0

    def connect(self):
        import dbus

        return dbus.bus.BusConnection(self.address)

    def stop(self):
        if self.proc is not None:
            _stop_process(self.proc, signal.SIGTERM, 10)
            self.log.join()
            self.proc = None
        if self.journal is not None:
            self.journal.close()
            self.journal = None
        if self.regular is not None:
            self.regular.stop()
            self.regular = None


# ---------------------------------------------------------------- board simulator


class BoardSim:
    def __init__(self, workdir, *options, link=None):
        self.workdir = Path(workdir)
        self.link = str(link or self.workdir / _unique("board"))
        self.options = [str(o) for o in options]
        self.proc: subprocess.Popen | None = None
        self.log = LineLog("boardsim")
        self.pts: str | None = None
        self._send_lock = threading.Lock()

    def start(self) -> "BoardSim":
        self.proc = subprocess.Popen(
            [str(boardsim_path()), "--link", self.link, *self.options],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        self.pts = self.log.wait_for(r"^ready (\S+)", stream="out").group(1)
        return self

    # control
    def send(self, line: str, check=True, timeout=DEFAULT_TIMEOUT) -> str:
        with self._send_lock:
            after = self.log.mark()
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            answer = self.log.wait_for(
                r"^(ok|error|state)\b", timeout=timeout, after=after, stream="out"
            ).string
        if check and answer.startswith("error"):
            raise AssertionError(f"boardsim refused {line!r}: {answer}")
        return answer

    def set(self, field: str, value) -> str:
        return self.send(f"set {field} {value}")

    def press(self):
        return self.send("press")

    def unplug(self):
        return self.send("unplug")

    def replug(self) -> str:
        after = self.log.mark()
        self.send("replug")
        self.pts = self.log.wait_for(r"^replugged (\S+)", after=after, stream="out").group(1)
        return self.pts

    def state(self) -> dict:
        answer = self.send("state")
        return dict(item.split("=", 1) for item in answer.split()[1:])

    # output
    def mark(self) -> int:
        return self.log.mark()

    def wait_for(self, regex, timeout=DEFAULT_TIMEOUT, after=0) -> re.Match:
        return self.log.wait_for(regex, timeout=timeout, after=after, stream="out")

    def wait_rx(self, name: str, timeout=DEFAULT_TIMEOUT, after=0) -> bytes:
        m = self.wait_for(rf"^rx ((?:[0-9A-F]{{2}} ){{5}}){re.escape(name)}$", timeout, after)
        return bytes.fromhex(m.group(1))

    def received(self, name: str | None = None, after=0) -> list[bytes]:
        out = []
        for m in self.log.find_all(r"^rx ((?:[0-9A-F]{2} ){5})(\S+)$", after=after, stream="out"):
            if name is None or m.group(2) == name:
                out.append(bytes.fromhex(m.group(1)))
        return out

    def stop(self, sig=signal.SIGTERM, timeout=10) -> int | None:
        if self.proc is None:
            return None
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        code = _stop_process(self.proc, sig, timeout)
        self.log.join()
        return code


# ---------------------------------------------------------------- the service


class Service:
    def __init__(
        self,
        workdir,
        uart,
        bus_address,
        baud=115200,
        log_filter="debug",
        system_bus_address=None,
        notify_socket=None,
        extra_env=None,
        command=None,
    ):
        self.workdir = Path(workdir)
        self.command = [str(c) for c in command] if command else [str(cellkeeper_path())]
        self.log_dir = self.workdir / _unique("logs-")
        self.log_dir.mkdir(parents=True, exist_ok=True)
        env = {
            "BMS_UART": str(uart),
            "BMS_BAUD": str(baud),
            "BMS_LOG_DIR": str(self.log_dir),
            "CELLKEEPER_LOG": log_filter,
            "NO_COLOR": "1",
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus_address or unusable_bus_address(workdir),
            # Nothing asks a login manager to power off unless the test says so (and then only
            # the stand-in on the test's own system bus).
            "BMS_POWER_POLICY": "notify",
        }
        base = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC",
                                                                  "WATCHDOG_PID")}
        if notify_socket is not None:
            env["NOTIFY_SOCKET"] = str(getattr(notify_socket, "path", notify_socket))
        self.env = _merge_env(_merge_env(base, env), extra_env)
        self.proc: subprocess.Popen | None = None
        self.log = LineLog("cellkeeper")

    def start(self) -> "Service":
        self.proc = subprocess.Popen(
            self.command,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
            bufsize=1,
        )
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_for_log(self, regex, timeout=DEFAULT_TIMEOUT, after=0, stream=None) -> re.Match:
        return self.log.wait_for(regex, timeout=timeout, after=after, stream=stream)

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT) -> int | None:
        if self.proc is None:
            return None
        code = _stop_process(self.proc, sig, timeout)
        self.log.join()
        return code

    def kill(self):
        return self.stop(signal.SIGKILL, 10)


# ---------------------------------------------------------------- service-manager socket


class NotifySocket:
    def __init__(self, workdir):
        self.path = str(Path(workdir) / _unique("notify-"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages: list[str] = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self._cond:
                if self._closed:
                    return
                self.messages.append(data.decode("utf-8", "replace"))
                self._cond.notify_all()

    def mark(self) -> int:
        with self._cond:
            return len(self.messages)

    def wait_for(self, regex, timeout=DEFAULT_TIMEOUT, after=0) -> re.Match:
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        checked = after
        with self._cond:
            while True:
                while checked < len(self.messages):
                    m = pattern.search(self.messages[checked])
                    checked += 1
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"notify socket: no datagram matching {regex!r} within {timeout} s; "
                        f"got {self.messages!r}"
                    )
                self._cond.wait(left)

    def close(self):
        with self._cond:
            self._closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


# ---------------------------------------------------------------- the tool


# A system bus that cannot exist: the tool asks no login manager but a test's own stand-in.
NO_SYSTEM_BUS = "unix:path=/dev/null/no-system-bus"


def run_cellprobe(*args, bus_address=None, log_dir=None, uart=None, env=None, timeout=60,
                  system_bus_address=NO_SYSTEM_BUS):
    extra = {"NO_COLOR": "1", "DBUS_SYSTEM_BUS_ADDRESS": system_bus_address}
    if bus_address is not None:
        extra["BMS_BUS_ADDRESS"] = bus_address
    if log_dir is not None:
        extra["BMS_LOG_DIR"] = str(log_dir)
    if uart is not None:
        extra["BMS_UART"] = str(uart)
    full_env = _merge_env(_merge_env(os.environ, extra), env)
    proc = subprocess.run(
        [str(cellprobe_path()), *[str(a) for a in args]],
        env=full_env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        encoding="utf-8",
        errors="replace",
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


# ---------------------------------------------------------------- getter loop

# A client program (python3 -c GETTER_LOOP ADDRESS SECONDS): legacy getters in a loop, each
# answered before the next, for SECONDS.
GETTER_LOOP = r"""
import sys, time, dbus
conn = dbus.bus.BusConnection(sys.argv[1])
obj = conn.get_object("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", introspect=False)
get = obj.get_dbus_method("GetVoltage", "org.battery.ZEVA_6S1P")
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    get()
"""


# ---------------------------------------------------------------- hostile clients, Ping watch


class HostileClient:
    def __init__(self, kind, address, *args, user=None):
        cmd = ["/usr/bin/python3", str(Path(__file__).with_name("hostile.py")), kind, address,
               *map(str, args)]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("ready"):
            self.stop()
            raise AssertionError(f"hostile client {kind} did not start: {first!r}")
        self.name = first.split()[1]

    def wait_done(self, timeout=DEFAULT_TIMEOUT) -> str:
        """Its "done" or "ended" line, or "still sending" after timeout s (a bus that stopped
        reading it holds it up)."""
        import select

        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                break
            line = self.proc.stdout.readline()
            if not line or line.startswith(("done", "ended")):
                return line.strip()
        return "still sending"

    def stop(self):
        """The client leaves: its process ends and its connections close."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


class PingWatch:
    def __init__(self, address, interval=0.1):
        pinger = Path(__file__).resolve().parents[1] / "chaos" / "pinger.py"
        self.proc = subprocess.Popen(["/usr/bin/python3", str(pinger), address, str(interval),
                                      "5"], stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pings: list[tuple[float, float, str]] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            p = line.split()
            if len(p) == 5 and p[0] == "ping":
                with self._lock:
                    self.pings.append((float(p[1]), float(p[2]), p[3]))

    def between(self, t0, t1) -> list[tuple[float, str]]:
        with self._lock:
            return [(lat, ok) for t, lat, ok in self.pings if t0 <= t <= t1]

    def longest_pause(self, t0, t1) -> float:
        with self._lock:
            pings = list(self.pings)
        pauses = [t - (t_prev + lat_prev / 1000.0)
                  for (t_prev, lat_prev, _), (t, _, _) in zip(pings, pings[1:])
                  if t >= t0 and t_prev + lat_prev / 1000.0 <= t1]
        return max(pauses, default=0.0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
