"""The metrics end to end: the usual stack (private bus, board simulator, cellkeeper), cellprobe
metrics run every second as the timer runs it, Debian's prometheus-node-exporter with only the
textfile collector, and Debian's prometheus scraping it every second with the shipped alert
rules loaded. Everything is read back through Prometheus's HTTP API. Both servers listen on free
loopback ports, keep their data under the test's directory and are stopped by PID."""

import json
import os
import signal
import socket
import subprocess
import threading
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

import harness
from harness import wait_until

RULES = harness.REPO / "packaging" / "prometheus" / "zeva-cellkeeper.rules.yml"
CELLS = (3301, 3302, 3303, 3304, 3305, 3306)
WAIT = 60.0  # generous: scrapes and rule evaluations run every second


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url: str) -> bytes | None:
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read()
    except OSError:
        return None


def listening_addresses(pid: int) -> list[str]:
    """Local addresses of the TCP sockets in LISTEN state that process `pid` holds."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        for line in Path(table).read_text().splitlines()[1:]:
            cols = line.split()
            local, state, inode = cols[1], cols[3], cols[9]
            if state != "0A" or inode not in inodes:
                continue
            hexaddr, hexport = local.split(":")
            raw = bytes.fromhex(hexaddr)
            # The kernel prints the address in 32-bit words of host byte order.
            words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            addr = socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, words)
            found.append(f"{addr}:{int(hexport, 16)}")
    return found


class Server:
    """A program started by the test, with its output in a file; stopped by its PID."""

    def __init__(self, workdir: Path, name: str, argv: list[str]):
        self.name = name
        self.log_path = workdir / f"{name}.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def tail(self) -> str:
        return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-30:])


class Prometheus:
    def __init__(self, port: int):
        self.base = f"http://127.0.0.1:{port}"

    def query(self, promql: str) -> list[dict]:
        body = http_get(f"{self.base}/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
        if body is None:
            return []
        reply = json.loads(body)
        assert reply["status"] == "success", reply
        return reply["data"]["result"]

    def values(self, promql: str) -> dict:
        """{frozenset of labels without __name__: float value}."""
        return {
            frozenset((k, v) for k, v in r["metric"].items() if k != "__name__"):
                float(r["value"][1])
            for r in self.query(promql)
        }

    def wait(self, promql: str, predicate, what: str):
        last = []

        def check():
            last[:] = [self.values(promql)]
            return predicate(last[0])

        try:
            wait_until(check, timeout=WAIT, interval=0.2, what=what)
            return last[0]
        except AssertionError as e:
            raise AssertionError(f"{e}; last result of {promql!r}: {last}") from None


class Timer:
    """cellprobe metrics --output FILE every second, as zeva-cellkeeper-metrics.timer runs it."""

    def __init__(self, bus_address: str, output: Path):
        self.bus_address, self.output = bus_address, output
        self.statuses: list[tuple[int, str]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            status, _, err = harness.run_cellprobe("metrics", "--output", self.output,
                                                   bus_address=self.bus_address)
            self.statuses.append((status, err))
            self._stop.wait(1.0)

    def stop(self):
        self._stop.set()
        self._thread.join(90)


@pytest.fixture
def servers():
    started: list[Server] = []
    yield started
    for s in reversed(started):
        s.stop()


def test_metrics_through_node_exporter_and_prometheus(workdir, boardsim, cellkeeper, private_bus,
                                                      servers):
    work = Path(workdir)
    sim = boardsim("--static", "--voltage", "24123", "--cells", ",".join(map(str, CELLS)))
    svc = cellkeeper(sim)

    # The package's layout: the textfile directory links to the file the collector rewrites.
    textfile, run = work / "textfile", work / "run"
    textfile.mkdir()
    run.mkdir()
    (textfile / "zeva-cellkeeper.prom").symlink_to(run / "zeva-cellkeeper.prom")
    timer = Timer(private_bus.address, textfile / "zeva-cellkeeper.prom")

    try:
        exporter_port, prometheus_port = free_port(), free_port()
        exporter = Server(work, "node-exporter", [
            "prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
            f"--collector.textfile.directory={textfile}",
            f"--web.listen-address=127.0.0.1:{exporter_port}"])
        servers.append(exporter)
        config = work / "prometheus.yml"
        config.write_text(
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "  evaluation_interval: 1s\n"
            f"rule_files: ['{RULES}']\n"
            "scrape_configs:\n"
            "  - job_name: node\n"
            f"    static_configs: [{{targets: ['127.0.0.1:{exporter_port}']}}]\n")
        prometheus = Server(work, "prometheus", [
            "prometheus", f"--config.file={config}", f"--storage.tsdb.path={work / 'data'}",
            f"--web.listen-address=127.0.0.1:{prometheus_port}", "--log.level=warn"])
        servers.append(prometheus)
        for s, url in ((exporter, f"http://127.0.0.1:{exporter_port}/metrics"),
                       (prometheus, f"http://127.0.0.1:{prometheus_port}/-/ready")):
            try:
                wait_until(lambda: not s.alive() or http_get(url) is not None, timeout=WAIT,
                           what=f"{s.name} to answer")
            finally:
                assert s.alive(), f"{s.name} ended:\n{s.tail()}"
        for s in servers:
            assert listening_addresses(s.proc.pid), s.name
            assert all(a.startswith("127.0.0.1:") for a in listening_addresses(s.proc.pid)), (
                s.name, listening_addresses(s.proc.pid))
        prom = Prometheus(prometheus_port)

        def rule_health():
            groups = json.loads(http_get(f"{prom.base}/api/v1/rules"))["data"]["groups"]
            return [r["health"] for g in groups for r in g["rules"]]

        # All 22 rules of the shipped file loaded and evaluated without error.
        wait_until(lambda: rule_health() == ["ok"] * 22, timeout=WAIT, what="the rules evaluated")

        # The pack voltage and the six cells equal the simulator's telemetry.
        state = sim.state()
        volts = prom.wait("cellkeeper_battery_voltage_volts", lambda v: len(v) == 1,
                          "the voltage in Prometheus")
        assert list(volts.values()) == [int(state["voltage"]) / 1000]
        cells = prom.wait("cellkeeper_battery_cell_voltage_volts", lambda v: len(v) == 6,
                          "six cells in Prometheus")
        assert {dict(k)["cell"]: v for k, v in cells.items()} == {
            str(i): mv / 1000 for i, mv in enumerate(CELLS, start=1)}
        prom.wait('cellkeeper_board_health{state="ok"}', lambda v: list(v.values()) == [1.0],
                  "health ok")
        assert prom.values("ALERTS") == {}

        # The board goes silent: the health series leaves ok and its alert becomes pending.
        sim.send("silent on")
        health = prom.wait('cellkeeper_board_health{state=~"stale|no_response"} == 1',
                           lambda v: len(v) == 1, "health stale or no_response")
        state_label = dict(next(iter(health)))["state"]
        prom.wait('ALERTS{alertname="CellkeeperBoardUnreachable", alertstate="pending"}',
                  lambda v: [dict(k)["state"] for k in v] == [state_label],
                  "the board alert pending")

        # The service stops: cellkeeper_up 0 and nothing of the board.
        assert svc.stop() == 0
        prom.wait("cellkeeper_up", lambda v: list(v.values()) == [0.0], "cellkeeper_up 0")
        prom.wait('{__name__=~"cellkeeper_battery_.*|cellkeeper_board_health"}',
                  lambda v: v == {}, "the board's series gone")
        prom.wait('ALERTS{alertname="CellkeeperDown", alertstate="pending"}',
                  lambda v: len(v) == 1, "the service-down alert pending")
        assert prom.values('node_textfile_scrape_error') == {frozenset(
            {("instance", f"127.0.0.1:{exporter_port}"), ("job", "node")}): 0.0}
    finally:
        timer.stop()
    assert timer.statuses and all(s == (0, "") for s in timer.statuses), timer.statuses
