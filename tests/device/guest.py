"""The emulated device: Debian 12 arm64 under qemu-system-aarch64 (TCG), driven through the
control agent on a virtio-serial port.

Guest(workdir, image_dir, uart)
    One emulated machine. Its disk is a qcow2 overlay over the cached base image, made at the
    first start and kept across reboots and power cuts (it is the device's flash).
    .start()                   starts the emulator and waits until the agent answers
    .run(cmd, timeout=60, check=False, user=None) -> Result(rc, out, err)
                               a shell command in the guest (as `user` through runuser)
    .put(path, data, mode)     writes a file in the guest
    .reboot()                  `systemctl reboot`, waits for the new boot's agent
    .power_cut()               SIGKILL to the emulator: no shutdown, no flush in the guest
    .poweroff()                `systemctl poweroff`, waits for the emulator to end
    .boot_id()                 the guest kernel's boot id
    .console_log               the guest console's output (a file in workdir)
The board's UART is the guest's PL011 (ttyAMA0), opened by the emulator on the host tty
`uart` (the board simulator's pseudo-terminal).
"""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path


class GuestError(AssertionError):
    pass


@dataclass
class Result:
    rc: int
    out: str
    err: str

    @property
    def ok(self) -> bool:
        return self.rc == 0

    def __str__(self) -> str:
        text = f"rc={self.rc}"
        if self.out.strip():
            text += f" out={self.out.strip()[-600:]!r}"
        if self.err.strip():
            text += f" err={self.err.strip()[-600:]!r}"
        return text


class Agent:
    """The host end of the agent port: JSON lines, answers matched by id."""

    def __init__(self, path: Path):
        self.path = path
        self.sock: socket.socket | None = None
        self._next = 0
        self._answers: dict[int, dict] = {}
        self._cond = threading.Condition()
        self._reader: threading.Thread | None = None

    def connect(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(str(self.path))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise GuestError(f"agent socket {self.path} never accepted")
                time.sleep(0.1)
        self.sock = s
        self._reader = threading.Thread(target=self._read, args=(s,), daemon=True)
        self._reader.start()

    def close(self):
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None

    def _read(self, s: socket.socket):
        pending = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    answer = json.loads(line)
                except ValueError:
                    continue  # a partial line left by a guest that rebooted mid-answer
                with self._cond:
                    if isinstance(answer.get("id"), int):
                        self._answers[answer["id"]] = answer
                        self._cond.notify_all()

    def request(self, req: dict, timeout: float) -> dict | None:
        """Sends one request; its answer, or None when none came within timeout."""
        with self._cond:
            self._next += 1
            ident = self._next
        req = dict(req, id=ident)
        try:
            self.sock.sendall((json.dumps(req) + "\n").encode())
        except OSError as e:
            raise GuestError(f"agent connection lost: {e}")
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            return self._answers.pop(ident)


class Guest:
    def __init__(self, workdir, image_dir, uart, memory=1024, cpus=2):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.image_dir = Path(image_dir).resolve()
        self.uart = str(uart)
        self.memory = memory
        self.cpus = cpus
        self.disk = self.workdir / "disk.qcow2"
        self.agent_path = self.workdir / "agent.sock"
        self.console_path = self.workdir / "console.sock"
        self.console_log = self.workdir / "console.log"
        self.proc: subprocess.Popen | None = None
        self.agent: Agent | None = None
        self.started_at = 0.0

    # ------------------------------------------------------------ emulator

    def command(self) -> list[str]:
        img = self.image_dir
        return [
            "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72",
            "-smp", str(self.cpus), "-m", str(self.memory),
            "-nodefaults", "-nic", "none", "-display", "none", "-name", "zeva-device",
            "-kernel", str(img / "vmlinuz"), "-initrd", str(img / "initrd.img"),
            "-append", "root=/dev/vda rw console=hvc0 quiet loglevel=3",
            "-drive", f"file={self.disk},if=none,id=hd0,format=qcow2,discard=unmap",
            "-device", "virtio-blk-pci,drive=hd0",
            "-device", "virtio-serial-pci,id=vser0",
            "-chardev",
            f"socket,id=con0,path={self.console_path},server=on,wait=off,logfile={self.console_log},logappend=on",
            "-device", "virtconsole,chardev=con0",
            "-chardev", f"socket,id=agent0,path={self.agent_path},server=on,wait=off",
            "-device", "virtserialport,chardev=agent0,name=ck.agent",
            # The board's UART: the guest's PL011 on the simulator's pseudo-terminal.
            "-chardev", f"serial,id=uart0,path={self.uart}",
            "-serial", "chardev:uart0",
        ]

    def start(self, timeout=240.0) -> float:
        """Starts the emulator; returns the seconds until the agent answered."""
        if not self.disk.exists():
            subprocess.run(
                ["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw",
                 "-b", str(self.image_dir / "rootfs.img"), str(self.disk)],
                check=True)
        for p in (self.agent_path, self.console_path):
            p.unlink(missing_ok=True)
        self.started_at = time.monotonic()
        self._stderr = open(self.workdir / "qemu.stderr", "ab")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                     stdout=self._stderr, stderr=self._stderr)
        self.agent = Agent(self.agent_path)
        self.agent.connect()
        self.wait_agent(timeout)
        return time.monotonic() - self.started_at

    def wait_agent(self, timeout: float):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise GuestError(f"emulator ended ({self.proc.returncode}); see "
                                 f"{self.workdir / 'qemu.stderr'} and {self.console_log}")
            answer = self.agent.request({"cmd": "true", "timeout": 5}, timeout=3)
            if answer is not None:
                return
            if time.monotonic() > deadline:
                raise GuestError(f"the guest's agent did not answer within {timeout} s; "
                                 f"console tail:\n{self.console_tail()}")

    def console_tail(self, n=30) -> str:
        try:
            lines = self.console_log.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join(lines[-n:])

    def _end(self, timeout: float) -> bool:
        """Waits for the emulator to end, killing it after timeout; whether it ended by itself."""
        ended = True
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            ended = False
            self.proc.kill()
            self.proc.wait()
        if self.agent:
            self.agent.close()
        self._stderr.close()
        return ended

    def power_cut(self):
        self.proc.send_signal(signal.SIGKILL)
        self._end(10)

    def poweroff(self, timeout=120.0) -> bool:
        """systemctl poweroff; whether the emulator ended by itself within timeout."""
        if self.proc is None or self.proc.poll() is not None:
            return False
        self.agent.request({"cmd": "systemctl --no-block poweroff", "timeout": 10}, timeout=5)
        return self._end(timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.poweroff(timeout=60)
            except Exception:
                self.power_cut()

    def reboot(self, timeout=240.0) -> float:
        """Reboots inside the same emulator; returns the seconds until the new agent answered."""
        before = self.boot_id()
        t0 = time.monotonic()
        self.agent.request({"cmd": "systemctl --no-block reboot", "timeout": 10}, timeout=10)
        deadline = t0 + timeout
        while True:
            if self.proc.poll() is not None:
                raise GuestError("emulator ended during the reboot")
            answer = self.agent.request(
                {"cmd": "cat /proc/sys/kernel/random/boot_id", "timeout": 5}, timeout=3)
            if answer is not None and answer["rc"] == 0:
                now = base64.b64decode(answer["out"]).decode().strip()
                if now != before:
                    return time.monotonic() - t0
            if time.monotonic() > deadline:
                raise GuestError(f"no new boot within {timeout} s; console tail:\n"
                                 f"{self.console_tail()}")
            time.sleep(1)

    # ------------------------------------------------------------ commands

    def run(self, cmd: str, timeout=60.0, check=False, user: str | None = None,
            stdin: bytes | None = None) -> Result:
        if user is not None:
            cmd = f"runuser -u {user} -- sh -c {shell_quote(cmd)}"
        req = {"cmd": cmd, "timeout": timeout}
        if stdin:
            req["stdin"] = base64.b64encode(stdin).decode()
        answer = self.agent.request(req, timeout=timeout + 15)
        if answer is None:
            raise GuestError(f"no answer from the guest for {cmd!r}")
        r = Result(answer["rc"], base64.b64decode(answer["out"]).decode(errors="replace"),
                   base64.b64decode(answer["err"]).decode(errors="replace"))
        if check and not r.ok:
            raise GuestError(f"{cmd!r} failed: {r}")
        return r

    def out(self, cmd: str, **kw) -> str:
        return self.run(cmd, check=True, **kw).out.strip()

    def put(self, path: str, data: bytes, mode=0o644):
        self.run(f"mkdir -p {shell_quote(os.path.dirname(path) or '/')}", check=True)
        answer = self.agent.request(
            {"put": path, "data": base64.b64encode(data).decode(), "mode": mode}, timeout=120)
        if answer is None or answer["rc"] != 0:
            raise GuestError(f"could not write {path} in the guest: {answer}")

    def boot_id(self) -> str:
        return self.out("cat /proc/sys/kernel/random/boot_id")

    def wait(self, cmd: str, timeout=60.0, interval=0.5, what=None) -> Result:
        """Runs cmd until it succeeds; its last result, or GuestError on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.run(cmd, timeout=max(5.0, interval * 4))
            if r.ok:
                return r
            if time.monotonic() > deadline:
                raise GuestError(f"{what or cmd!r} not true within {timeout} s: {r}")
            time.sleep(interval)


def shell_quote(s: str) -> str:
    return "'" + s.replace("'", "'\"'\"'") + "'"
